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

// The pattern database's trace (vorq_pd_trace_set; pattern_db_trace.cpp):
// its callback, null without a trace, which the matcher tests once per
// judgement before calling the functions below.
extern vorq_pd_trace_cb vorq_pd_trace_callback;
extern void *vorq_pd_trace_user;
// The state after scan `scan` (VORQ_PD_SCAN_...; `param` the parameter or -1).
void vorq_pd_trace_scan(uint32_t scan, int param, const uint64_t *state);
// Entry `position` of the clearing list `clearing_list` (or of the detection
// list after it) of the function whose lists start at offset `lists`, tested
// against `state` with VORQ_PD_ENTRY_... `outcome` (VORQ_PD_ENTRY_MISSING
// for a detection entry whose mask is all set is told as whitelisted).
void vorq_pd_trace_entry(uint32_t clearing_list, uint64_t lists, bool clearing, uint32_t position,
                         const uint64_t *state, uint32_t outcome);
// Every entry of the function's two lists not told of since the judgement
// began, against the final state; ends the judgement's trace.
void vorq_pd_trace_untested(uint32_t clearing_list, uint64_t lists, const uint64_t *state);
