// Ranks of record keys.
#pragma once

#include <cstdint>

#include "core/base/words.h"

// ranks(j) := the rank of keys(j) in ascending key order (equal keys out of
// order keep the order sortix gives them). Keys already in ascending order
// cost one pass and leave ranks the identity. The workspace form reads and
// writes through workspace words.
void keynkey(const int* keys, int* ranks, const int& n);
void keynkey(velmor::Int32Slots keys, velmor::Int32Slots ranks, const int& n);
