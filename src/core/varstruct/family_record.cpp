// Map, stack and factorisation services of the structure families.
// Routines: stlbri, stack_short, push_forms, map_structure, copy_words, factor_packed, invert_packed,
// trace_words.
#include "core/varstruct/family_record.h"

#include <algorithm>
#include <climits>
#include <cstring>

#include "core/base/messages.h"
#include "core/base/words.h"
#include "core/linalg/dense_kernels.h"
#include "core/linalg/packed.h"
#include "core/varstruct/structure_kernels.h"

void stlbri(const int& i, const int& code1, const std::int64_t& aux1, const std::int64_t& addr1,
            const int& code2, const std::int64_t& aux2, const std::int64_t& addr2,
            std::int64_t* parmap) {
  std::int64_t* rec = parmap + 6 * std::int64_t(i - 1);
  rec[0] = code1;
  rec[1] = aux1;
  rec[2] = addr1;
  rec[3] = code2;
  rec[4] = aux2;
  rec[5] = addr2;
}

int stack_short(int& ifault, std::int64_t more) {
  return q7vshort(ifault, "the variance structures", more);
}

std::int64_t push_forms(FamilyRecord& f, std::int64_t words) {
  if (words < 0) {
    q7vflt(f.ifault, kFaultNoStackRoom);
    return 0;
  }
  if (words > f.top - 1) {
    stack_short(f.ifault, words - (f.top - 1));
    return 0;
  }
  f.top -= words;
  return f.top + 1;
}

void map_structure(FamilyRecord& f, std::int64_t code1, std::int64_t addr1, std::int64_t code2,
                   std::int64_t addr2) {
  f.smap[0] = code1;
  f.smap[1] = f.aux1;
  f.smap[2] = addr1;
  f.smap[3] = code2;
  f.smap[4] = f.aux2;
  f.smap[5] = addr2;
}

void copy_words(FamilyRecord& f, std::int64_t from, std::int64_t to, std::int64_t n) {
  if (n > 0) std::memmove(&f.W(to), &f.W(from), static_cast<std::size_t>(n) * sizeof(double));
}

int factor_packed(FamilyRecord& f, std::int64_t a, int n, Pivots& piv) {
  piv = Pivots();
  if (n < 1) return 0;
  // Work area of 2n - 1 reals, then the pivot order and row list (n 32-bit
  // integers each, n words together).
  const std::int64_t need = 3 * std::int64_t(n);
  if (need > f.top) return stack_short(f.ifault, need - f.top);
  const velmor::Int32Slots pivot(f.work + (2 * std::int64_t(n) - 1));
  const velmor::Int32Slots rowlist = pivot + n;
  int mode = kSmiFactorOnly, order = n, negpiv = 0;
  q7vsmi(f.work, a - 1, 0, piv.logdet, pivot, rowlist, mode, order, negpiv);
  piv.singular = mode;
  piv.exchanged = negpiv < 0;
  piv.negative = negpiv < 0 ? -negpiv - 1 : negpiv;
  return 0;
}

int invert_packed(FamilyRecord& f, std::int64_t src, std::int64_t dst, int n, Pivots& piv) {
  const std::int64_t m = packed::size(n);
  copy_words(f, src, dst, m);
  if (factor_packed(f, dst, n, piv) != 0) return 1;
  if (!piv.accepted()) return 0;
  if (!piv.exchanged) {
    double ld = 0.0;
    q7vldi(&f.W(dst), ld, n);
    q7vudu(&f.W(dst), n);
    return 0;
  }
  // A pivot below the tolerance was put off: the factor is of the matrix in
  // another row order, so invert a fresh copy in the input order.
  copy_words(f, src, dst, m);
  const velmor::Int32Slots pivot(f.work + (2 * std::int64_t(n) - 1));
  int mode = kSmiGeneralized, order = n, negpiv = 0;
  double ld = 0.0;
  q7vsmi(f.work, dst - 1, 0, ld, pivot, pivot + n, mode, order, negpiv);
  return 0;
}

void trace_words(const FamilyRecord& f, const char* label, std::int64_t a, std::int64_t n) {
  if (!f.tracing) return;
  const int count = static_cast<int>(std::min<std::int64_t>(n, INT_MAX));
  const int len = static_cast<int>(std::strlen(label));
  q7vplt(label, &f.W(a), count, f.trchan, len);
}
