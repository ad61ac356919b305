// Conditional Wald tests of the fixed terms: factor sets and marginality
// codes, the user's own test models, the sweeps into each test model and the
// marginality report.
// Routines: addbcd, q7vkdr, q7vfcon.
#include "core/wald/conditional_tests.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/wald/wald_statistic.h"

namespace velmor {

// Computes conditional F values for the fixed terms by sweeping competing terms out of a copy of
// the Wald matrix and handing the tested term's rows to aotss. q7vfcon checks the sizes and runs
// an Fcon object, which reduces terms to factor sets, derives levels from their containment, runs
// the user's FOWN models and then the ordinary tests from the top level down. Flags, codes and the
// swept copy are shared state, so that order matters. The rank table is read until the tests are
// done, then replaced by their pattern.
bool FactorSet::empty() const {
  for (std::uint64_t w : bits)
    if (w != 0) return false;
  return true;
}

bool FactorSet::has(std::size_t k) const {
  return k / 64 < bits.size() && ((bits[k / 64] >> (k % 64)) & 1u) != 0;
}

void FactorSet::set(std::size_t k) {
  if (k / 64 >= bits.size()) bits.resize(k / 64 + 1, 0);
  bits[k / 64] |= std::uint64_t(1) << (k % 64);
}

// Words that this set lacks count as zero, so sets of different widths can be compared.
bool FactorSet::contains(const FactorSet& other) const {
  for (std::size_t w = 0; w < other.bits.size(); ++w) {
    const std::uint64_t mine = w < bits.size() ? bits[w] : 0;
    if ((other.bits[w] & ~mine) != 0) return false;
  }
  return true;
}

// Mutual containment rather than a vector comparison, because {1} and {1, 0} hold the same bits at
// different widths.
bool FactorSet::operator==(const FactorSet& other) const { return contains(other) && other.contains(*this); }

// Taking the first free entry keeps containment right for repeated factors. With 5 at entry 0 of
// the list, a term with 5 twice sets bit 0, then appends 5 as entry 1 and sets bit 1; a later term
// with 5 once gets bit 0 and is contained in it.
void addbcd(FactorSet& set, std::vector<int>& codes, int code) {
  for (std::size_t k = 0; k < codes.size(); ++k)
    if (codes[k] == code && !set.has(k)) {
      set.set(k);
      return;
    }
  codes.push_back(code);
  set.set(codes.size() - 1);
}

// For pivot d, a(j,l) loses a(i,j)a(i,l)/d and a(j,1) loses a(i,1)a(i,j)/d. With a(2,1) = 8,
// a(2,2) = 4, a(3,1) = 5, a(3,2) = 2 and a(3,3) = 3, sweeping row 2 leaves a(3,1) = 1 and a(3,3) =
// 2; a(2,1) stays 8 and the rest of row 2 becomes zero.
void q7vkdr(double* a, const std::int64_t& L, const int& c, const int& first, const int& last) {
  using packed::pos;
  using packed::sym_pos;
  double* piv = a + L;  // piv[j - 1]: entry j of the pivot row
  for (std::int64_t i = first; i <= last; ++i) {
    const double d = a[pos(i, i)];
    // Clearing the diagonal first sends j = i through the zero branch below, which leaves a(i,1)
    // intact.
    a[pos(i, i)] = 0.0;
    if (d == 0.0 || c <= 1) continue;
    const double bi = a[pos(i, 1)];
    for (std::int64_t j = 2; j <= c; ++j) {
      double& gij = a[sym_pos(i, j)];
      const double g = gij;
      gij = 0.0;
      if (g == 0.0) {
        // The scratch row still holds the previous pivot's values, and later rows read this entry,
        // so the zero must be stored.
        piv[j - 1] = 0.0;
        continue;
      }
      a[pos(j, 1)] -= (bi / d) * g;
      piv[j - 1] = g / d;
      double* rj = a + packed::row_start(j);
      // Entries 2..j of piv are set by now, so the triangle can be updated while the pivot row
      // itself is being zeroed.
      for (std::int64_t l = 2; l <= j; ++l) rj[l - 1] -= g * piv[l - 1];
    }
  }
}

namespace {

using i64 = std::int64_t;

constexpr int kNameWidth = 48;

// Flags of a term at a test.
constexpr int kIn = 1, kInTested = -1, kOut = 0, kZeroDf = -2, kTested = 3;

class Fcon {
 public:
  // Keeps a reference, so the arguments must outlive the object.
  explicit Fcon(const FconArgs& a) : a_(a) {}
  int run();

