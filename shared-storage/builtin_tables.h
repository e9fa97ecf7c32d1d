// Tables of a storage that come from data built into the compiler: the
// old-format numbers of function and operation names, the letter-to-function
// table, and the environment table of request variable names.
#pragma once

#include "brp_alloc.h"
#include "records.h"

// Fills `old_format_map` (name -> 32-bit old-format number) from the built-in
// table and `old_convert_map` (one-letter key -> function name) from the
// finished `func_dict`: each letter leads to the first function with that
// letter in `func_dict`'s iteration order. Both maps must be zeroed first.
// A failed entry prints a numbered message and ends the process.
void make_old_format(typed_map *old_format_map, typed_map *old_convert_map, typed_map *func_dict, brp_area *area);

// `env_table` is the address of 256 consecutive 8-byte slots (packed).
// Mode 0 clears them and puts a copy (in `area`) of each built-in variable
// name at the slot of its checksum (vorq_env_gencrc). Mode 1 checks that each
// name stands at its slot. Every failure prints a numbered message and ends
// the process.
void vorq_make_env_table(brp_area *area, void *env_table, int mode);
