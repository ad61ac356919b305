// Factor, covariate and marker codings: small routines that turn one value
// of a data record into design entries or into a level number.
//
// The routines that append entries write into the design store: the entry
// at fill position n (counted from one) is the column IW(n) and the value
// W(n); each appended entry first raises n by one. Columns are given
// relative to an offset o: level l is stored as o + l. The real view w and
// the integer views iw and kw are passed at their first element and indexed
// from one (W(p) is w[p - 1]).
#pragma once

#include <cstdint>

#include "core/base/words.h"

// Appends the coded entries of level l of a factor of nlevels levels with
// value a. Mode s < 0 (with r + s = 0) is the deviation coding: 1 <= l <=
// nlevels gives (l, a), l > nlevels gives (1..nlevels, -a). 0 <= s < r gives
// s * nlevels entries for a level above the range, s entries otherwise;
// s >= r codes block r of nlevels columns. l <= 0 or a = 0 gives nothing.
// At most max(1, s) * nlevels entries are appended; the caller provides the
// room.
void aixfac(double* w, velmor::Int32Slots iw, int& n, const int& r, const int& s, const int& l,
            const int& nlevels, const double& a, const int& o);

// The copy of aixfac that the design step calls; the same behaviour.
void aixfac2(double* w, velmor::Int32Slots iw, int& n, const int& r, const int& s, const int& l,
             const int& nlevels, const double& a, const int& o);

// Outcome of aixspl beyond its entries.
enum class SplStatus { ok = 0, no_room = 1, bad_reference = 2 };

// Appends the entries of spline or basis-function block k for record r
// (level l stands in for a point of -1); out := the count of missing table
// values met. lenx bounds every read of the workspace (W(1..lenx),
// KW(1..2 lenx)); last is the highest fill position entries may use. A
// table position outside the workspace appends nothing and reports
// bad_reference; a block whose entries would pass last appends nothing and
// reports no_room.
SplStatus aixspl(double* w, velmor::Int32Slots iw, int& n, const int& kind, const int& nlevels, const int& k,
                 const int* kzbkey, velmor::Int32Slots kw, const int& r, const int& l, const int& o, int& out,
                 const double& dpmv, std::int64_t lenx, std::int64_t last);

// The copy of aixspl restricted to kind -5 (one entry at the record's point).
SplStatus aixspl5(double* w, velmor::Int32Slots iw, int& n, const int& nlevels, const int& k, const int* kzbkey,
                  velmor::Int32Slots kw, const int& r, const int& l, const int& o, std::int64_t lenx,
                  std::int64_t last);

// Group number of value x in table t(1..n): t(trunc(x)) rounded to the
// nearest integer (halves away from zero); 0 when trunc(x) is outside 1..n.
std::int32_t groupfac(const double& x, const double* t, const int& n);

// Position of x in the ascending table t(1..m), matching within 1e-7; 0 when
// it is not there. Tables of fewer than 9 entries are scanned in order.
std::int32_t subsetfac(const double& x, const double* t, const int& m);

// The marker store shared by the marker routines. Nothing in the library
// fills it, so it stays zero and every marker request is missing.
struct MarkerCommon {
  std::int32_t markers = 0;      // highest valid marker number
  std::int32_t individuals = 0;  // highest valid individual number
  std::int32_t stride = 0;       // words per individual
  std::int32_t bits = 0;         // bits per code; 32: the store holds 32-bit reals
  std::int32_t per_word = 0;     // codes per 32-bit word
  std::int32_t missing = 0;      // codes at or above it are missing
  float scale = 0.0f;            // factor applied to a code
};
MarkerCommon& markercommon();

// Marker covariate of individual i and marker j from the packed codes (or
// the 32-bit reals when the store holds reals); -1e-37 when missing.
double snp(const int& i, const int& j, velmor::Int32Slots packed, velmor::Slots<float> reals);

// Appends the cumulative coding of level l of nlevels levels with value a:
// (l - 1, (l - 1) a) for l >= 2, then (l..nlevels, -a).
void aihelm(double* w, velmor::Int32Slots iw, int& n, const int& l, const int& nlevels, const double& a,
            const int& o);

// Truncation toward zero of a real to a 32-bit integer; a value outside the
// 32-bit range, or not a number, gives -2147483648.
std::int32_t trunc32(double x);
