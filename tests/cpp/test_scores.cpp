// Trace parts of the scores of the variance parameters, against dense
// computations: the mixed-model equations of a small model are absorbed and
// turned into inverse elements, and every score is compared with
//   1/2 [tr(G^-1 dG G^-1 C^uu) - tr(G^-1 dG)]       (random terms)
//   1/2 [tr(C^-1 W'R^-1 dR R^-1 W) - tr(R^-1 dR)]    (residual structures)
// formed from the dense C^-1 of the same equations. Structure families that
// the formation step does not form yet (unstructured, diagonal, a
// two-parameter family with derivative forms) are laid by hand as packed
// forms on the same work array.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/ai/compensated.h"
#include "core/ai/g_scores.h"
#include "core/ai/r_scores.h"
#include "core/ai/score_kernels.h"
#include "core/base/packed_index.h"
#include "core/linalg/node_view.h"
#include "core/mme/data_part.h"
#include "fixtures.h"

using fixtures::Dense;
using fixtures::DesignRows;
using fixtures::Formation;
using fixtures::InverseCase;

namespace {

using i64 = std::int64_t;

constexpr double kMissing = -1e-37;
constexpr double kTol = 1e-9;

Dense times(const Dense& a, double f) {
  Dense b = a;
  for (double& x : b.v) x *= f;
  return b;
}
double tr_prod(const Dense& a, const Dense& b) {
  double s = 0.0;
  for (int i = 1; i <= a.n; ++i)
    for (int j = 1; j <= a.n; ++j) s += a(i, j) * b(j, i);
  return s;
}
// E_ij + E_ji (E_ii on the diagonal).
Dense unit(int n, int i, int j) {
  Dense e(n);
  e(i, j) = e(j, i) = 1.0;
  return e;
}
// 1/2 tr(G^-1 dG G^-1 C) - 1/2 t.
double trace_part(const Dense& Gi, const Dense& dG, const Dense& C, double t) {
  return 0.5 * tr_prod(fixtures::multiply(fixtures::multiply(Gi, dG), Gi), C) - 0.5 * t;
}

// A working-variate map of gamma positions, as pairs: the identity, or the
// positions in reverse so that a score put at its gamma position instead of
// its working variate shows.
struct WvMap {
  int n;
  bool reversed;
  std::vector<double> words;
  explicit WvMap(int ngamma, bool reverse = true)
      : n(ngamma), reversed(reverse), words(static_cast<std::size_t>(ngamma) + 2, 0.0) {
    for (int g = 1; g <= ngamma; ++g) store::Pairs(slots()).set_first(g, wv(g));
    for (int g = 1; g <= ngamma; ++g) store::Pairs(slots()).set_second(wv(g), g);
  }
  int wv(int g) const { return reversed ? n + 1 - g : g; }
  // Gamma position g without a working variate.
  void drop(int g) { store::Pairs(slots()).set_first(g, 0); }
  velmor::Int32Slots slots() { return velmor::Int32Slots(words.data()); }
  // The scores by working variate, put in gamma order.
  std::vector<double> by_gamma(const std::vector<double>& raw) const {
    std::vector<double> out(raw.size());
    for (int g = 1; g <= n; ++g) out[static_cast<std::size_t>(g - 1)] = raw[static_cast<std::size_t>(wv(g) - 1)];
    return out;
  }
};

void expect_close(double got, double want, const std::string& what, double tol = kTol) {
  EXPECT_NEAR(got, want, tol * std::max(1.0, std::fabs(want))) << what;
}

// Scores by gamma position: the expected ones, and 0 for every other.
void expect_scores(const std::vector<double>& score, const std::map<int, double>& want) {
  std::vector<char> seen(score.size() + 1, 0);
  for (const auto& [g, x] : want) {
    expect_close(score[static_cast<std::size_t>(g - 1)], x, "gamma " + std::to_string(g));
    seen[static_cast<std::size_t>(g)] = 1;
  }
  for (std::size_t g = 1; g <= score.size(); ++g) {
    if (seen[g]) continue;
    EXPECT_EQ(score[g - 1], 0.0) << "gamma " << g << " has no score";
  }
}

// ---------------------------------------------------------------------------
// Structures
// ---------------------------------------------------------------------------

// A structure of a random term or residual section. Identity and known
// matrices go through the formation step; the others are laid by hand.
enum class Kind { Identity, Known, Unstructured, Diagonal, Generic };
struct Str {
  Kind kind = Kind::Identity;
  int dim = 1;
  bool param = true;
  double scale = 1.0;  // identity and known matrices
  Dense kinv;          // known: the stored inverse
  int type = 9;        // known: storage type
  int fifth = 0;       // known: rank deficiency
  Dense G;             // unstructured, diagonal, generic (a I + b J)
  bool score_forms = true;  // generic: parameter-map forms G^-1 dG G^-1
};

Str identity(int d, double s) {
  Str x;
  x.dim = d;
  x.scale = s;
  return x;
}
Str plain_identity(int d) {
  Str x;
  x.dim = d;
  x.param = false;
  return x;
}
Str known(const Dense& kinv, int type, double s, bool param = true, int fifth = 0) {
  Str x;
  x.kind = Kind::Known;
  x.dim = kinv.n;
  x.param = param;
  x.scale = param ? s : 1.0;
  x.kinv = kinv;
  x.type = type;
  x.fifth = fifth;
  return x;
}
Str unstructured(const Dense& G) {
  Str x;
  x.kind = Kind::Unstructured;
  x.dim = G.n;
  x.G = G;
  return x;
}
Str diagonal(const std::vector<double>& g) {
  Str x;
  x.kind = Kind::Diagonal;
  x.dim = static_cast<int>(g.size());
  x.G = Dense(x.dim);
  for (int i = 1; i <= x.dim; ++i) x.G(i, i) = g[static_cast<std::size_t>(i - 1)];
  return x;
}
Str generic(int d, double a, double b, bool score_forms) {
  Str x;
  x.kind = Kind::Generic;
  x.dim = d;
  x.score_forms = score_forms;
  x.G = Dense(d);
  for (int i = 1; i <= d; ++i)
    for (int j = 1; j <= d; ++j) x.G(i, j) = (i == j ? a : 0.0) + b;
  return x;
}

// A known inverse matrix of order n: a band for type 7, a diagonal for type
// 8, dense for type 9.
Dense known_inverse(int n, int type, std::uint32_t seed) {
  if (type == 8) {
    Dense d(n);
    for (int i = 1; i <= n; ++i) d(i, i) = 0.5 + 0.3 * i;
    return d;
  }
  Dense k = fixtures::random_gram(n, n, 0.8, seed);
  if (type == 7)
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= n; ++j)
        if (std::abs(i - j) > 1) k(i, j) = 0.0;
  for (int i = 1; i <= n; ++i) k(i, i) += 2.0;
  return k;
}

// A structure's matrix, its parameters' derivatives and the trace term of
// each (one copy, tr(G^-1 dG), per rank for a known matrix), and its rank.
struct DenseStr {
  Dense G;
  std::vector<Dense> dG;
  std::vector<double> tr;
  int rank = 0;
};
DenseStr dense_of(const Str& s) {
  DenseStr o;
  const int d = s.dim;
  o.rank = d;
  switch (s.kind) {
    case Kind::Identity:
      o.G = times(fixtures::identity(d), s.scale);
      if (s.param) {
        o.dG.push_back(fixtures::identity(d));
        o.tr.push_back(d / s.scale);
      }
      break;
    case Kind::Known: {
      const Dense A = fixtures::inverse(s.kinv);
      o.G = times(A, s.scale);
      o.rank = d - s.fifth;
      if (s.param) {
        o.dG.push_back(A);
        o.tr.push_back(o.rank / s.scale);
      }
      break;
    }
    case Kind::Unstructured:
      o.G = s.G;
      for (int i = 1; i <= d; ++i)
        for (int j = 1; j <= i; ++j) o.dG.push_back(unit(d, i, j));
      break;
    case Kind::Diagonal:
      o.G = s.G;
      for (int i = 1; i <= d; ++i) o.dG.push_back(unit(d, i, i));
      break;
    case Kind::Generic: {
      o.G = s.G;
      o.dG.push_back(fixtures::identity(d));
      Dense J(d);
      for (double& x : J.v) x = 1.0;
      o.dG.push_back(J);
      break;
    }
  }
  if (s.kind != Kind::Identity && s.kind != Kind::Known) {
    const Dense Gi = fixtures::inverse(o.G);
    for (const Dense& dg : o.dG) o.tr.push_back(tr_prod(Gi, dg));
  }
  return o;
}

// The product of the structures, and of their derivative at (j, t).
Dense product(const std::vector<DenseStr>& ds, int j = -1, int t = 0) {
  Dense g = fixtures::identity(1);
  for (int m = 0; m < static_cast<int>(ds.size()); ++m) g = fixtures::kron(g, m == j ? ds[m].dG[t] : ds[m].G);
  return g;
}

// Adds the structures to the formation (those laid by hand as parameterless
// identities for now) and returns their record numbers.
std::vector<int> add_structures(Formation& f, const std::vector<Str>& strs) {
  std::vector<int> recs;
  for (const Str& s : strs) {
    std::vector<double> p;
    if (s.param && (s.kind == Kind::Identity || s.kind == Kind::Known)) p.push_back(s.scale);
    if (s.kind == Kind::Known) {
      const int e = fixtures::add_known(f.known, s.kinv, s.type, s.fifth, f.dpmv);
      recs.push_back(f.add(s.dim, -e, p));
    } else {
      recs.push_back(f.add(s.dim, 0, p));
    }
  }
  return recs;
}

