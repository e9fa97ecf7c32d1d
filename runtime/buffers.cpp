// The request's buffers: the prepared buffer of texts the host assembles
// (a fixed part per request, a dynamic part per call) and the queue buffer,
// the letters of the request's latest watched calls, newest first, which
// rule detections match. Both are static: nothing is allocated per call.
#include <cctype>
#include <cstring>

#include "request_env.h"
#include "state.h"

namespace {

constexpr int PREPARED_SLOTS = 100;
constexpr int PREPARED_REQUEST_SLOTS = 80;  // the request part; the rest is for per-call texts
constexpr size_t PREPARED_SLOT_SIZE = 4096;

struct prepared_buffer {
    char slots[PREPARED_SLOTS][PREPARED_SLOT_SIZE];
    int count;
    int fixed;  // count when the request part was closed; 0 when not fixed
};
prepared_buffer prepared;

int add_prepared(const char *text, int limit) {
    if (text == nullptr) return 0;
    if (prepared.count >= limit) return -1;
    char *slot = prepared.slots[prepared.count];
    const size_t n = strnlen(text, PREPARED_SLOT_SIZE - 1);  // longer texts are cut to the slot
    std::memcpy(slot, text, n);
    slot[n] = '\0';
    prepared.count++;
    return 1;
}

// The queue buffer's area: its record, then the text, which lives at the
// end of the area and grows towards the front.
constexpr uint64_t QUEUE_AREA_SIZE = 4096;
constexpr uint64_t QUEUE_RECORD_SIZE = sizeof(vorq_queue_buffer);
constexpr uint64_t QUEUE_MAX_ENTRIES = 512;
static_assert(QUEUE_RECORD_SIZE == 48);

alignas(8) unsigned char queue_area[QUEUE_AREA_SIZE];
vorq_queue_buffer *const queue = reinterpret_cast<vorq_queue_buffer *>(queue_area);

char *text_begin(vorq_queue_buffer *q) { return reinterpret_cast<char *>(q) + QUEUE_RECORD_SIZE; }
char *text_end(vorq_queue_buffer *q) { return text_begin(q) + q->text_size; }

// A record that was never initialised (the host added a letter before the
// request started) gets an empty string first, so the pointers are sound.
vorq_queue_buffer *ready_queue() {
    if (queue->start == nullptr) _vorq_queue_buffer_init(queue, QUEUE_AREA_SIZE, 0);
    return queue;
}

}  // namespace

extern "C" {

void vorq_clear_prepared_buffer(void) { std::memset(&prepared, 0, sizeof prepared); }

int vorq_add_prepared_buffer_req_data(const char *text) { return add_prepared(text, PREPARED_REQUEST_SLOTS); }

void vorq_fix_prepared_buffer(void) { prepared.fixed = prepared.count; }

void vorq_restore_buffer_for_dynamic(void) { prepared.count = prepared.fixed; }

int vorq_add_prepared_buffer_dyn_data(const char *text) { return add_prepared(text, PREPARED_SLOTS); }

int vorq_is_prepared_buffer_fixed(void) { return prepared.fixed != 0; }

int vorq_prepared_buffer_length(void) { return prepared.count; }

const char *vorq_prepared_buffer_get(int index) {
    if (index < 0 || index >= prepared.count) return nullptr;
    return prepared.slots[index];
}

void _vorq_queue_buffer_init(vorq_queue_buffer *q, uint64_t area_size, uint64_t repeat_limit) {
    if (q == nullptr || area_size < QUEUE_RECORD_SIZE + 2) return;
    q->repeat_limit = repeat_limit;
    q->text_size = area_size - QUEUE_RECORD_SIZE;
    q->start = text_end(q) - 1;
    q->start[0] = '\0';
    q->entries = 0;
    q->anyop = 0;
    q->length = 1;
}

void _vorq_queue_buffer_prepend(vorq_queue_buffer *q, char letter) {
    if (q == nullptr || q->start == nullptr) return;
    // A letter repeated with few other operations in between is one entry.
    if (q->entries > 0 && q->start[0] == letter && q->anyop < q->repeat_limit) {
        q->anyop = 0;
        return;
    }
    // At most 512 entries, and never more than the text area holds with the
    // string's terminator (a caller's area may be smaller than ours).
    const uint64_t room = (q->text_size - 1) / 2;
    const uint64_t max_entries = room < QUEUE_MAX_ENTRIES ? room : QUEUE_MAX_ENTRIES;
    if (max_entries == 0) return;
    if (q->entries >= max_entries) {
        // The oldest entry (its letter and "|") goes from the end.
        q->length -= 2;
        q->start[q->length - 1] = '\0';
    } else {
        q->entries++;
    }
    if (static_cast<uint64_t>(q->start - text_begin(q)) < 2) {
        char *to = text_end(q) - q->length;
        std::memmove(to, q->start, q->length);
        q->start = to;
    }
    q->anyop = 0;
    q->start -= 2;
    q->start[0] = letter;
    q->start[1] = '|';
    q->length += 2;
}

void _vorq_queue_buffer_anyop(vorq_queue_buffer *q) {
    if (q != nullptr) q->anyop++;
}

// Other operations only ever raise the count that the next letter compares
// with the repeat limit, so n of them at once are n single ones: a host may
// count them itself and hand them over before it adds a letter or reads.
void _vorq_queue_buffer_anyops(vorq_queue_buffer *q, uint64_t n) {
    if (q != nullptr) q->anyop += n;
}

void _vorq_queue_buffer_uppercase_last(vorq_queue_buffer *q) {
    if (q == nullptr || q->start == nullptr || q->length == 0) return;
    q->start[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(q->start[0])));
}

void vorq_queue_buffer_init(uint64_t repeat_limit) { _vorq_queue_buffer_init(queue, QUEUE_AREA_SIZE, repeat_limit); }
void vorq_queue_buffer_add(char letter) { _vorq_queue_buffer_prepend(ready_queue(), letter); }
void vorq_queue_buffer_anyop(void) { _vorq_queue_buffer_anyop(ready_queue()); }
void vorq_queue_buffer_anyops(uint64_t n) { _vorq_queue_buffer_anyops(ready_queue(), n); }
void vorq_queue_buffer_uppercase_last(void) { _vorq_queue_buffer_uppercase_last(ready_queue()); }
char *vorq_queue_buffer_string(void) { return ready_queue()->start; }
int vorq_queue_buffer_string_len(void) {
    const uint64_t length = ready_queue()->length;
    return length == 0 ? 0 : static_cast<int>(length - 1);
}

int vorq_check_open_read(const char *func_name, char /*ignored*/, uint32_t recognizer, int32_t rule_id) {
    if (recognizer != VORQ_RECOGNIZER_COMMON || rule_id <= 79999 || rule_id > 119999 || func_name == nullptr) return 0;
    if (std::strcmp(func_name, "file_get_contents") == 0) return 1;
    if (std::strcmp(func_name, "fopen") != 0 || vorq_get_params_new_numb() < 2) return 0;
    uint32_t len = 0;
    const char *mode = vorq_param_at(1, &len);
    if (len < 1 || len > 2 || (mode[0] != 'r' && mode[0] != 'R')) return 0;
    return len == 1 || mode[1] != '+';
}

}  // extern "C"
