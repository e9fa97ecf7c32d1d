// The token walk over "rules.yaml" shared by every maker, its section
// trackers, and the whole-scalar number conversions.
#include "yaml_walk.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <cstdlib>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

#include "messages.h"
#include "text_util.h"

// The recorded tokens of one file, and the bytes they were scanned from.
struct yaml_walk::token_stream {
    std::string path;
    std::string content;
    struct token {
        yaml_token_type_t type;
        size_t text;    // offset of the scalar's text (with its NUL) in `texts`
        size_t length;
    };
    std::vector<token> tokens;
    std::string texts;
    bool complete = false;  // recorded up to the stream end
    // Positions in `tokens` of the scalars seen with the key flag set, in order.
    std::vector<size_t> key_tokens;
    bool end_key_flag = false;  // the key flag at the stream end

    // Indexes the key scalars by their text up to its first NUL (texts are
    // compared as strcmp does); once, when the recording is complete, so that
    // a process that forks afterwards shares the index too.
    void index_keys() {
        for (const size_t at : key_tokens) by_key[std::string_view(texts.data() + tokens[at].text)].push_back(at);
    }

    // The positions of the key scalars whose text equals `key`, in order.
    const std::vector<size_t> &positions_of(const char *key) const {
        static const std::vector<size_t> none;
        const auto found = by_key.find(std::string_view(key));
        return found == by_key.end() ? none : found->second;
    }

private:
    // Views into `texts`, which no longer changes once the recording is complete.
    std::unordered_map<std::string_view, std::vector<size_t>> by_key;
};

namespace {

// The last complete recording, and whether some walk is recording now.
std::shared_ptr<const yaml_walk::token_stream> recorded;
bool recording_now = false;

// The whole content of a regular file, then back to its start; false for
// anything else (a pipe, a directory, a read error). The string is sized
// once from the file's length, so a large file is not copied while it grows.
bool read_whole(FILE *f, std::string &out) {
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || !S_ISREG(st.st_mode)) return false;
    out.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    bool ok = !ferror(f);
    clearerr(f);
    return fseek(f, 0, SEEK_SET) == 0 && ok;
}

// Whether the regular file's bytes equal `content`, compared piece by piece
// without a copy of the file. The pieces are read at their offsets from the
// descriptor, so the stream stays untouched at its start and stdio never sets
// up a buffer for it (a walk that replays needs none).
bool same_content(FILE *f, const std::string &content) {
    const int fd = fileno(f);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != content.size())
        return false;
    char buf[65536];
    size_t at = 0;
    for (;;) {
        const ssize_t n = pread(fd, buf, sizeof buf, static_cast<off_t>(at));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return false;
        if (n == 0) return at == content.size();
        const size_t got = static_cast<size_t>(n);
        if (got > content.size() - at || std::memcmp(buf, content.data() + at, got) != 0) return false;
        at += got;
    }
}

// A regular file opened for reading as vorq_open_regular_file opens it
// (never blocking on a pipe or device), but without a message: null for
// anything else.
FILE *open_regular_quietly(const char *path) {
    const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st;
    const int flags = fcntl(fd, F_GETFL);
    FILE *f = nullptr;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && flags >= 0 && fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0)
        f = fdopen(fd, "r");
    if (f == nullptr) close(fd);
    return f;
}

}  // namespace

yaml_walk::yaml_walk(const char *path, const char *init_failed, const char *open_failed, yaml_scan_format scan_failed)
    : path_(path), init_failed_(init_failed), scan_failed_(scan_failed.text) {
    file_ = vorq_open_regular_file(path);
    if (file_ == nullptr) {
        // The scanner's failure comes first, as it always has.
        if (!yaml_parser_initialize(&parser_)) fatal("%s", init_failed);
        yaml_parser_delete(&parser_);
        fatal("%s", open_failed);
    }
}

yaml_walk::yaml_walk(const char *path, quiet_tag) : path_(path), init_failed_(""), scan_failed_(""), quiet_(true) {
    file_ = open_regular_quietly(path);
    if (file_ == nullptr) ended_ = true;
}

yaml_walk::~yaml_walk() {
    if (record_) recording_now = false;  // an unfinished recording is dropped
    if (have_token_) yaml_token_delete(&token_);
    if (parser_ready_) yaml_parser_delete(&parser_);
    if (file_) fclose(file_);
}

void yaml_walk::prerecord(const char *path) {
    yaml_walk w(path, quiet_tag{});
    w.to_end();
}

bool yaml_walk::give_up() {
    ended_ = true;
    return false;
}