// After the formation: the structures of the other families as packed
// forms (code 9, code 8 for the diagonal's matrix and inverse) in the free
// words of the work array, their record fields, structure-map and
// parameter-map entries (dG and, unless left out, G^-1 dG G^-1) and
// derivative traces.
void lay_by_hand(Formation& f, InverseCase& ic, const std::vector<Str>& strs, const std::vector<int>& recs) {
  for (std::size_t q = 0; q < strs.size(); ++q) {
    const Str& s = strs[q];
    if (s.kind == Kind::Identity || s.kind == Kind::Known) continue;
    const int r = recs[q];
    const DenseStr ds = dense_of(s);
    const Dense Gi = fixtures::inverse(ds.G);
    const int np = static_cast<int>(ds.dG.size());
    const int f4 = f.ngamma() + 1;
    f.field(r, 2) = np;
    f.field(r, 3) = s.kind == Kind::Unstructured ? 9 : s.kind == Kind::Diagonal ? 8 : 2;
    f.field(r, 4) = f4;
    f.field(r, 5) = np;
    std::int64_t* sm = f.strucmap.data() + 6 * (r - 1);
    if (s.kind == Kind::Diagonal) {
      std::vector<double> g, gi;
      for (int i = 1; i <= s.dim; ++i) {
        g.push_back(ds.G(i, i));
        gi.push_back(1.0 / ds.G(i, i));
      }
      sm[0] = sm[3] = 8;
      sm[2] = ic.put(g);
      sm[5] = ic.put(gi);
    } else {
      sm[0] = sm[3] = 9;
      sm[2] = ic.put(fixtures::pack(ds.G));
      sm[5] = ic.put(fixtures::pack(Gi));
    }
    sm[1] = sm[4] = 0;
    for (int t = 0; t < np; ++t) {
      f.gamma.push_back(0.5);
      f.rgmstr.push_back(1);
      f.tgamma.push_back(0);
      f.gequal.push_back(0);
      f.trace.push_back(ds.tr[static_cast<std::size_t>(t)]);
      std::vector<std::int64_t> e(6, 0);
      {
        e[0] = 9;
        e[2] = ic.put(fixtures::pack(ds.dG[static_cast<std::size_t>(t)]));
        if (s.score_forms) {
          e[3] = 9;
          e[5] = ic.put(fixtures::pack(
              fixtures::multiply(fixtures::multiply(Gi, ds.dG[static_cast<std::size_t>(t)]), Gi)));
        }
      }
      f.parmap.insert(f.parmap.end(), e.begin(), e.end());
    }
  }
  f.trace.resize(static_cast<std::size_t>(f.ngamma()));
  f.parmap.resize(6 * static_cast<std::size_t>(f.ngamma()));
}

// ---------------------------------------------------------------------------
// Random terms
// ---------------------------------------------------------------------------

// A random term: a simple component (no structures, `gamma` its value) or a
// direct product of structures, the first slowest.
struct TermDef {
  std::vector<Str> strs;
  double gamma = 0.0;
  int simple_levels = 4;
  int continuation = 0;  // levels of a following term with a negative code
  int submodel = 0;
  int levels() const {
    if (strs.empty()) return simple_levels;
    int n = 1;
    for (const Str& s : strs) n *= s.dim;
    return n;
  }
  int all_levels() const { return levels() + continuation; }
};

// Records with a response, an intercept, a covariate and one level of every
// term; the equations [y X]'[y X] with each term's G^-1 added.
struct GModel {
  std::vector<TermDef> terms;
  std::vector<int> nlfact, tyfact, submds, first;
  std::vector<std::vector<int>> recs;  // record numbers of each term's structures
  std::vector<int> simple_g;           // gamma position of a simple term (0 else)
  DesignRows rows;
  int neq = 3;
  Dense mme;

  GModel(std::vector<TermDef> t, int nrec, std::uint32_t seed) : terms(std::move(t)) {
    nlfact = {1, 1};
    tyfact = {0, 0};
    submds = {0, 0};
    for (const TermDef& s : terms) {
      first.push_back(neq + 1);
      nlfact.push_back(s.levels());
      tyfact.push_back(0);
      submds.push_back(s.submodel);
      if (s.continuation > 0) {
        nlfact.push_back(s.continuation);
        tyfact.push_back(-1);
        submds.push_back(0);
      }
      neq += s.all_levels();
    }
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int r = 0; r < nrec; ++r) {
      std::vector<std::pair<int, double>> row{{1, 2.0 + u(gen)}, {2, 1.0}, {3, u(gen)}};
      for (std::size_t k = 0; k < terms.size(); ++k) {
        const int lev = std::uniform_int_distribution<int>(0, terms[k].all_levels() - 1)(gen);
        row.push_back({first[k] + lev, 1.0 + 0.5 * u(gen)});
      }
      rows.add(row);
    }
    rows.close();
    mme = fixtures::weighted_crossproduct(rows, neq, fixtures::identity(nrec));
    for (std::size_t k = 0; k < terms.size(); ++k) {
      const Dense Gi = fixtures::inverse(G(k));
      for (int i = 1; i <= Gi.n; ++i)
        for (int j = 1; j <= Gi.n; ++j) mme(first[k] + i - 1, first[k] + j - 1) += Gi(i, j);
    }
  }

  Dense G(std::size_t k) const {
    const TermDef& t = terms[k];
    if (t.strs.empty()) return times(fixtures::identity(t.all_levels()), t.gamma);
    std::vector<DenseStr> ds;
    for (const Str& s : t.strs) ds.push_back(dense_of(s));
    return product(ds);
  }

  // The structures and simple components in the formation; their address
  // codes.
  void add_to(Formation& f) {
    recs.assign(terms.size(), {});
    simple_g.assign(terms.size(), 0);
    std::size_t ti = 2;
    for (std::size_t k = 0; k < terms.size(); ++k) {
      const TermDef& t = terms[k];
      if (t.strs.empty()) {
        f.gamma.push_back(t.gamma);
        f.rgmstr.push_back(1);
        f.tgamma.push_back(0);
        f.gequal.push_back(0);
        simple_g[k] = f.ngamma();
        tyfact[ti] = f.ngamma();
      } else {
        recs[k] = add_structures(f, t.strs);
        tyfact[ti] = static_cast<int>(t.strs.size()) * 10000 + recs[k][0];
      }
      ti += t.continuation > 0 ? 2 : 1;
    }
  }
  void lay(Formation& f, InverseCase& ic) {
    for (std::size_t k = 0; k < terms.size(); ++k)
      if (!terms[k].strs.empty()) lay_by_hand(f, ic, terms[k].strs, recs[k]);
  }

  // Expected score of every parameter, by gamma position.
  std::map<int, double> expected(const Formation& f, const InverseCase& ic) const {
    std::map<int, double> out;
    for (std::size_t k = 0; k < terms.size(); ++k) {
      const TermDef& t = terms[k];
      if (t.submodel > 0) continue;
      const int n = t.all_levels();
      const Dense C = ic.block(first[k], n);
      if (t.strs.empty()) {
        out[simple_g[k]] = trace_part(fixtures::inverse(G(k)), fixtures::identity(n), C, n / t.gamma);
        continue;
      }
      std::vector<DenseStr> ds;
      for (const Str& s : t.strs) ds.push_back(dense_of(s));
      const Dense Gi = fixtures::inverse(product(ds));
      for (int j = 0; j < static_cast<int>(ds.size()); ++j) {
        double copies = 1.0;
        for (int m = 0; m < static_cast<int>(ds.size()); ++m)
          if (m != j) copies *= ds[m].rank;
        const int f4 = f.struc[16 * std::size_t(recs[k][j] - 1) + 3];
        for (int q = 0; q < static_cast<int>(ds[j].dG.size()); ++q)
          out[f4 + q] = trace_part(Gi, product(ds, j, q), C, copies * ds[j].tr[q]);
      }
    }
    return out;
  }
};

// One call of q7vscg; scores by gamma position.
struct GCall {
  std::vector<double> score, X;
  std::int64_t LWK = 4000, wroom = -1;
  int IFAIL = 0, progress = 0, submod = 0;
  std::vector<int> without_wv;  // gamma positions without a working variate
  int run(GModel& g, Formation& f, InverseCase& ic) {
    const int ng = f.ngamma();
    WvMap map(ng);
    for (int gp : without_wv) map.drop(gp);
    score.assign(static_cast<std::size_t>(ng), 0.0);
    X.assign(static_cast<std::size_t>(std::max<std::int64_t>(LWK, 1)), -7.0);
    double* W = ic.WK() + ic.ndense();
    const std::int64_t room = wroom >= 0 ? wroom : ic.free_nodes();
    const int nfact = static_cast<int>(g.nlfact.size()), neq = ic.a.neq, neqd = ic.a.neqd, ns = f.nstruc();
    const int lstruc = 16, na = f.known.count(), unit = 19;
    const std::int64_t nd = ic.ndense(), o = ic.o(), start = 0;
    std::vector<double> raw(score.size(), 0.0);
    const int r = q7vscg(W, map.slots(), raw.data(), nfact, g.nlfact.data(), g.submds.data(), submod, f.gamma.data(),
                  g.tyfact.data(), ic.a.vcoeff.data(), neq, f.parmap.data(), f.strucmap.data(), f.struc.data(), lstruc,
                  ns, ic.a.order(), ic.WK(), neqd, nd, start, o, ic.pairs(), f.trace.data(), X.data(), nullptr, LWK,
                  nullptr, room, na, f.known.lcainv.data(), f.known.ainv.data(), f.known.llainv.data(), nullptr, nullptr,
                  progress, IFAIL, unit);
    score = map.by_gamma(raw);
    return r;
  }
};

