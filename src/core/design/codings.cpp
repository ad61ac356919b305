// Factor, covariate and marker codings.
// Routines: aixfac, aixfac2, aixspl, aixspl5, groupfac, subsetfac, markercommon, snp, aihelm,
// trunc32.
#include "core/design/codings.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace {

using velmor::Int32Slots;

// The limits are held as 64-bit values so that a column sum can be compared with them before it is
// narrowed.
constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int64_t kIntMin = std::numeric_limits<std::int32_t>::min();

// Appends (o + l, v) at the fill position. A column beyond the 32-bit range
// is stored at the nearest limit, where the design step's range checks catch
// it.
inline void put(double* w, Int32Slots iw, int& n, std::int64_t col, double v) {
  // The fill position counts from one, so it is raised first and the entry goes to n - 1. Room is
  // not checked here; it has to be secured beforehand.
  ++n;
  if (col > kIntMax) col = kIntMax;
  if (col < kIntMin) col = kIntMin;
  iw.set(n - 1, static_cast<std::int32_t>(col));
  w[n - 1] = v;
}

// KW(p) and W(p), counted from one.
inline std::int32_t KW(Int32Slots kw, std::int64_t p) { return kw.get(p - 1); }

}  // namespace

std::int32_t trunc32(double x) {
  // The range test must come before the cast, because casting a value that does not fit is
  // undefined in C++. The bounds are open: -2147483648.5 still truncates to a valid integer.
  // Not-a-number fails the comparisons and takes the same exit.
  if (!(x > -2147483649.0 && x < 2147483648.0)) return std::numeric_limits<std::int32_t>::min();
  return static_cast<std::int32_t>(x);
}

void aixfac(double* w, Int32Slots iw, int& n, const int& r, const int& s, const int& l, const int& nlevels,
            const double& a, const int& o) {
  if (l <= 0 || a == 0.0) return;
  const std::int64_t nl = nlevels;
  // Deviation coding with 3 levels: level 2 gives (o + 2, a), and level 4, above the range, gives
  // -a in o + 1 to o + 3.
  if (s < 0) {
    if (r + s != 0) return;
    if (l <= nlevels) {
      put(w, iw, n, std::int64_t(o) + l, a);
    } else {
      for (std::int64_t j = 1; j <= nl; ++j) put(w, iw, n, o + j, -a);
    }
  } else if (s < r) {
    // The s blocks of nlevels columns lie one after another. With 3 levels, s = 2 and l = 2, the
    // entries are -a at o + 2 and o + 5. With s = 0 nothing is appended.
    if (l > nlevels) {
      for (std::int64_t j = 1; j <= std::int64_t(s) * nl; ++j) put(w, iw, n, o + j, a);
    } else {
      for (std::int64_t j = 0; j < s; ++j) put(w, iw, n, o + l + j * nl, -a);
    }
  } else {
    if (r <= 0) return;
    // Skips the r - 1 blocks before block r: with 3 levels and r = 2, level 1 lands at o + 4.
    const std::int64_t h = nl * (r - 1);
    if (l > nlevels) {
      for (std::int64_t j = 1; j <= nl; ++j) put(w, iw, n, o + h + j, -a);
    } else {
      put(w, iw, n, o + h + l, a);
    }
  }
}

void aixfac2(double* w, Int32Slots iw, int& n, const int& r, const int& s, const int& l, const int& nlevels,
             const double& a, const int& o) {
  aixfac(w, iw, n, r, s, l, nlevels, a, o);
}

