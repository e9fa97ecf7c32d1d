// Compiled PCRE blocks read from installed files (the exclude-list pattern,
// the pattern database's PCRE entries): what can be checked of a block that
// pcre_exec will run as it stands, without its text. See pcre_block.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint64_t VORQ_PCRE_BLOCK_MAX = 16u << 20;  // a larger block is taken for damage
constexpr size_t VORQ_PCRE_HEADER_SIZE = 64;         // PCRE 8.x's header of a compiled block
constexpr size_t VORQ_PCRE_SIZE_AT = 4;              // u32 in the header: size of the whole block

// True when the `size` bytes at `block` can be handed to pcre_exec as far as
// anything but the compiled code itself can tell: the header layout is
// proven against the linked PCRE, the magic is this host's, PCRE's own size
// equals `size`, no character tables of another process, back references
// only to groups that exist, the name table right after the header and each
// name ending inside its entry. `block` is read in place by pcre_fullinfo,
// so it must be a heap copy (aligned as PCRE's own blocks), never bytes of a
// mapped file.
bool vorq_sound_pcre_block(const unsigned char *block, uint64_t size);

// True when the code of the sound block at `block` (`size` bytes) frames a
// whole pattern inside it: its top-level group's chain of alternatives, read
// from the links PCRE writes, reaches the closing bracket and the end
// opcode within `size`. A size that cuts the code short fails this; damage
// inside the alternatives is not seen (PCRE cannot check compiled code).
bool vorq_pcre_code_ends_inside(const unsigned char *block, uint64_t size);

// Makes the sound block at `block` (a heap copy) anchored at the first byte
// and without start-up optimisations as if both had been compiled in, by
// setting the two options in its header. pcre_exec ORs the options compiled
// in with those it is given, so the interpreter matches such a block as it
// matched the unchanged one given PCRE_ANCHORED | PCRE_NO_START_OPTIMIZE;
// PCRE's JIT, which takes neither option at match time, compiles them in
// only from the header. False, with the block unchanged, when this PCRE's
// header layout is not the one proven or PCRE does not report both options.
bool vorq_pcre_block_compile_anchored(unsigned char *block);