// Builds the model's equations in inverse form with neqd dense equations,
// forms its structures and scores it; compares every score.
void check_g_model(const std::vector<TermDef>& terms, int nrec, int neqd, std::uint32_t seed,
                   const std::string& what) {
  SCOPED_TRACE(what + " neqd " + std::to_string(neqd) + " seed " + std::to_string(seed));
  GModel g(terms, nrec, seed);
  InverseCase ic(g.mme, neqd, seed);
  ASSERT_TRUE(ic.ok);
  Formation f;
  g.add_to(f);
  ic.attach(f);
  ASSERT_EQ(f.ifault, 0);
  g.lay(f, ic);
  GCall call;
  ASSERT_EQ(call.run(g, f, ic), 0) << call.IFAIL;
  ASSERT_EQ(call.IFAIL, 0);
  expect_scores(call.score, g.expected(f, ic));
}

}  // namespace

// Simple components, scaled identities and known matrices of every storage
// type, alone; continuation levels count with their term, a term of another
// submodel is passed over while its levels still move the equations on.
TEST(GScores, OneStructureTerms) {
  TermDef simple;
  simple.gamma = 0.7;
  simple.simple_levels = 3;
  simple.continuation = 2;
  TermDef other;
  other.gamma = 1.3;
  other.submodel = 2;
  TermDef si{{identity(4, 0.6)}};
  TermDef k7{{known(known_inverse(4, 7, 3), 7, 1.4)}};
  TermDef k8{{known(known_inverse(3, 8, 4), 8, 0.9)}};
  TermDef k9{{known(known_inverse(5, 9, 5), 9, 2.1)}};
  TermDef k9r{{known(known_inverse(4, 9, 6), 9, 1.2, true, 1)}};  // rank deficiency 1
  for (int neqd : {1, 9})
    check_g_model({simple, other, si, k7, k8, k9, k9r}, 70, neqd, 11 + neqd, "one structure");
}

// Two structures, one without a parameter, in every arrangement of the fold:
// the known matrix folded away or scored, first or last, larger or smaller
// than the identity beside it.
TEST(GScores, TwoStructuresOneParameterless) {
  const Dense a3 = known_inverse(3, 9, 21), a4 = known_inverse(4, 7, 22), a2 = known_inverse(2, 8, 23);
  const std::vector<TermDef> terms = {
      {{known(a3, 9, 1.3), plain_identity(4)}},         // known scored, identity folded
      {{known(a4, 7, 0.8), plain_identity(2)}},         // known folded and scored as an identity
      {{plain_identity(2), known(a4, 7, 1.6)}},         // the same, known last
      {{plain_identity(4), known(a3, 9, 0.7)}},         // identity folded, known scored
      {{identity(4, 0.9), known(a3, 9, 1.0, false)}},   // identity scored through the known's rows
      {{identity(2, 1.7), known(a4, 7, 1.0, false)}},   // known folded away
      {{identity(3, 0.5), plain_identity(2)}},          // identity scored
      {{plain_identity(2), identity(3, 1.4)}},          // identity folded and scored
      {{known(a2, 8, 1.1, true, 1), plain_identity(3)}},  // rank deficiency of the scored known
  };
  for (int neqd : {1, 12}) check_g_model(terms, 90, neqd, 31 + neqd, "two structures");
}

// Direct products through the general path: one-parameter structures by
// q7vsca (identities and known matrices, a rank-deficient known reducing the
// copies of the others), three structures.
TEST(GScores, GeneralProductsOfOneParameterStructures) {
  const Dense a3 = known_inverse(3, 7, 41);
  const std::vector<TermDef> terms = {
      {{identity(2, 0.6), identity(3, 1.5)}},
      {{known(a3, 7, 1.2), identity(2, 0.8)}},
      {{identity(2, 1.1), plain_identity(2), known(known_inverse(3, 9, 42), 9, 0.7)}},
      {{identity(2, 0.9), known(known_inverse(3, 9, 43), 9, 1.3, true, 1)}},
  };
  for (int neqd : {1, 7}) check_g_model(terms, 90, neqd, 51 + neqd, "general products");
}

// Families formed by hand: unstructured and diagonal matrices alone, in a
// fold with a parameterless identity or known matrix either side, and in
// products with other parameters (q7vscb, the unstructured matrix in the
// middle of three); a two-parameter family scored through its score forms
// and, without them, through the sandwich of the folded matrix.
TEST(GScores, OtherFamiliesByHand) {
  const Dense us3 = fixtures::random_gram(3, 3, 0.5, 61);
  const Dense us2 = fixtures::random_gram(2, 2, 0.6, 62);
  const Dense a3 = known_inverse(3, 9, 63);
  const std::vector<TermDef> terms = {
      {{unstructured(us3)}},
      {{unstructured(us2), known(a3, 9, 1.0, false)}},
      {{known(a3, 9, 1.0, false), unstructured(us2)}},
      {{plain_identity(3), unstructured(us2)}},
      {{diagonal({0.5, 1.5, 0.8})}},
      {{diagonal({0.7, 1.2}), plain_identity(3)}},
      {{unstructured(us2), identity(3, 0.7)}},
      {{identity(2, 1.3), unstructured(us2), plain_identity(2)}},
      {{known(known_inverse(2, 8, 64), 8, 0.9), diagonal({0.6, 1.1, 0.9})}},
      {{known(known_inverse(3, 9, 65), 9, 1.0, false, 1), unstructured(us2)}},  // copies: the known's rank
      {{generic(3, 1.2, 0.4, true)}},
      {{generic(3, 0.9, 0.3, false), plain_identity(2)}},
  };
  for (int neqd : {1, 10}) check_g_model(terms, 110, neqd, 71 + neqd, "other families");
}

