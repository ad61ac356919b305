// The fixed-effects block of the inverse coefficient matrix and the stored
// inverse elements of chosen factors, read where the last iteration left
// them; rows of the inverse and of packed symmetric matrices for the marker
// effects.
// Routines: InverseView, G_row, fvc, Cxx.
#include "front/Cxx.h"

#include "core/base/control_slots.h"
#include "core/linalg/node_view.h"

namespace velmor {

namespace {
const char* const kNotAvailable =
    "The inverse of the mixed-model equations is not available after the last iteration; \"%s\" is NA.";
}  // namespace

InverseView::InverseView(const WORK& work, const MODEL& model, const OPTIONS& opt, const FIT& fit) {
  neqd_ = model.neqd;
  neq_ = model.neq;
  ndense_ = static_cast<long long>(neqd_) * (neqd_ + 1) / 2;
  const long long words = static_cast<long long>(work.block.size());
  const long long base = work.lxbase;
  // The node start is set by a pass that ran to its end.
  const long long issp = opt.slot(ctl::node_start), noff = opt.slot(ctl::spare_nodes);
  if (neqd_ < 1 || neq_ < neqd_ || base < 0 || base + ndense_ > words || fit.vcoeff == nullptr || issp <= 0)
    return;
  V_ = work.block.data() + base;

  // The dense block holds the inverse when its diagonal is the variance of
  // each dense solution; a block the pass did not invert holds pivots there.
  dense_ok_ = true;
  for (long long e = 2; e <= neqd_ && dense_ok_; ++e) dense_ok_ = dense(e, e) == fit.vcoeff[e - 1];
  if (neq_ == neqd_) {
    sparse_ok_ = dense_ok_;
    return;
  }

  // The node pairs start at word issp of the store, the per-equation places
  // at pair noff; node m's value is word ndense + m, its pair word
  // issp - 1 + m.
  if (!dense_ok_ || issp <= ndense_ + 1 || noff < 1) return;
  maxnode_ = issp - ndense_ - 1;
  if (base + issp - 1 + noff + neq_ > words || noff + neq_ > maxnode_) return;
  pairs_ = work.iview + 2 * (base + issp - 1);
  noff_ = noff;
  // Every run lies inside the node area above the row heads, the runs follow
  // each other, the columns rise to the diagonal and the diagonal is the
  // variance the pass returned.
  const long long floor = slot(neqd_);
  if (floor < neq_ - neqd_ || floor > maxnode_) return;
  for (long long e = neqd_ + 1; e <= neq_; ++e) {
    const long long hi = slot(e), lo = slot(e - 1) + 1;
    if (hi < lo - 1 || hi > maxnode_) return;
    int prev = 0;
    for (long long m = hi; m >= lo; --m) {
      const int k = key(m);
      if (k <= prev || k > e) return;
      prev = k;
    }
    if (hi >= lo && (key(lo) != e || value(lo) != fit.vcoeff[e - 1])) return;
  }
  sparse_ok_ = true;
}

double InverseView::dense(long long p, long long q) const { return V_[p * (p - 1) / 2 + q - 1]; }
long long InverseView::slot(long long e) const { return store::Pairs(pairs_).second(noff_ + e); }
int InverseView::key(long long m) const { return store::Pairs(pairs_).first(m); }
double InverseView::value(long long m) const { return V_[ndense_ + m - 1]; }

void InverseView::lower_row(double* dest, long long r, long long first, double x) const {
  for (long long k = 0; k <= r - first; ++k) dest[k] = 0.0;
  if (r <= neqd_) {
    for (long long k = 0; k <= r - first; ++k) dest[k] = dense(r, first + k) * x;
    return;
  }
  each_in_row(r, [&](long long c, double v) {
    if (c >= first && v != 0.0) dest[c - first] = v * x;
  });
}

void G_row(double* dest, const double* P, int a, int n) {
  const long long ra = static_cast<long long>(a) * (a + 1) / 2;
  for (int k = 0; k <= a && k < n; ++k) dest[k] = P[ra + k];
  for (long long k = a + 1; k < n; ++k) dest[k] = P[k * (k + 1) / 2 + a];
}

void fvc(double* y, const double* x, const double* P, int n) {
  for (int i = 0; i < n; ++i) y[i] = 0.0;
  for (long long i = 0; i < n; ++i) {
    const double* row = P + i * (i + 1) / 2;
    double s = 0.0;
    for (long long j = 0; j <= i; ++j) s += row[j] * x[j];
    y[i] += s;
    for (long long j = 0; j < i; ++j) y[j] += row[j] * x[i];
  }
}

void Cxx(FIT& fit, const OPTIONS& opt, const MODEL& model, WORK& work) {
  const bool fixed = opt.Cfixed != 0 && model.neqd > 1;
  const bool sparse = !model.CfacNum.empty() && model.CfacNum[0] > 0;
  if (!fixed && !sparse) return;
  const InverseView C(work, model, opt, fit);
  const double s2 = *fit.sigma2;

  if (fixed) {
    const long long n = model.neqd - 1;
    if (C.dense_ok()) {
      for (long long i = 0; i < n; ++i)
        for (long long j = 0; j <= i; ++j) fit.Cfixed[i * (i + 1) / 2 + j] = C.dense(i + 2, j + 2) * s2;
    } else {
      for (long long i = 0; i < n * (n + 1) / 2; ++i) fit.Cfixed[i] = NA_REAL;
      rwarning(fmt(kNotAvailable, "Cfixed"));
    }
  }

  if (sparse) {
    work.Csparse.clear();
    if (!C.sparse_ok()) {
      work.Csparse_missing = true;
      rwarning(fmt(kNotAvailable, "Csparse"));
      return;
    }
    for (int f : model.CfacNum) {
      long long F = 1;
      for (size_t t = 0; t < model.neword.size() && t < model.term_sizes.size(); ++t) {
        const long long size = model.term_sizes[t];
        if (model.neword[t] == f && F >= model.neqd) {
          for (long long e = F + 1; e <= F + size && e <= model.neq; ++e)
            C.each_in_row(e, [&](long long k, double v) {
              if (k >= F + 1 && v != 0.0)
                work.Csparse.insert(work.Csparse.end(), {double(f), double(e - F), double(k - F), v * s2});
            });
        }
        F += size;
      }
    }
  }
}

}  // namespace velmor
