// The main workspace of a fit and the dumps of the driver's objects.
// Routines: wrkSpace, print_work, print_k4dsgn, print_yxz, save_yxz.
#include <algorithm>
#include <climits>
#include <cmath>
#include <limits>

#include "core/base/packed_index.h"
#include "front/AIwork.h"
#include "front/members.h"
#include "front/shortage.h"

namespace velmor {

namespace {

int inter_at(const MODEL& m, int f, int k) {  // f and k from 1
  const size_t i = 4 * static_cast<size_t>(f - 1) + static_cast<size_t>(k - 1);
  if (f < 1 || i >= m.inter.size()) throw Error(fmt("Internal error: factor %d has no inter record.", f));
  return m.inter[i];
}

// The level table of a subset, combine or contrast factor.
const int* level_table(const DATA& data, int code, int pos, int* len) {
  if (code == -25) return data.Contr_vec(pos, len);
  return data.Subset_lvls(code == -27 ? "Subset" : "Combine", pos, len);
}

// The response values that the design reads: finite, or missing (NA); at
// least one of each trait present.
void check_responses(const WORK& work, const MODEL& model, const DATA& data) {
  std::vector<double> rec(static_cast<size_t>(data.ncol()));
  const size_t ntrt = std::min(work.kplusn.size(), static_cast<size_t>(model.ntrt));
  std::vector<int> present(ntrt, 0);
  const double dpmv = data.mv_ind();
  for (int i = 0; i < data.nrow(); ++i) {
    data.record_into(i, rec.data());
    for (size_t t = 0; t < ntrt; ++t) {
      const int c = work.kplusn[t];
      const double y = rec[static_cast<size_t>(c - 1)];
      if (y == dpmv) continue;
      if (!std::isfinite(y))
        throw Error(fmt("The response %s (data column %d) is %s in record %d; a response is a finite number or NA.",
                        model.variate_names[static_cast<size_t>(c - 1)].c_str(), c,
                        std::isnan(y) ? "NaN" : (y > 0 ? "Inf" : "-Inf"), i + 1));
      present[t] = 1;
    }
  }
  for (size_t t = 0; t < ntrt; ++t)
    if (present[t] == 0) {
      const int c = work.kplusn[t];
      throw Error(fmt("The response %s (data column %d) has no non-missing value; there is nothing to fit.",
                      model.variate_names[static_cast<size_t>(c - 1)].c_str(), c));
    }
}

}  // namespace

void wrkSpace(WORK& work, MODEL& model, VSTRUCT& vs, OPTIONS& opt, const DATA& data) {
  // The sizes that R's options and tables ask for, before any of them is
  // allocated: the iteration history, the record buffer, the inverse blocks
  // of the CfacNum factors, and the partial sums of the absorption's threads
  // over the dense rows.
  const int width = std::max(4, vs.ngamma - vs.nfrstg + 5);
  fits_memory(opt.maxit, sizeof(std::vector<double>) + 8.0 * width, "option 'maxit' (the iteration history)");
  int maxflev = 0;
  for (int f : model.flev) maxflev = std::max(maxflev, f);
  const double record_len = static_cast<double>(model.nfact) + maxflev + 2.0 * model.lbin + 1;
  fits_memory(record_len, 8, "the largest level count in 'flev' (the record buffer)");
  fits_memory(static_cast<double>(opt.slot(ctl::threads)) * std::min(model.neqd, model.neq), 8,
              "option 'threads' (the absorption's partial sums)");

  // 1, 2. The block, lenx zero words, zero-filled as they are first touched.
  const double words = opt.workspace;
  if (std::isnan(words) || words < 0.0)
    throw Error("option 'workspace' must be a non-negative number of 8-byte words.");
  const double most = static_cast<double>(std::min<std::uint64_t>(
      std::numeric_limits<std::size_t>::max() / sizeof(double), static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 16)));
  if (words >= most) throw Error("Main workspace allocation failed!");
  fits_memory(words, 8, "option 'workspace'");
  work.lenx = static_cast<std::uint64_t>(words);
  const bool noisy = work.lenx > 500000000ULL && opt.trace != 0;
  if (noisy) Rprintf("Allocating main workspace...");
  if (!work.block.allocate(static_cast<size_t>(work.lenx))) throw Error("Main workspace allocation failed!");
  if (noisy) Rprintf("done!\n");
  work.iview = Int32Slots(work.block.data());
  work.isection = work.iview + static_cast<std::int64_t>(work.lenx);