// Faults of the G scores and their messages.
TEST(GScores, Faults) {
  const Dense a3 = known_inverse(3, 9, 81);
  struct Case {
    std::string what;
    std::vector<TermDef> terms;
    std::function<void(GCall&, Formation&)> tweak;
    int fault;
    std::vector<fixtures::StoredMessage> messages;
    bool general = false;  // the failure is on the general product path
  };
  const Dense us3 = fixtures::random_gram(3, 3, 0.5, 82);
  const std::vector<Case> cases = {
      {"identity without its scale", {{{plain_identity(3)}}}, nullptr, 0,
       {{2, "Scaling parameter is expected for Identity matrix"}}},
      {"scored structure without a parameter", {{{plain_identity(2), known(a3, 9, 1.0, false)}}}, nullptr, 3003, {}},
      {"unstructured matrix larger than the transformed-matrix room", {{{unstructured(us3)}}},
       [](GCall& c, Formation&) { c.LWK = 5; }, 3003, {}},
      {"unstructured matrix in exactly its room", {{{unstructured(us3)}}},
       [](GCall& c, Formation&) { c.LWK = 6; }, 0, {}},
      {"folded matrix larger than its room", {{{known(a3, 9, 1.0, false), unstructured(us3)}}},
       [](GCall& c, Formation&) { c.wroom = 5; }, 6, {}},
      {"levels that do not match the structures", {{{identity(3, 1.0)}}},
       [](GCall&, Formation& f) { f.field(1, 1) = 4; }, 3003, {}},
      {"a product of six structures",
       {{{identity(1, 1.0), identity(1, 1.0), identity(1, 1.0), identity(1, 1.0), identity(1, 1.0), identity(2, 1.0)}}},
       nullptr, 3003,
       {{4, "Failed in New (June 2012) routine calculating Scores"},
        {3, "Please report this model to the velmor maintainers"}},
       true},
      // Such a structure in the middle of a product is an error, and the
      // scores are still formed.
      {"an extended factor-analytic structure with a zero specific variance in a product",
       {{{identity(2, 0.5), plain_identity(2), identity(2, 0.7)}}},
       [](GCall&, Formation& f) {
         f.field(2, 3) = 15;
         f.field(2, 6) = 1;
         f.field(2, 7) = 1;
       },
       0,
       {{4, "XFA term with Zero PSIs must be first or last in direct product"}},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Formation f;
    GModel gm(c.terms, 40, 5);
    InverseCase ic(gm.mme, 1, 5);
    ASSERT_TRUE(ic.ok);
    gm.add_to(f);
    ic.attach(f);
    gm.lay(f, ic);
    GCall call;
    if (c.tweak) c.tweak(call, f);
    const auto stored = fixtures::messages_of([&] { call.run(gm, f, ic); });
    EXPECT_EQ(call.IFAIL, c.fault);
    for (const auto& m : c.messages) EXPECT_TRUE(fixtures::holds(stored, m.level, m.text)) << m.text;
    if (!c.general) {
      EXPECT_FALSE(fixtures::holds(stored, 4, "Failed in New (June 2012) routine calculating Scores"));
    }
    if (c.fault == 0) {
      EXPECT_EQ(stored.size(), c.messages.size());
    }
  }
}

// A simple component at zero, and a parameter without a working variate,
// get no score and leave the others as they are; traces on.
TEST(GScores, ZeroComponentAndParameterWithoutWorkingVariate) {
  TermDef a, b;
  a.gamma = 0.9;
  b.gamma = 1.1;
  TermDef si{{identity(3, 0.6)}};
  GModel g({a, b, si}, 40, 9);
  InverseCase ic(g.mme, 1, 9);
  ASSERT_TRUE(ic.ok);
  Formation f;
  g.add_to(f);
  ic.attach(f);
  const std::map<int, double> want = g.expected(f, ic);
  f.gamma[static_cast<std::size_t>(g.simple_g[0] - 1)] = 0.0;
  GCall call;
  call.progress = 1;
  call.without_wv = {f.struc[3]};
  ASSERT_EQ(call.run(g, f, ic), 0);
  EXPECT_EQ(call.score[static_cast<std::size_t>(g.simple_g[0] - 1)], 0.0);
  EXPECT_EQ(call.score[static_cast<std::size_t>(f.struc[3] - 1)], 0.0);
  expect_close(call.score[static_cast<std::size_t>(g.simple_g[1] - 1)], want.at(g.simple_g[1]), "second component");
}

// ---------------------------------------------------------------------------
// Kernels
// ---------------------------------------------------------------------------

namespace {

// Equations whose inverse is stored in full (a dense pattern), with neqd
// dense equations, and a work array with free words for forms.
struct KernelCase {
  Dense m;
  InverseCase ic;
  Formation f;
  KernelCase(int neq, int neqd, std::uint32_t seed)
      : m(fixtures::random_gram(neq, neq, 0.5, seed)), ic(m, neqd, seed) {
    ic.attach(f);
  }
};

}  // namespace

// The fold of a term's block with one factor of a direct product, for every
// kind of factor and layout, the term read from the dense block, the
// inverse rows or across both; its room and its faults.
TEST(ScoreKernels, FoldAgainstDenseContraction) {
  KernelCase kc(22, 6, 91);
  ASSERT_TRUE(kc.ic.ok);
  fixtures::KnownStore known;
  const Dense k7 = known_inverse(3, 7, 92), k8 = known_inverse(3, 8, 93), k9 = known_inverse(3, 9, 94);
  const int e7 = fixtures::add_known(known, k7, 7), e8 = fixtures::add_known(known, k8, 8);
  const int e9 = fixtures::add_known(known, k9, 9);
  const int e2 = fixtures::add_known(known, known_inverse(2, 9, 95), 9);  // another order
  known.lcainv.insert(known.lcainv.end(), {3, 3, 2, 0, 0});                // a type not read here
  const int e3 = known.count();
  const Dense h9 = fixtures::random_gram(3, 3, 0.7, 96);
  const std::vector<int> rec = fixtures::struc_record(3);
  std::vector<std::int64_t> smap = {9, 0, kc.ic.put(fixtures::pack(fixtures::inverse(h9))), 9, 0,
                                    kc.ic.put(fixtures::pack(h9))};
  struct Layout {
    int nL, nR, eqoff;
  };
  const std::vector<Layout> layouts = {{1, 1, 1}, {1, 1, 8}, {1, 2, 3}, {2, 1, 2}, {2, 2, 9}, {1, 2, 4}};
  struct Factor {
    std::string name;
    int mc;
    Dense hinv;
  };
  const std::vector<Factor> factors = {{"known type 7", -e7, k7},
                                       {"known type 8", -e8, k8},
                                       {"known type 9", -e9, k9},
                                       {"identity", 0, times(fixtures::identity(3), 0.7)},
                                       {"formed inverse", 2, h9}};
  std::vector<double> rowval(3), R(64);
  std::vector<int> rowcol(3), cursor(3);
  for (const Factor& fa : factors)
    for (const Layout& l : layouts) {
      SCOPED_TRACE(fa.name + " nL " + std::to_string(l.nL) + " nR " + std::to_string(l.nR) + " eqoff " +
                   std::to_string(l.eqoff));
      const int n = 3, mm = l.nL * l.nR;
      const std::int64_t room = std::int64_t(mm) * (mm + 1) / 2, nd = kc.ic.ndense(), o = kc.ic.o();
      int ifault = 0;
      const double h0 = 0.7;
      const int neqd = kc.ic.a.neqd, na = known.count();
      ASSERT_EQ(q7vscf(fa.mc, l.nL, n, l.nR, l.eqoff, R.data(), kc.ic.WK(), neqd, nd, room, h0, rec.data(), nullptr,
                       smap.data(), rowval.data(), rowcol.data(), na, cursor.data(), o, kc.ic.pairs(),
                       known.lcainv.data(), known.ainv.data(), known.llainv.data(), ifault),
                0);
      ASSERT_EQ(ifault, 0);
      auto e = [&](int a, int i, int b) { return l.eqoff + 1 + ((a - 1) * n + (i - 1)) * l.nR + b; };
      for (int a = 1; a <= l.nL; ++a)
        for (int b = 1; b <= l.nR; ++b)
          for (int a2 = 1; a2 <= l.nL; ++a2)
            for (int b2 = 1; b2 <= l.nR; ++b2) {
              const int P = (a - 1) * l.nR + b, Q = (a2 - 1) * l.nR + b2;
              if (Q > P) continue;
              double want = 0.0;
              for (int i = 1; i <= n; ++i)
                for (int j = 1; j <= n; ++j) want += fa.hinv(i, j) * kc.ic.cinv(e(a, i, b), e(a2, j, b2));
              expect_close(R[static_cast<std::size_t>(packed::pos(P, Q))], want, "element " + std::to_string(P) + "," +
                                                                                    std::to_string(Q), 1e-10);
            }
      // One word less than the folded matrix needs.
      ifault = 0;
      const std::int64_t short_room = room - 1;
      workspace_short_clear();
      EXPECT_EQ(q7vscf(fa.mc, l.nL, n, l.nR, l.eqoff, R.data(), kc.ic.WK(), neqd, nd, short_room, h0, rec.data(),
                       nullptr, smap.data(), rowval.data(), rowcol.data(), na, cursor.data(), o, kc.ic.pairs(),
                       known.lcainv.data(), known.ainv.data(), known.llainv.data(), ifault),
                1);
      EXPECT_EQ(ifault, 6);
      EXPECT_EQ(workspace_short().more, 1);
    }
  // Known matrices that cannot be read as the factor; a fault already set
  // is kept.
  struct Bad {
    int mc, fault, preset;
  };
  for (const Bad& b : std::vector<Bad>{{-e2, kFaultScoreKnownOrder, 0},
                                       {-e3, kFaultScoreKnownType, 0},
                                       {-(e3 + 1), kFaultScoreKnownOrder, 0},
                                       {-e2, 7, 7}}) {
    int ifault = b.preset;
    const std::int64_t room = 1, nd = kc.ic.ndense(), o = kc.ic.o();
    const int neqd = kc.ic.a.neqd, na = known.count(), one = 1, three = 3, eqoff = 1;
    const double h0 = 1.0;
    EXPECT_EQ(q7vscf(b.mc, one, three, one, eqoff, R.data(), kc.ic.WK(), neqd, nd, room, h0, rec.data(), nullptr,
                     smap.data(), rowval.data(), rowcol.data(), na, cursor.data(), o, kc.ic.pairs(),
                     known.lcainv.data(), known.ainv.data(), known.llainv.data(), ifault),
              1);
    EXPECT_EQ(ifault, b.fault) << b.mc;
  }
}

// The sandwich P += D A D with tau += tr(A D); a form whose row is empty
// leaves that diagonal of P at 0 and the rows below take A's elements in
// its column.
TEST(ScoreKernels, SandwichAgainstDense) {
  const int n = 4;
  const Dense A = fixtures::random_gram(n, n, 0.3, 101);
  Dense D = fixtures::random_gram(n, 2, 0.4, 102);
  fixtures::FormStore W;
  const std::vector<int> rec = fixtures::struc_record(n);
  fixtures::KnownStore k;
  std::vector<double> w(n), Dw(n * n);
  std::vector<int> cols(n), cursor(n);
  for (bool empty_row : {false, true}) {
    SCOPED_TRACE(empty_row ? "empty row 2" : "full form");
    Dense Dc = D;
    if (empty_row)
      for (int j = 1; j <= n; ++j) Dc(2, j) = Dc(j, 2) = 0.0;
    const std::int64_t triple[3] = {9, 0, W.put(fixtures::pack(Dc))};
    // P accumulates; the adjustment looks for diagonals that are exactly 0.
    std::vector<double> P(10, empty_row ? 0.0 : 0.25);
    const double p0 = empty_row ? 0.0 : 0.25;
    double tau = 0.5;
    int ifault = 0;
    const std::vector<double> a = fixtures::pack(A);
    ASSERT_EQ(q7vscm(a.data(), w.data(), cols.data(), Dw.data(), n, W.data(), triple, rec.data(), tau, P.data(),
                     k.count(), k.lcainv.data(), k.ainv.data(), k.llainv.data(), cursor.data(), ifault, nullptr),
              0);
    const Dense want = fixtures::multiply(fixtures::multiply(Dc, A), Dc);
    expect_close(tau, 0.5 + tr_prod(A, Dc), "tau");
    for (int i = 1; i <= n; ++i)
      for (int j = 1; j <= i; ++j) {
        double v = p0 + want(i, j);
        if (empty_row && j == 2 && i > 2) v = A(i, 2);
        expect_close(P[static_cast<std::size_t>(packed::pos(i, j))], v, std::to_string(i) + "," + std::to_string(j));
      }
  }
}

// The trace part of an unstructured matrix's score near a singular G, in
// closed form: with D = F F' and S = F^-T (N x I + B) F^-1 (S to twice the
// precision), Gamma = 1/2 D (S / x - N D^-1) D = 1/2 F B F' / x. F is
// chosen with few significant bits, so that D is exact and its Cholesky
// factor is F itself; G = D^-1 has a least eigenvalue near 1e-8. Formed as
// D S D - N D in double, the cancellation of terms of 1e17 leaves errors of
// order 1e3 in entries of order 1e7; a row of D that is 0 (a trait absent
// from a pattern) is left out.
TEST(ScoreKernels, UnstructuredTraceInTheInverseFactor) {
  const int n = 3;
  // H = F^-1, lower triangular, by rows.
  const double H[3][3] = {{std::ldexp(1.0, -12), 0, 0}, {0.375, 1, 0}, {-0.625, 0.25, 0.5}};
  double F[3][3] = {};
  for (int j = 0; j < n; ++j)
    for (int i = j; i < n; ++i) {
      double v = i == j ? 1.0 : 0.0;
      for (int t = j; t < i; ++t) v -= H[i][t] * F[t][j];
      F[i][j] = v / H[i][i];
    }
  const double Bm[3][3] = {{0.7, 0.2, -0.3}, {0.2, 1.1, 0.05}, {-0.3, 0.05, 0.9}};
  const double N = 40.0;
  for (double x : {1.0, 2.5}) {
    for (int pad : {-1, 1}) {
      SCOPED_TRACE("x " + std::to_string(x) + " absent row " + std::to_string(pad));
      // Order d: the three traits, with an absent one at position pad.
      const int d = pad < 0 ? n : n + 1;
      auto at = [&](int i) { return pad < 0 || i < pad ? i : i + 1; };
      std::vector<double> D(std::size_t(d) * d, 0.0), S(std::size_t(packed::size(d)), 0.0), lo(S.size(), 0.0);
      for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) {
          double v = 0.0;
          for (int t = 0; t < n; ++t) v += F[i][t] * F[j][t];
          D[std::size_t(at(i)) * d + at(j)] = v;
        }
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
          scores::Twin t;
          // H's entries have few bits: H(a, i) H(b, j) and N x are exact.
          for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) {
              const double hh = H[a][i] * H[b][j];
              t.add_product(hh, Bm[a][b]);
              if (a == b) t.add_product(hh, N * x);
            }
          const std::int64_t q = packed::pos(at(i) + 1, at(j) + 1);
          S[std::size_t(q)] = t.hi;
          lo[std::size_t(q)] = t.lo;
        }
      if (pad >= 0) S[std::size_t(packed::pos(pad + 1, pad + 1))] = 3.0;  // read nowhere
      std::vector<double> gam(S.size(), -1.0);
      ASSERT_TRUE(scores::us_trace_gamma(S.data(), lo.data(), D.data(), d, N, x, gam.data()));
      for (int i = 0; i < n; ++i)
        for (int j = 0; j <= i; ++j) {
          double want = 0.0;
          for (int a = 0; a < n; ++a)
            for (int b = 0; b < n; ++b) want += 0.5 * F[i][a] * Bm[a][b] * F[j][b] / x;
          EXPECT_NEAR(gam[std::size_t(packed::pos(at(i) + 1, at(j) + 1))], want, 1e-12 * 1e7) << i << " " << j;
        }
      if (pad >= 0) {
        for (int i = 0; i < d; ++i) EXPECT_EQ(gam[std::size_t(packed::sym_pos(pad + 1, i + 1))], 0.0);
      }
    }
  }
  // No Cholesky factor: false, gamma unchanged.
  const std::vector<double> Dn = {1.0, 2.0, 2.0, 1.0}, Sn = {1.0, 0.0, 1.0};
  std::vector<double> gn(3, 7.0);
  EXPECT_FALSE(scores::us_trace_gamma(Sn.data(), nullptr, Dn.data(), 2, 1.0, 1.0, gn.data()));
  EXPECT_EQ(gn, std::vector<double>(3, 7.0));
}

