// Folder order/: equation ordering: fill-reducing elimination orders of the
// sparse equations (the ordering variants, their symbolic elimination) and the
// list of equations eliminated last. It may use base/ and linalg/.
//
// Equation ordering: an elimination order of the sparse equations that keeps
// the fill-in of the absorption small.
//
// Every array below is one-based and made of pairs of 32-bit integers, pair
// k occupying one 8-byte workspace word (integers 2k-2 and 2k-1 of the view,
// written X(1,k) and X(2,k) in the comments, first(k) and second(k) of the
// pair view store::Pairs in linalg/node_view.h):
//   LNODE  row-list nodes (key, next);
//   IW     (row length, anchor / gather list / cached cost / histogram);
//   ISZ    (term size or group link, group count or -leader);
//   EQPOS  (position of equation e, equation at position p);
//   MARK   (-1 once placed by absorption, 1 while delayed).
// Positions 1..neqd hold the dense equations; the absorption eliminates the
// sparse equations from position NEQ downwards, so the equation at the
// highest position goes first.
#pragma once

#include "core/base/words.h"

// Fault amounts that the ordering adds to IFAIL where it stops. The front
// reports every code from 7 to 50 (but 9 and 44) as "Failed ordering
// equations. Increase workspace".
namespace eqorder {
constexpr int kAfterNest = 7;        // the nested block failed with IFAIL set
constexpr int kNoRoomForRows = 11;   // the row lists do not fit in the nodes
constexpr int kNodeStore = 13;       // nodes too few after an absorption
constexpr int kSecondFollower = 15;  // absorbing a follower of a second-comparison group
constexpr int kSecondLeader = 17;    // absorbing the leader of such a group
constexpr int kPivot = 19;           // absorbing any other pivot
constexpr int kPlacement = 21;       // the counting sort did not fill the range
constexpr int kBadStore = 23;        // sizes or equation store inconsistent
constexpr int kPartitioner = 25;     // the nested dissection failed (its message stored)
// A broken complement list: the merge sets IFAIL to kBrokenList; the driver
// turns it into kBrokenListOut before adding its own amount, so that the
// final code stays in the ordering's range (27 to 43).
constexpr int kBrokenList = 1111;
constexpr int kBrokenListOut = 20;
}  // namespace eqorder

// Merges the columns IW(2,1..count) (ascending) into the row whose first
// node is head, for pivot equation K. Returns 0, or 1 when a complement row
// ends before a column it must hold (IFAIL := 1111). It takes at most count
// new nodes; the caller makes sure they fit.
int q7vellb(velmor::Int32Slots LNODE, velmor::Int32Slots source, const int& count, const int& head,
            int& LX, int& freehead, int& rowlen, const int& K, velmor::Int32Slots ISZ, const int& unit,
            int& IFAIL);

// Absorbs the pivot at position q: places it at NETOP and merges its active
// columns into every active neighbour row. Returns 0, or 1 when the nodes
// run out or a merge fails. The first NEQ argument is not read.
int q7veabb(velmor::Int32Slots LNODE, int& LX, velmor::Int32Slots ISZ, const int& MAXLX, velmor::Int32Slots IW,
            velmor::Int32Slots EQPOS, velmor::Int32Slots MARK, const int& neqd, const int& NEBOT, const int& NEMID,
            const int& NEQ_unused, const int& NEQ, const int& NETOP, const int& q, const int& DEC,
            const int& parked, int& freehead, int& IFAIL, const int& unit);

// Drops the pivot at position q: places it at NEBOT (raised by one) and
// removes it from the explicit rows at positions up to NEMID without fill.
// MAXLX, NEQ and unit are not read.
void q7vedrb(velmor::Int32Slots LNODE, const int& MAXLX, velmor::Int32Slots IW, velmor::Int32Slots EQPOS,
             const int& neqd, int& NEBOT, const int& NEQ, const int& NEMID, const int& q, const int& DEC,
             int& freehead, const int& unit);

