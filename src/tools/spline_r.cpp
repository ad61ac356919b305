// .Call entries spl_knots and splinek: the knot points and the design (Z)
// matrices of one spline term for a covariate vector from R, formed by the
// core's spline routine that prepares the spline terms of a fit.
// Routines: spl_knots, splinek.
#include <climits>
#include <cmath>
#include <string>
#include <vector>

#include "core/design/spline.h"
#include "front/entries.h"
#include "front/members.h"

namespace {

using velmor::Error;
using velmor::fmt;

constexpr double kMissing = -1e-37;

// The settings both entries read from the argument list.
struct Settings {
  std::vector<double> x;  // NA replaced by the missing code
  int inter[4] = {0, 0, 0, 0};
  std::vector<double> splstp;
  int knots = 0, nsppoints = 0, N = 0;
  double scale = 0.0;
};

Settings read_settings(SEXP args, const char* entry) {
  if (TYPEOF(args) != VECSXP) throw Error(fmt("%s: the argument must be a list", entry));
  const std::string e(entry);
  Settings s;
  s.x = velmor::as_reals(velmor::elem(args, "x"), e + ": 'x'");
  if (s.x.empty()) throw Error(fmt("%s: 'x' has no values", entry));
  if (s.x.size() > static_cast<size_t>(INT_MAX / 10)) throw Error(fmt("%s: 'x' has too many values", entry));
  for (double& v : s.x)
    if (std::isnan(v)) v = kMissing;
  const std::vector<int> inter = velmor::as_ints(velmor::elem(args, "inter"), e + ": 'inter'");
  if (inter.size() != 4) throw Error(fmt("%s: 'inter' must hold 4 integers", entry));
  for (int k = 0; k < 4; ++k) {
    if (inter[k] == NA_INTEGER) throw Error(fmt("%s: 'inter' holds NA", entry));
    s.inter[k] = inter[k];
  }
  if (s.inter[0] != -3 && s.inter[0] != -5 && s.inter[0] != -7 && s.inter[0] != -13)
    throw Error(fmt("%s: 'inter' element 1 is %d; it must be -3, -5, -7 or -13", entry, s.inter[0]));
  velmor::in_range(s.inter[2], -1000000, 1000000, e + ": 'inter' element 3");
  s.splstp = velmor::as_reals(velmor::elem(args, "splstp"), e + ": 'splstp'");
  if (s.splstp.size() < 7) throw Error(fmt("%s: 'splstp' must hold at least 7 values", entry));
  s.splstp.resize(std::max<size_t>(s.splstp.size(), 10), 0.0);
  s.knots = velmor::as_int(velmor::elem(args, "knots"), e + ": 'knots'");
  s.nsppoints = velmor::as_int(velmor::elem(args, "nsppoints"), e + ": 'nsppoints'");
  if (s.knots == NA_INTEGER || s.nsppoints == NA_INTEGER)
    throw Error(fmt("%s: 'knots' and 'nsppoints' must not be NA", entry));
  s.scale = velmor::as_real(velmor::elem(args, "splinescale"), e + ": 'splinescale'");
  if (!std::isfinite(s.scale)) throw Error(fmt("%s: 'splinescale' must be finite", entry));
  s.N = static_cast<int>(velmor::in_range(velmor::as_int(velmor::elem(args, "N"), e + ": 'N'"), 1, 1000000,
                                          e + ": 'N'"));
  return s;
}

// Count of reals of a work area, refused when implausibly large.
size_t area(double count, const char* entry) {
  return velmor::fits_memory(count, 8.0, fmt("%s: the work area", entry));
}

// An exhausted room of the spline routine is an R error naming "N".
void check_room(int before, const Settings& s, const char* entry) {
  if (spline_room_failures() != before)
    throw Error(fmt("%s: 'N' (%d) is too small for the knots and design points of this term", entry, s.N));
}

// Calls the spline routine on the covariate of s: the point array at area
// with room reals, the row work area at rowwork; returns the column count.
int run_spline(Settings& s, const char* entry, double* area, double room, double* rowwork, int* ibv, int* jbv,
               const double* points, double* knotout, int silent) {
  int n = static_cast<int>(s.x.size());
  std::vector<int> imap(velmor::fits_memory(6.0 * n, 4.0, fmt("%s: the work area", entry)));
  int one = 1, column = s.inter[2] + 1, ncols = 1, iroom = static_cast<int>(std::min<double>(room, INT_MAX));
  int ncz = 0, np = 0, keep = 0, grid = 0, channel = 6;
  double dpmv = kMissing;
  char name[33] = "                                ";
  const int before = spline_room_failures();
  spline(s.x.data(), one, column, ncols, velmor::Int32Slots(imap.data() + 3 * static_cast<size_t>(n)),
         velmor::Int32Slots(imap.data()), rowwork, n, area, iroom, ncz, np, s.inter, ibv, jbv, s.splstp.data(), dpmv,
         s.knots, s.nsppoints, s.scale, keep, grid, points, name, channel, knotout, silent, 32);
  check_room(before, s, entry);
  return ncz;
}

SEXP real_matrix(const double* v, int rows, int cols) {
  SEXP m = velmor::rcall([&] { return Rf_allocMatrix(REALSXP, rows, cols); });
  for (int i = 0; i < rows; ++i)
    for (int j = 0; j < cols; ++j) REAL(m)[i + static_cast<R_xlen_t>(j) * rows] = v[static_cast<R_xlen_t>(i) * cols + j];
  return m;
}

SEXP reals(const double* v, int count) {
  SEXP r = velmor::rcall([&] { return Rf_allocVector(REALSXP, count); });
  for (int i = 0; i < count; ++i) REAL(r)[i] = v[i];
  return r;
}

SEXP named_list(const std::vector<SEXP>& items, const std::vector<const char*>& names) {
  // items are protected by the caller
  SEXP out = PROTECT(velmor::rcall([&] { return Rf_allocVector(VECSXP, static_cast<R_xlen_t>(items.size())); }));
  SEXP nm = PROTECT(velmor::rcall([&] { return Rf_allocVector(STRSXP, static_cast<R_xlen_t>(items.size())); }));
  for (size_t i = 0; i < items.size(); ++i) {
    SET_VECTOR_ELT(out, static_cast<R_xlen_t>(i), items[i]);
    SET_STRING_ELT(nm, static_cast<R_xlen_t>(i), Rf_mkChar(names[i]));
  }
  Rf_setAttrib(out, R_NamesSymbol, nm);
  UNPROTECT(2);
  return out;
}

SEXP spl_knots_body(SEXP args) {
  const char* entry = "spl_knots";
  Settings s = read_settings(args, entry);
  int n = static_cast<int>(s.x.size());
  const double N = s.N;
  const double half = std::floor(3.0 * N * N / 2.0) + 8.0 * N + 2.0 * n;
  std::vector<double> rarea(area(2.0 * half, entry));
  std::vector<double> knotout(area(N * (N + 1.0), entry));
  knotout[0] = N * (N + 1.0);  // above 0: fill it, within this many reals
  int ib[4] = {0, 0, 0, 0}, jb[4] = {0, 0, 0, 0};  // no further user points, no second coordinate
  const int ncz = run_spline(s, entry, rarea.data(), half, rarea.data() + static_cast<size_t>(half), ib, jb, nullptr,
                             knotout.data(), 0);
  const int m = std::max(s.inter[3], 0);
  const int z = std::max(ncz, 0);
  // Knots and their rows of Z exist for smoothing splines only; polynomial
  // columns are stored one after another, the spline's rows one after another.
  const int nk = s.inter[0] == -3 && z > 0 ? z + 2 : 0;
  SEXP kp = PROTECT(reals(knotout.data(), nk));
  SEXP zk = PROTECT(real_matrix(knotout.data() + nk, nk, nk > 0 ? z : 0));
  SEXP dp = PROTECT(reals(rarea.data(), m));
  SEXP zd = PROTECT(velmor::rcall([&] { return Rf_allocMatrix(REALSXP, z > 0 ? m : 0, z); }));
  for (int i = 0; z > 0 && i < m; ++i)
    for (int j = 0; j < z; ++j)
      REAL(zd)[i + static_cast<R_xlen_t>(j) * m] =
          s.inter[0] == -3 ? rarea[m + static_cast<size_t>(i) * z + j] : rarea[m + static_cast<size_t>(j) * m + i];
  SEXP out = named_list({kp, zk, dp, zd}, {"knotpoints", "zknots", "designpoints", "zdesign"});
  UNPROTECT(4);
  return out;
}

SEXP splinek_body(SEXP args) {
  const char* entry = "splinek";
  Settings s = read_settings(args, entry);
  int n = static_cast<int>(s.x.size());
  const std::string e(entry);
  std::vector<int> ibv = velmor::as_ints(velmor::elem(args, "ibv"), e + ": 'ibv'");
  std::vector<int> jbv = velmor::as_ints(velmor::elem(args, "jbv"), e + ": 'jbv'");
  if (ibv.size() < 4 || jbv.size() < 4) throw Error("splinek: 'ibv' and 'jbv' must hold 4 integers each");
  const std::vector<double> points = velmor::as_reals(velmor::elem(args, "points"), e + ": 'points'");
  int silent = velmor::as_int(velmor::elem(args, "silent"), e + ": 'silent'");
  if (silent == NA_INTEGER) silent = 0;
  // User points are read from the points vector: their ranges must lie in it.
  const long long np_total = static_cast<long long>(points.size());
  auto check_range = [&](long long start, long long count, const char* what) {
    if (start < 0 || count < 0 || start + count > np_total)
      throw Error(fmt("splinek: %s asks for points %lld to %lld of %lld", what, start + 1, start + count, np_total));
  };
  if (s.inter[1] > 0) check_range(s.inter[1], std::max(s.inter[3], 0), "'inter'");
  if (ibv[0] == 1) check_range(ibv[1], std::max(ibv[3], 0), "'ibv'");
  const double N1 = s.N + 1.0;
  // Polynomial columns (orthogonal or Legendre) take a column per degree at
  // the points; the spline's own work grows as the square of the points.
  const bool polynomial = s.inter[0] == -7 || s.inter[0] == -13;
  const double A = polynomial ? (std::abs(double(s.inter[3])) + 6.0) * N1 : std::floor(5.0 * N1 * N1 / 2.0) + 7.0 * N1;
  std::vector<double> rarea(area(n + A, entry));
  double knotout = -1.0;
  const int ncz = run_spline(s, entry, rarea.data(), A, rarea.data() + static_cast<size_t>(A), ibv.data(), jbv.data(),
                             points.empty() ? nullptr : points.data(), &knotout, silent);
  const int m = std::max(s.inter[3], 0);
  SEXP kp = PROTECT(reals(rarea.data(), m));
  SEXP nz = PROTECT(velmor::rcall([&] { return Rf_ScalarInteger(ncz); }));
  SEXP out = named_list({kp, nz}, {"knotpoints", "ncz"});
  UNPROTECT(2);
  return out;
}

}  // namespace

extern "C" {
SEXP spl_knots(SEXP args) {
  return velmor::guard([&] { return spl_knots_body(args); });
}
SEXP splinek(SEXP args) {
  return velmor::guard([&] { return splinek_body(args); });
}
}