// Decided at the first token rather than at opening, since one maker may open
// another walk of the same file before it starts reading its own.
// A recording is replayed only for a file whose bytes are the recorded ones,
// so a file edited between two walks is scanned afresh.
// A recording walk scans the bytes it has read and keeps, rather than reading
// the file a second time: the file is read once, and the recorded tokens are
// always those of the recorded bytes, even if the file changes during the walk.
void yaml_walk::start() {
    started_ = true;
    if (ended_) return;  // a quiet walk that could not open its file
    if (recorded && recorded->path == path_ && same_content(file_, recorded->content)) {
        replay_ = recorded;
        return;
    }
    if (!yaml_parser_initialize(&parser_)) {
        if (quiet_) {
            give_up();
            return;
        }
        fatal("%s", init_failed_);
    }
    parser_ready_ = true;
    std::string content;
    if (recording_now || !read_whole(file_, content)) {
        if (quiet_) {
            give_up();
            return;
        }
        // Another walk is recording, or the file cannot be kept: just scan it.
        yaml_parser_set_input_file(&parser_, file_);
        return;
    }
    record_ = std::make_shared<token_stream>();
    record_->path = path_;
    record_->content = std::move(content);
    // The scalars' texts take at most about the file's bytes: sized once.
    record_->texts.reserve(record_->content.size());
    // The kept bytes stay in place while this walk scans them: the stream is
    // held by `record_` until the stream end, and nothing is scanned after it.
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char *>(record_->content.data()),
                                 record_->content.size());
    recording_now = true;
}

bool yaml_walk::next() {
    if (!started_) start();
    if (replay_) {
        if (ended_) return false;
        const token_stream::token &t = replay_->tokens[replay_pos_++];
        type_ = t.type;
        scalar_ = replay_->texts.data() + t.text;
        scalar_length_ = t.length;
        switch (type_) {
            case YAML_KEY_TOKEN: key_flag_ = true; break;
            case YAML_VALUE_TOKEN: key_flag_ = false; break;
            case YAML_STREAM_END_TOKEN: ended_ = true; break;
            default: break;
        }
        return true;
    }
    if (!scan_next()) return false;
    type_ = token_.type;
    if (type_ == YAML_SCALAR_TOKEN) {
        scalar_ = reinterpret_cast<const char *>(token_.data.scalar.value);
        scalar_length_ = token_.data.scalar.length;
    } else {
        scalar_ = "";
        scalar_length_ = 0;
    }
    if (record_) {
        token_stream::token t{type_, record_->texts.size(), scalar_length_};
        record_->texts.append(scalar_, scalar_length_);
        record_->texts.push_back('\0');
        if (type_ == YAML_SCALAR_TOKEN && key_flag_) record_->key_tokens.push_back(record_->tokens.size());
        record_->tokens.push_back(t);
        if (type_ == YAML_STREAM_END_TOKEN) {
            record_->end_key_flag = key_flag_;
            record_->index_keys();
            record_->complete = true;
            recorded = record_;
            record_.reset();
            recording_now = false;
        }
    }
    return true;
}

bool yaml_walk::next_key(std::initializer_list<const char *> keys) {
    if (!started_) start();
    if (!replay_) {
        while (next()) {
            if (type_ == YAML_STREAM_END_TOKEN) return true;
            if (!is_key()) continue;
            for (const char *key : keys)
                if (std::strcmp(scalar_, key) == 0) return true;
        }
        return false;
    }
    if (ended_) return false;
    // The first position at or after the next one that holds one of the
    // keys, else the stream end (the recording's last token).
    const size_t end = replay_->tokens.size() - 1;
    size_t target = end;
    for (const char *key : keys) {
        const std::vector<size_t> &at = replay_->positions_of(key);
        const auto found = std::lower_bound(at.begin(), at.end(), replay_pos_);
        if (found != at.end() && *found < target) target = *found;
    }
    // The key flag the tokens passed over would have left: set at a key
    // scalar, as recorded at the stream end.
    key_flag_ = target == end ? replay_->end_key_flag : true;
    replay_pos_ = target;
    return next();
}

void yaml_walk::to_end() {
    while (next_key({})) {
    }
}

bool yaml_walk::scan_next() {
    if (have_token_) {
        yaml_token_delete(&token_);
        have_token_ = false;
    }
    if (ended_) return false;
    if (!yaml_parser_scan(&parser_, &token_)) {
        if (quiet_) return give_up();
        if (parser_.error == YAML_READER_ERROR) fail_reader();
        fail(parser_.problem_mark, parser_.problem ? parser_.problem : "unknown error");
    }
    have_token_ = true;
    if (!check_flow()) return give_up();
    switch (token_.type) {
        case YAML_KEY_TOKEN: key_flag_ = true; break;
        case YAML_VALUE_TOKEN: key_flag_ = false; break;
        case YAML_STREAM_END_TOKEN: ended_ = true; break;
        default: break;
    }
    return true;
}

void yaml_walk::fail(const yaml_mark_t &mark, const char *problem) const {
    fatal(scan_failed_, path_, static_cast<unsigned long>(mark.line + 1), static_cast<unsigned long>(mark.column + 1),
          problem);
}