 private:
  std::string name(int obj) const;
  // Row u, column t of the rank table. A difference between columns t - 1 and t is read as
  // position t changing the numerator df of term u.
  int M(int u, int t) const { return a_.table[i64(t - 1) * a_.m + u - 1]; }
  // The state of position k when t was tested, held apart from the table because M still needs the
  // ranks.
  int& P(int k, int t) { return pattern_[std::size_t(i64(t - 1) * a_.m + k - 1)]; }
  int obj(int p) const { return a_.neword[p - 1]; }
  bool valid_obj(int o) const { return o >= 1 && o <= a_.nobj; }
  int in1(int o, int w) const { return a_.inter[4 * i64(o - 1) + w - 1]; }
  void factor_sets();
  void fown_checks();
  void codes();
  void fown_tests();
  void conditional();
  void sweep(int u);
  void test(int t);
  void fresh_copy() { std::copy(a_.wald, a_.wald + a_.L, copy_.begin()); }
  void report_head();
  void report_rows();

  const FconArgs& a_;
  int n_ = 0, top_ = 0;
  std::vector<FactorSet> sets_;
  std::vector<int> codes_list_, code_, flag_, pattern_, first_, ftest_;
  std::vector<double> copy_, work_;
  std::vector<int> index_;
  bool fown_ = false;
};

std::string Fcon::name(int o) const {
  if (!valid_obj(o) || a_.names == nullptr) return std::string();
  std::string s(a_.names + i64(o - 1) * kNameWidth, kNameWidth);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\0')) s.pop_back();
  return s;
}

// Step 1: the factor set of every term position up to the last one whose
// equations lie within the numerically inverted rows.
void Fcon::factor_sets() {
  sets_.assign(std::size_t(a_.nfact) + 1, FactorSet());
  i64 e = 1;
  for (int i = 1; i <= a_.nfact; ++i) {
    const int o = obj(i);
    if (!valid_obj(o)) continue;
    // A position with zero df gets no factor set, but its equations still advance e unless its
    // first component is -12.
    if (a_.df[i - 1] == 0) {
      if (in1(o, 1) != -12) e += a_.flev[o - 1];
      continue;
    }
    e += a_.flev[o - 1];
    if (e > a_.neqdf) continue;
    n_ = i;
    FactorSet& s = sets_[std::size_t(i)];
    std::vector<int> stack{o};
    while (!stack.empty()) {
      int x = stack.back();
      stack.pop_back();
      // Follow the left components of an interaction down to a leaf.
      while (valid_obj(x) && a_.nlev[x - 1] == 0) {
        const int left = in1(x, 1), right = in1(x, 2);
        if (left == -8) {
          addbcd(s, codes_list_, 0);
          x = 0;
          break;
        }
        if (left <= 0 || right <= 0) {
          s = FactorSet();
          x = 0;
          break;
        }
        // The right component waits while the left is followed, so (A.B).C adds A, then B, then C.
        stack.push_back(right);
        x = left;
      }
      if (!valid_obj(x)) continue;
      // Adding 1 keeps a stored 0 apart from the code 0 used above.
      if (a_.nlev[x - 1] > 0) addbcd(s, codes_list_, in1(x, 3) + 1);
    }
  }
}

// Step 3: an FOWN group whose terms would change each other's numerator df
// is disabled (its first term number set to 0).
void Fcon::fown_checks() {
  const std::string head1 = "An FOWN test is not calculated if any term in the test model,  ";
  const std::string head1b = "An FOWN test is not calculated if any term in the test model,";
  // The notices of a refused test of position p and the move of position o
  // that would allow it.
  auto refuse = [&](const std::string& head, int p, const char* move, int o, const char* where) {
    q7verror(head, 1);
    q7verror("tested or background, would have changed NUMdf.", 1);
    q7verror("The usual conditional tests are performed instead.", 1);
    q7verror("The FOWN test of " + name(obj(p)) + move + name(obj(o)), 2);
    q7verror(where + name(obj(p)) + " in the fitted model to obtain it.", 2);
  };
  // The list is a length bound followed by groups of a count and that many term numbers: {6, 2, 3,
  // -1, 1, 4} tests term 3 with term 1 as background, then term 4.
  i64 g = 1;  // zero-based position of the group's count
  const i64 bound = std::min<i64>(ftest_.empty() ? 0 : ftest_[0], i64(ftest_.size()));
  while (g < bound) {
    const int k = ftest_[std::size_t(g)];
    if (k <= 0 || g + k >= i64(ftest_.size())) break;
    std::vector<int> pos(std::size_t(k), 0);
    for (int e = 0; e < k; ++e) {
      const int num = std::abs(ftest_[std::size_t(g + 1 + e)]);
      for (int p = 1; p <= n_; ++p)
        if (obj(p) == num) {
          pos[std::size_t(e)] = p;
          break;
        }
      if (pos[std::size_t(e)] == 0 && num != 0)
        q7verror(name(num) + " is in an !FOWN list but does not appear in the FIXED model.", 1);
    }
    auto listed = [&](int p) {
      for (int e = 0; e < k; ++e)
        if (pos[std::size_t(e)] == p) return true;
      return false;
    };
    bool disabled = ftest_[std::size_t(g + 1)] == 0;
    for (int e = 0; e < k && !disabled; ++e) {
      if (ftest_[std::size_t(g + 1 + e)] < 0) break;
      const int p = pos[std::size_t(e)];
      // Position 0 means not in the model, and position 1 has no earlier column to compare with.
      if (p < 2) continue;
      for (int f = 0; f < k && !disabled; ++f) {
        const int q = pos[std::size_t(f)];
        // Lower positions stand later in the fitted model, as in the report, hence the advice to
        // move q before p.
        if (q >= 1 && q < p && M(q, p) != M(q, p - 1)) {
          disabled = true;
          refuse(head1, p, " is not calculated.  Move ", q, "to before ");
        }
      }
      for (int u = p + 1; u <= n_ && !disabled; ++u) {
        // An unlisted position would be swept out of the test model, so p must not owe a change of
        // rank to it.
        if (listed(u) || M(p, u) == M(p, p)) continue;
        disabled = true;
        refuse(head1b, p, " is not calculated. Move ", u, "to follow ");
      }
    }
    // The mark goes into the local copy; fown_tests skips the group and its terms stay available
    // for the ordinary tests.
    if (disabled) ftest_[std::size_t(g + 1)] = 0;
    g += k + 1;
  }
}

// Step 4: marginality levels from the containment of the factor sets.
void Fcon::codes() {
  code_.assign(std::size_t(n_) + 1, 0);
  for (int i = 2; i <= n_; ++i) {
    const FactorSet& si = sets_[std::size_t(i)];
    if (si.empty()) continue;
    for (int j = 1; j < i; ++j) {
      const FactorSet& sj = sets_[std::size_t(j)];
      if (sj == si)
        code_[std::size_t(i)] = code_[std::size_t(j)];
      else if (sj.contains(si))
        code_[std::size_t(i)] = std::min(code_[std::size_t(i)], code_[std::size_t(j)] - 1);
    }
  }
  // Shifts the levels so that the lowest is 1. Positions with sets {A,B}, {B}, {A} have 0, -1, -1
  // here, so low is -1, the codes become 2, 1, 1 and top_ is 2.
  int low = 0;
  for (int i = 1; i <= n_; ++i) low = std::min(low, code_[std::size_t(i)]);
  for (int i = 1; i <= n_; ++i) code_[std::size_t(i)] -= low - 1;
  top_ = 1 - low;
}

void Fcon::sweep(int u) {
  // first_ holds the row before the term's own, hence the + 1. A sweep is undone by fresh_copy,
  // and the flags must then be reset to match.
  q7vkdr(copy_.data(), a_.L, a_.neqd, first_[std::size_t(u)] + 1, first_[std::size_t(u)] + a_.nlfact[u - 1]);
  flag_[std::size_t(u)] = kOut;
}

// The F-con value of position t from the swept copy and its pattern column.
void Fcon::test(int t) {
  const int df = a_.df[t - 1];
  a_.waldF[t - 1] = aotss(copy_.data(), first_[std::size_t(t)] + 1, a_.nlfact[t - 1], df, work_.data(), index_.data());
  // Records the flags as they stand, so they must describe the model left in copy_ when test is
  // called.
  for (int k = 1; k <= n_; ++k) P(k, t) = flag_[std::size_t(k)];
  P(t, t) = kTested;
}

// Step 5: the user's own test models.
void Fcon::fown_tests() {
  int fcode = 15;
  i64 g = 1;
  const i64 bound = std::min<i64>(ftest_[0], i64(ftest_.size()));
  while (g < bound) {
    const int k = ftest_[std::size_t(g)];
    if (k <= 0 || g + k >= i64(ftest_.size())) break;
    if (ftest_[std::size_t(g + 1)] != 0) {
      std::fill(flag_.begin(), flag_.end(), kOut);
      std::vector<int> tests;
      for (int e = 0; e < k; ++e) {
        const int num = ftest_[std::size_t(g + 1 + e)];
        int p = 0;
        for (int q = 1; q <= n_ && p == 0; ++q)
          if (obj(q) == std::abs(num)) p = q;
        if (p == 0) continue;
        // A term tested by an earlier group has a code of 15 or more, so with fewer than 15 levels
        // it exceeds top_ and joins this group as background.
        if (num > 0 && code_[std::size_t(p)] <= top_) {
          flag_[std::size_t(p)] = kInTested;
          code_[std::size_t(p)] = fcode;
          tests.push_back(p);
        } else {
          flag_[std::size_t(p)] = kIn;
        }
      }
      // The group's tests share one swept copy in which the listed terms remain.
      fresh_copy();
      for (int p = 1; p <= n_; ++p) {
        if (a_.df[p - 1] == 0)
          flag_[std::size_t(p)] = kZeroDf;
        else if (flag_[std::size_t(p)] == kOut)
          sweep(p);
      }
      for (int t : tests) test(t);
      fown_ = true;
      ++fcode;
    }
    g += k + 1;
  }
}

// Step 6: the conditional test of every ordinary term, level by level from
// the top.
void Fcon::conditional() {
  std::fill(flag_.begin(), flag_.end(), kIn);
  for (int c = top_; c >= 1; --c) {
    fresh_copy();
    for (int t = 1; t <= n_; ++t)
      if (flag_[std::size_t(t)] == kOut) flag_[std::size_t(t)] = kIn;
    for (int t = 1; t <= n_; ++t) {
      if (a_.df[t - 1] == 0) {
        flag_[std::size_t(t)] = kZeroDf;
        // Tests already made may have recorded t as in the model, so its whole pattern row is
        // rewritten.
        for (int k = 1; k <= n_; ++k) P(t, k) = kZeroDf;
        continue;
      }
      if (code_[std::size_t(t)] != c) continue;
      const FactorSet& st = sets_[std::size_t(t)];
      // Sweeps carry over between tests of a level until one removed a position whose set does not
      // contain t's. With sets {A,C}, {A,B}, {C}, {B}, {A}, testing {C} sweeps {A,C}; {B} needs
      // that back, so the copy is renewed and {A,B} swept; {A} keeps this and sweeps {A,C} as
      // well.
      bool restore = false;
      for (int u = 1; u <= n_ && !restore; ++u)
        restore = flag_[std::size_t(u)] == kOut && !sets_[std::size_t(u)].contains(st);
      if (restore) {
        fresh_copy();
        for (int u = 1; u < t; ++u)
          if (flag_[std::size_t(u)] == kOut) flag_[std::size_t(u)] = kInTested;
      }
      for (int u = 1; u < t; ++u) {
        const int fu = flag_[std::size_t(u)];
        const FactorSet& su = sets_[std::size_t(u)];
        // Removes higher-level terms that strictly contain t; abs is needed because codes of
        // tested terms may be negative.
        if (std::abs(code_[std::size_t(u)]) > c && fu != kOut && su.contains(st) && !(su == st)) {
          sweep(u);
        } else if (fu != kOut && fu != kZeroDf && M(u, t) != M(u, t - 1)) {
          // The sign records that a position was removed because of its rank, not its factors; the
          // report shows such codes in lower case.
          code_[std::size_t(t)] = -std::abs(code_[std::size_t(t)]);
          sweep(u);
        }
      }
      test(t);
      flag_[std::size_t(t)] = kInTested;
    }
    if (c == 1) break;
    bool below = false;
    for (int t = 1; t <= n_ && !below; ++t) below = code_[std::size_t(t)] < c;
    if (!below) break;
  }
}

// The head of the marginality report: the term numbers of the columns.
void Fcon::report_head() {
  const int u = a_.unit;
  TraceLine().put(u);
  TraceLine().X(18).text("Marginality pattern for F-con calculation ").put(u);
  TraceLine().X(27).text("-- Sources --").put(u);
  TraceLine line;
  line.text(" Source").X(15).text("DF").X(1);
  // Number k labels position n_ + 1 - k, because the rows print positions from n_ down.
  for (int k = 1; k <= n_; ++k) {
    line.I(3, k);
    if (k % 25 == 0 && k < n_) {
      line.put(u);
      line.X(25);
    }
  }
  line.put(u);
}

// The rows of the marginality report, the model codes and the legend.
void Fcon::report_rows() {
  const int u = a_.unit;
  // Indexed by the absolute flag, so both in-model flags print as I; 4 and 5 are assigned below.
  const char* symbols = ".I-*Cc";
  const bool wide = n_ <= 25;
  int row = 0;
  for (int t = n_; t >= 1; --t) {
    ++row;
    if (row % 5 == 1) TraceLine().put(u);
    std::string nm = name(obj(t));
    nm.resize(17, ' ');
    TraceLine line;
    line.I(3, row).X(1).text(nm).I(3, a_.df[t - 1]);
    if (a_.df[t - 1] != 0) {
      bool passed_zero = false;
      for (int k = n_; k >= 1; --k) {
        int e = std::abs(P(k, t));
        if (k < t && P(k, t) == 0) passed_zero = true;
        // An in-model position below t prints as C, or as c with numerical denominator df once a
        // swept-out position has been passed.
        if (k < t && e == 1) e = passed_zero && a_.denDF == 1 ? 5 : 4;
        if (wide)
          line.X(2);
        else if ((n_ - k) % 5 == 0)
          line.X(1);
        line.text(std::string(1, symbols[std::min(e, 5)]));
      }
    }
    line.put(u);
  }
  TraceLine codes;
  codes.X(10).text(" Model codes:  ");
  int count = 0;
  for (int t = n_; t >= 1; --t) {
    const int cd = a_.marginCode[t - 1];
    // Code 1 prints as A, the first FOWN code 15 as O, and 33 as a.
    const char letter = cd >= 1 && cd <= 58 ? char(cd + 64) : '?';
    codes.A(wide ? 3 : 2, std::string(1, letter));
    if (++count % 60 == 0 && t > 1) {
      codes.put(u);
      codes.X(25);
    }
  }
  codes.put(u);
  auto high = [&]() {
    TraceLine().put(u);
    TraceLine().text(" High Model codes (OP...) indicate F-con tests that were explicitly").put(u);
    TraceLine().X(7).text("defined with !FOWN statements.").put(u);
  };
  if (fown_) high();
  TraceLine().text(" F-inc tests the additional variation explained when the term (*)").put(u);
  TraceLine().X(7).text("is added to a model consisting of the I terms.").put(u);
  TraceLine().text(" F-con tests the additional variation explained when the term (*)").put(u);
  TraceLine().X(7).text("is added to a model consisting of the I and C/c terms.").put(u);
  TraceLine().X(7).text("The . terms are ignored for both F-inc and F-con tests.").put(u);
  if (a_.denDF == 1) {
    TraceLine().X(7).text("Any c terms are ignored in calculating DenDF for F-con using").put(u);
    TraceLine().X(13).text("numerical derivatives for computational reasons.").put(u);
  }
  if (fown_) high();
}

int Fcon::run() {
  factor_sets();
  // Only positions that the rank table, waldF and the equations of the Wald
  // matrix all cover take part.
  n_ = std::min({n_, a_.m, a_.nwald});
  // Terms start at row 2. With neqd = 6 and nlfact = 2, 3, 2 the count runs 3, 6, 8, so position 3
  // does not fit and n_ becomes 2.
  i64 rows = 1;
  first_.assign(std::size_t(std::max(n_, 0)) + 2, 1);
  for (int p = 1; p <= n_; ++p) {
    first_[std::size_t(p)] = int(rows);
    rows += a_.nlfact[p - 1];
    if (rows > a_.neqd) {
      n_ = p - 1;
      break;
    }
  }
  for (int t = 1; t <= n_; ++t) a_.waldF[t - 1] = a_.dpmv;
  if (a_.worklen == 0 || n_ < 1) return n_;

  int widest = 1;
  for (int p = 1; p <= n_; ++p) widest = std::max(widest, a_.nlfact[p - 1]);
  flag_.assign(std::size_t(n_) + 1, kIn);
  pattern_.assign(std::size_t(i64(a_.m) * a_.m), 0);
  // The extra neqd words are the pivot row that q7vkdr writes behind the matrix.
  copy_.assign(std::size_t(a_.L + a_.neqd), 0.0);
  work_.assign(std::size_t(i64(widest) + i64(widest) * (widest + 1) / 2), 0.0);
  index_.assign(std::size_t(widest), 0);
  ftest_.assign(a_.Ftest, a_.Ftest + std::max(a_.nFtest, 0));

  if (a_.nfown > 0 && !ftest_.empty()) fown_checks();
  // Must precede fown_tests, which compares codes with top_ and overwrites them.
  codes();
  if (a_.nfown > 0 && !ftest_.empty() && ftest_[0] > 2) fown_tests();
  const bool report = (a_.report & 1) != 0;
  if (report) report_head();
  conditional();
  for (int t = 1; t <= n_; ++t) {
    int cd = code_[std::size_t(t)];
    // Maps -1 to 33 and -2 to 34, clear of the positive levels.
    if (cd < 1) cd = 32 - cd;
    a_.marginCode[t - 1] = cd;
  }
  if (report) report_rows();
  // Overwrites the ranks and the order word, so M must not be used afterwards.
  for (std::size_t k = 0; k < pattern_.size(); ++k) a_.table[k] = std::abs(pattern_[k]);
  return n_;
}

}  // namespace

int q7vfcon(const FconArgs& a) {
  // Returns before waldF is touched when there is no term or the matrix is too short for its
  // order.
  if (a.nfact < 1 || a.m < 1 || a.neqd < 1 || a.L < packed::size(a.neqd)) return 0;
  Fcon f(a);
  return f.run();
}

}  // namespace velmor
