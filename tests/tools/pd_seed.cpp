// Writes the seed of the pattern-database fuzzer: a small .rules.v2 that uses
// every kind of record (function entries with both lists, the mode-checked
// and request-init entries, PCRE table, exclude and domain databases).
// Usage: pd_seed OUTPUT
#include <cstdio>

#include "pd_writer.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: pd_seed OUTPUT\n");
        return 2;
    }
    pdw::database d;
    d.words = 2;
    d.signature = 42;
    d.first_pcre_id = 100;
    d.initial = {1, 9, 12, 70};
    const int buffer = d.add_db({{"^e\\|", 20}, {"i\\|", 21}});
    const int params = d.add_db({{"passwd", 22}, {"cmd=", 100}, {"\\.\\./", 80}});
    d.exclude_db = d.add_db({{"vendor/", 1}});
    d.domain_db = d.add_db({{"^bad\\.example$", 1}});
    d.pcre = {{23, "cmd=[a-z]+"}};
    pdw::function sys{"system", 'e', PD_SCAN_BUFFER | PD_SCAN_PARAMS | PD_EXCLUDE_ARGS | PD_DOMAIN_BLACKLIST | PD_WRITE_LOG};
    sys.buffer_db = buffer;
    sys.params_db = params;
    sys.clearings = {{22, {22, 80}}};
    sys.detections = {{1001, {20, 23}, PD_ACTION_BLOCK}, {1002, {20, 70}, PD_ACTION_NONE, 2, {2, 0, 0}},
                      {85000, {3, 10}}};
    pdw::function inc{"include", 'i', PD_SCAN_PARAM0 | PD_EXCLUDE_SCRIPT | PD_INCLUSION | PD_EXCLUDE_CHECK | PD_MAIL};
    inc.param0_db = params;
    inc.detections = {{2001, {22, 14}, PD_ACTION_BLOCK}, {2002, {1, 9}}};
    d.functions = {sys, inc};
    d.mode = pdw::function{"fopen", 'f', PD_READ_MODE | PD_SCAN_PARAM1};
    d.mode->param1_db = params;
    d.mode->detections = {{3001, {12, 22}}};
    d.list_mode_entry = true;
    d.rinit = pdw::function{"", 0, PD_SCAN_SCRIPT};
    d.rinit->script_db = params;
    d.rinit->detections = {{4001, {1, 22}}};
    pdw::publish(argv[1], pdw::write(d).bytes);
    return 0;
}
