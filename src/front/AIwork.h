// The fit driver: the main workspace, the spline and basis-function tables,
// the design step and the iteration loop around the core.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/base/words.h"
#include "core/base/zeroed_array.h"
#include "core/design/design_rows.h"
#include "core/design/spline.h"
#include "core/iterate/iteration.h"
#include "front/fitStruc.h"
#include "front/knownStruc.h"
#include "front/modelTerms.h"
#include "front/options.h"
#include "front/varStruc.h"
#include "glmm/aiglmm.h"
#include "predict/prdStruc.h"
#include "predict/q7vprdw.h"

namespace velmor {

// The main workspace of a fit and the areas laid out in it. The block is
// lenx 8-byte words: reals from its start, 32-bit integers from its start
// (iview) and from its byte midpoint (isection). Positions are 0-based.
struct WORK {
  std::uint64_t lenx = 0;
  std::int64_t kdbase = 0;
  std::int64_t kfbase = 0;
  std::int64_t free_length = 0;
  int lxbase = 0;
  int dense_size = 0;
  std::vector<int> kplusn;
  std::vector<int> kplusf;
  std::vector<int> kuni;
  int ncol = 0;
  int ncol2 = 0;
  int kwt = 0;
  int kwtcol = 1;
  int lyxz = 0;
  int kyxz = 0;
  int block_capacity = 0;
  int block_count = 0;
  int key = 0;
  int key_end = 0;
  int mkr = 0;
  int work_int = 0;
  int modifications = 0;
  int glm_countdown = 0;
  int dvmdlu = 0;
  int dvmdlu_copy = 0;
  int nrows = 0;  // design rows formed
  // Three integers per spline or basis-function block.
  std::vector<int> kzbkey;
  std::vector<int> marginCode;
  double dpmv = 0.0;
  // Values of each registered basis-function table (R owns them).
  std::vector<const double*> mbFrames;
  // The block itself: zero words, each zero-filled as it is first touched.
  ZeroedArray<double> block;
  std::vector<double> record;
  std::vector<double> yvals;
  std::vector<double> waldF;
  // (F scale, denominator df) of each term's conditional test, in the order
  // of the incremental pairs at kenadd.
  std::vector<double> ddfcon;
  std::vector<double> Csparse;
  bool Csparse_missing = false;  // the inverse rows were not available
  std::vector<double> aiwork;
  std::vector<long long> parmap;
  Int32Slots iview;
  Int32Slots isection;
  std::string facnam;
  // (row, column, value) triplets of the design, when asked for.
  std::vector<std::vector<double>> design;
  // One row per iteration: loglik, sigma2, df, step size, parameters.
  std::vector<std::vector<double>> history;
  // Per parameter, the percentage change of the last iteration's update
  // (NaN for a value near 0), when the fit returns the point that pass
  // evaluated instead of the update; empty otherwise.
  std::vector<double> last_change;
  // Per-term flags of the Wald table.
  std::vector<int> termflags;
  int fcon_length = 0;
  std::vector<double> strata;
};

// Quadrature settings of GLMM likelihoods; a grouping factor of 0 leaves
// quadrature off.
struct QUADRATURE {
  int group = 0;
  int dimension = 0;
  int points[2] = {20, 20};
  int actrow = 0;
};
struct IMPUTATION {
  int setting = 0;
};

// The core routines that the driver calls. AIwork binds them to the core;
// a test build may bind scripted versions.
struct CoreRoutines {
  decltype(::aidsgn)* aidsgn = nullptr;
  decltype(::spline)* spline = nullptr;
  decltype(::q7vprdw)* q7vprdw = nullptr;
  decltype(::aiglmm)* aiglmm = nullptr;
  decltype(::q7vitr)* q7vitr = nullptr;
};

// The library's core routines, and the core's start of a fit: its kept
// state cleared, its scratch files in the session's temporary directory and
// the lengths of the known-structure stores that positions are checked
// against.
CoreRoutines library_core();
void start_core(const FIXED& fixed);

void initUnused(QUADRATURE& quad, IMPUTATION& imp);

// Main workspace: allocates the block and lays out its beginning.
void wrkSpace(WORK& work, MODEL& model, VSTRUCT& vs, OPTIONS& opt, const DATA& data);

// Spline kind of a factor's first inter value (0 when it is no spline).
int is_spl(int code);
// Registers the basis-function tables of the data frame's "mbf.env".
void mbfStruc(WORK& work, MODEL& model, SEXP df);
// Spline and basis-function tables of the terms, and their record rows.
void k4dsum(FIXED& fixed, DATA& data, MODEL& model, OPTIONS& opt, WORK& work,
            decltype(::spline)* spline_fn = &::spline);
// Row of each record's value in a sorted table (0 for no match).
void mbfzed(double* record, int& u1, int& column, int& u2, Int32Slots rows, int* scratch, double* u3, int& n,
            const double* values, int& u4, int& u5, int& nux, int& u6, int& u7, double& dpmv, double* rbuf,
            const char* name, int& u8, int& misses);
// As mbfzed, taking the nearer table row for a value not in the table.
void sbfzed(double* record, int& u1, int& column, int& u2, Int32Slots rows, int* scratch, double* u3, int& n,
            const double* values, int& u4, int& u5, int& nux, int& u6, int& u7, double& dpmv, double* rbuf,
            const char* name, int& u8, int& misses);

// Short history of the evaluated parameters; mode 0 after an accepted pass
// (resets oscillating parameters), mode -1 after a failed one (pulls the
// parameters back and returns their mean relative change in change).
void keepGammas(const double* evaluated, std::vector<double>& gammas, const std::vector<int>& tgamma, int iter,
                double loglik, double& stepsz, int oscillate, const std::vector<int>& rgmstr, int mode,
                double& change);
// Forgets the history position; called at the start of every fit.
void keepGammas_reset();

// Evaluates the user-defined (OWN) variance structures in R and stores
// their matrices in the known-structure stores.
void aidown(FIXED& fixed, VSTRUCT& vs);

void print_work(const WORK& work);
void print_k4dsgn(const WORK& work, const MODEL& model, const OPTIONS& opt, const FIXED& fixed,
                  const QUADRATURE& quad);
void print_yxz(const WORK& work, const MODEL& model);
// The design rows as (row, column, value) triplets.
std::vector<std::vector<double>> save_yxz(const WORK& work, const MODEL& model);

// The fit driver with the given core routines.
void fitDriver(FIT& fit, DATA& data, MODEL& model, FIXED& fixed, VSTRUCT& vs, OPTIONS& opt, PREDICT& pred,
               WORK& work, const CoreRoutines& core);
// The fit driver with the core of the library.
void AIwork(FIT& fit, DATA& data, MODEL& model, FIXED& fixed, VSTRUCT& vs, OPTIONS& opt, PREDICT& pred,
            WORK& work);

}  // namespace velmor
