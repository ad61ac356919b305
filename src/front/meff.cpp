// Marker effects of the terms whose known relationship matrix was built
// from marker data: each marker's effect back-solved from the term's
// predicted effects, u_m = h Z' A u (A the inverse relationship matrix the
// equations use, Z the marker matrix, h its scale), and on request its
// standard error from the prediction error variance
//   h sigma_g^2 - h^2 sigma_g^2 z'Az + h^2 z'ACAz,
// C the term's block of the inverse coefficient matrix on the variance
// scale.
// Routines: meff, mpev.
#include <cmath>
#include <new>

#include "core/base/struc_records.h"
#include "front/Cxx.h"
#include "front/labSoln.h"
#include "front/members.h"
#include "front/sexpfit_map.h"
#include "front/solution.h"

namespace velmor {

namespace {

// What mpev needs of one marker term.
struct this_marker {
  const double* A = nullptr;      // the packed inverse relationship matrix
  const double* Z = nullptr;      // the marker matrix by columns
  const double* scale = nullptr;  // h, 1 when null
  double variance = 0.0;          // the term's variance
  int markers = 0;
  int equations = 0;
  int first = 0;  // the term's first equation, counted from 1
};

// Standard errors of the m marker effects into out.
void mpev(double* out, const this_marker& t, const InverseView& C, double sigma2) {
  const int n = t.equations, m = t.markers;
  const double h = t.scale != nullptr ? *t.scale : 1.0;
  const long long np = static_cast<long long>(n) * (n + 1) / 2;
  if ((2.0 * static_cast<double>(np) + 6.0 * n) * 8 > plausible_bytes()) throw std::bad_alloc();
  std::vector<double> Cp(static_cast<size_t>(np)), M(static_cast<size_t>(np)), a(static_cast<size_t>(n)),
      b(static_cast<size_t>(n)), p(static_cast<size_t>(n)), d(static_cast<size_t>(n)), y(static_cast<size_t>(n));
  for (long long j = 0; j < n; ++j) C.lower_row(Cp.data() + j * (j + 1) / 2, t.first + j, t.first, sigma2);
  // M := A C A by rows: p = C a_j, M(j, i) = a_i . p.
  for (int j = 0; j < n; ++j) {
    G_row(a.data(), t.A, j, n);
    fvc(p.data(), a.data(), Cp.data(), n);
    for (int i = 0; i <= j; ++i) {
      G_row(b.data(), t.A, i, n);
      double s = 0.0;
      for (int k = 0; k < n; ++k) s += b[static_cast<size_t>(k)] * p[static_cast<size_t>(k)];
      M[static_cast<size_t>(static_cast<long long>(j) * (j + 1) / 2 + i)] = s;
    }
  }
  auto quad = [&](const double* P) {
    fvc(y.data(), d.data(), P, n);
    double s = 0.0;
    for (int k = 0; k < n; ++k) s += d[static_cast<size_t>(k)] * y[static_cast<size_t>(k)];
    return s;
  };
  for (int c = 0; c < m; ++c) {
    for (int l = 0; l < n; ++l) d[static_cast<size_t>(l)] = t.Z[static_cast<long long>(c) * n + l];
    const double f = 1.0 / h - quad(t.A);
    out[c] = h * std::sqrt(f * t.variance + quad(M.data()));
  }
}

}  // namespace

void meff(FIXED& fixed, VSTRUCT& vs, MODEL& model, OPTIONS& opt, FIT& fit, WORK& work, SEXP result) {
  const auto& names = fixed.mef_names;
  SEXP list = alloc_vector(VECSXP, static_cast<long long>(names.size()));
  PROTECT(list);
  SET_VECTOR_ELT(result, sexpfit_map().at("meff"), list);
  UNPROTECT(1);
  const InverseView C(work, model, opt, fit);
  bool warned = false;

  for (size_t i = 0; i < names.size(); ++i) {
    const std::string& T = names[i];
    int f = 0;
    for (size_t k = 0; k < model.facnam.size() && f == 0; ++k)
      if (model.facnam[k] == T) f = static_cast<int>(k) + 1;
    const auto eq = model.equations.find(T);
    if (f == 0 || eq == model.equations.end())
      throw Error(fmt("Marker effects: %s is not a term of the model.\n", T.c_str()));
    std::vector<int> parts;
    isMain(model.inter, model.nlev, f, parts);

    // The marker factor: the first component that a known structure is for.
    int g = -1, entry = -1;
    for (size_t c = 0; c < parts.size() && g < 0; ++c) {
      const std::string& name = model.facnam[static_cast<size_t>(parts[c] - 1)];
      for (int e = 0; e < fixed.Nainv && g < 0; ++e)
        if (fixed.terms[static_cast<size_t>(e)] == name && !fixed.sources[static_cast<size_t>(e)].empty()) {
          g = static_cast<int>(c);
          entry = e;
        }
    }
    if (g < 0) throw Error(fmt("Cannot match any component of %s in ainv.\n", T.c_str()));
    const std::string& source = fixed.sources[static_cast<size_t>(entry)];
    std::vector<int> counts;
    for (int pf : parts) counts.push_back(model.flev[static_cast<size_t>(pf - 1)]);
    const int L = counts[static_cast<size_t>(g)];
    long long P = 1, Q = 1;
    for (int c = 0; c < g; ++c) P *= counts[static_cast<size_t>(c)];
    for (size_t c = static_cast<size_t>(g) + 1; c < counts.size(); ++c) Q *= counts[c];
    const long long B = P * Q;
    if (B * L != eq->second.count || eq->second.first + eq->second.count > model.neq)
      throw Error(fmt("Marker effects: the equations of %s do not match its levels.\n", T.c_str()));

    auto mk = fixed.markers.find(source);
    if (mk == fixed.markers.end()) mk = fixed.markers.find(model.facnam[static_cast<size_t>(parts[static_cast<size_t>(g)] - 1)]);
    if (mk == fixed.markers.end()) throw Error(fmt("Internal error, %s not found\n", source.c_str()));
    const MKR_ADRS& Z = mk->second;
    const int rows = Z.dims[0], m = Z.dims[1];
    if (L != rows) throw Error(fmt("Meff: factor has %d levels but marker matrix has %d rows\n", L, rows));
    const int type = fixed.Locainv[static_cast<size_t>(5 * entry + 1)];
    if (type != kDensePacked) throw Error(fmt("Not doing marker effects for giv type %d yet.\n", type));
    const long long astart = fixed.Locainv[static_cast<size_t>(5 * entry + 2)] - 1LL;
    const long long alen = static_cast<long long>(L) * (L + 1) / 2;
    if (astart < 0 || astart + alen > static_cast<long long>(fixed.rstore.size()))
      throw Error(fmt("Internal error, %s not found\n", source.c_str()));
    const double* A = fixed.rstore.data() + astart;
    const double h = Z.scale != nullptr ? *Z.scale : 1.0;

    // Blocks of the term's equations, one per combination of the other
    // factors, each running over the marker factor's levels: w_b = A u_b.
    std::vector<double> w(static_cast<size_t>(B * L), 0.0);
    for (long long p = 0; p < P; ++p)
      for (long long q = 0; q < Q; ++q) {
        const long long b = p * Q + q;
        double* wb = w.data() + b * L;
        auto u = [&](long long l) { return fit.coefficients[eq->second.first + p * L * Q + q + l * Q]; };
        for (long long r = 0; r < L; ++r) {
          const double* row = A + r * (r + 1) / 2;
          double s = 0.0;
          for (long long l = 0; l <= r; ++l) s += row[l] * u(l);
          wb[r] += s;
          for (long long l = 0; l < r; ++l) wb[l] += row[l] * u(r);
        }
      }

    const int se = fixed.se != 0 ? 1 : 0;
    const long long nrow = B * m;
    SEXP mat = alloc_vector(REALSXP, nrow * (se + 1));
    SET_VECTOR_ELT(list, static_cast<R_xlen_t>(i), mat);
    fit.meff = REAL(mat);

    // Row b m + c holds marker c in combination b of the other factors; its
    // name lists the levels of every factor in the term's order, the marker
    // in the marker factor's place.
    std::vector<std::string> rownames(static_cast<size_t>(nrow));
    std::vector<int> named = counts;
    named[static_cast<size_t>(g)] = m;
    std::vector<std::vector<std::string>> labels;
    for (int pf : parts) labels.push_back(level_labels(model, model.facnam[static_cast<size_t>(pf - 1)]));
    for (const auto& k : cartesian(named)) {
      long long p = 0, q = 0;
      std::vector<std::string> bits;
      for (size_t c = 0; c < k.size(); ++c) {
        const std::string& fname = model.facnam[static_cast<size_t>(parts[c] - 1)];
        if (static_cast<int>(c) < g) p = p * counts[c] + k[c];
        if (static_cast<int>(c) > g) q = q * counts[c] + k[c];
        if (static_cast<int>(c) == g) {
          bits.emplace_back(Z.colnames[static_cast<size_t>(k[c])]);
        } else if (counts[c] == 1) {
          bits.push_back(fname);
        } else {
          const auto& lab = labels[c];
          bits.push_back(k[c] < static_cast<int>(lab.size()) ? level_part(fname, lab, k[c]) : fname);
        }
      }
      rownames[static_cast<size_t>((p * Q + q) * m + k[static_cast<size_t>(g)])] = implode(bits, ":");
    }
    matlab(mat, nrow, se + 1, rownames, se == 1 ? std::vector<std::string>{"effect", "se"}
                                                 : std::vector<std::string>{"effect"});

    for (long long b = 0; b < B; ++b)
      for (long long c = 0; c < m; ++c) {
        const double* zc = Z.values + c * L;
        double s = 0.0;
        for (long long l = 0; l < L; ++l) s += zc[l] * w[static_cast<size_t>(b * L + l)];
        fit.meff[b * m + c] = h * s;
      }

    if (se == 0) continue;
    double* out = fit.meff + nrow;
    for (long long r = 0; r < nrow; ++r) out[r] = NA_REAL;
    // Only a term of the marker factor alone has its standard errors.
    if (parts.size() != 1) continue;
    int first = 0;
    for (int s = 1; s <= vs.nstruc && first == 0; ++s)
      if (field(vs.struc.data(), vs.lstruc, s, 3) == -(entry + 1)) first = field(vs.struc.data(), vs.lstruc, s, 4);
    if (first < 1 || first > vs.ngamma) throw Error(fmt("Variance component for %s not found.\n", T.c_str()));
    if (!C.sparse_ok()) {
      if (!warned)
        rwarning("The inverse of the mixed-model equations is not available after the last iteration; the standard "
                 "errors of the marker effects are NA.");
      warned = true;
      continue;
    }
    this_marker t;
    t.A = A;
    t.Z = Z.values;
    t.scale = Z.scale;
    t.variance = vs.gammas[static_cast<size_t>(first - 1)] * *fit.sigma2;
    t.markers = m;
    t.equations = L;
    t.first = eq->second.first + 1;
    try {
      mpev(out, t, C, *fit.sigma2);
    } catch (const std::bad_alloc&) {
      throw Error("Insufficient memory for marker PEVs.");
    }
  }
  set_names(list, names);
}

}  // namespace velmor
