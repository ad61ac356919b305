// Antedependence and GIV structures.
// Routines: form_antedependence, form_giv.
#include "core/varstruct/antedependence.h"

#include <cmath>

#include "core/base/messages.h"
#include "core/linalg/packed.h"
#include "core/varstruct/family_record.h"
#include "core/varstruct/row_server.h"
#include "core/varstruct/structure_kernels.h"

namespace {

using i64 = std::int64_t;

constexpr int kElementType = 7;
constexpr int kDoubled = 2;  // field 15 of a structure read in augmented form
constexpr double kTinyPivot = double(1e-6f);   // antedependence pivot below it: its row held
constexpr double kStartValue = double(1e-4f);  // a free element that starts at exactly 0
constexpr double kLargeStart = 1e6;            // GIV starting pivot above it: held
constexpr double kPivotCap = 100000.0;         // GIV pivot capped here on later iterations
constexpr double kZeroPivot = 1e-20;           // the factor kernels leave pivots up to it

// Packed position (from one) of element (i, j), j <= i.
inline i64 at(i64 i, i64 j) { return packed::pos(i, j) + 1; }

// The four forms of one record, bottom up.
struct Forms {
  i64 inv_factor, inverse, factor, matrix;
};

// Checks shared by both structures before anything is pushed; returns 1
// after the fault.
int check_record(FamilyRecord& f, i64 lo, i64 hi, int fault) {
  const i64 m = packed::size(f.w);
  if (f.c != m || f.aux1 != 0 || f.aux2 != 0) return q7vflt(f.ifault, fault);
  if (q7vvcode(lo, hi, m, fault, f.ifault) == 0) return 1;
  for (i64 p = 1; p <= m; ++p)
    if (!std::isfinite(f.par(p))) return q7vflt(f.ifault, fault);
  return 0;
}

int push_four(FamilyRecord& f, Forms& out) {
  const i64 m = packed::size(f.w);
  const i64 first = push_forms(f, 4 * m);
  if (first == 0) return 1;
  out = {first, first + m, first + 2 * m, first + 3 * m};
  return 0;
}

void load_parameters(FamilyRecord& f, i64 a) {
  const i64 m = packed::size(f.w);
  for (i64 p = 1; p <= m; ++p) f.W(a + p - 1) = f.par(p);
}

bool finite_diagonal(const FamilyRecord& f, i64 a) {
  for (i64 i = 1; i <= f.w; ++i)
    if (!std::isfinite(f.W(a + at(i, i) - 1))) return false;
  return true;
}

// The other three forms from one factor: from the factor of G (from_g) or
// of G^-1, the other factor is its inverse (q7vldi), and G = L D L'
// (q7vldl), G^-1 = U' E U (q7vudu) from their factors. Trace labels of G,
// the other factor and G^-1 (null: none), printed from the given side
// outwards. Returns the sum of log|pivot| of
// the given factor.
double complete_forms(FamilyRecord& f, const Forms& F, bool from_g, const char* const labels[3]) {
  const i64 m = packed::size(f.w);
  const int w = f.w;
  const i64 from = from_g ? F.factor : F.inv_factor, other = from_g ? F.inv_factor : F.factor;
  copy_words(f, from, other, m);
  double ld = 0.0;
  q7vldi(&f.W(other), ld, w);
  copy_words(f, F.factor, F.matrix, m);
  q7vldl(&f.W(F.matrix), w);
  copy_words(f, F.inv_factor, F.inverse, m);
  q7vudu(&f.W(F.inverse), w);
  // Printed from the given side outwards.
  const i64 at_label[3] = {F.matrix, other, F.inverse};
  for (int q = 0; q < 3; ++q) {
    const int t = from_g ? q : 2 - q;
    if (labels[t] != nullptr) trace_words(f, labels[t], at_label[t], m);
  }
  return ld;
}

// Parameter-map records of the elements: code base + p, the element's row
// (negated on the diagonal), the factor of G and the negated factor of
// G^-1; held elements get empty derivatives and no trace term. The trace
// term of a free pivot is pivot_trace(i).
template <class PivotTrace>
void map_elements(FamilyRecord& f, int base, const Forms& F, PivotTrace pivot_trace) {
  for (i64 i = 1; i <= f.w; ++i)
    for (i64 j = 1; j <= i; ++j) {
      const i64 p = at(i, j);
      const int q = f.k + int(p) - 1;
      const int code = base + int(p);
      const i64 aux = i == j ? -i : i;
      const bool held = f.con(p) == kConFixed;
      stlbri(q, code, aux, held ? 0 : F.factor, code, aux, held ? 0 : -F.inv_factor, f.parmap);
      f.trace[q - 1] = held || i != j ? 0.0 : pivot_trace(i);
    }
}

}  // namespace