  // 3. Record buffer: a data record and the design step's work row.
  work.record.assign(static_cast<size_t>(record_len), 0.0);

  // 4. The registered basis-function tables, back to back from position 0.
  const std::int64_t lenx = static_cast<std::int64_t>(work.lenx);
  if (work.kyxz > lenx / 2)
    throw Error("Not enough space: set workspace option\n" + workspace_words("the basis-function tables", 2.0 * work.kyxz));
  for (size_t j = 0; j < work.mbFrames.size(); ++j) {
    const std::int64_t from = work.kzbkey[3 * j];
    const std::int64_t to = j + 1 < work.mbFrames.size() ? work.kzbkey[3 * (j + 1)] : work.kyxz;
    std::copy(work.mbFrames[j], work.mbFrames[j] + (to - from), work.block.data() + from);
  }

  // 5. Name block.
  work.facnam = pack_facnam(model.facnam, 48, -1);

  // 6. Data column and factor of each response value.
  work.kplusn.clear();
  work.kplusf.clear();
  for (int g : model.plusnn) {
    if (g == 0) break;
    if (g < 1 || g > model.nfact) throw Error(fmt("Internal error: response factor %d is not a factor.", g));
    const int flev = model.flev[static_cast<size_t>(g - 1)];
    const int o = inter_at(model, g, 3);
    for (int k = 0; k < flev; ++k) {
      const long long col = static_cast<long long>(o) + 1 + (model.nlev[static_cast<size_t>(g - 1)] == 1 ? 0 : k);
      if (col < 1 || col > model.lbin)
        throw Error(fmt("The response factor %s reads data column %lld (from its third inter value), but the data "
                        "have %d columns.",
                        model.facnam[static_cast<size_t>(g - 1)].c_str(), col, model.lbin));
      work.kplusf.push_back(g);
      work.kplusn.push_back(static_cast<int>(col));
      if (model.nlev[static_cast<size_t>(g - 1)] == 1 && k == model.ntrt) break;
    }
  }
  // The design step reads one response column per trait.
  if (static_cast<long long>(work.kplusn.size()) < model.ntrt)
    throw Error(fmt("The model gives %d response columns for the %d traits of the data.",
                    static_cast<int>(work.kplusn.size()), model.ntrt));
  check_responses(work, model, data);

  // 7, 8. Vectors of the design step and the core.
  work.kuni.assign(static_cast<size_t>(std::max(model.nfact, 0)), 0);
  work.mkr = 0;
  work.dvmdlu = work.dvmdlu_copy = opt.debug != 0 ? 19 : 0;
  work.work_int = 0;
  work.modifications = 0;
  work.ncol = 0;
  work.ncol2 = 0;
  work.kwt = 0;
  work.kwtcol = 1;
  work.yvals.assign(static_cast<size_t>(std::max(model.N_yxz, 0)), 0.0);
  work.parmap.assign(6 * static_cast<size_t>(std::max(vs.ngamma, 0)), 0);

  // 9. Elements of the inverse blocks of the CfacNum factors.
  double quads = 4;
  if (!model.CfacNum.empty() && model.CfacNum[0] >= 1) {
    quads = 0;
    for (int f : model.CfacNum) {
      if (f < 1 || f > static_cast<int>(model.flev.size())) continue;
      const std::int64_t n = model.flev[static_cast<size_t>(f - 1)];
      quads += 4.0 * static_cast<double>(packed::size(n));
    }
  }
  work.Csparse.assign(fits_memory(quads, 8, "the inverse blocks of the factors of 'CfacNum'"), 0.0);

  // 10. Level tables of subset (-27), combine (-37) and contrast (-25)
  // factors; each factor's second inter value becomes its table's start.
  for (int code : {-27, -37, -25}) {
    for (int f = 1; f <= model.nfact; ++f) {
      if (inter_at(model, f, 1) != code) continue;
      const int pos = inter_at(model, f, 2) - 1;
      const int want = inter_at(model, f, 4);
      int len = 0;
      const int* table = level_table(data, code, pos, &len);
      if (want < 0 || want > len)
        throw Error(fmt("Internal error: factor %d asks for %d levels of a table of %d.", f, want, len));
      if (static_cast<std::int64_t>(work.kyxz) + want > lenx / 2)
        throw Error("Not enough space: set workspace option\n" +
                    workspace_words("the level tables", 2.0 * (static_cast<double>(work.kyxz) + want)));
      for (int k = 0; k < want; ++k) work.block[static_cast<size_t>(work.kyxz) + k] = table[k];
      model.inter[4 * static_cast<size_t>(f - 1) + 1] = work.kyxz;
      work.kyxz += want;
    }
  }