// Minimum-fill ordering, variant B, for ordering method codes 3 and below.
// The argument list is shared with variant A:
//   sspval    value area of the store (not read);
//   ssp       the store's pair array, nodes 1..LX (read only);
//   LNODE     MAXLX nodes of work; LX in: nodes of the store, out: nodes used;
//   termeqs   equations per model term (nterms entries);
//   termstruc structure code per term: count * 10000 + first record;
//   struc     structure records, lstruc integers each, nstruc records;
//   neqhigh, eqhigh  the equations to be eliminated last;
//   code      ordering method code;
//   aiopt28   control slots 28 to 39;
//   trace, unit  trace flag and channel;
//   IFAIL     out: 0, or the fault reached.
// EQPOS(2,1..NEQ) is a permutation on every return.
void q7veorb(const void* sspval, velmor::Int32Slots ssp, velmor::Int32Slots LNODE, int& LX, const int& MAXLX,
             velmor::Int32Slots IW, velmor::Int32Slots ISZ, velmor::Int32Slots EQPOS, velmor::Int32Slots MARK,
             const int& neqd, const int& NEQ, const int* termeqs, const int& nterms, const int* termstruc,
             const int* struc, const int& lstruc, const int& nstruc, const int& neqhigh, const int* eqhigh,
             const int& code, const int* aiopt28, const bool& trace, const int& unit, int& IFAIL);

// Minimum-fill ordering, variant A, for ordering method codes 4 to 6 (code
// passed lowered by 2): the arguments of q7veorb. Every fault ends with
// IFAIL = 7.
void q7veora(const void* sspval, velmor::Int32Slots ssp, velmor::Int32Slots LNODE, int& LX, const int& MAXLX,
             velmor::Int32Slots IW, velmor::Int32Slots ISZ, velmor::Int32Slots EQPOS, velmor::Int32Slots MARK,
             const int& neqd, const int& NEQ, const int* termeqs, const int& nterms, const int* termstruc,
             const int* struc, const int& lstruc, const int& nstruc, const int& neqhigh, const int* eqhigh,
             const int& code, const int* aiopt28, const bool& trace, const int& unit, int& IFAIL);

// Ordering with delayed equations, variant C, for ordering method codes 11
// and above (code passed mod 10: its digit selects the mode). sspval holds
// the values of the store's nodes (node k at sspval[k-1]); the arguments
// that follow the structure records are those of q7veorb. Every fault ends
// with IFAIL = 7.
void q7veor(const double* sspval, velmor::Int32Slots ssp, velmor::Int32Slots LNODE, int& LX, const int& MAXLX,
            velmor::Int32Slots IW, velmor::Int32Slots ISZ, velmor::Int32Slots EQPOS, velmor::Int32Slots MARK,
            const int& neqd, const int& NEQ, const int* termeqs, const int& nterms, const int* termstruc,
            const int* struc, const int& lstruc, const int& nstruc, const int& neqhigh, const int* eqhigh,
            const int& code, const int* aiopt28, const bool& trace, const int& unit, int& IFAIL);

// Ordering by METIS's nested dissection, for ordering method codes 7 to 10:
// the arguments of q7veorb (the code is not read). The dense block and the
// equations eliminated last take the places of variant B's initial
// placement; the other rows with off-diagonal entries take METIS's order.
// A failure of METIS stores its message and adds kPartitioner to IFAIL, a
// broken row of the store adds kBadStore; EQPOS then holds that placement.
void q7vmetis(const void* sspval, velmor::Int32Slots ssp, velmor::Int32Slots LNODE, int& LX, const int& MAXLX,
              velmor::Int32Slots IW, velmor::Int32Slots ISZ, velmor::Int32Slots EQPOS, velmor::Int32Slots MARK,
              const int& neqd, const int& NEQ, const int* termeqs, const int& nterms, const int* termstruc,
              const int* struc, const int& lstruc, const int& nstruc, const int& neqhigh, const int* eqhigh,
              const int& code, const int* aiopt28, const bool& trace, const int& unit, int& IFAIL);

