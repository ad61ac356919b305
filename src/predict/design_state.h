// State of one prediction design: the model, the request and the workspace
// regions it reads and writes, and what its steps hand to each other (the
// associated factors, the PRESENT dimensions, the table in hand and the
// current cell). Positions named in comments are one-based, as in the
// request arrays.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/base/words.h"
#include "predict/design_rows.h"

namespace velmor::prd {

constexpr int kMaxAssoc = 8;     // associated factors of a nest description
constexpr int kMaxDims = 20;     // PRESENT dimensions
constexpr int kCodeRoom = 100;   // message codes the fit driver keeps

// Raised inside the design when it must stop at once with return value 1.
struct Abort {};

struct Design {
  // --- Model and design store.
  Int32Slots keyd;
  const double* yxz = nullptr;
  Int32Slots kyz;
  const int* tyfact = nullptr;
  const int* submds = nullptr;
  int submod = 0;
  double dpmv = 0.0;
  int ntrt = 1;
  int nrow = 0;
  int nfact = 0;
  int neq = 0;
  int nfactp = 0;
  int lbin = 0;
  const int* neword = nullptr;
  const int* inter = nullptr;
  const int* flev = nullptr;
  const int* nlev = nullptr;
  const double* summry = nullptr;
  const double* faconst = nullptr;
  const char* facnam = nullptr;
  int facnam_len = 48;
  int debug = 0;
  int dvmdlu = 0;
  int nclist = 0;
  // Tabulated term data: the engine's real store and its integer view
  // (positions 1 .. lenx and 1 .. 2 lenx), the term index records (three
  // integers each, nkz of them) and the position of the marker codes.
  const double* rstore = nullptr;
  Int32Slots istore;
  std::int64_t lenx = 0;
  const int* kzbkey = nullptr;
  int nkz = 0;
  int mkr = 0;

  // --- Workspace regions and per-equation vectors.
  NodePool* pool = nullptr;
  double* cells = nullptr;
  int lenpc = 0;
  double* eqsum = nullptr;
  int* eqcount = nullptr;
  int* rowcols = nullptr;
  double* rowvals = nullptr;
  int* colfactor = nullptr;
  double* sumrow = nullptr;
  double* basisbuf = nullptr;
  int* lastnode = nullptr;
  double* work = nullptr;  // design work area, lpreswk words
  int lpreswk = 0;
  int pspace = 0;
  int prdcount = 0;
  int mxlenpd = 0;
  int lenhead = 1;
  double* pointvals = nullptr;  // positions 0 .. lbin

  // --- Request (the fit's own copies).
  int npred = 0;
  int nfinmd = 0;
  int* npfact = nullptr;
  int* nptabl = nullptr;
  const int* ivals = nullptr;
  int nivals = 0;
  double* pvals = nullptr;
  int lnpvec = 0;
  int lpwts = 0;
  int npv = 0;
  std::int64_t lenvar = 0;
  int nmsg = 0;
  int* msgcodes = nullptr;
  int invalid_args = 0;
  int next_free = 0;  // next free position of pvals for computed weights

  // --- Associated factors (the nest description).
  int na = 0, nb = 0, nassoc = 0;
  int L[kMaxAssoc] = {}, A[kMaxAssoc] = {}, B[kMaxAssoc] = {}, C[kMaxAssoc] = {};
  int crossed = 0;  // position (1-based) of the crossed pair's second factor, 0 none
  int crossed_levels = 0;  // its level count before the pairing
  int crossed_first = 0;   // its equation offset before the pairing
  int nest_errors = 0;
  std::vector<int> nestcode;  // nest code of each combined level past neq

  // --- PRESENT dimensions: (levels, stride, offset, record, code).
  int ndims = 0;
  int dims[kMaxDims][5] = {};
  int global_len = 0;   // records of the global count table
  bool global_dense = false;
  std::int64_t global_size = 0;  // product of the levels

