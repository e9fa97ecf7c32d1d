// Prints, for each file named on the command line, the hexadecimal bytes of
// the text vorq-check puts into the parameter table for that file's content
// (one line per file): the tool's side of the comparison with the extension.
#include <cstdio>
#include <fstream>
#include <sstream>

#include "params.h"

int main(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        std::ifstream f(argv[i], std::ios::binary);
        std::ostringstream s;
        s << f.rdbuf();
        for (unsigned char c : check::judged_text(s.str())) std::printf("%02x", c);
        std::printf("\n");
    }
    return 0;
}