// Score entries from a score matrix by family, against their formulas.
TEST(ScoreKernels, EntriesByFamily) {
  fixtures::FormStore W;
  fixtures::KnownStore k;
  const int d = 3;
  const Dense M = fixtures::random_gram(d, d, 0.2, 111);
  const std::vector<double> y = {0.3, -0.2, 0.7, 0.1, 0.4, 0.9, 0.25, 0.5};
  std::vector<double> rowval(8), Mp;
  std::vector<int> rowcol(8), cursor(8);
  // Records: 1 unstructured (3 x 3), 2 diagonal (3), 3 identity (3), 4 a
  // structure of dimension 4 acting on its second half (field 15 = 2), 5 a
  // known matrix without parameter, 6 a two-parameter family of the half.
  std::vector<int> struc(16 * 6, 0);
  auto set = [&](int s, std::vector<int> v) {
    for (std::size_t q = 0; q < v.size(); ++q) struc[16 * std::size_t(s - 1) + q] = v[q];
  };
  set(1, {3, 6, 9, 1, 6});
  set(2, {3, 3, 8, 1, 3});
  set(3, {3, 1, 0, 1, 0});
  set(4, {4, 2, 8, 1, 2});
  struc[16 * 3 + 14] = 2;
  set(5, {3, 0, -1, 0, 0});
  set(6, {4, 2, 2, 1, 2});
  struc[16 * 5 + 14] = 2;
  std::vector<std::int64_t> strucmap(36, 0), parmap(48, 0);
  WvMap map(8, false);
  const double x = 2.0;
  auto run = [&](int mc, std::int64_t N, int dd, int kk, int s0, const std::vector<double>& Mpk, int sel,
                 std::vector<double>& score) {
    score.assign(8, 0.0);
    std::vector<double> Mc = Mpk;
    int s = s0, p = 1, ifault = 0;
    const int lstruc = 16, nstruc = 6, trace = 0, unit = 19, l = 1;
    const int r = q7vsce(mc, N, dd, map.slots(), score.data(), kk, kk, x, l, parmap.data(), strucmap.data(), sel,
                         struc.data(), lstruc, nstruc, W.data(), y.data(), s, p, rowval.data(), Mc.data(),
                         rowcol.data(), k.count(), k.lcainv.data(), k.ainv.data(), k.llainv.data(), cursor.data(),
                         trace, ifault, unit);
    return std::make_pair(r, ifault);
  };
  std::vector<double> score;
  Mp = fixtures::pack(M);
  // Unstructured: every packed element.
  EXPECT_EQ(run(9, 2, d, 1, 1, Mp, 1, score).first, 0);
  for (int e = 1; e <= 6; ++e) expect_close(score[e - 1], Mp[e - 1] / x - y[e - 1], "US " + std::to_string(e));
  // Diagonal: the diagonal elements.
  run(8, 2, d, 2, 1, Mp, 1, score);
  for (int i = 1; i <= 3; ++i)
    expect_close(score[i - 1], M(i, i) / x - y[i - 1], "diagonal " + std::to_string(i));
  // Identity with no copies: the trace alone.
  run(0, 0, d, 3, 1, Mp, 1, score);
  expect_close(score[0], fixtures::dense_trace(M) / x, "identity");
  // A score position below 1 changes nothing.
  EXPECT_EQ(run(9, 2, d, 1, 0, Mp, 1, score), std::make_pair(0, 0));
  for (double v : score) EXPECT_EQ(v, 0.0);
  // The second half of a structure of dimension 4: no trace term.
  const Dense M4 = fixtures::random_gram(4, 4, 0.2, 112);
  const std::vector<double> M4p = fixtures::pack(M4);
  run(8, 5, 4, 4, 1, M4p, 1, score);
  expect_close(score[0], M4(3, 3) / x, "second half 1");
  expect_close(score[1], M4(4, 4) / x, "second half 2");
  EXPECT_EQ(score[2], 0.0);
  // A two-parameter family on the second half: its forms (bands of width 1
  // by diagonals) are of order 2 and meet the lower-right block of M.
  const Dense D1 = fixtures::random_gram(2, 2, 0.1, 113), D2 = fixtures::random_gram(2, 1, 0.1, 114);
  parmap[3] = 3;
  parmap[5] = W.put({D1(1, 1), D1(2, 2), D1(2, 1)});
  parmap[9] = 3;
  parmap[11] = W.put({D2(1, 1), D2(2, 2), D2(2, 1)});
  run(2, 3, 4, 6, 1, M4p, 4, score);
  Dense lr(2);
  for (int i = 1; i <= 2; ++i)
    for (int j = 1; j <= 2; ++j) lr(i, j) = M4(2 + i, 2 + j);
  auto half_trace = [&](const Dense& Dq) {
    return Dq(1, 1) * lr(1, 1) + Dq(2, 1) * lr(2, 1) + Dq(2, 2) * lr(2, 2);
  };
  expect_close(score[0], half_trace(D1) / x - 1.5 * y[0], "family on the half, 1");
  expect_close(score[1], half_trace(D2) / x - 1.5 * y[1], "family on the half, 2");
  // An unstructured score matrix for a structure with fewer parameters, and
  // a known matrix scored for a structure without parameter: out of kilter.
  EXPECT_EQ(run(9, 2, d, 2, 1, Mp, 1, score), std::make_pair(1, kFaultScoreKilter));
  for (double v : score) EXPECT_EQ(v, 0.0);
  const auto stored = fixtures::messages_of([&] {
    const auto res = run(-1, 2, d, 5, 1, Mp, 4, score);
    EXPECT_EQ(res.first, 1);
    EXPECT_EQ(res.second, kFaultScoreKilter);
  });
  EXPECT_TRUE(fixtures::holds(stored, 4, "Out of kilter in Q7VSCE"));
}