  // --- The table in hand.
  int t = 0;           // table number
  int first_cell = 0;  // npv at the table's start + 1
  int tn = 1;          // traits per step
  int trait_pos = 0;   // position of listed trait values (0: none)
  bool trait_averaged = false;  // the trait is averaged: its column holds dpmv
  bool sum_cell = false;
  bool present = false;
  bool rescale = false;
  bool printing = false;
  int slot4 = 0, slot13 = 0, slot14 = 0;
  int chain_cp[2] = {0, 0};  // classified position of the outer [0] and inner [1] chains
  bool assoc_averaged[kMaxAssoc] = {};
  bool assoc_classified[kMaxAssoc] = {};
  // PRESENT group tables in the work area: start word, length, dense flag.
  std::int64_t grp_start[2] = {0, 0};
  int grp_len[2] = {0, 0};
  bool grp_dense[2] = {false, false};
  std::int64_t grp_size[2] = {1, 1};
  int prwts = 0;  // position in pvals of the user PRESENT weights the walk reads (0: none)
  int notice_factor = 0;  // factor averaged with a weight list of another length
  int chk_earlier = 0;    // chknest: associated factor met earlier in the term
  int chk_reverse = 0;    // chknest: its warning case (remembered factor)
  int chk_warn_cell = 0;  // chknest: the cell at which its warning case arose

  // --- The current row, and the entries (term position, value) of the
  // term and of the leaf being formed.
  DesignRow row{};
  std::vector<std::pair<int, double>> term_entries, leaf_entries, product;

  // Records of npfact: descriptor k (block 0), state record of factor k in
  // the table in hand; slot s is one-based.
  int& D(int k, int s) { return npfact[8 * std::int64_t(k - 1) + s - 1]; }
  int& T(int k, int s) { return npfact[8 * (std::int64_t(nfinmd) * t + k - 1) + s - 1]; }
  int& slot(int table, int s) { return nptabl[16 * std::int64_t(table - 1) + s - 1]; }
  int K(int j, int g) const { return inter[4 * std::int64_t(g - 1) + j - 1]; }
  float Kreal(int j, int g) const { return load<float>(inter, 4 * std::int64_t(g - 1) + j - 1); }
  int fl(int g) const { return g >= 1 && g <= nfact ? flev[g - 1] : 0; }
  int nl(int g) const { return g >= 1 && g <= nfact ? nlev[g - 1] : 0; }
  double fc(int g) const { return faconst[g - 1]; }
  double& P(std::int64_t pos) { return pvals[pos - 1]; }
  bool pv_ok(std::int64_t first, std::int64_t n) const { return first >= 1 && first + n - 1 <= lnpvec; }
  int iv(std::int64_t pos) const { return pos >= 1 && pos <= nivals ? ivals[pos - 1] : 0; }
  // W(p) and KW(p) of the engine stores, false outside them.
  bool W(std::int64_t p, double& v) const {
    if (rstore == nullptr || p < 1 || p > lenx) return false;
    v = rstore[p - 1];
    return true;
  }
  bool KW(std::int64_t p, std::int64_t& v) const {
    if (istore.data() == nullptr || p < 1 || p > 2 * lenx) return false;
    v = istore.get(p - 1);
    return true;
  }
  // Word j (1 .. 3) of term index record k, false when there is none.
  bool kz(int k, int j, std::int64_t& v) const {
    if (kzbkey == nullptr || k < 1 || k > nkz) return false;
    v = kzbkey[3 * std::int64_t(k - 1) + j - 1];
    return true;
  }
  double column_mean(int c) const { return c >= 1 && c <= lbin ? summry[4 * std::int64_t(c - 1) + 1] : 0.0; }
  int& nest(int e);  // entry 4 of eqcount at equation e (or a combined level past neq)
  std::string name(int g) const;

  // Cell table: the second integer of cell c.
  int cell_status(int c) const { return word_i32(cells, c - 1, 1); }
  void set_cell_status(int c, int v) { set_word_i32(cells, c - 1, 1, v); }

  void message(int code);
  // Keeps the reason of a failure for the fit driver (q7vprd_reason).
  void fail_reason(const std::string& text) const;
  void report(const std::string& line, bool always = false) const;
  void fail_all(int code);
};

// Steps of the design, in the order it runs them.
bool associated_factors(Design& d);   // false: association dropped, every table -1
void present_dimensions(Design& d);   // throws Abort
void scan_records(Design& d);         // throws Abort
bool table_setup(Design& d);          // false: the table is abandoned (or the design stops, npred lowered)
void table_walk(Design& d);           // throws Abort
void association_record(Design& d);

// Term evaluation of the current prediction point into d.row; false when
// the table is abandoned (slot 16 is then set).
bool form_row(Design& d, int w);
int chknest(Design& d, int column, int g);
int assoc_of_column(const Design& d, int column);

// Count tables and weights.
int q7vprds(int* pairs, int& len, int code, int incr, std::int64_t full, int limit);
int count_of(const int* pairs, int len, bool dense, int code);
void preswts(Design& d, int group);
void asswts(Design& d, int a0, int u1, int u2);

}  // namespace velmor::prd
