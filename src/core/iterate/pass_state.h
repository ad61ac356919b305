// The state of one pass of q7vitr, which its steps share: the arguments of
// the call that they use, what the call keeps across its passes (the control
// copy AIOPT, the flags, the scratch file, the denominator-df work), and what
// the earlier steps of the pass lay out and count for the later ones. Used
// only inside iterate/.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/control_slots.h"
#include "core/base/fault_codes.h"
#include "core/base/messages.h"
#include "core/base/words.h"
#include "core/iterate/work_layout.h"

namespace itr {

// The arguments of q7vitr that the steps read or write, in the order of its
// argument list; those that the iteration does not use are left out.
struct IterationArgs {
  int& neq;
  int& nrow;
  double* yxz;
  velmor::Int32Slots kyxz;
  velmor::Int32Slots keyd;
  int* submds;
  int& submod;
  int& nspat;
  int& neqd;
  int& nsect;
  int* nrsect;
  int& ntrt;
  double& dpmv;
  int& necode;
  int& nainv;
  int* lcainv;
  double* ainv;
  int* llainv;
  int& nfact;
  int* nlfact;
  int* tyfact;
  int& nstruc;
  int* struc;
  int& lstruc;
  std::int64_t* strucmap;
  std::int64_t* parmap;
  int& ngamma;
  double* gamma;
  double* pgamma;
  int* tgamma;
  int* rgmstr;
  double& stepsz;
  double& loglik;
  double* coefficients;
  double* vcoeff;
  double* residuals;
  double& sigma2;
  int& nedf;
  double* ai;
  int& nwv;
  int* noeff;
  int& nsing;
  double* yssqu;
  int* gequal;
  double* gmcon;
  int& lgmcon;
  int& ngmcon;
  std::int64_t& wklen;
  double* work;
  velmor::Int32Slots iwork;
  double* pwork1;  // prediction cell table
  double* pwork2;  // prediction value region, then the variance store
  double* pwork3;  // prediction node pool
  int& iter;
  int* aiopt;
  double* optvec;
  int& naiopt;
  int& ifault;
  double& det;
};

// What one call keeps across its passes.
struct CallState {
  int* control = nullptr;  // AIOPT, the kept copy of aiopt
  int nopt = 0;            // slots copied between aiopt and AIOPT
  bool progress = false;   // progress lines and most trace lines
  bool trace = false;      // the other trace lines
  std::vector<double> ddf;  // denominator-df work of the pass
  // Buffers of the cross-product store's spill to TEMPWV (NN entries each)
  // and its inverse-order pairs (neq pairs).
  std::vector<double> spill_values, read_values;
  std::vector<std::int32_t> spill_indices, read_indices, inverse_order;
  // The record weights of a univariate fit's sums (its known diagonals).
  std::vector<double> record_weights;
};

// One pass: made afresh at the start of every pass, so that a repeated pass
// starts from the arguments and the kept state alone.
struct PassState : IterationArgs {
  PassState(const IterationArgs& args, CallState& kept)
      : IterationArgs(args), call(kept), progress(kept.progress), trace(kept.trace) {}

  CallState& call;
  const bool progress, trace;

  // Slot k (counted from one) of AIOPT, of optvec and of the work array.
  int& S(ctl::Aiopt k) const { return call.control[k - 1]; }
  double& OV(ctl::Optvec k) const { return optvec[k - 1]; }
  double& W(i64 a) const { return work[a - 1]; }

  // Start of the pass.
  int M = 0;              // ordering method code
  int SLOW = 0;           // damping of the guard
  bool diagnostics = false;  // extra diagnostics and the saved order file
  int weights_at = 0;        // position of the per-record weights in ainv
  int unit = 0;           // trace channel
  i64 prevbase = 0;       // base of the order that an earlier call left
  i64 ainv_length = 0;    // reals of ainv, which positions into it must respect

  // Layout of the work array.
  Layout lay;
  int K = 0;                   // scale parameter: gamma position, after the data part its number
  velmor::Int32Slots wvmap;    // working-variate map
  velmor::Int32Slots order;    // equation order (b8)
  i64 TOP = 0;                 // highest word of the free bottom area

  // Multivariate patterns and per-record weights.
  i64 X = 0;           // first word of the pattern codes of the groups
  i64 patbase = 0;     // first word of the pattern table
  i64 wsumword = 0;    // word of the weight sum, 0 for none
  double wsum = 0.0;   // sum of the weights
  double logsum = 0.0; // sum of the logs of their square roots
  int nonpos = 0;      // non-positive weights
  i64 O = 0;           // square roots of the weights from word O + 1, 0 for none

  // Structures and equations.
  int xfaflag = 0;  // extended factor-analytic factor equations present
  int reorder = 0;  // the structure step asks for a new order
  int nrotcon = 0;  // the structure step's count of parameters it holds
  Store st;
  velmor::Int32Slots pairs;  // node pairs of the store
  int dnodf = 0;             // records that add no degree of freedom
  double yy = 0.0;           // y'R^-1 y of the records, before the absorption

  // Absorption and log-likelihood.
  int g1 = 0;                // gamma position of the first section's residual parameter
  bool fixed_scale = false;  // that parameter is fixed
  int nswap = 0;             // dense exchanges of the absorption
  i64 WVS = 0;               // working-variate space
  i64 NWVG = 0;              // nodes of the G working variates

  // Record pass and what follows.
  i64 counter = 0;      // record-list node counter
  // The cross-product store: its nodes, last node, free chain and capacity,
  // and the TEMPWV channel (negative: not opened yet; 0: no file) with the
  // records written to it.
  double* xnodes = nullptr;
  i64 xLX = 0, xIFREE = 0, xNFREE = 0, xMAXLX = 0;
  int channel = 0, records = 0;
  double oscale = 0.0;  // scale of the outlier statistics
};

// Faults that the iteration sets itself.
constexpr int kShortOfSpace = fault::kShortOfSpace;                // the work array is too small
constexpr int kQuadBlockTooLarge = fault::kRestructure;            // the quadratic block does not fit the dense block
constexpr int kBadBlocking = 2132;                                 // residual section shorter than its structure
constexpr int kXfaBackSubstitution = fault::kXfaBackSubstitution;  // the XFA back-substitution failed

// Sets the fault and returns false, so that a step ends the call with
// `return set_fault(ps, code);`.
inline bool set_fault(PassState& ps, int code) {
  q7vflt(ps.ifault, code);
  return false;
}

// Every region of the free bottom area moves with the end of the work array,
// so a work array longer by w words gives TOP w more words, the store w / 2
// more nodes (a value word and a pair word each), and the working-variate
// space, which takes the pair words of the nodes below the factor rows in
// nodes of two words, w / 4 more nodes.
constexpr i64 kWordsPerNode = 2;
constexpr i64 kWordsPerWvNode = 4;

// Fault 6 for a step that needs more words of work array (at least 1) than
// the pass was given; returns false.
inline bool short_of_words(PassState& ps, const char* step, i64 more) {
  q7vshort(ps.ifault, step, more < 1 ? 1 : more);
  return false;
}

// The same for a step short of nodes of the working-variate space: wv_need
// nodes where it has wv_room.
inline bool short_of_wv_nodes(PassState& ps, const char* step, i64 wv_need, i64 wv_room) {
  q7vshort(ps.ifault, step, wv_need - wv_room, ShortUnit::wv_nodes);
  return false;
}

}  // namespace itr