// ---------------------------------------------------------------------------
// Residual structures
// ---------------------------------------------------------------------------

namespace {

// A residual section: its records, residual variance and structures (the
// first slowest over the records), records (within it) whose response is
// missing, and whether the records carry weights.
struct Section {
  int nrec = 0;
  double sigma2 = 1.0;
  std::vector<Str> strs;
  std::vector<int> missing;
  std::vector<int> empty;  // records whose design row is empty
  bool weights = false;
  bool fixed_sigma2 = false;
};
Section section(int nrec, double sigma2, std::vector<Str> strs) {
  Section s;
  s.nrec = nrec;
  s.sigma2 = sigma2;
  s.strs = std::move(strs);
  return s;
}

// A structure's inverse and the score form of each parameter,
// G^-1 dG G^-1, without inverting a known matrix (its stored inverse may
// have zero rows).
struct InverseForms {
  Dense Gi;
  std::vector<Dense> SF;
  std::vector<double> tr;
};
InverseForms inverse_forms(const Str& s) {
  InverseForms o;
  if (s.kind == Kind::Identity) {
    o.Gi = times(fixtures::identity(s.dim), 1.0 / s.scale);
    if (s.param) {
      o.SF.push_back(times(fixtures::identity(s.dim), 1.0 / (s.scale * s.scale)));
      o.tr.push_back(s.dim / s.scale);
    }
  } else if (s.kind == Kind::Known) {
    o.Gi = times(s.kinv, 1.0 / s.scale);
    if (s.param) {
      o.SF.push_back(times(s.kinv, 1.0 / (s.scale * s.scale)));
      o.tr.push_back((s.dim - s.fifth) / s.scale);
    }
  } else {
    const DenseStr ds = dense_of(s);
    o.Gi = fixtures::inverse(ds.G);
    for (const Dense& dg : ds.dG) o.SF.push_back(fixtures::multiply(fixtures::multiply(o.Gi, dg), o.Gi));
    o.tr = ds.tr;
  }
  return o;
}

// Records over a response, an intercept, a covariate and a random factor of
// q levels (variance 0.8), in sections; the equations are
// [y X]' R^-1 [y X] of the records that take part, plus the factor's G^-1.
struct RModel {
  std::vector<Section> secs;
  int q = 4, neq = 0;
  DesignRows rows;
  Dense mme;
  std::vector<int> first;       // first record of each section
  std::vector<double> sqrtw;    // square roots of the weights, all records
  std::vector<Dense> Rinv;      // per section, over its records (0 for those out)
  std::vector<std::vector<char>> in;  // records of each section that take part

  RModel(std::vector<Section> s, std::uint32_t seed) : secs(std::move(s)) {
    neq = 3 + q;
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    int r0 = 1;
    for (const Section& sc : secs) {
      first.push_back(r0);
      for (int r = 1; r <= sc.nrec; ++r) {
        const bool miss = std::find(sc.missing.begin(), sc.missing.end(), r) != sc.missing.end();
        const int lev = std::uniform_int_distribution<int>(0, q - 1)(gen);
        if (std::find(sc.empty.begin(), sc.empty.end(), r) != sc.empty.end())
          rows.add({{1, 2.0 + u(gen)}});
        else
          rows.add({{1, miss ? kMissing : 2.0 + u(gen)}, {2, 1.0}, {3, u(gen)}, {4 + lev, 1.0 + 0.3 * u(gen)}});
        sqrtw.push_back(sc.weights ? 0.7 + 0.25 * (u(gen) + 1.0) : 1.0);
      }
      r0 += sc.nrec;
    }
    rows.close();
    mme = Dense(neq);
    for (std::size_t k = 0; k < secs.size(); ++k) {
      const Section& sc = secs[k];
      std::vector<char> keep(static_cast<std::size_t>(sc.nrec) + 1, 1);
      for (int r : sc.missing) keep[static_cast<std::size_t>(r)] = 0;
      Dense Ri = times(product_of_inverses(sc, -1, 0), 1.0 / sc.sigma2);
      for (int r = 1; r <= sc.nrec; ++r)
        if (Ri(r, r) == 0.0) keep[static_cast<std::size_t>(r)] = 0;
      in.push_back(keep);
      Rinv.push_back(restrict(weigh(Ri, k), k));
      mme = plus(mme, fixtures::weighted_crossproduct(rows, neq, Rinv.back(), first[k]));
    }
    for (int e = 4; e <= neq; ++e) mme(e, e) += 1.0 / 0.8;
  }

  static Dense plus(const Dense& a, const Dense& b) {
    Dense c = a;
    for (std::size_t i = 0; i < c.v.size(); ++i) c.v[i] += b.v[i];
    return c;
  }
  // The product of the structures' inverses, with the score form of
  // parameter t of structure j in its place (j < 0: none).
  static Dense product_of_inverses(const Section& sc, int j, int t) {
    Dense g = fixtures::identity(1);
    for (int m = 0; m < static_cast<int>(sc.strs.size()); ++m) {
      const InverseForms f = inverse_forms(sc.strs[static_cast<std::size_t>(m)]);
      g = fixtures::kron(g, m == j ? f.SF[static_cast<std::size_t>(t)] : f.Gi);
    }
    return g;
  }
  Dense weigh(Dense a, std::size_t k) const {
    for (int i = 1; i <= a.n; ++i)
      for (int j = 1; j <= a.n; ++j)
        a(i, j) *= sqrtw[static_cast<std::size_t>(first[k] + i - 2)] * sqrtw[static_cast<std::size_t>(first[k] + j - 2)];
    return a;
  }
  Dense restrict(Dense a, std::size_t k) const {
    for (int i = 1; i <= a.n; ++i)
      for (int j = 1; j <= a.n; ++j)
        if (!in[k][static_cast<std::size_t>(i)] || !in[k][static_cast<std::size_t>(j)]) a(i, j) = 0.0;
    return a;
  }
  int taking_part(std::size_t k) const {
    int n = 0;
    for (int r = 1; r <= secs[k].nrec; ++r) n += in[k][static_cast<std::size_t>(r)];
    return n;
  }

  // Expected scores, by gamma position, given the gamma positions of each
  // section's sigma2 and structures' first parameters.
  std::map<int, double> expected(const InverseCase& ic, const std::vector<int>& gsigma,
                                 const std::vector<std::vector<int>>& f4) const {
    std::map<int, double> out;
    auto first_trace = [&](const Dense& Q, std::size_t k) {
      return tr_prod(ic.cinv, fixtures::weighted_crossproduct(rows, neq, Q, first[k]));
    };
    for (std::size_t k = 0; k < secs.size(); ++k) {
      const Section& sc = secs[k];
      const double n_in = taking_part(k);
      if (!sc.fixed_sigma2)
        out[gsigma[k]] = 0.5 * (first_trace(times(Rinv[k], 1.0 / sc.sigma2), k) - n_in / sc.sigma2);
      for (int j = 0; j < static_cast<int>(sc.strs.size()); ++j) {
        const InverseForms f = inverse_forms(sc.strs[static_cast<std::size_t>(j)]);
        const double copies = n_in / sc.strs[static_cast<std::size_t>(j)].dim;
        for (int t = 0; t < static_cast<int>(f.SF.size()); ++t) {
          const Dense Q = restrict(weigh(times(product_of_inverses(sc, j, t), 1.0 / sc.sigma2), k), k);
          out[f4[k][static_cast<std::size_t>(j)] + t] =
              0.5 * (first_trace(Q, k) - copies * f.tr[static_cast<std::size_t>(t)]);
        }
      }
    }
    return out;
  }
};

// One call of q7vscr on the model's equations in inverse form.
struct RCall {
  std::vector<double> score, v;
  std::int64_t accroom = -1, Rt = -1, omega = 0;
  int ifault = 0, npat = 0, m = 0, t = 1, trace = 0;
  double X = 0.0, E = 0.0, dpmv = kMissing;
  std::vector<std::int64_t> pattab{0};
  std::vector<int> patidx{0};
  int run(RModel& rm, Formation& f, InverseCase& ic, const std::vector<int>& nrsect, int c) {
    const int ng = f.ngamma();
    WvMap map(ng);
    score.assign(static_cast<std::size_t>(ng), 0.0);
    v.assign(static_cast<std::size_t>(ic.a.neq) + 64, -3.0);
    const std::int64_t room = accroom >= 0 ? accroom : ic.free_nodes();
    const std::int64_t rt = Rt >= 0 ? Rt : static_cast<std::int64_t>(v.size());
    const int neqd = ic.a.neqd, neq = ic.a.neq, nsect = static_cast<int>(rm.secs.size()), lstruc = 16;
    const int ns = f.nstruc(), na = f.known.count(), unit = 19;
    const std::int64_t nd = ic.ndense(), a = ic.o();
    std::vector<double> raw(score.size(), 0.0);
    const int r = q7vscr(rm.rows.yxz.data(), rm.rows.cols(), nullptr, ic.WK(), ic.WK() + nd, ic.pairs(), room, neqd, nd,
                  rm.rows.starts(), nsect, nrsect.data(), map.slots(), f.parmap.data(), f.strucmap.data(),
                  ic.a.order(), a, neq, c, f.struc.data(), lstruc, ns, dpmv, v.data(), nullptr, rt, nullptr, nullptr,
                  f.trace.data(), raw.data(), f.gamma.data(), f.rgmstr.data(), t, npat,
                  velmor::Int64Slots(pattab.data()), velmor::Int32Slots(patidx.data()), omega, X, na,
                  f.known.lcainv.data(), f.known.ainv.data(), f.known.llainv.data(), nullptr, m, E, trace, ifault,
                  unit);
    score = map.by_gamma(raw);
    return r;
  }
};

// The model, its equations in inverse form and its structures formed; the
// section table and the gamma positions.
struct RSetup {
  RModel rm;
  InverseCase ic;
  Formation f;
  std::vector<int> nrsect, gsigma;
  std::vector<std::vector<int>> recs, f4;
  RSetup(std::vector<Section> secs, int neqd, std::uint32_t seed)
      : rm(std::move(secs), seed), ic(rm.mme, neqd, seed) {
    for (const Section& sc : rm.secs) {
      f.gamma.push_back(sc.sigma2);
      f.rgmstr.push_back(sc.fixed_sigma2 ? 4 : 1);
      f.tgamma.push_back(0);
      f.gequal.push_back(0);
      gsigma.push_back(f.ngamma());
      recs.push_back(add_structures(f, sc.strs));
    }
    ic.attach(f);
    for (std::size_t k = 0; k < rm.secs.size(); ++k) {
      lay_by_hand(f, ic, rm.secs[k].strs, recs[k]);
      nrsect.insert(nrsect.end(), {rm.secs[k].nrec, gsigma[k], recs[k][0]});
      std::vector<int> p;
      for (int r : recs[k]) p.push_back(f.struc[16 * std::size_t(r - 1) + 3]);
      f4.push_back(p);
    }
  }
  // Square roots of the weights in the free words; their offset.
  std::int64_t weights() { return ic.put(rm.sqrtw) - 1; }
};

void check_r_scores(RSetup& s, RCall& call, int c, const std::string& what) {
  SCOPED_TRACE(what);
  ASSERT_TRUE(s.ic.ok);
  ASSERT_EQ(s.f.ifault, 0);
  ASSERT_EQ(call.run(s.rm, s.f, s.ic, s.nrsect, c), 0) << call.ifault;
  ASSERT_EQ(call.ifault, 0);
  expect_scores(call.score, s.rm.expected(s.ic, s.gsigma, s.f4));
}

// A known diagonal inverse of order n with a zero at `zero` (0: none).
Dense known_diagonal(int n, int zero) {
  Dense d(n);
  for (int i = 1; i <= n; ++i) d(i, i) = i == zero ? 0.0 : 0.6 + 0.2 * i;
  return d;
}

}  // namespace