  // 11. Iteration history.
  work.history.assign(static_cast<size_t>(std::max(opt.maxit, 0)), std::vector<double>(width, -1e-37));
}

void print_work(const WORK& work) {
  Rprintf("WORK+++++++++++++++\n");
  Rprintf("kplusn:");
  for (int v : work.kplusn) Rprintf("%5d", v);
  Rprintf("\n");
  Rprintf("kplusf:");
  for (int v : work.kplusf) Rprintf("%5d", v);
  Rprintf("\n");
}

void print_k4dsgn(const WORK& work, const MODEL& model, const OPTIONS& opt, const FIXED& fixed,
                  const QUADRATURE& quad) {
  Rprintf("Call to k4dsgn\n");
  Rprintf("debug %d dvmdlu %d\n", opt.debug, work.dvmdlu);
  Rprintf("nrow %d lbin %d mvmeth %d mvinclude %d nycol %d nan %d ntrt %d\n", model.nrow, model.lbin, model.mvmeth,
          model.mvinclude, model.nycol, fixed.nan, model.ntrt);
  Rprintf("key %d lyxz %d kyxz %d kdbase %lld lenx %llu\n", work.key, work.lyxz, work.kyxz,
          static_cast<long long>(work.kdbase), static_cast<unsigned long long>(work.lenx));
  Rprintf("kwt %d kwtcol %d ncol %d ncol2 %d actrow %d mkr %d dpmv %g\n", work.kwt, work.kwtcol, work.ncol,
          work.ncol2, quad.actrow, work.mkr, work.dpmv);
  Rprintf("nfact %d nfactp %d submod %d\n", model.nfact, model.nfactp, model.submod);
  Rprintf("kplusn:");
  for (int v : work.kplusn) Rprintf("%3i", v);
  Rprintf("\n");
  Rprintf("kuni:");
  for (int v : work.kuni) Rprintf("%3i", v);
  Rprintf("\n");
  Rprintf("kplusf:");
  for (int v : work.kplusf) Rprintf("%3i", v);
  Rprintf("\n");
  Rprintf("kzbkey:");
  for (size_t k = 0; k < 3; ++k) Rprintf("%10i", k < work.kzbkey.size() ? work.kzbkey[k] : 0);
  Rprintf("\n");
}

namespace {
// Walks the design rows as the design step left them: f(row, equation,
// value) for every entry, equations counted from 0.
template <class F>
void walk_yxz(const WORK& work, const MODEL& model, F&& f) {
  const std::int64_t n = work.nrows;
  const std::int64_t stored = static_cast<std::int64_t>(work.lyxz) - work.kyxz;
  for (std::int64_t i = 0; i < n; ++i) {
    std::int64_t a = std::max<std::int64_t>(0, work.iview.get(work.key + i));
    const std::int64_t end = std::min(stored, i + 1 < n ? std::int64_t(work.iview.get(work.key + i + 1)) : stored);
    for (int j = 0; j < model.neq && a < end; ++j) {
      if (work.isection.get(work.kyxz + a) != j + 1) continue;
      f(i + 1, j, work.block[static_cast<size_t>(work.kyxz + a)]);
      ++a;
    }
  }
}
}  // namespace

void print_yxz(const WORK& work, const MODEL& model) {
  Rprintf("DESIGN YXZ: nrow %d neq %d\n", work.nrows, model.neq);
  walk_yxz(work, model, [](std::int64_t row, int eq, double v) {
    Rprintf("%4d %4d %14.5g\n", static_cast<int>(row), eq, v);
  });
}

std::vector<std::vector<double>> save_yxz(const WORK& work, const MODEL& model) {
  std::vector<std::vector<double>> out;
  walk_yxz(work, model, [&](std::int64_t row, int eq, double v) {
    out.push_back({static_cast<double>(row), static_cast<double>(eq), v});
  });
  return out;
}

}  // namespace velmor