int form_antedependence(FamilyRecord& f) {
  constexpr int kFault = 1110, kStartFault = 1111;
  const i64 w = f.w, m = packed::size(w);
  if (check_record(f, 6000, 7000, kFault) != 0) return 1;
  Forms F;
  if (push_four(f, F) != 0) return 1;

  if (f.iter == 1) {
    const int band = f.R(6);
    auto outside = [&](i64 i, i64 j) { return j < i && (band >= 1 ? i - j >= band : j >= -i64(band)); };
    for (i64 i = 1; i <= w; ++i)
      for (i64 j = 1; j <= i; ++j) {
        const i64 p = at(i, j);
        f.type(p) = kElementType;
        if (outside(i, j)) f.con(p) = kConHeldAtZero;
        if (f.con(p) == kConHeldAtZero) {
          f.par(p) = 0.0;
          f.con(p) = kConFixed;
        }
      }
    if (f.R(8) == 0) {
      // The starting values are the elements of G: its factor replaces them.
      load_parameters(f, F.factor);
      trace_words(f, " GV init", F.factor, m);
      Pivots piv;
      if (factor_packed(f, F.factor, int(w), piv) != 0) return 1;
      if (!piv.in_order()) return q7vflt(f.ifault, kStartFault);
      trace_words(f, " GV LD", F.factor, m);
      for (i64 p = 1; p <= m; ++p) {
        double& v = f.W(F.factor + p - 1);
        // An element held at 0 in G stays 0 in the factor (the factor of a
        // matrix with a zero outside its band can fill in there).
        if (f.con(p) == kConFixed && f.par(p) == 0.0) v = 0.0;
        else if (v == 0.0 && f.con(p) < kConFixed) v = kStartValue;
        f.par(p) = v;
      }
    }
  }

  // The working factor: a row whose pivot is tiny or held loses its
  // off-diagonal elements, which are held at 0 from then on.
  load_parameters(f, F.factor);
  for (i64 i = 1; i <= w; ++i) {
    const i64 ii = at(i, i);
    const double d = f.par(ii);
    if (d < 0.0) return q7vflt(f.ifault, kFault);
    if (d < kTinyPivot || f.con(ii) == kConFixed) {
      for (i64 j = 1; j < i; ++j) {
        const i64 p = at(i, j);
        f.W(F.factor + p - 1) = 0.0;
        f.par(p) = 0.0;
        f.con(p) = kConFixed;
      }
      if (d < kTinyPivot && f.con(ii) < kConFixed) f.con(ii) = kConFixed;
    }
  }

  const char* const labels[3] = {" GV LDL", " GV UD", " GV LDL inv"};
  const double ld = complete_forms(f, F, true, labels);
  if (!finite_diagonal(f, F.matrix) || !finite_diagonal(f, F.inverse)) return q7vflt(f.ifault, kFault);

  const bool doubled = f.R(15) == kDoubled;
  map_elements(f, 6000, F, [&](i64 i) {
    const double d = f.W(F.factor + at(i, i) - 1);
    return doubled || !(std::fabs(d) > kZeroPivot) ? 0.0 : 1.0 / d;
  });
  if (doubled) {
    map_structure(f, 0, F.factor, kPackedForm, F.matrix);
  } else {
    f.logdet += ld;
    map_structure(f, kPackedForm, F.matrix, kPackedForm, F.inverse);
  }
  return 0;
}

int form_giv(FamilyRecord& f) {
  constexpr int kFault = 1120, kStartFault = 1121;
  const i64 w = f.w, m = packed::size(w);
  if (f.R(15) == kDoubled) return q7vflt(f.ifault, kFault);
  if (check_record(f, 7000, 10000, kFault) != 0) return 1;
  const int first_con = f.con(1);
  Forms F;
  if (push_four(f, F) != 0) return 1;

  bool started = false;
  if (f.iter == 1) {
    const int band = f.R(6);
    for (i64 i = 1; i <= w; ++i)
      for (i64 j = 1; j <= i; ++j) {
        const i64 p = at(i, j);
        f.type(p) = kElementType;
        if (band < 0 && j <= -i64(band)) f.con(p) = kConFixed;
      }
    for (i64 i = 1; i <= w; ++i) f.con(at(i, i)) = first_con;
    load_parameters(f, F.inv_factor);
    if (f.R(8) == 0) {
      // The starting values are the elements of G: G = L D L' gives the
      // factor U = L^-1, E = D^-1 of G^-1.
      Pivots piv;
      if (factor_packed(f, F.inv_factor, int(w), piv) != 0) return 1;
      if (!piv.in_order()) return q7vflt(f.ifault, kStartFault);
      double ld = 0.0;
      q7vldi(&f.W(F.inv_factor), ld, int(w));
      trace_words(f, " ANTE UD", F.inv_factor, m);
      started = true;
    }
    for (i64 i = 1; i <= w; ++i) {
      if (f.W(F.inv_factor + at(i, i) - 1) > kLargeStart) f.con(at(i, i)) = kConFixed;
      for (i64 j = 1; j < i && band >= 1; ++j)
        if (i - j >= band) {
          f.W(F.inv_factor + at(i, j) - 1) = 0.0;
          f.con(at(i, j)) = kConFixed;
        }
    }
    for (i64 p = 1; p <= m; ++p) f.par(p) = f.W(F.inv_factor + p - 1);
  } else {
    for (i64 i = 1; i <= w; ++i) {
      const i64 ii = at(i, i);
      if (f.par(ii) >= kPivotCap && f.con(ii) < kConFixed) {
        f.con(ii) = kConAtBound;
        f.par(ii) = kPivotCap;
      }
    }
    load_parameters(f, F.inv_factor);
  }
  const int fault = started ? kStartFault : kFault;
  for (i64 i = 1; i <= w; ++i)
    if (!(f.W(F.inv_factor + at(i, i) - 1) > kZeroPivot)) return q7vflt(f.ifault, fault);

  const char* const labels[3] = {" GIV LDL ", nullptr, " GIV UDU"};
  const double ld = complete_forms(f, F, false, labels);
  if (!finite_diagonal(f, F.matrix) || !finite_diagonal(f, F.inverse)) return q7vflt(f.ifault, fault);

  f.logdet -= ld;
  map_elements(f, 7000, F, [&](i64 i) { return -f.W(F.factor + at(i, i) - 1); });
  map_structure(f, kPackedForm, F.matrix, kPackedForm, F.inverse);
  return 0;
}