// One structure per section, in four sections with their own residual
// variances: a scaled identity, an identity with a parameter of its own, a
// known diagonal with a zero (that record takes no part) and a known dense
// matrix (general rows, with record weights); records with a missing
// response take no part.
TEST(RScores, OneStructureSections) {
  std::vector<Section> secs(4);
  secs[0] = section(9, 1.7, {plain_identity(9)});
  secs[0].missing = {4};
  secs[1] = section(7, 1.3, {identity(7, 0.6)});
  secs[1].missing = {2, 7};
  secs[1].empty = {4};
  secs[2] = section(8, 0.9, {known(known_diagonal(8, 5), 8, 1.4)});
  secs[2].missing = {1};
  secs[3] = section(6, 1.2, {known(known_inverse(6, 9, 121), 9, 0.8)});
  secs[3].weights = true;
  for (int neqd : {1, 5}) {
    RSetup s(secs, neqd, 122 + neqd);
    RCall call;
    call.omega = s.weights();
    check_r_scores(s, call, 1, "one structure, neqd " + std::to_string(neqd));
  }
}

// Two structures per section: general rows for a scaled identity beside a
// known matrix and for an unstructured matrix beside an identity; the
// I x US pass for a parameterless identity over the units with a scaled
// identity, a known matrix or an unstructured matrix of the traits, with
// record weights; the general rows again, after those sections and in the
// accumulators they used, for such an identity over as many units as the
// traits, or fewer.
TEST(RScores, TwoStructureSections) {
  std::vector<Section> secs(5);
  secs[0] = section(6, 1.4, {identity(2, 0.7), known(known_inverse(3, 9, 131), 9, 1.0, false)});
  secs[1] = section(6, 0.8, {unstructured(fixtures::random_gram(2, 2, 0.5, 132)), plain_identity(3)});
  secs[2] = section(8, 1.6, {plain_identity(4), identity(2, 0.9)});
  secs[2].weights = true;
  secs[3] = section(6, 1.1, {plain_identity(3), known(known_inverse(2, 9, 133), 9, 1.3)});
  secs[4] = section(10, 0.7, {plain_identity(5), unstructured(fixtures::random_gram(2, 2, 0.4, 134))});
  secs[4].weights = true;
  secs[4].empty = {3};
  secs.push_back(section(5, 1.2, {plain_identity(5), identity(1, 0.8)}));  // every record a unit of its own
  secs.push_back(section(9, 0.9, {plain_identity(3), unstructured(fixtures::random_gram(3, 3, 0.5, 136))}));
  secs.push_back(section(6, 1.3, {plain_identity(2), unstructured(fixtures::random_gram(3, 3, 0.4, 137))}));
  for (int neqd : {1, 4}) {
    RSetup s(secs, neqd, 135 + neqd);
    RCall call;
    call.trace = 1;
    call.omega = s.weights();
    check_r_scores(s, call, 2, "two structures, neqd " + std::to_string(neqd));
  }
}

// The calls of a fit's iterations: the same equations scored again, and
// another model's between them, each call against the dense traces (the
// nodes that the records' pairs found are kept from one call to the next
// while the inverse rows keep their pattern).
TEST(RScores, RepeatedCalls) {
  std::vector<Section> a(2), b(1);
  a[0] = section(9, 1.7, {plain_identity(9)});
  a[0].missing = {4};
  a[1] = section(8, 0.9, {known(known_diagonal(8, 5), 8, 1.4)});
  b[0] = section(7, 1.3, {identity(7, 0.6)});
  b[0].empty = {4};
  RSetup sa(a, 3, 151), sb(b, 2, 152);
  for (int round = 0; round < 3; ++round) {
    RCall ca;
    check_r_scores(sa, ca, 1, "first model, call " + std::to_string(round));
    if (round == 1) {
      RCall cb;
      check_r_scores(sb, cb, 1, "second model between");
    }
  }
}

// Room: the sparse and the dense accumulators need exactly their words
// (the I x US block its own); one word less is fault 9, with the warning
// when the general pass has no room. A fixed residual variance and a
// further parameter at a bound get no score; the first parameter of a
// structure always does.
TEST(RScores, RoomAndConstraints) {
  std::vector<Section> secs(1);
  secs[0] = section(8, 1.3, {identity(8, 0.6)});
  RSetup s(secs, 1, 141);
  ASSERT_TRUE(s.ic.ok);
  const std::int64_t base = s.ic.a.block_start(s.ic.a.neqd), need = s.ic.a.block_start(s.ic.a.neq) - base;
  const std::int64_t exact = need + s.ic.ndense();
  {
    RCall call;
    call.accroom = exact;
    check_r_scores(s, call, 1, "exact room");
  }
  {
    RCall call;
    call.accroom = exact - 1;
    workspace_short_clear();
    const auto stored = fixtures::messages_of([&] { EXPECT_EQ(call.run(s.rm, s.f, s.ic, s.nrsect, 1), 1); });
    // A workspace shortage, one node short.
    EXPECT_EQ(call.ifault, 6);
    EXPECT_EQ(workspace_short().more, 1);
    EXPECT_TRUE(fixtures::holds(stored, 3, "Rscore: Velmor prefers  I x US R structures for MultiVariate data"));
    for (double x : call.score) EXPECT_EQ(x, 0.0);
  }

  std::vector<Section> ius(1);
  ius[0].nrec = 6;
  ius[0].sigma2 = 1.2;
  ius[0].strs = {plain_identity(3), unstructured(fixtures::random_gram(2, 2, 0.5, 142))};
  RSetup u(ius, 1, 143);
  for (std::int64_t rt : {3, 2}) {
    RCall call;
    call.Rt = rt;
    call.accroom = 3;
    if (rt == 3) {
      check_r_scores(u, call, 2, "I x US room exactly the block");
    } else {
      EXPECT_EQ(call.run(u.rm, u.f, u.ic, u.nrsect, 2), 1);
      EXPECT_EQ(call.ifault, 9);
    }
  }
  {
    RCall call;
    call.accroom = 2;
    workspace_short_clear();
    EXPECT_EQ(call.run(u.rm, u.f, u.ic, u.nrsect, 2), 1);
    EXPECT_EQ(call.ifault, 6);
    EXPECT_EQ(workspace_short().more, 1);
  }

  // sigma2 fixed (code 4); the second and third unstructured parameters at
  // codes 6 and 4: no scores for them, the first still scored.
  std::vector<Section> gen(1);
  gen[0].nrec = 6;
  gen[0].sigma2 = 1.1;
  gen[0].fixed_sigma2 = true;
  gen[0].strs = {unstructured(fixtures::random_gram(2, 2, 0.5, 144)), plain_identity(3)};
  RSetup g(gen, 1, 145);
  const int f4 = g.f4[0][0];
  g.f.rgmstr[static_cast<std::size_t>(f4)] = 6;
  g.f.rgmstr[static_cast<std::size_t>(f4 + 1)] = 4;
  RCall call;
  ASSERT_EQ(call.run(g.rm, g.f, g.ic, g.nrsect, 2), 0);
  const std::map<int, double> want = g.rm.expected(g.ic, g.gsigma, g.f4);
  EXPECT_EQ(call.score[static_cast<std::size_t>(g.gsigma[0] - 1)], 0.0);
  expect_close(call.score[static_cast<std::size_t>(f4 - 1)], want.at(f4), "first parameter");
  EXPECT_EQ(call.score[static_cast<std::size_t>(f4)], 0.0);
  EXPECT_EQ(call.score[static_cast<std::size_t>(f4 + 1)], 0.0);
}