SplStatus aixspl(double* w, Int32Slots iw, int& n, const int& kind, const int& nlevels, const int& k,
                 const int* kzbkey, Int32Slots kw, const int& r, const int& l, const int& o, int& out,
                 const double& dpmv, std::int64_t lenx, std::int64_t last) {
  out = 0;
  if (k < 1) return SplStatus::bad_reference;
  // Each block has three numbers in kzbkey, and k counts from one.
  const std::int64_t g1 = kzbkey[3 * (k - 1)];
  const std::int64_t g2 = kzbkey[3 * (k - 1) + 1];
  const std::int64_t g3 = kzbkey[3 * (k - 1) + 2];
  // The integer view holds two 32-bit words for each 64-bit real, so its bound is twice that of w.
  const std::int64_t ilen = 2 * lenx;
  auto in_w = [&](std::int64_t lo, std::int64_t hi) { return lo >= 1 && hi <= lenx && lo <= hi; };
  auto in_kw = [&](std::int64_t lo, std::int64_t hi) { return lo >= 1 && hi <= ilen && lo <= hi; };
  // Computed in 64 bits, so a large count cannot wrap round and seem to fit. Each kind checks its
  // range and its room before the first append, so a refused block leaves n as it was.
  auto room = [&](std::int64_t count) { return std::int64_t(n) + count <= last; };

  if (!in_kw(g3 + r, g3 + r)) return SplStatus::bad_reference;
  // The record's point number is read from the integer view. 0 means that the record has no point,
  // and -1 that level l is to be used in its place.
  std::int64_t p = KW(kw, g3 + r);
  if (p == 0 && kind != -7 && kind != -13) return SplStatus::ok;
  if (p == -1) p = l;
  const std::int64_t nl = nlevels;

  switch (kind) {
    case -3: {
      if (p < 1 || nl <= 0) return SplStatus::ok;
      // The table is stored point by point, nl values each. With nl = 4, point 3 takes W(g2 + 9)
      // to W(g2 + 12).
      const std::int64_t base = g2 + (p - 1) * nl;
      if (!in_w(base + 1, base + nl)) return SplStatus::bad_reference;
      if (!room(nl)) return SplStatus::no_room;
      for (std::int64_t j = 1; j <= nl; ++j) put(w, iw, n, o + j, w[base + j - 1]);
      return SplStatus::ok;
    }
    case -5: {
      if (p < 1) return SplStatus::ok;
      if (!room(1)) return SplStatus::no_room;
      put(w, iw, n, o + p, 1.0);
      return SplStatus::ok;
    }
    case -7:
    case -13:
    case -24: {
      if (p == 0) {
        // Only -7 and -13 reach here: a record without a point takes the
        // block's constant when its first two design values agree.
        if (!in_w(g2 + 1, g2 + 2)) return SplStatus::bad_reference;
        if (w[g2] == w[g2 + 1]) {
          if (!room(1)) return SplStatus::no_room;
          put(w, iw, n, o + 1, w[g2]);
        }
        return SplStatus::ok;
      }
      if (nl <= 0) return SplStatus::ok;
      // Here the table is stored column by column and d is the distance between columns. With g1 =
      // 100, g2 = 110 and p = 3, the values come from W(113), W(123) and so on. A negative d puts
      // the last position below the first, hence the min and max in the check.
      const std::int64_t d = g2 - g1;
      const std::int64_t first = g2 + p, final = g2 + p + (nl - 1) * d;
      if (!in_w(std::min(first, final), std::max(first, final))) return SplStatus::bad_reference;
      // Room is asked for nl entries although zeros and missing values are not stored, so the fill
      // may stop short of it.
      if (!room(nl)) return SplStatus::no_room;
      int missing = 0;
      for (std::int64_t j = 1; j <= nl; ++j) {
        const double v = w[g2 + p + (j - 1) * d - 1];
        if (v == dpmv) {
          ++missing;
        } else if (v != 0.0) {
          put(w, iw, n, o + j, v);
        }
      }
      out = missing;
      return SplStatus::ok;
    }
    case -34: {
      // A sparse table in row-pointer form: the record's row runs from
      // KW(p + q) + 1 to KW(p + q + 1).
      if (!in_w(g2 + 1, g2 + 1)) return SplStatus::bad_reference;
      const std::int64_t q = trunc32(2.0 * double(g1) + w[g2]);
      if (!in_kw(p + q, p + q + 1)) return SplStatus::bad_reference;
      const std::int64_t lo = std::int64_t(KW(kw, p + q)) + 1;
      const std::int64_t hi = KW(kw, p + q + 1);
      if (hi < lo) return SplStatus::ok;
      // The same index i pairs the column number KW(g2 + i) with the value W(g1 + i), so both
      // ranges must lie inside the workspace.
      if (!in_kw(g2 + lo, g2 + hi) || !in_w(g1 + lo, g1 + hi)) return SplStatus::bad_reference;
      if (!room(hi - lo + 1)) return SplStatus::no_room;
      int missing = 0;
      for (std::int64_t i = lo; i <= hi; ++i) {
        const double v = w[g1 + i - 1];
        if (v == dpmv) ++missing;
        put(w, iw, n, o + std::int64_t(KW(kw, g2 + i)), v);
      }
      out = missing;
      return SplStatus::ok;
    }
    default:
      return SplStatus::ok;
  }
}

