// What the library keeps about the judgement of the current call for those
// who explain or replay it: the trace callback a tool asked for, and the
// queue text the last judgement started from. The chain reads the callback
// once per walk; the judgement note costs three stores per call.
#pragma once

#include <cstdint>

#include "records.h"
#include "vorq.h"

// The callback of vorq_trace_set and its argument; null: no trace.
extern vorq_trace_cb vorq_trace_callback;
extern void *vorq_trace_user;

// A judgement of a call starts on `len` bytes at `buf` (the queue buffer,
// when the host passes it): remembered before anything upper-cases them.
void vorq_judgement_note(const char *buf, int len);
// The request-init chain judged "" (it reads no queue).
void vorq_judgement_note_empty();
// The parameter table is being filled for another call: what was noted
// belongs to the call before.
void vorq_judgement_forget();

// The entry of a false-positive list that matches `buf`, or null; `index`
// gets its position in the chain of its script (or of "***"). One walk
// serves both the chain's yes/no and the trace's "which".
const rule *vorq_fp_entry_inner(const char *buf, int len, int wildcard, const fp_rule_list *list, int *index);
