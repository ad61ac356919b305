// The passes over the data records: the residuals of the iterative solve and
// the record pass that forms residuals and working variates.
// Routines: residual_columns, residuals_of_records, record_pass,
// record_pass_reset.
#include "core/iterate/record_pass.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <vector>

#include "core/ai/crossproduct_store.h"
#include "core/ai/design_crossproducts.h"
#include "core/ai/grouped_crossproducts.h"
#include "core/ai/wv_lists.h"
#include "core/ai/wv_structures.h"
#include "core/base/control_slots.h"
#include "core/base/interrupt.h"
#include "core/base/messages.h"
#include "core/base/struc_records.h"
#include "core/design/row_product.h"
#include "core/iterate/pass_state.h"
#include "core/mme/data_part.h"
#include "core/mme/pattern_sums.h"
#include "core/base/packed_index.h"

namespace itr {

using velmor::Int32Slots;

int residual_columns(const PassState& ps) {
  return ps.S(ctl::outliers_on) > 0 ? std::max(1, ps.S(ctl::resid_columns)) : 1;
}

namespace {

// The residual of every record at the solutions; a missing response keeps
// the missing code in all ncol columns.
void form_residuals(int nrow, const double* yxz, Int32Slots kyxz, Int32Slots keyd, int neq,
                    const double* coefficients, double dpmv, int ncol, double* residuals) {
  for (int r = 1; r <= nrow; ++r) {
    const int s0 = keyd.get(r - 1) + 1;
    const double y = yxz[s0 - 1];
    if (y == dpmv) {
      for (int c = 0; c < ncol; ++c) residuals[i64(c) * nrow + r - 1] = dpmv;
    } else {
      residuals[r - 1] = y - q7vybr(yxz, kyxz, coefficients, neq, s0);
    }
  }
}

}  // namespace

void residuals_of_records(PassState& ps) {
  form_residuals(ps.nrow, ps.yxz, ps.kyxz, ps.keyd, ps.neq, ps.coefficients, ps.dpmv, residual_columns(ps),
                 ps.residuals);
}

namespace {

// Interrupt work units of one record of the record pass, which a user
// interrupt stops with its fault: at most one question per 4096 records.
constexpr std::int64_t kRecordWork = velmor::kInterruptWork / 4096;

// What the record pass shares between its sections: the lists, the scratch
// of the products and the section at hand.
struct RecordPass {
  PassState& ps;
  wv::Nodes records;  // record lists, heads 1..nrow
  wv::Nodes equations;  // equation lists of the G step, heads 1..neq
  i64 maxnode = 0;     // capacity of the record lists
  int ncol = 1;        // residual columns
  // Dense vectors of one record and the scratch of the block products.
  std::vector<double> w, v, u, block, B1, B2, row, rvalues;
  std::vector<int> cols, slice, rcolumns, rwork;
  std::vector<char> marks;  // working-variate keys of the structures of a weighted block
  // A pass whose sections are all simple sums X'R^-1 W into a dense table
  // (neq x nwv) and its marks, written into the store after the records.
  bool dense = false;
  std::vector<double> products;
  std::vector<char> reached;
  i64 row_room = 0, block_room = 0;
  // Sizes of the block scratch, which is allocated (zeroed) at the first
  // block: a pass whose sections all take the simple path needs none.
  int maxsect = 1, maxdim = 1;
  i64 dimsum = 0;
  bool block_scratch = false;

  // The section: its first structure, residual parameter, the working-
  // variate number of that parameter and the scale of the equations.
  int sres = 0, gpos = 0, wvres = 0;
  double sigma = 1.0;

  explicit RecordPass(PassState& p) : ps(p) {}