// Reader errors (bad encoding, control characters) carry only the byte offset
// of the offending octet: the reader decodes ahead in large chunks, so the
// scanner's own position is still where scanning stood, often the file's
// start. Line and column are counted from the file itself up to that offset
// (lines end at LF, CRLF or CR; columns count characters, not UTF-8
// continuation bytes; a leading UTF-8 byte order mark is not counted).
void yaml_walk::fail_reader() const {
    yaml_mark_t mark{};
    if (file_ != nullptr && fseek(file_, 0, SEEK_SET) == 0) {
        size_t i = 0;
        unsigned char head[3];
        if (fread(head, 1, sizeof head, file_) == sizeof head && memcmp(head, "\xEF\xBB\xBF", 3) == 0)
            i = sizeof head;
        else if (fseek(file_, 0, SEEK_SET) != 0)
            i = parser_.problem_offset;  // position unknown: report the start
        int c = 0, previous = 0;
        for (; i < parser_.problem_offset && (c = fgetc(file_)) != EOF; ++i, previous = c) {
            if (c == '\n' && previous == '\r') continue;  // CRLF is one line break
            if (c == '\n' || c == '\r') {
                ++mark.line;
                mark.column = 0;
            } else if ((c & 0xC0) != 0x80) {
                ++mark.column;
            }
        }
    }
    fail(mark, parser_.problem ? parser_.problem : "unknown error");
}

// Flow collections must close in the order they opened, and all before the
// stream end: the scanner accepts either mistake without an error. Each open level also costs the scanner a step on every later token, so a
// hostile nesting depth is refused before it can make the walk quadratic.
bool yaml_walk::check_flow() {
    if ((token_.type == YAML_FLOW_SEQUENCE_START_TOKEN || token_.type == YAML_FLOW_MAPPING_START_TOKEN) &&
        open_flows_.size() >= YAML_MAX_FLOW_DEPTH) {
        if (quiet_) return false;
        fatal("[0366] %s: YAML error at line %lu, column %lu: flow collections nested deeper than %zu levels\n", path_,
              static_cast<unsigned long>(token_.start_mark.line + 1),
              static_cast<unsigned long>(token_.start_mark.column + 1), YAML_MAX_FLOW_DEPTH);
    }
    switch (token_.type) {
        case YAML_FLOW_SEQUENCE_START_TOKEN:
            open_flows_.push_back({YAML_FLOW_SEQUENCE_END_TOKEN, token_.start_mark});
            break;
        case YAML_FLOW_MAPPING_START_TOKEN:
            open_flows_.push_back({YAML_FLOW_MAPPING_END_TOKEN, token_.start_mark});
            break;
        case YAML_FLOW_SEQUENCE_END_TOKEN:
        case YAML_FLOW_MAPPING_END_TOKEN:
            if (open_flows_.empty() || open_flows_.back().end != token_.type) {
                if (quiet_) return false;
                fail(token_.start_mark, "found a flow collection end that does not close an open flow collection");
            }
            open_flows_.pop_back();
            break;
        case YAML_STREAM_END_TOKEN:
            if (!open_flows_.empty()) {
                if (quiet_) return false;
                fail(open_flows_.back().start, "did not find the end of the flow collection that starts here");
            }
            break;
        default: break;
    }
    return true;
}

void depth_section::feed(const yaml_walk &w) {
    switch (w.type()) {
        case YAML_SCALAR_TOKEN:
            if (!on && w.is_key() && strcmp(w.scalar(), key) == 0) on = true;
            break;
        case YAML_BLOCK_SEQUENCE_START_TOKEN:
        case YAML_BLOCK_ENTRY_TOKEN:
            if (on) ++depth;
            break;
        case YAML_BLOCK_END_TOKEN:
            if (on) --depth;
            if (depth == 0) on = false;
            break;
        default: break;
    }
}

void flat_section::feed(const yaml_walk &w) {
    if (w.is(YAML_SCALAR_TOKEN) && !on && w.is_key() && strcmp(w.scalar(), key) == 0)
        on = true;
    else if (w.is(YAML_BLOCK_END_TOKEN))
        on = false;
}

namespace {
// The code of a failed conversion: errno when set, else one of our own.
int conversion_error() { return errno != 0 ? errno : EINVAL; }
}  // namespace

int parse_long(const char *text, int64_t *out) {
    errno = 0;
    char *end = nullptr;
    long v = strtol(text, &end, 0);
    if (end == text || *end != '\0') return conversion_error();
    if ((v == LONG_MAX || v == LONG_MIN) && errno == ERANGE) return ERANGE;
    *out = v;
    return 0;
}

int parse_ulong(const char *text, uint64_t *out) {
    errno = 0;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 0);
    if (end == text || *end != '\0') return conversion_error();
    if (v == ULONG_MAX && errno == ERANGE) return ERANGE;
    *out = v;
    return 0;
}
