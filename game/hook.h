// Code patches: every write into the game's image, its code and the function
// tables of its graphics objects goes through here.
#pragma once
#include <stddef.h>
#include <stdint.h>

// Copies count bytes from source over destination (no copy when both are the
// same address). The destination is made writable and executable for the copy
// and each of its pages gets its own previous protection back afterwards (nothing
// is written unless every page could be made writable); patches are serialised so
// two writers on one page never restore over each other. Returns 1, or 0 when
// the destination could not be made writable (then nothing is written).
uint32_t hook_patch_bytes(const void* source, void* destination, size_t count);
