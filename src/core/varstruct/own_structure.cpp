// User-defined (OWN) structures.
// Routines: q7vown.
#include "core/varstruct/own_structure.h"

#include <cmath>
#include <vector>

#include "core/base/messages.h"
#include "core/linalg/dense_kernels.h"
#include "core/linalg/packed.h"
#include "core/varstruct/family_record.h"
#include "core/varstruct/structure_kernels.h"

namespace {

using i64 = std::int64_t;

constexpr int kDiagonalForm = 8;

// g counts all values to test; the caller passes every block at once. One NaN or infinity rejects
// the structure.
bool finite_block(const double* v, i64 g) {
  for (i64 q = 0; q < g; ++q)
    if (!std::isfinite(v[q])) return false;
  return true;
}

}  // namespace

int q7vown(FamilyRecord& f, const OwnEntry& entry) {
  const i64 n = f.w;
  const int k = f.c;
  const bool diagonal = entry.form == kDiagonalForm;
  const i64 g = diagonal ? n : packed::size(n);
  const int code = diagonal ? kDiagonalForm : kPackedForm;
  // Tested before anything is written, so a rejected structure leaves the record as it was.
  if (k < 0 || !finite_block(entry.values, g * (k + 1))) return 1;

  // Room: the forms, and below them the scratch of the dense inversion (a
  // copy of g words and its work area) and of the sandwich products (an
  // n x n square from word 3g).
  const i64 words = 2 * g * (k + 1);
  const i64 scratch = diagonal ? 0 : 3 * g + (4 * g > n * n ? 4 * g : n * n);
  // The forms grow down from f.top while the scratch grows up from word 1, so both must fit
  // without meeting.
  if (words > f.top - 1 || f.top - words < scratch) {
    q7vflt(f.ifault, kFaultNoStackRoom);
    return 1;
  }
  const i64 T = f.top;
  double* W = f.work;
  auto at = [&](i64 a) { return W + a - 1; };  // word a
  double* V = at(T - g + 1);
  double* Vi = at(T - 2 * g + 1);
  // With g = 6 and T = 100, V takes words 95 to 100, V^-1 89 to 94, dform(1) 83 to 88 and iform(1)
  // 77 to 82.
  auto dform = [&](i64 p) { return at(T - (2 * p + 1) * g + 1); };
  auto iform = [&](i64 p) { return at(T - (2 * p + 2) * g + 1); };
  const double* supplied = entry.values;
  auto block = [&](i64 p) { return supplied + p * g; };

  f.logdet = 0.0;
  if (diagonal) {
    const bool inverse = entry.flag == -2;
    double* given = inverse ? Vi : V;
    double* other = inverse ? V : Vi;
    double ld = 0.0;
    for (i64 i = 0; i < n; ++i) {
      const double v = block(0)[i];
      given[i] = v;
      // A zero element is inverted to zero and left out of the log-determinant, so a singular
      // diagonal is accepted here.
      other[i] = v != 0.0 ? 1.0 / v : 0.0;
      if (v != 0.0) ld += std::log(std::fabs(v));
    }
    // ld belongs to the supplied matrix; the sign is turned for a supplied inverse so that
    // f.logdet is log|V|.
    f.logdet = inverse ? -ld : ld;
    map_structure(f, code, T - g + 1, code, T - 2 * g + 1);
    for (i64 p = 1; p <= k; ++p) {
      double* dV = dform(p);
      double* dI = iform(p);
      double tr = 0.0;
      for (i64 i = 0; i < n; ++i) {
        const double v = block(p)[i];
        // The supplied value is then V^-1 dV V^-1, and dV is recovered by multiplying with V
        // twice: V = 2 and v = 1 give dV = 4 and a trace term of 0.5 * 4 = 2.
        if (inverse) {
          dI[i] = v;
          dV[i] = v * V[i] * V[i];
        } else {
          dV[i] = v;
          dI[i] = v * Vi[i] * Vi[i];
        }
        tr += Vi[i] * dV[i];
      }
      // The parameter's number is f.k + p - 1 counted from 1, as passed to stlbri; the trace array
      // counts from 0.
      f.trace[f.k + p - 2] = tr;
      stlbri(static_cast<int>(f.k + p - 1), code, f.aux1, T - (2 * p + 1) * g + 1, code, f.aux2,
             T - (2 * p + 2) * g + 1, f.parmap);
    }
    f.top = T - words;
    return 0;
  }

  // Dense: invert the supplied matrix (V, or V^-1 when the flag is negative)
  // in a copy at the bottom of the workspace.
  const bool inverse = entry.flag < 0;
  double* given = inverse ? Vi : V;
  double* other = inverse ? V : Vi;
  // The supplied matrix is kept as one form, while the second copy in W is overwritten by its
  // inverse.
  for (i64 q = 0; q < g; ++q) {
    given[q] = block(0)[q];
    W[q] = block(0)[q];
  }
  std::vector<int> pivot(static_cast<size_t>(n) + 1), rowlist(static_cast<size_t>(n) + 1);
  double ld = 0.0;
  int mode = kSmiGeneralized, order = static_cast<int>(n), negpiv = 0;
  q7vsmi(W, 0, g, ld, velmor::Int32Slots(pivot.data()), velmor::Int32Slots(rowlist.data()), mode, order, negpiv);
  // f.top has not moved yet, so the words already filled above are not claimed.
  if (mode > 0) return 1;
  for (i64 q = 0; q < g; ++q) other[q] = W[q];
  f.logdet = inverse ? -ld : ld;
  map_structure(f, code, T - g + 1, code, T - 2 * g + 1);

  // The inverse has been copied out of W by now, so its space can be used again for the products.
  double* square = W + 3 * g - 1;  // word 3g
  const int nn = static_cast<int>(n);
  for (i64 p = 1; p <= k; ++p) {
    double* dV = dform(p);
    double* dI = iform(p);
    if (!inverse) {
      for (i64 q = 0; q < g; ++q) dV[q] = block(p)[q];
      f.trace[f.k + p - 2] = q7vvtr(Vi, dV, nn);
      q7vvaa(dI, Vi, dV, square, nn);
    } else {
      for (i64 q = 0; q < g; ++q) dI[q] = block(p)[q];
      // Only for a supplied inverse: a parameter standing at exactly zero is set to fixed.
      if (f.par(p) == 0.0) f.con(p) = kConFixed;
      // dV = V M V, and tr(V^-1 dV) = tr(V M).
      f.trace[f.k + p - 2] = q7vvtr(V, dI, nn);
      q7vvaa(dV, V, dI, square, nn);
    }
    stlbri(static_cast<int>(f.k + p - 1), code, f.aux1, T - (2 * p + 1) * g + 1, code, f.aux2,
           T - (2 * p + 2) * g + 1, f.parmap);
  }
  // The forms are claimed only once all of them are complete.
  f.top = T - words;
  if (f.tracing) {
    trace_words(f, " OWN", T - g + 1, g);
    trace_words(f, " OWN Ri", T - 2 * g + 1, g);
    // Only the first and last parameter are traced: for k = 5, p % k is 1 at p = 1 and 0 at p = 5.
    // With k = 0 the loop does not run, so there is no division by zero.
    for (i64 p = 1; p <= k; ++p)
      if (p % k < 2) trace_words(f, " OWN dR", T - (2 * p + 1) * g + 1, g);
  }
  return 0;
}
