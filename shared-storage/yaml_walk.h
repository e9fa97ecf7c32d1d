// The token walk over "rules.yaml" that every maker uses: libyaml's scanner
// (token interface only), the key flag, the section trackers of the walking
// styles, and the scalar conversions shared by the makers.
#pragma once

#include <yaml.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <vector>

// One walk over the tokens of a file, from its first token to the stream end.
//
// Opening follows the makers' fixed order: the file is opened (without
// blocking; a path that is not a regular file ends the process with its own
// numbered message), a scanner is initialised (failure: `init_failed`), then
// the open is tested (failure: `open_failed`); both messages end the process.
// A walk of a file that opened initialises its scanner only when it is about
// to scan, at its first token (a replay needs none, and setting one up costs
// more than many replays); its failure is `init_failed` there. A scanner error ends the
// process with `scan_failed`, a format that receives the path, the line, the
// column and the scanner's problem text (the scanner never reaches the stream
// end after an error, so a walk that ignored it would never finish). The
// scanner lets unbalanced flow collections through ("a: [b" cut short, a
// stray "]"), so the walk checks their balance itself and reports them the
// same way.
//
// Flow collections may nest YAML_MAX_FLOW_DEPTH levels deep; the walk stops
// the process with a numbered message at the first one that opens deeper
// (the scanner's cost grows with the square of the depth).
//
// Every maker walks "rules.yaml" again, a dozen walks per build pass. The
// first complete walk of a file in a process reads the file once, scans those
// bytes and records their tokens; later walks of a file with the same name
// and the very same bytes (each walk compares the file with the recorded
// bytes) replay them instead of scanning again, which gives them exactly the
// tokens a new scan would give. A maker that acts only from a key on
// (`next_key`) jumps there through an index of the recorded keys, and a walk
// that only has to reach the end (`to_end`) jumps to it.
constexpr size_t YAML_MAX_FLOW_DEPTH = 256;

// True when `f` is a printf format whose conversions are exactly those of
// the arguments the walk gives a scanner error: %s (path), %lu (line), %lu
// (column), %s (problem), in that order; "%%" is a plain percent sign.
constexpr bool yaml_scan_format_ok(const char *f) {
    const char *expected[] = {"s", "lu", "lu", "s"};
    size_t n = 0;
    for (; *f != '\0'; ++f) {
        if (*f != '%') continue;
        ++f;
        if (*f == '%') continue;
        if (n == 4) return false;
        for (const char *e = expected[n++]; *e != '\0'; ++e, ++f)
            if (*f != *e) return false;
        --f;
    }
    return n == 4;
}

// The scanner-error message of a walk: a literal whose conversions are
// checked while compiling, since the walk supplies its arguments itself.
struct yaml_scan_format {
    const char *text;
    consteval yaml_scan_format(const char *f) : text(f) {  // NOLINT: literals convert implicitly
        if (!yaml_scan_format_ok(f)) throw "a scanner-error format takes %s, %lu, %lu, %s";
    }
};

class yaml_walk {
public:
    yaml_walk(const char *path, const char *init_failed, const char *open_failed, yaml_scan_format scan_failed);
    ~yaml_walk();
    yaml_walk(const yaml_walk &) = delete;
    yaml_walk &operator=(const yaml_walk &) = delete;

    // Takes the next token (releasing the previous one). False once the
    // stream end has been passed.
    bool next();

    // Takes the next token that is a key scalar (a scalar seen with the key
    // flag set) whose text equals one of `keys`, passing over every token
    // before it; the stream end when no such key follows. False once the
    // stream end has been passed. For a maker whose tokens between are
    // no-ops this is the walk of next() with those tokens left out; a replay
    // jumps, a scan still scans (and checks) every token.
    bool next_key(std::initializer_list<const char *> keys);
    // Passes over every remaining token up to and including the stream end.
    void to_end();

    // Records the tokens of `path` before any walk, so that a process about
    // to fork shares one scan with its child: it prints nothing and never
    // ends the process. A file that cannot be opened, read or scanned leaves
    // no recording, and the first walk then scans it and reports as always.
    static void prerecord(const char *path);

    yaml_token_type_t type() const { return type_; }
    bool is(yaml_token_type_t t) const { return type_ == t; }

    // The key flag: set by a key token, cleared by a value token.
    bool key_flag() const { return key_flag_; }
    // A scalar seen while the key flag is set / cleared.
    bool is_key() const { return type_ == YAML_SCALAR_TOKEN && key_flag_; }
    bool is_value() const { return type_ == YAML_SCALAR_TOKEN && !key_flag_; }
    // Whether this walk replays a recording (decided at its first token).
    bool replaying() const { return replay_ != nullptr; }
    // Text of the current scalar, NUL-terminated (texts are compared up to their first NUL).
    const char *scalar() const { return scalar_; }
    size_t scalar_length() const { return scalar_length_; }

    struct token_stream;  // the recorded tokens of one file

private:
    struct quiet_tag {};
    // A walk for prerecord: any failure ends it early, without a message.
    yaml_walk(const char *path, quiet_tag);
    // The quiet end of a failed walk: false, and nothing is taken after it.
    bool give_up();
    bool scan_next();
    void start();
    // An open flow collection: the token that must close it, and where it began.
    struct open_flow {
        yaml_token_type_t end;
        yaml_mark_t start;
    };
    [[noreturn]] void fail(const yaml_mark_t &mark, const char *problem) const;
    [[noreturn]] void fail_reader() const;
    // False (quiet walks only) when the current token breaks the flow rules.
    bool check_flow();

    const char *path_;
    const char *init_failed_;
    const char *scan_failed_;
    FILE *file_ = nullptr;
    yaml_parser_t parser_{};
    yaml_token_t token_{};
    bool have_token_ = false;
    bool ended_ = false;
    bool key_flag_ = false;
    bool started_ = false;
    bool quiet_ = false;
    bool parser_ready_ = false;
    std::vector<open_flow> open_flows_;
    // The current token as the makers see it, scanned or replayed.
    yaml_token_type_t type_ = YAML_NO_TOKEN;
    const char *scalar_ = "";
    size_t scalar_length_ = 0;
    // Replaying: the stream and the next position; recording: the stream.
    std::shared_ptr<const token_stream> replay_;
    size_t replay_pos_ = 0;
    std::shared_ptr<token_stream> record_;
};

// A depth-counted section ("preffix", "groups", "danger"): its key, seen as a
// key while the section is off, switches it on; while it is on each
// block-sequence start and block entry adds 1 to the depth and each block end
// subtracts 1; after every block end a depth of 0 switches it off.
struct depth_section {
    const char *key;
    bool on = false;
    int depth = 0;
    // Call once per token, before acting on it.
    void feed(const yaml_walk &w);
};

// A flat section ("writeloggers", "signs"): its key, seen as a key while the
// section is off, switches it on; the first block end switches it off.
struct flat_section {
    const char *key;
    bool on = false;
    void feed(const yaml_walk &w);
};

// Whole-scalar conversions in base 0 (decimal, 0x hexadecimal, leading-zero
// octal). 0 and *out set on success; a non-zero code and *out untouched when
// no digit was read, anything follows the number, or the value overflows.
int parse_long(const char *text, int64_t *out);
int parse_ulong(const char *text, uint64_t *out);
