// The cross-product store: for every mixed-model equation k, list k holds row
// k of X'R^-1 W (one element per working variate, numbers ascending) in the
// working-variate nodes of wv_nodes.h, heads 1..NEQ. Lists that do not fit
// in memory are moved to the scratch file TEMPWV in records of NN entries
// (NN values, then NN 32-bit indices); elements added to a moved list later
// form a continuation chain behind its head, and a merge pass folds the
// chains back into the file.
//
// Head states: key 0 an empty list; key > 0 the list in memory, its first
// element in the head; key < 0 a moved list: -key is its record in TEMPWV
// (1-based), and the value encodes its position s in the record (1-based)
// and its entry count n (marker included) as s * kSpillPositionScale + n,
// exact in a double; next > 0 starts its continuation chain, next -1 marks
// it consumed by the AI matrix. Record numbers are checked to fit the 32-bit
// key (fault 6), so no spill position is ever formed in 32 bits.
//
// The spill file behind a channel: negative, not yet opened (the first spill
// of the iteration opens it and makes the channel positive); positive, open;
// 0, no scratch file (a store that runs short then ends with fault 6).
#pragma once

#include <cstdint>

#include "core/ai/wv_nodes.h"
#include "core/base/words.h"

namespace wv {

// Values of at most this magnitude are not stored on adding nor on moving.
constexpr double kNegligible = 1e-15;

// NN of the iteration and the largest NN the head encoding holds.
constexpr int kSpillRecordEntries = 6800;
constexpr double kSpillPositionScale = 16384.0;
constexpr int kMaxSpillRecordEntries = 16383;

// Faults of the store.
constexpr int kStoreFault = 104;     // element-store consistency, malformed design entry
constexpr int kReadBackFault = 105;  // TEMPWV read back inconsistent, or a read or write failed

// A moved list's head value and its decoding.
inline double spill_head_value(i64 position, i64 count) { return double(position) * kSpillPositionScale + double(count); }
// Both give 0 for a value that no moved list's head holds (negative, NaN or
// too large), so that no such value reaches a conversion.
inline bool spill_head_valid(double head_value) { return head_value >= 0.0 && head_value < 9.0e15; }
inline i64 spill_position(double head_value) {
  return spill_head_valid(head_value) ? i64(head_value / kSpillPositionScale) : 0;
}
inline i64 spill_count(double head_value) {
  return spill_head_valid(head_value) ? i64(head_value) % i64(kSpillPositionScale) : 0;
}

}  // namespace wv

// Adds scale * v(i), i = 1..NWV, into cross-product list k, spilling to
// TEMPWV first when the store runs short (the twelve arguments from neqd to
// NN are q7vwvt's). Returns 1 after a fault (ifault 104 or 105 for a
// consistency fault, 6 from q7vwvt), else 0; after a spill that found no
// room NFREE is negative and nothing is added.
int q7vwvv(double* nodes, std::int64_t& LX, std::int64_t& IFREE, std::int64_t& NFREE,
           const std::int64_t& MAXLX, const int& k, const double& scale, const double* v, const int& NWV,
           const int& neqd, const int& NEQ, velmor::Int32Slots order, const int& spill_mode, int& channel,
           int& records, double* spill_values, std::int32_t* spill_indices, double* read_values,
           std::int32_t* read_indices, velmor::Int32Slots inverse_order, const int& NN, const int& trace,
           int& ifault);

// Fills list k, which must be empty, with the elements v(i), i = 1..NWV,
// of magnitude above the store's negligible value, the first in the head
// and the others in fresh nodes from LX + 1 on: the list q7vwvv would make
// of the vector, without its searches. Returns false, with nothing changed,
// when list k is not an empty head, when the free chain holds nodes, or
// when the store is within 2 NWV nodes of MAXLX; q7vwvv then takes the
// vector (and spills first where it must).
bool fill_empty_list(double* nodes, std::int64_t& LX, std::int64_t IFREE, std::int64_t NFREE,
                     std::int64_t MAXLX, int k, const double* v, int NWV);
// The same with the elements chosen by marks (marks[i - 1] set: element i
// is held, whatever its magnitude): the list of the q7vwvv additions whose
// sums the caller formed, each element one that an addition reached.
bool fill_empty_list(double* nodes, std::int64_t& LX, std::int64_t IFREE, std::int64_t NFREE,
                     std::int64_t MAXLX, int k, const double* v, const char* marks, int NWV);

// Moves lists to TEMPWV until more than 10 NWV nodes are free, or merges the
// moved lists with their continuation chains when that is not enough; NFREE
// negative on return when fewer than NWV nodes can still be had. list is not
// read. A negative channel opens the file (a fresh one) and becomes
// positive; when it cannot be made the channel becomes 0 and a warning is
// stored. The spill buffers and the read-back buffers hold NN entries each
// (1 <= NN <= kMaxSpillRecordEntries, NWV <= NN, else nothing is moved), the
// inverse-order pairs NEQ pairs. Returns 1 after a fault: 105 for a
// read-back inconsistency or a failed read or write (a positive channel
// without its file included), 104 for a malformed list or free chain, 6 when
// a record number would not fit its 32-bit key; else 0.
int q7vwvt(double* nodes, std::int64_t& LX, std::int64_t& IFREE, std::int64_t& NFREE,
           const std::int64_t& MAXLX, const int& list, const int& NWV, const int& neqd, const int& NEQ,
           velmor::Int32Slots order, const int& spill_mode, int& channel, int& records,
           double* spill_values, std::int32_t* spill_indices, double* read_values,
           std::int32_t* read_indices, velmor::Int32Slots inverse_order, const int& NN, int& ifault);

// Debug print of lists first..last on channel unit.
void q7vwvd(const double* nodes, const int& first, const int& last, const int& unit);