  int K() const { return ps.K; }
  Int32Slots spill_order() const { return Int32Slots(ps.call.inverse_order.data()); }
};

// Asks the memory system early for what the simple path will touch for
// record r, as records come in no order of their equations: for every design
// entry, its solution, its order pair and the heads of its equation list and
// of its cross-product list. A hint only: nothing is read or changed.
void prefetch_record(const RecordPass& rp, int r) {
  const PassState& ps = rp.ps;
  const i64 s0 = i64(ps.keyd.get(r - 1)) + 1;
  const char* order = static_cast<const char*>(ps.order.data());
  int prev = 0;
  for (i64 q = s0;; ++q) {
    const int e = ps.kyxz.get(q - 1);
    if ((q > s0 && e <= prev) || e < 1 || e > ps.neq) break;
    prev = e;
    velmor::prefetch(ps.coefficients + (e - 1));
    velmor::prefetch(order + 8 * i64(e - 1));
    velmor::prefetch(rp.equations.words() + 2 * i64(e - 1));
    velmor::prefetch(ps.xnodes + 2 * i64(e - 1));
  }
}

// Record r of a section whose inverse residual is one scale per record:
// its working variates (the response under the scale parameter's number,
// the residual over the section's parameter under that parameter's) and
// their products with the design row.
bool simple_record(RecordPass& rp, int r, double y, double e, double scale) {
  PassState& ps = rp.ps;
  CallState& call = ps.call;
  std::fill(rp.w.begin(), rp.w.end(), 0.0);
  if (rp.K() >= 1) rp.w[std::size_t(rp.K() - 1)] = y;
  if (rp.wvres >= 1 && rp.wvres != rp.K()) rp.w[std::size_t(rp.wvres - 1)] = e / rp.sigma;
  const i64 p1 = i64(ps.keyd.get(r - 1)) + 1;
  if (rp.dense)
    return q7vwv1_dense(rp.w.data(), ps.yxz, ps.kyxz, rp.equations.words(), p1, ps.nwv, ps.ai, rp.v.data(), scale,
                        ps.neq, ps.order, rp.products.data(), rp.reached.data(), ps.ifault) == 0;
  return q7vwv1(rp.w.data(), ps.yxz, ps.kyxz, rp.equations.words(), p1, ps.nwv, ps.ai, ps.xnodes, ps.xLX,
                ps.xIFREE, ps.xNFREE, ps.xMAXLX, rp.v.data(), scale, ps.channel, ps.records,
                call.spill_values.data(), call.spill_indices.data(), call.read_values.data(),
                call.read_indices.data(), rp.spill_order(), wv::kSpillRecordEntries, ps.neqd, ps.neq, ps.order,
                ps.ifault) == 0;
}

// Record r of another section: its record list (the response, the residual
// over the section's parameter, the design row times the equation lists).
bool listed_record(RecordPass& rp, int r, double y, double e) {
  PassState& ps = rp.ps;
  i64 hint = r;
  if (rp.K() >= 1) q7vwvs(rp.records, ps.counter, hint, nullptr, i64(r), rp.K(), y);
  if (rp.wvres >= 1 && rp.wvres != rp.K()) q7vwvs(rp.records, ps.counter, hint, nullptr, i64(r), rp.wvres, e / rp.sigma);
  const int s = ps.keyd.get(r - 1) + 1;
  if (q7vwvz(rp.records, i64(r), hint, ps.counter, rp.maxnode, ps.yxz, ps.kyxz, rp.equations, s) != 0)
    return short_of_wv_nodes(ps, "the record lists", ps.counter + ps.nwv, rp.maxnode);
  return true;
}

// Records first..last (numbered over all sections) of section s as one
// block: the residual-structure working variates of the block, then its
// cross-products with the design.
void allocate_block_scratch(RecordPass& rp) {
  if (rp.block_scratch) return;
  const i64 maxsect = rp.maxsect, maxdim = rp.maxdim, dimsum = rp.dimsum, ntrt = rp.ps.ntrt;
  rp.block.assign(std::size_t(rp.block_room), 0.0);
  rp.B1.assign(std::size_t(rp.block_room), 0.0);
  rp.B2.assign(std::size_t(rp.block_room), 0.0);
  rp.row.assign(std::size_t(rp.row_room), 0.0);
  rp.cols.assign(std::size_t(rp.row_room), 0);
  rp.slice.assign(std::size_t(rp.row_room + dimsum), 0);
  rp.rvalues.assign(std::size_t(maxsect + ntrt + 2 * maxdim) + 2, 0.0);
  rp.rcolumns.assign(std::size_t(maxsect + ntrt + maxdim) + 2, 0);
  rp.rwork.assign(std::size_t(dimsum + ntrt + maxdim) + 2, 0);
  rp.block_scratch = true;
}

// The working variates of the section's structures in the record lists of
// records first .. first + N - 1, formed from weighted residuals, divided by
// the records' weight roots (a record of weight 0 takes no part). The keys
// are those of the structures' parameters, other than the response's and
// the section scale's, whose entries the record loop set.
void unweight_structure_variates(RecordPass& rp, int first, i64 N) {
  PassState& ps = rp.ps;
  const int nwv = ps.nwv;
  rp.marks.assign(std::size_t(std::max(nwv, 0)) + 1, 0);
  const store::Pairs map(ps.wvmap);
  bool any = false;
  for (int k = rp.sres; k >= 1 && k < rp.sres + ps.nspat && k <= ps.nstruc; ++k) {
    const int f = field(ps.struc, ps.lstruc, k, 4), n = field(ps.struc, ps.lstruc, k, 2);
    if (f < 1) continue;
    for (int g = f; g < f + n; ++g) {
      const int key = map.first(g);
      if (key < 1 || key > nwv || key == rp.K() || key == rp.wvres) continue;
      rp.marks[std::size_t(key)] = 1;
      any = true;
    }
  }
  if (!any) return;
  const i64 o = first - 1;
  for (i64 i = 1; i <= N; ++i) {
    const double root = ps.W(ps.O + o + i);
    const double scale = root > 0 ? 1.0 / root : 0.0;
    const i64 head = o + i;
    if (rp.records.key(head) == 0) continue;
    for (i64 node = head; node > 0; node = rp.records.next(node)) {
      const int key = rp.records.key(node);
      if (key >= 1 && key <= nwv && rp.marks[std::size_t(key)] != 0)
        rp.records.set_value(node, rp.records.value(node) * scale);
    }
  }
}

bool flush_block(RecordPass& rp, int first, int last) {
  PassState& ps = rp.ps;
  CallState& call = ps.call;
  const i64 N = i64(last) - first + 1;
  if (N <= 0) return true;
  allocate_block_scratch(rp);
  // The block's residuals, a missing response taken as 0; a record that
  // the missing-response factor imputes has its residual as the equations
  // hold it (the missing code less the fitted value, which is not 0 under
  // a correlated residual), as the record loop gave its lists.
  const bool imputed = ps.necode < 1 && ps.S(ctl::missing_imputed) > 0;
  for (i64 k = 0; k < N; ++k) {
    double e = ps.residuals[first - 1 + k];
    if (e == ps.dpmv) {
      const int s0 = ps.keyd.get(int(first - 1 + k)) + 1;
      e = imputed ? ps.dpmv - q7vybr(ps.yxz, ps.kyxz, ps.coefficients, ps.neq, s0) : 0.0;
    }
    rp.block[std::size_t(k)] = e;
  }
  const i64 o = first - 1;
  const int groups_before = ps.ntrt > 1 ? (first - 1) / ps.ntrt : 0;
  const velmor::Int64Slots pattab(&ps.W(ps.patbase));
  // The units' pattern numbers: the block's own for q7vwvr, which counts
  // groups from the block's start; all of them for q7vwvx, which is given
  // the records before the block and counts from the section's start.
  const Int32Slots patterns = ps.iwork + 2 * (ps.X - 1);
  const Int32Slots patidx = patterns + groups_before;
  const int sw = -1, rebuild = 0;
  // A spatial section taken in blocks: its leading identity over the units
  // covers the block's units only, for the length of the call.
  struct FirstDimension {
    int* f = nullptr;
    int saved = 0;
    ~FirstDimension() {
      if (f) *f = saved;
    }
  } first_dim;
  if (ps.nspat > 1 && rp.sres >= 1 && rp.sres + ps.nspat - 1 <= ps.nstruc &&
      field(ps.struc, ps.lstruc, rp.sres, 3) == 0) {
    i64 rest = 1;
    for (int j = 1; j < ps.nspat; ++j) rest *= std::max(1, field(ps.struc, ps.lstruc, rp.sres + j, 1));
    if (rest > 0 && N % rest == 0) {
      first_dim.f = ps.struc + i64(rp.sres - 1) * ps.lstruc;
      first_dim.saved = *first_dim.f;
      *first_dim.f = int(N / rest);
    }
  }
  // With record weights R = S V S, S the diagonal of the weights' inverse
  // roots and V the section's structures, so that (dR/dtheta) R^-1 e =
  // S (dV/dtheta) V^-1 S^-1 e: the structures take the weighted residuals,
  // and their working variates are scaled back to the records after. The
  // rows of a multi-trait unit are weighted each by its own root: a GLM
  // trait's iterative weights differ from a normal trait's beside it.
  const bool weighted = ps.O > 0;
  if (weighted)
    for (i64 k = 0; k < N; ++k) rp.block[std::size_t(k)] *= ps.W(ps.O + first + k);
  if (q7vwvr(rp.records, o, ps.counter, rp.maxnode, N, rp.sres, rp.block.data(), rebuild, ps.gamma, ps.parmap,
             ps.strucmap, ps.wvmap, ps.nspat, ps.struc, ps.lstruc, ps.work, rp.row.data(), rp.B1.data(),
             rp.B2.data(), rp.cols.data(), rp.row_room, rp.block_room, ps.ntrt, ps.necode, pattab, patidx, sw,
             ps.lcainv, ps.ainv, ps.llainv, rp.slice.data(), ps.ifault) != 0)
    return false;
  if (weighted) unweight_structure_variates(rp, first, N);
  const int irec0 = first - 1, rows = int(N);
  return q7vwvx(ps.yxz, ps.kyxz, rp.records.words(), irec0, ps.nwv, ps.ai, ps.xnodes, ps.xLX, ps.xIFREE,
                ps.xNFREE, ps.xMAXLX, ps.keyd + irec0, rows, rp.sres, ps.nspat, ps.struc, ps.strucmap, ps.lstruc,
                ps.gamma, ps.work, ps.dpmv, rp.u.data(), rp.rvalues.data(), rp.rcolumns.data(), rp.sigma,
                ps.ntrt, ps.necode, pattab, patterns, ps.O, ps.lcainv, ps.ainv, ps.llainv, rp.rwork.data(),
                ps.channel, ps.records, call.spill_values.data(), call.spill_indices.data(),
                call.read_values.data(), call.read_indices.data(), rp.spill_order(), wv::kSpillRecordEntries,
                ps.neqd, ps.neq, ps.order, ps.residuals, ps.nrow, rp.ncol, ps.ifault) == 0;
}

// How the record pass takes section s of n records: simple (one scale per
// record, no blocks), or in blocks of B records; B is 0 for one block of
// the whole section and -1 when the section has fewer records than its
// structure's dimension. A spatial residual without a model code is taken
// in blocks of whole units of its structure and about 1000 records.
struct SectionForm {
  bool simple = false;
  bool known_diagonal = false;
  const int* known = nullptr;
  int B = 0;
};
SectionForm section_form(const PassState& ps, int s, int n) {
  SectionForm sf;
  const int sres = ps.nrsect[3 * (s - 1) + 2];
  const bool valid = sres >= 1 && sres <= ps.nstruc;
  const int m = valid ? field(ps.struc, ps.lstruc, sres, 3) : 0;
  const int f = valid ? field(ps.struc, ps.lstruc, sres, 4) : 0;
  // A known residual matrix is one scale per record only when it is
  // diagonal; any other takes the general rows, as in the data part.
  sf.known = m < 0 && -m <= ps.nainv ? ps.lcainv + 5 * i64(-m - 1) : nullptr;
  sf.known_diagonal = sf.known != nullptr && sf.known[1] == 8;
  sf.simple = ps.nspat == 1 && f < 1 && (m == 0 || sf.known_diagonal);
  if (ps.nspat > 1 && m == 0) {
    const int dim = valid ? field(ps.struc, ps.lstruc, sres, 1) : 0;
    const int q = dim > 0 ? n / dim : 0;
    sf.B = q <= 0 ? -1 : (1000 / q) * q;
  }
  return sf;
}

// The cross-product store in its start state above the equation lists and
// the AI matrix cleared, the spill buffers of the call.
bool set_up_store(PassState& ps) {
  CallState& call = ps.call;
  const i64 heads = i64(ps.neq) + 1;
  ps.xMAXLX = wv::capped(ps.WVS - ps.NWVG);
  if (ps.xMAXLX <= heads) return short_of_wv_nodes(ps, "the cross-product store", heads + 1, ps.xMAXLX);
  ps.xnodes = &ps.W(ps.st.issp + 2 * ps.NWVG);
  wv::Nodes(ps.xnodes).clear(1, heads);
  ps.xLX = ps.xIFREE = heads;
  ps.xNFREE = 0;
  ps.channel = -ps.S(ctl::file_channel);
  ps.records = 0;
  const std::size_t nn = wv::kSpillRecordEntries;
  call.spill_values.assign(nn, 0.0);
  call.read_values.assign(nn, 0.0);
  call.spill_indices.assign(nn, 0);
  call.read_indices.assign(nn, 0);
  call.inverse_order.assign(2 * std::size_t(ps.neq), 0);
  std::fill(ps.ai, ps.ai + i64(ps.nwv) * (ps.nwv + 1) / 2, 0.0);
  ps.counter = ps.nrow;
  return true;
}

// The store as set_up_store leaves it, the record-list heads cleared, and
// the scratch of the record pass.
bool set_up_pass(RecordPass& rp) {
  PassState& ps = rp.ps;
  if (!set_up_store(ps)) return false;
  rp.records = wv::Nodes(&ps.W(ps.st.ndense + 1));
  rp.records.clear(1, ps.nrow);
  rp.equations = wv::Nodes(&ps.W(ps.st.issp));
  rp.maxnode = wv::capped(ps.WVS);
  rp.ncol = residual_columns(ps);

  // Scratch: dense vectors of the working variates; the sizes of the
  // blocks, as large as the largest block of the sections taken in blocks,
  // with rows of the largest structure of those sections (a blocked
  // section's first structure covering the units of one block).
  int maxsect = 1, maxdim = 1;
  i64 dimsum = 0;
  for (int k = 1; k <= ps.nstruc; ++k) dimsum += std::max(0, field(ps.struc, ps.lstruc, k, 1));
  for (int s = 1; s <= ps.nsect; ++s) {
    const int n = ps.nrsect[3 * (s - 1)];
    if (n <= 0) continue;
    const SectionForm sf = section_form(ps, s, n);
    if (sf.simple || sf.B < 0) continue;
    const int N = sf.B > 0 ? std::min(sf.B, n) : n;
    maxsect = std::max(maxsect, N);
    const int sres = ps.nrsect[3 * (s - 1) + 2];
    for (int k = sres; k >= 1 && k < sres + ps.nspat && k <= ps.nstruc; ++k) {
      const int d = field(ps.struc, ps.lstruc, k, 1);
      maxdim = std::max(maxdim, k == sres && sf.B > 0 ? std::min(d, N) : d);
    }
  }
  const std::size_t nwv = std::size_t(std::max(ps.nwv, 1));
  rp.w.assign(nwv, 0.0);
  rp.v.assign(nwv, 0.0);
  rp.u.assign(nwv, 0.0);
  rp.block_room = maxsect;
  rp.row_room = std::max<i64>(maxsect, maxdim) + 2;
  rp.maxsect = maxsect;
  rp.maxdim = maxdim;
  rp.dimsum = dimsum;
  return true;
}

// Whether the pass sums its products X'R^-1 W in a dense table: every
// section simple, a table of at most kDenseProducts elements, and the
// records path not forced (which keeps the store's additions, record by
// record). The store's lists then get each equation's row once, after the
// records: the same lists, without a search per record and entry.
constexpr i64 kDenseProducts = i64(1) << 24;
void dense_products(RecordPass& rp) {
  PassState& ps = rp.ps;
  rp.dense = false;
  if (psums::record_path_forced() || ps.nwv < 1 || i64(ps.neq) * ps.nwv > kDenseProducts) return;
  for (int s = 1; s <= ps.nsect; ++s) {
    const int n = ps.nrsect[3 * (s - 1)];
    if (n > 0 && !section_form(ps, s, n).simple) return;
  }
  try {
    rp.products.assign(std::size_t(i64(ps.neq) * ps.nwv), 0.0);
    rp.reached.assign(rp.products.size(), 0);
  } catch (const std::bad_alloc&) {
    return;
  }
  rp.dense = true;
}

// ---------------------------------------------------------------------------
// The grouped record pass: a multivariate section whose products follow
// from the trait-pattern sums of its units (ai/grouped_crossproducts.h), so
// that the pass walks no record.

// A grouped pass leaves the residuals of the records to be formed on
// request (q7vitr_form_residuals), with this many columns; a pass over the
// records forms them itself.
struct PendingResiduals {
  bool pending = false;
  int ncol = 1;
} pending_residuals;

// Why the records are taken: a reason, or null when the section may be
// grouped. The class: one multivariate section of ntrt traits per unit, its
// residual a parameterless identity over the units x an unstructured trait
// matrix of ntrt traits (other trait structures, such as factor-analytic or
// antedependence ones of as many parameters, have other derivatives), no
// record weights, no imputation of missing responses, no
// table of outlier statistics (columns 2 to 4 of the residuals), no
// denominator-df work, no GLM phase or stopping run mode.
const char* not_grouped(const PassState& ps) {
  if (psums::record_path_forced()) return "forced";
  if (ps.nsect != 1 || ps.ntrt < 2 || ps.necode < 1 || ps.nspat != 2) return "form";
  if (ps.O != 0 || ps.S(ctl::missing_imputed) > 0 || residual_columns(ps) > 3 || !ps.call.ddf.empty() ||
      ps.S(ctl::run_mode) != 0)
    return "options";
  const int n = ps.nrsect[0], sres = ps.nrsect[2], gpos = ps.nrsect[1];
  if (n <= 0 || n % ps.ntrt != 0 || sres < 1 || sres + 1 > ps.nstruc) return "section";
  const int* units = struc_record(ps.struc, ps.lstruc, sres);
  const int* trait = struc_record(ps.struc, ps.lstruc, sres + 1);
  if (units[2] != 0 || units[1] != 0 || i64(units[0]) * ps.ntrt != n) return "units";
  if (trait[0] != ps.ntrt || trait[2] != kUnstructuredCode || trait[3] < 1 || trait[1] < packed::size(ps.ntrt))
    return "traits";
  if (gpos > ps.ngamma) return "scale";
  const double sigma = gpos >= 1 ? ps.gamma[gpos - 1] : 1.0;
  if (!(sigma != 0.0) || !std::isfinite(sigma)) return "scale";
  return nullptr;
}

// Room of the grouped pass.
struct Grouped {
  std::vector<double> Ri, Rw, D, h, beta, G, row, escale;
  std::vector<char> take, has_D, has_h;
  std::vector<int> cols, rwork;
  // The variates of t traits over npat patterns and neq equations, for
  // wv::grouped_crossproducts.
  wv::GroupedVariates variates(int nwv, int t, int npat, int neq) const {
    wv::GroupedVariates in;
    in.nwv = nwv;
    in.t = t;
    in.npat = npat;
    in.neq = neq;
    in.take = take.data();
    in.Rw = Rw.data();
    in.D = D.data();
    in.has_D = has_D.data();
    in.has_h = has_h.data();
    in.h = h.data();
    in.beta = beta.data();
    return in;
  }
};

// The products G (neq x nwv, row-major) into the cross-product store once
// per equation, singular equations passed over; with marks (the same shape)
// the elements marked, whatever their size, else those above the store's
// negligible value. False with the fault set.
bool store_products(PassState& ps, const std::vector<double>& G, const std::vector<char>* marks = nullptr) {
  const int nwv = ps.nwv, neq = ps.neq;
  CallState& call = ps.call;
  const velmor::Int32Slots inverse_order(call.inverse_order.data());
  const int spill_mode = 0, no_trace = 0, NN = wv::kSpillRecordEntries;
  const double one = 1.0;
  for (int e = 1; e <= neq; ++e) {
    if (ps.order.get(2 * i64(e - 1)) < 0) continue;
    const double* v = G.data() + i64(e - 1) * nwv;
    const char* m = marks ? marks->data() + i64(e - 1) * nwv : nullptr;
    bool any = false;
    for (int k = 0; k < nwv && !any; ++k) any = m ? m[k] != 0 : v[k] != 0.0;
    if (!any) continue;
    if (fill_empty_list(ps.xnodes, ps.xLX, ps.xIFREE, ps.xNFREE, ps.xMAXLX, e, v, m, nwv)) continue;
    if (q7vwvv(ps.xnodes, ps.xLX, ps.xIFREE, ps.xNFREE, ps.xMAXLX, e, one, v, nwv, ps.neqd, neq, ps.order,
               spill_mode, ps.channel, ps.records, call.spill_values.data(), call.spill_indices.data(),
               call.read_values.data(), call.read_indices.data(), inverse_order, NN, no_trace, ps.ifault) != 0) {
      if (ps.ifault == 0) q7vflt(ps.ifault, wv::kStoreFault);
      return false;
    }
    if (ps.xNFREE < 0) {
      q7vshort(ps.ifault, "the cross-product store", nwv, ShortUnit::wv_nodes);
      return false;
    }
  }
  return true;
}

// The random terms' variates of the equation lists into h (neq x nwv),
// has_h marking the variates met. False with the fault set.
bool list_variates(PassState& ps, std::vector<double>& h, std::vector<char>& has_h) {
  const int nwv = ps.nwv, neq = ps.neq;
  const wv::Nodes eq(&ps.W(ps.st.issp));
  for (int e = 2; e <= neq; ++e) {
    if (eq.key(e) == 0) continue;
    for (i64 k = e; k > 0; k = eq.next(k)) {
      const int key = eq.key(k);
      if (key < 1 || key > nwv) return set_fault(ps, wv::kStoreFault);
      h[std::size_t(i64(e - 1) * nwv + key - 1)] += eq.value(k);
      has_h[std::size_t(key - 1)] = 1;
    }
  }
  return true;
}

// Why a univariate fit takes its records: a reason, or null when its data
// part and record pass may come from the sums of its records (see
// univariate_sums). known: set when some section's residual is a known
// diagonal (the sums then weight the records by it).
const char* not_summed(const PassState& ps, bool& known) {
  known = false;
  if (psums::record_path_forced()) return "forced";
  if (ps.ntrt != 1 || ps.necode != 0 || ps.nspat != 1 || ps.nsect < 1) return "form";
  // Of the last pass's outlier statistics only the residual columns of the
  // records (step_q7vrie) read the records; the others read the solutions.
  if (ps.S(ctl::missing_imputed) > 0 || !ps.call.ddf.empty() || ps.S(ctl::ddf_flag) > 0 ||
      (ps.S(ctl::outliers_on) > 0 && ps.S(ctl::resid_columns) > 1) || ps.S(ctl::run_mode) != 0)
    return "options";
  for (int s = 1; s <= ps.nsect; ++s) {
    const int n = ps.nrsect[3 * (s - 1)];
    if (n <= 0) continue;
    const int gpos = ps.nrsect[3 * (s - 1) + 1], sres = ps.nrsect[3 * (s - 1) + 2];
    if (sres < 1 || sres > ps.nstruc || gpos > ps.ngamma) return "section";
    const SectionForm sf = section_form(ps, s, n);
    if (!sf.simple) return "residual";
    if (field(ps.struc, ps.lstruc, sres, 4) > 0) return "residual";
    if (sf.known_diagonal) {
      if (sf.known[0] < n || sf.known[2] < 1 || i64(sf.known[2]) - 1 + n > ps.ainv_length) return "weights";
      known = true;
    }
    const double sigma = gpos >= 1 ? ps.gamma[gpos - 1] : 1.0;
    if (!(sigma != 0.0) || !std::isfinite(sigma)) return "scale";
  }
  return nullptr;
}

}  // namespace

const psums::PatternSums* univariate_sums(PassState& ps) {
  if (ps.ntrt == 1 && ps.S(ctl::run_mode) != 0) {
    // A GLM phase: its working variates and weights change every pass.
    psums::record_sums_decline();
    return nullptr;
  }
  bool known = false;
  if (not_summed(ps, known) != nullptr) return nullptr;
  std::vector<double>& w = ps.call.record_weights;
  if (known) {
    try {
      w.assign(std::size_t(ps.nrow), 1.0);
    } catch (const std::bad_alloc&) {
      return nullptr;
    }
    i64 r = 0;
    for (int s = 1; s <= ps.nsect; ++s) {
      const int n = ps.nrsect[3 * (s - 1)];
      if (n <= 0) continue;
      const SectionForm sf = section_form(ps, s, n);
      for (int j = 1; j <= n && r < ps.nrow; ++j, ++r)
        if (sf.known_diagonal) w[std::size_t(r)] = ps.ainv[sf.known[2] - 1 + (j - 1)];
    }
  } else {
    std::vector<double>().swap(w);
  }
  psums::SumsRequest rq{ps.yxz, ps.kyxz, ps.keyd, ps.nsect, ps.nrsect, ps.neq, 1, ps.nsect, velmor::Int32Slots(),
                        ps.dpmv};
  rq.weight = known ? w.data() : nullptr;
  return psums::record_sums_for(rq);
}

namespace {

// The record pass of a univariate fit from the sums of its records: one
// pattern per section, whose variates are the response (under the scale
// parameter's number), the residual over the section's scale (under the
// section parameter's) and the random terms' variates of the equation lists.
// False with the fault set, or with taken false when the sums do not serve.
bool summed_pass(PassState& ps, const psums::PatternSums& S, bool& taken) {
  taken = false;
  const int npat = ps.nsect, nwv = ps.nwv, neq = ps.neq;
  if (nwv < 1 || S.t != 1 || S.npat != npat || S.neq != neq || !S.finite || i64(S.units.size()) <= npat) return true;
  const store::Pairs map(ps.wvmap);
  const int K = ps.K;
  if (K > nwv) return true;
  Grouped g;
  try {
    g.Rw.assign(std::size_t(npat), 0.0);
    g.D.assign(std::size_t(i64(nwv) * npat), 0.0);
    g.h.assign(std::size_t(i64(neq) * nwv), 0.0);
    g.beta.assign(std::size_t(neq), 0.0);
    g.take.assign(std::size_t(npat) + 1, 0);
    g.has_D.assign(std::size_t(nwv), 0);
    g.has_h.assign(std::size_t(nwv), 0);
  } catch (const std::bad_alloc&) {
    return true;
  }
  for (int p = 1; p <= npat; ++p) {
    const int gpos = ps.nrsect[3 * (p - 1) + 1];
    const int wvres = gpos >= 1 ? map.first(gpos) : 0;
    if (wvres > nwv) return true;
  }
  taken = true;
  if (!set_up_store(ps)) return false;
  for (int p = 1; p <= npat; ++p) {
    if (ps.nrsect[3 * (p - 1)] <= 0 || S.units[std::size_t(p)] <= 0) continue;
    g.take[std::size_t(p)] = 1;
    const int gpos = ps.nrsect[3 * (p - 1) + 1];
    const double sigma = gpos >= 1 ? ps.gamma[gpos - 1] : 1.0;
    g.Rw[std::size_t(p - 1)] = 1.0 / sigma;
    const int wvres = gpos >= 1 ? map.first(gpos) : 0;
    if (wvres >= 1 && wvres != K) {
      g.D[std::size_t(i64(wvres - 1) * npat + p - 1)] = 1.0 / sigma;
      g.has_D[std::size_t(wvres - 1)] = 1;
    }
  }
  if (K >= 1) {
    g.h[std::size_t(K - 1)] = 1.0;
    g.has_h[std::size_t(K - 1)] = 1;
  }
  if (!list_variates(ps, g.h, g.has_h)) return false;
  g.beta[0] = 1.0;
  for (int e = 2; e <= neq; ++e) g.beta[std::size_t(e - 1)] = -ps.coefficients[e - 1];
  if (wv::grouped_crossproducts(S, g.variates(nwv, 1, npat, neq), g.G, ps.ai, ps.ifault) != 0) return false;
  if (!store_products(ps, g.G)) return false;
  pending_residuals.pending = true;
  pending_residuals.ncol = residual_columns(ps);
  if (ps.progress) {
    TraceLine t1;
    t1.text(" Record pass from sums").I(12, i64(S.m.size())).put(ps.unit);
  }
  return true;
}

// The pass from the sums: false with the fault set, or with taken false
// when the sums cannot be had (the records are then taken).
bool grouped_pass(PassState& ps, bool& taken) {
  taken = false;
  const int t = ps.ntrt, npat = ps.necode, nwv = ps.nwv, neq = ps.neq;
  const velmor::Int32Slots patidx = ps.iwork + 2 * (ps.X - 1);
  const psums::SumsRequest rq{ps.yxz, ps.kyxz, ps.keyd, ps.nsect, ps.nrsect, neq, t, npat, patidx, ps.dpmv};
  const psums::PatternSums* S = psums::pattern_sums_for(rq, psums::Limit::kAny);
  if (S == nullptr || !S->finite || S->t != t || S->npat != npat || S->neq != neq ||
      i64(S->section.size()) <= npat || i64(S->units.size()) <= npat)
    return true;
  for (int p = 1; p <= npat; ++p)
    if (S->section[std::size_t(p)] > 1) return true;
  if (nwv < 1) return true;
  const int sres = ps.nrsect[2], gpos = ps.nrsect[1];
  const double sigma = gpos >= 1 ? ps.gamma[gpos - 1] : 1.0;
  const double d0 = sigma != 1.0 ? 1.0 / sigma : 1.0;
  const i64 tt = i64(t) * t;
  Grouped g;
  try {
    g.Ri.assign(std::size_t(npat * tt), 0.0);
    g.Rw.assign(std::size_t(npat * tt), 0.0);
    g.D.assign(std::size_t(i64(nwv) * npat * tt), 0.0);
    g.h.assign(std::size_t(i64(neq) * nwv), 0.0);
    g.beta.assign(std::size_t(neq), 0.0);
    g.take.assign(std::size_t(npat) + 1, 0);
    g.has_D.assign(std::size_t(nwv), 0);
    g.has_h.assign(std::size_t(nwv), 0);
    g.escale.assign(std::size_t(nwv), 0.0);
    g.row.assign(std::size_t(t) + 1, 0.0);
    g.cols.assign(std::size_t(t) + 1, 0);
    i64 dimsum = 0;
    for (int k = 1; k <= ps.nstruc; ++k) dimsum += std::max(0, field(ps.struc, ps.lstruc, k, 1));
    g.rwork.assign(std::size_t(dimsum + t) + 2, 0);
  } catch (const std::bad_alloc&) {
    return true;
  }
  taken = true;
  if (!set_up_store(ps)) return false;

  // R^-1 of a unit of every pattern of the section, rows by trait, as the
  // record pass has them from q7vxxm; the weight of the products is that
  // times the section's factor.
  const velmor::Int64Slots pattab(&ps.W(ps.patbase));
  const int* units = struc_record(ps.struc, ps.lstruc, sres);
  for (int p = 1; p <= npat; ++p) {
    if (S->section[std::size_t(p)] != 1 || S->units[std::size_t(p)] <= 0) continue;
    g.take[std::size_t(p)] = 1;
    std::int32_t pat[1] = {p};
    const velmor::Int32Slots one(pat);
    const int G1 = 1, S0 = 0;
    const std::int64_t O = 0;
    for (int y = 1; y <= t; ++y) {
      if (q7vxxm(g.row.data(), g.cols.data(), y, G1, t, nullptr, pattab, one, units, ps.work, O, S0, ps.lcainv,
                 ps.ainv, ps.llainv, g.rwork.data(), ps.ifault) != 0)
        return false;
      for (int c = 0; c < t; ++c) {
        g.Ri[std::size_t((p - 1) * tt + (y - 1) * t + c)] = g.row[std::size_t(c)];
        g.Rw[std::size_t((p - 1) * tt + (y - 1) * t + c)] = g.row[std::size_t(c)] * d0;
      }
    }
  }

  // The variates: the response under the scale parameter's number, the
  // residual over the scale under the section parameter's (when another),
  // the residual structure's derivatives dR R^-1 e of the unstructured
  // trait matrix, and the random terms' variates of the equation lists.
  const store::Pairs map(ps.wvmap);
  const int K = ps.K;
  const int wvres = gpos >= 1 ? map.first(gpos) : 0;
  // The residual variates act on the units' z = R_p^-1 e (taken from the
  // records by wv::grouped_crossproducts): dR for an element of the trait
  // matrix, and e / sigma, flagged, for the scale.
  auto D_of = [&](int k, int p) { return g.D.data() + (i64(k - 1) * npat + p - 1) * tt; };
  if (K >= 1 && K <= nwv) {
    g.h[std::size_t(K - 1)] = 1.0;
    g.has_h[std::size_t(K - 1)] = 1;
  }
  if (wvres >= 1 && wvres <= nwv && wvres != K) {
    g.has_D[std::size_t(wvres - 1)] = 1;
    g.escale[std::size_t(wvres - 1)] = 1.0 / sigma;
  }
  const int* trait = struc_record(ps.struc, ps.lstruc, sres + 1);
  auto key_of = [&](i64 i) { return map.first(trait[3] + i - 1); };
  for (int hh = 1; hh <= t; ++hh) {
    for (int j = 1; j <= hh; ++j) {
      const int key = key_of(packed::row_start(hh) + j);
      if (key < 1) continue;
      if (key > nwv) return set_fault(ps, wv::kStoreFault);
      g.has_D[std::size_t(key - 1)] = 1;
      for (int p = 1; p <= npat; ++p) {
        if (!g.take[std::size_t(p)]) continue;
        double* D = D_of(key, p);
        D[(j - 1) * t + (hh - 1)] += 1.0;
        if (j != hh) D[(hh - 1) * t + (j - 1)] += 1.0;
      }
    }
  }
  if (!list_variates(ps, g.h, g.has_h)) return false;
  g.beta[0] = 1.0;
  for (int e = 2; e <= neq; ++e) g.beta[std::size_t(e - 1)] = -ps.coefficients[e - 1];

  const psums::RecordRows rows{ps.yxz, ps.kyxz, ps.keyd};
  wv::GroupedVariates in = g.variates(nwv, t, npat, neq);
  in.rows = &rows;
  in.patidx = patidx;
  in.nunits = ps.nrsect[0] / t;
  in.dpmv = ps.dpmv;
  in.Ri = g.Ri.data();
  in.d0 = d0;
  in.escale = g.escale.data();
  if (wv::grouped_crossproducts(*S, in, g.G, ps.ai, ps.ifault) != 0) return false;

  if (!store_products(ps, g.G)) return false;
  pending_residuals.pending = true;
  pending_residuals.ncol = residual_columns(ps);
  if (ps.progress) {
    TraceLine t1;
    t1.text(" Grouped record pass").I(12, i64(S->m.size())).put(ps.unit);
  }
  return true;
}

}  // namespace

void record_pass_reset() { pending_residuals = PendingResiduals(); }

bool record_pass(PassState& ps) {
  if (const psums::PatternSums* S = ps.ntrt == 1 ? univariate_sums(ps) : nullptr) {
    bool taken = false;
    if (!summed_pass(ps, *S, taken)) return false;
    if (taken) {
      if (ps.progress) q7vtme(0, " WV formed");
      return true;
    }
  }
  if (not_grouped(ps) == nullptr) {
    bool taken = false;
    if (!grouped_pass(ps, taken)) return false;
    if (taken) {
      if (ps.progress) q7vtme(0, " WV formed");
      return true;
    }
  }
  pending_residuals.pending = false;
  RecordPass rp(ps);
  if (!set_up_pass(rp)) return false;
  dense_products(rp);
  int r = 0;
  for (int s = 1; s <= ps.nsect; ++s) {
    const int n = ps.nrsect[3 * (s - 1)];
    if (n <= 0) continue;
    rp.gpos = ps.nrsect[3 * (s - 1) + 1];
    rp.sres = ps.nrsect[3 * (s - 1) + 2];
    rp.sigma = rp.gpos >= 1 ? ps.gamma[rp.gpos - 1] : 1.0;
    rp.wvres = rp.gpos >= 1 ? store::Pairs(ps.wvmap).first(rp.gpos) : 0;
    const SectionForm sf = section_form(ps, s, n);
    const int* known = sf.known;
    const bool known_diagonal = sf.known_diagonal, simple = sf.simple;
    if (known_diagonal && simple && (known[2] < 1 || i64(known[2]) - 1 + n > ps.ainv_length))
      return set_fault(ps, fault::kBadPosition);
    if (sf.B < 0) {
      q7verror("Residual section has fewer records than its structure dimension", 3);
      return set_fault(ps, kBadBlocking);
    }
    const int B = sf.B;
    const int first = r + 1;
    int flushed = 0;
    constexpr int kAhead = 8;  // records between the prefetch and the use
    for (int j = 1; j <= n; ++j) {
      ++r;
      if (velmor::interrupt_poll(kRecordWork)) return set_fault(ps, velmor::kInterruptedFault);
      if (simple && j + kAhead <= n) prefetch_record(rp, r + kAhead);
      const int s0 = ps.keyd.get(r - 1) + 1;
      const double y = ps.yxz[s0 - 1];
      // A missing response keeps the missing code in every residual column.
      // Such a record took no part in the equations, so it adds nothing
      // here either, unless a univariate fit imputes it through the
      // missing-response factor: then it adds its working-variate elements
      // as the equations hold it.
      const bool missing = y == ps.dpmv;
      bool take = true;
      if (missing) {
        for (int c = 0; c < rp.ncol; ++c) ps.residuals[i64(c) * ps.nrow + r - 1] = ps.dpmv;
        take = ps.necode < 1 && ps.S(ctl::missing_imputed) > 0;
      }
      if (take) {
        if (ps.counter + ps.nwv > ps.WVS) {
          if (ps.progress) {
            TraceLine t;
            t.text("WV overflow in Section ").I(6, s).I(10, j).I(8, ps.nwv).I(12, ps.counter).I(12, ps.WVS);
            t.put(ps.unit);
          }
          return short_of_wv_nodes(ps, "the record lists", ps.counter + ps.nwv, ps.WVS);
        }
        const double e = y - q7vybr(ps.yxz, ps.kyxz, ps.coefficients, ps.neq, s0);
        if (!missing) ps.residuals[r - 1] = e;
        if (simple) {
          double scale = 1.0 / rp.sigma;
          // A weight that is not positive is zero, as in the equations.
          if (known_diagonal) {
            const double wj = ps.ainv[known[2] - 1 + (j - 1)];
            scale *= wj > 0.0 ? wj : 0.0;
          }
          if (!simple_record(rp, r, y, e, scale)) return false;
        } else if (!listed_record(rp, r, y, e)) {
          return false;
        }
      }
      if (!simple && B > 0 && j % B == 0) {
        if (!flush_block(rp, first + flushed, first + j - 1)) return false;
        ps.counter = ps.nrow;
        flushed = j;
      }
    }
    if (!simple && ps.S(ctl::run_mode) != 2 && flushed < n && !flush_block(rp, first + flushed, first + n - 1))
      return false;
  }
  if (rp.dense && !store_products(ps, rp.products, &rp.reached)) return false;
  if (ps.progress) q7vtme(0, " WV formed");
  return true;
}

}  // namespace itr

bool q7vitr_residuals_pending() { return itr::pending_residuals.pending; }

void q7vitr_form_residuals(int nrow, const double* yxz, velmor::Int32Slots kyxz, velmor::Int32Slots keyd, int neq,
                           const double* coefficients, double dpmv, double* residuals) {
  if (!itr::pending_residuals.pending) return;
  itr::pending_residuals.pending = false;
  itr::form_residuals(nrow, yxz, kyxz, keyd, neq, coefficients, dpmv, std::max(1, itr::pending_residuals.ncol),
                      residuals);
}
