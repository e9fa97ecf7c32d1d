// The trace callback of the call-time chain and the note of what the last
// judgement started from (vorq_judged_queue): what a tool needs to explain
// a verdict or to record a call for a later replay.
#include "trace.h"

#include <cstring>

vorq_trace_cb vorq_trace_callback = nullptr;
void *vorq_trace_user = nullptr;

namespace {

// The last judgement: where its text was, how long, and its first byte as
// it was before the walk (the chain and the pattern database may upper-case
// it in place). `valid` is false once the table is filled for another call.
struct judgement_note {
    const char *buf;
    int len;
    char first;
    bool valid;
};
judgement_note note;

}  // namespace

void vorq_judgement_note(const char *buf, int len) {
    note.buf = buf;
    note.len = len;
    note.first = buf != nullptr && len > 0 ? buf[0] : '\0';
    note.valid = buf != nullptr && len >= 0;
}

void vorq_judgement_note_empty() {
    note.buf = nullptr;
    note.len = 0;
    note.first = '\0';
    note.valid = true;
}

void vorq_judgement_forget() { note.valid = false; }

extern "C" {

void vorq_trace_set(vorq_trace_cb cb, void *user) {
    vorq_trace_user = cb != nullptr ? user : nullptr;
    vorq_trace_callback = cb;
}

int vorq_judged_queue(char *out, int cap) {
    if (!note.valid || cap < 0 || (cap > 0 && out == nullptr)) return -1;
    if (note.len == 0) return 0;
    // Only the queue buffer is read again: a text of the caller's may be
    // gone by now. The queue is the one judged while it has its start and
    // length of then (a letter added since moves its start or lengthens it;
    // a repeated letter merged into the newest entry changes neither, and
    // the judged text is then the text the next judgement would see too).
    if (note.buf != vorq_queue_buffer_string() || note.len != vorq_queue_buffer_string_len()) return -1;
    const int n = note.len < cap ? note.len : cap;
    if (n > 0) {
        out[0] = note.first;
        std::memcpy(out + 1, note.buf + 1, static_cast<size_t>(n - 1));
    }
    return note.len;
}

}  // extern "C"