// The primitives of variants A and C. q7veab: q7veabb without MARK; it
// chooses no neighbour hint and leaves the gather list in IW(2,1..count).
int q7veab(velmor::Int32Slots LNODE, int& LX, velmor::Int32Slots ISZ, const int& MAXLX, velmor::Int32Slots IW,
           velmor::Int32Slots EQPOS, const int& neqd, const int& NEBOT, const int& NEMID, const int& NEQ_unused,
           const int& NEQ, const int& NETOP, const int& q, const int& DEC, const int& parked, int& freehead,
           int& IFAIL, const int& unit);
// q7vell: q7vellb.
int q7vell(velmor::Int32Slots LNODE, velmor::Int32Slots source, const int& count, const int& head, int& LX,
           int& freehead, int& rowlen, const int& K, velmor::Int32Slots ISZ, const int& unit, int& IFAIL);
// q7vedr: q7vedrb with the parked-follower count (not read) as argument 11.
void q7vedr(velmor::Int32Slots LNODE, const int& MAXLX, velmor::Int32Slots IW, velmor::Int32Slots EQPOS,
            const int& neqd, int& NEBOT, const int& NEQ, const int& NEMID, const int& q, const int& DEC,
            const int& parked, int& freehead, const int& unit);
// Rewrites the explicit row e in complement form over the equations at
// positions below NETOP that are dense or from NEBOT on; the old nodes
// behind its first node go to the free chain. Returns 1 when the nodes run
// out (LX reaches MAXLX), else 0. q7veivb is the same routine.
int q7veiv(velmor::Int32Slots LNODE, int& LX, const int& MAXLX, velmor::Int32Slots EQPOS, const int& neqd,
           const int& NEBOT, const int& unused, const int& NEQ, const int& NETOP, const int& e, int& freehead);
int q7veivb(velmor::Int32Slots LNODE, int& LX, const int& MAXLX, velmor::Int32Slots EQPOS, const int& neqd,
            const int& NEBOT, const int& unused, const int& NEQ, const int& NETOP, const int& e, int& freehead);
// Records the block pattern of row c of the source pairs (from node
// c - offset): with blocks of f equations, every block v met joins the
// ascending list of c's block h (node h - lowest, IW(1,h) raised for each
// new one), and h joins the list of every block v with lowest < v < h
// through the merge of q7vellb. Returns 1 when the nodes run out (LX
// reaches MAXLX) or the merge fails, else 0. q7velib is the same routine.
int q7veli(velmor::Int32Slots source, velmor::Int32Slots LNODE, const int& c, const int& f, int& LX,
           const int& MAXLX, int& freehead, const int& offset, const int& lowest, velmor::Int32Slots IW,
           velmor::Int32Slots ISZ, int& IFAIL);
int q7velib(velmor::Int32Slots source, velmor::Int32Slots LNODE, const int& c, const int& f, int& LX,
            const int& MAXLX, int& freehead, const int& offset, const int& lowest, velmor::Int32Slots IW,
            velmor::Int32Slots ISZ, int& IFAIL);

// The ordering step of the iteration: runs the variant that the ordering
// method code selects, with the arguments of q7veorb: variant C for codes
// 11 and above, nested dissection for 7 to 10, variant A for 4 to 6,
// variant B for 3 and below.
void order_equations(const void* sspval, velmor::Int32Slots ssp, velmor::Int32Slots LNODE, int& LX,
                     const int& MAXLX, velmor::Int32Slots IW, velmor::Int32Slots ISZ, velmor::Int32Slots EQPOS,
                     velmor::Int32Slots MARK, const int& neqd, const int& NEQ, const int* termeqs,
                     const int& nterms, const int* termstruc, const int* struc, const int& lstruc,
                     const int& nstruc, const int& neqhigh, const int* eqhigh, const int& code,
                     const int* aiopt28, const bool& trace, const int& unit, int& IFAIL);