// Multivariate records with missing traits: units of two records, each unit
// weighted by the inverse of the trait matrix restricted to its present
// traits (the pattern's inverse, laid by hand as the structure step will
// form it) over its section's residual variance; two sections with their
// own variances and trait matrices. The derivative traces of the trait
// parameters are the sums over the units of tr(R0p^-1 dR0). With X != 0 the
// residual variance counts t E + X records.
TEST(RScores, TraitPatterns) {
  const int t = 2, q = 3;
  struct Sec {
    double sigma2;
    Dense R0;
    std::vector<int> pattern;  // per unit: 3 both traits, 2 the first only, 1 the second only
  };
  const std::vector<Sec> secs = {{1.5, fixtures::random_gram(2, 2, 0.6, 151), {3, 3, 2, 1, 3}},
                                 {0.8, fixtures::random_gram(2, 2, 0.4, 152), {1, 3, 2, 3}}};
  DesignRows rows;
  std::mt19937 gen(153);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  for (const Sec& s : secs)
    for (int code : s.pattern)
      for (int tr = 1; tr <= t; ++tr) {
        const bool present = (code >> (t - tr)) & 1;
        const int lev = std::uniform_int_distribution<int>(0, q - 1)(gen);
        rows.add({{1, present ? 1.0 + u(gen) : kMissing}, {2, 1.0}, {3, u(gen)}, {4 + lev, 1.0 + 0.3 * u(gen)}});
      }
  rows.close();
  const int neq = 3 + q;
  // The pattern's inverse: R0 restricted to the present traits, inverted,
  // with zero rows and columns for the others.
  auto restricted_inverse = [&](const Dense& R0, int code) {
    Dense r(t);
    if (code == 3) return fixtures::inverse(R0);
    const int i = code == 2 ? 1 : 2;
    r(i, i) = 1.0 / R0(i, i);
    return r;
  };
  // Block-diagonal matrices over a section's records from one t x t matrix
  // per unit.
  auto blocks = [&](const Sec& s, const std::function<Dense(int)>& per_unit) {
    const int n = t * static_cast<int>(s.pattern.size());
    Dense b(n);
    for (std::size_t g = 0; g < s.pattern.size(); ++g) {
      const Dense m = per_unit(s.pattern[g]);
      for (int i = 1; i <= t; ++i)
        for (int j = 1; j <= t; ++j) b(t * int(g) + i, t * int(g) + j) = m(i, j);
    }
    return b;
  };
  Dense mme(neq);
  int first = 1;
  std::vector<int> firsts;
  for (const Sec& s : secs) {
    firsts.push_back(first);
    const Dense Ri = blocks(s, [&](int c) { return times(restricted_inverse(s.R0, c), 1.0 / s.sigma2); });
    const Dense add = fixtures::weighted_crossproduct(rows, neq, Ri, first);
    for (std::size_t k = 0; k < mme.v.size(); ++k) mme.v[k] += add.v[k];
    first += Ri.n;
  }
  for (int e = 4; e <= neq; ++e) mme(e, e) += 1.0 / 0.8;
  InverseCase ic(mme, 1, 154);
  ASSERT_TRUE(ic.ok);

  Formation f;
  std::vector<int> gs, nrsect;
  std::vector<std::vector<int>> recs;
  std::vector<std::vector<Str>> strs;
  for (const Sec& s : secs) {
    f.gamma.push_back(s.sigma2);
    f.rgmstr.push_back(1);
    f.tgamma.push_back(0);
    f.gequal.push_back(0);
    gs.push_back(f.ngamma());
    strs.push_back({plain_identity(static_cast<int>(s.pattern.size())), unstructured(s.R0)});
    recs.push_back(add_structures(f, strs.back()));
  }
  ic.attach(f);
  ASSERT_EQ(f.ifault, 0);
  std::vector<std::int64_t> pattab;
  std::vector<int> patidx;
  for (std::size_t k = 0; k < secs.size(); ++k) {
    lay_by_hand(f, ic, strs[k], recs[k]);
    const Sec& s = secs[k];
    nrsect.insert(nrsect.end(), {t * static_cast<int>(s.pattern.size()), gs[k], recs[k][0]});
    const int base = static_cast<int>(pattab.size() / 5);
    for (int code : {3, 2, 1}) {
      const std::int64_t count = std::count(s.pattern.begin(), s.pattern.end(), code);
      const std::int64_t addr = ic.put(fixtures::pack(restricted_inverse(s.R0, code)));
      pattab.insert(pattab.end(), {code, (recs[k][0] + 1) * std::int64_t(kMvPatternScale) + count, 9, 0, addr});
    }
    for (int code : s.pattern) patidx.push_back(base + (code == 3 ? 1 : code == 2 ? 2 : 3));
    // Derivative traces summed over the units.
    const int f4 = f.struc[16 * std::size_t(recs[k][1] - 1) + 3];
    for (int e = 0; e < 3; ++e) {
      const DenseStr ds = dense_of(strs[k][1]);
      double sum = 0.0;
      for (int code : s.pattern) sum += tr_prod(restricted_inverse(s.R0, code), ds.dG[static_cast<std::size_t>(e)]);
      f.trace[static_cast<std::size_t>(f4 + e - 1)] = sum;
    }
  }
  auto expected = [&]() {
    std::map<int, double> out;
    for (std::size_t k = 0; k < secs.size(); ++k) {
      const Sec& s = secs[k];
      int present = 0;
      for (int c : s.pattern) present += c == 3 ? 2 : 1;
      const Dense Q = blocks(s, [&](int c) { return times(restricted_inverse(s.R0, c), 1.0 / (s.sigma2 * s.sigma2)); });
      out[gs[k]] = 0.5 * (tr_prod(ic.cinv, fixtures::weighted_crossproduct(rows, neq, Q, firsts[k])) - present / s.sigma2);
      const DenseStr ds = dense_of(strs[k][1]);
      const int f4 = f.struc[16 * std::size_t(recs[k][1] - 1) + 3];
      for (int e = 0; e < 3; ++e) {
        const Dense& dR = ds.dG[static_cast<std::size_t>(e)];
        const Dense Qe = blocks(s, [&](int c) {
          const Dense ri = restricted_inverse(s.R0, c);
          return times(fixtures::multiply(fixtures::multiply(ri, dR), ri), 1.0 / s.sigma2);
        });
        out[f4 + e] = 0.5 * (tr_prod(ic.cinv, fixtures::weighted_crossproduct(rows, neq, Qe, firsts[k])) -
                             f.trace[static_cast<std::size_t>(f4 + e - 1)]);
      }
    }
    return out;
  };
  const std::map<int, double> want = expected();
  for (bool counted : {false, true}) {
    SCOPED_TRACE(counted ? "records counted as t E + X" : "records counted");
    RCall call;
    call.t = t;
    call.npat = static_cast<int>(pattab.size() / 5);
    call.pattab = pattab;
    call.patidx = patidx;
    call.accroom = 3 * call.npat;
    call.Rt = 3;
    if (counted) {
      // t E + X = 8: the records of the first section that take part; the
      // second section's 6 are counted as 8 too.
      call.X = 2.0;
      call.E = 3.0;
    }
    const int ng = f.ngamma();
    WvMap map(ng);
    std::vector<double> raw(static_cast<std::size_t>(ng), 0.0);
    call.v.assign(static_cast<std::size_t>(neq) + 8, -3.0);
    const int neqd = ic.a.neqd, nsect = 2, lstruc = 16, ns = f.nstruc(), na = f.known.count(), c = 2, unit = 19;
    const std::int64_t nd = ic.ndense(), a = ic.o();
    ASSERT_EQ(q7vscr(rows.yxz.data(), rows.cols(), nullptr, ic.WK(), ic.WK() + nd, ic.pairs(), call.accroom, neqd, nd,
                     rows.starts(), nsect, nrsect.data(), map.slots(), f.parmap.data(), f.strucmap.data(),
                     ic.a.order(), a, neq, c, f.struc.data(), lstruc, ns, call.dpmv, call.v.data(), nullptr, call.Rt,
                     nullptr, nullptr, f.trace.data(), raw.data(), f.gamma.data(), f.rgmstr.data(), t,
                     call.npat, velmor::Int64Slots(call.pattab.data()), velmor::Int32Slots(call.patidx.data()), 0,
                     call.X, na, f.known.lcainv.data(), f.known.ainv.data(), f.known.llainv.data(), nullptr, 0, call.E,
                     0, call.ifault, unit),
              0)
        << call.ifault;
    call.score = map.by_gamma(raw);
    for (const auto& [g, x] : want) {
      const double shift = counted && g == gs[1] ? -0.5 * 2.0 / secs[1].sigma2 : 0.0;
      expect_close(call.score[static_cast<std::size_t>(g - 1)], x + shift, "gamma " + std::to_string(g));
    }
  }
}