SplStatus aixspl5(double* w, Int32Slots iw, int& n, const int& nlevels, const int& k, const int* kzbkey,
                  Int32Slots kw, const int& r, const int& l, const int& o, std::int64_t lenx, std::int64_t last) {
  // Kind -5 reads neither the missing-value code nor the table values, so 0.0 is passed for the
  // first and the missing count is dropped.
  int out = 0;
  const int kind = -5;
  return aixspl(w, iw, n, kind, nlevels, k, kzbkey, kw, r, l, o, out, 0.0, lenx, last);
}

std::int32_t groupfac(const double& x, const double* t, const int& n) {
  // For x = 2.9 the entry t(2) is used. A table value of 3.5 gives 4 and -2.5 gives -3. An x that
  // is not a number truncates to the lowest integer and so returns 0.
  const std::int32_t i = trunc32(x);
  if (i < 1 || i > n) return 0;
  const double v = t[i - 1];
  return v >= 0.0 ? trunc32(v + 0.5) : trunc32(v - 0.5);
}

std::int32_t subsetfac(const double& x, const double* t, const int& m) {
  constexpr double tol = 1e-7;
  // A negative m takes this branch too, whatever its size: the length is then |m|, and the scan
  // needs no ascending order.
  if (m <= 8) {
    const int len = m < 0 ? -m : m;
    for (int i = 1; i <= len; ++i)
      if (std::fabs(t[i - 1] - x) < tol) return i;
    return 0;
  }
  if (x < t[0] - tol || x > t[m - 1] + tol) return 0;
  int b = 0, c = m;
  // Halving search: t(1..b) is known to lie below x, and c is the step tried next. With m = 20 and
  // x equal to t(13), step 20 fails, step 10 moves b to 10, and the loop stops at c = 5; the scan
  // below then starts at 11.
  while (c > 5) {
    if (b + c <= m) {
      const double v = t[b + c - 1];
      if (x > v + tol) {
        b += c;
      } else if (x > v - tol) {
        return b + c;
      }
    }
    c /= 2;
  }
  for (int i = b + 1; i <= m; ++i) {
    if (std::fabs(t[i - 1] - x) < tol) return i;
    // In an ascending table x cannot come after a larger entry.
    if (t[i - 1] > x + tol) return 0;
  }
  return 0;
}

MarkerCommon& markercommon() {
  static MarkerCommon store;
  return store;
}

double snp(const int& i, const int& j, Int32Slots packed, velmor::Slots<float> reals) {
  constexpr double missing = -1e-37;
  const MarkerCommon& m = markercommon();
  if (i < 1 || i > m.individuals || j < 1 || j > m.markers) return missing;
  const std::int64_t row = std::int64_t(i - 1) * m.stride;
  // Stored reals are returned before the code width is checked, because 32 bits would fail the
  // test below.
  if (m.bits == 32) return double(reals.get(row + j - 1));
  const int b = m.bits, g = m.per_word;
  if (b < 1 || b > 31 || g < 1) return missing;
  // Word ceil(j / g) holds marker j, and the last marker of a word sits in the lowest bits. With 2
  // bits and 16 codes per word, marker 1 is in word 1 at shift 2, marker 16 in word 1 at shift 0,
  // and marker 17 in word 2 at shift 2.
  const std::int64_t word = row + (std::int64_t(j) + g - 1) / g;
  const std::uint32_t u = static_cast<std::uint32_t>(packed.get(word - 1));
  const int shift = b * (j % g);
  // A shift of 32 or more is undefined in C++, so it gives code 0. The word is unsigned, so no
  // sign bits move into the code.
  const std::uint32_t c = shift >= 32 ? 0u : (u >> shift) & ((1u << b) - 1u);
  if (std::int64_t(c) >= m.missing) return missing;
  // With a scale of 1, codes 0, 1 and 2 become -1, 0 and 1.
  return double(float(c) * m.scale) - 1.0;
}

void aihelm(double* w, Int32Slots iw, int& n, const int& l, const int& nlevels, const double& a, const int& o) {
  if (a == 0.0 || l <= 0) return;
  // With 4 levels, l = 3 and a = 1 the entries are (o + 2, 2), (o + 3, -1) and (o + 4, -1). A
  // level of 5 gives the single entry (o + 4, 4), since the loop below does not run.
  if (l >= 2) put(w, iw, n, std::int64_t(o) + l - 1, double(l - 1) * a);
  for (std::int64_t j = l; j <= nlevels; ++j) put(w, iw, n, o + j, -a);
}
