// Positive definiteness of unstructured matrices in the parameter update and
// the EM fall-back.
#include "core/update/us_definiteness.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "core/base/messages.h"
#include "core/base/packed_index.h"
#include "core/base/struc_records.h"
#include "core/linalg/node_view.h"
#include "core/update/restraints.h"
#include "core/update/step_control.h"

namespace upd {

namespace {

using i64 = std::int64_t;

constexpr int kUnstructuredCode = 9;
constexpr int kMultiStructureTerm = 20000;
// Halvings of a step that left the positive-definite cone (2^-40 of it is
// the entry value to the precision of the arithmetic).
constexpr int kMaxStepHalvings = 40;

struct UsMatrix {
  int s = 0, f = 0, np = 0, d = 0, half = 1;  // half: field 15, 2 for a matrix that may be singular
  bool valid = false;
};

UsMatrix us_matrix(const UsScope& u, int s) {
  UsMatrix m;
  m.s = s;
  m.f = field(u.struc, u.lstruc, s, 4);
  m.np = field(u.struc, u.lstruc, s, 2);
  m.half = field(u.struc, u.lstruc, s, 15);
  const int dim = field(u.struc, u.lstruc, s, 1);
  m.d = m.half == 2 ? dim / 2 : dim;
  m.valid = m.d >= 1 && m.np == packed::size(m.d) && m.f >= 1 && i64(m.f) + m.np - 1 <= u.ngamma;
  return m;
}

// The matrix is accepted when it is positive definite, or has no negative
// pivot while field 15 allows a singular matrix.
bool accepted(const Definiteness& t, const UsMatrix& m) {
  return t.positive_definite() || (t.negative == 0 && m.half == 2);
}

bool any_status(const UsScope& u, const UsMatrix& m, bool (*test)(int)) {
  for (int j = 0; j < m.np; ++j)
    if (test(u.rgmstr[m.f - 1 + j])) return true;
  return false;
}

// gamma = (2 pgamma + gamma) / 3 over the matrix; statuses below 10 gain 50
// when mark is set.
void pull_back(UsScope& u, const UsMatrix& m, bool mark) {
  for (int j = 0; j < m.np; ++j) {
    const int p = m.f + j;
    u.gamma[p - 1] = (2.0 * u.pgamma[p - 1] + u.gamma[p - 1]) / 3.0;
    if (mark && u.rgmstr[p - 1] < 10) u.rgmstr[p - 1] += 50;
  }
}

int em_mode(const UsScope& u) { return u.em_control % 10; }
int forced_until(const UsScope& u) { return u.em_control / 10; }

// q7vemu on the block of f: the EM values go into the entry values.
int call_q7vemu(UsScope& u, int f) {
  u.em.mode = em_mode(u);
  u.em.target = f;
  u.em.new_values = u.entry;
  u.em.current = u.start;
  u.em.score = u.score;
  u.em.rgmstr = u.rgmstr;
  u.em.em_count = 0;
  u.em.em_updated = 0;
  return q7vemu(u.em);
}

// The companion structure's dimension: the structure after s when a term of
// several structures starts with s, else the one before it (none for the
// first structure).
int companion_size(const UsScope& u, int s) {
  for (int t = 1; t <= u.nfact; ++t) {
    const int ty = u.tyfact[t - 1];
    if (ty > kMultiStructureTerm && ty % 10000 == s)
      return s + 1 <= u.nstruc ? field(u.struc, u.lstruc, s + 1, 1) : 0;
  }
  return s >= 2 ? field(u.struc, u.lstruc, s - 1, 1) : 0;
}

// The single-step EM update of US structure s formed in the update:
// gamma = G + G S G / N with G the entry values, halved back toward the start
// values at most four times until positive definite. Returns the parameters
// updated (0 when the structure has no companion or AI rows).
int single_step_in_update(UsScope& u, const UsMatrix& m) {
  store::Pairs map(u.wvmap);
  const int row = map.first(m.f);
  const int N = companion_size(u, m.s);
  if (row < 1 || i64(row) + m.np - 1 > u.n || N < 1) {
    pull_back(u, m, false);
    return 0;
  }
  if (u.debug) TraceLine().text("Single Step").put(u.unit);
  double* g = u.gamma + m.f - 1;
  const double* e = u.entry + m.f - 1;
  std::vector<double> S(u.score + row - 1, u.score + row - 1 + m.np);
  single_step_em(g, e, S.data(), m.d, N);
  if (u.unit == kTraceChannel) {
    TraceLine().text("Single step EM Update using Score ").I(8, N).I(6, row).I(6, m.s).put(u.unit);
    q7vplt(" UScore", u.score + row - 1, m.np, u.unit, 7);
    q7vplt(" USprev", e, m.np, u.unit, 7);
    q7vplt(" USEM  ", g, m.np, u.unit, 7);
  }
  for (int r = 0; r < 4; ++r) {
    if (definiteness(g, m.d).positive_definite()) break;
    if (u.unit == kTraceChannel) TraceLine().text("Regress back").put(u.unit);
    for (int j = 0; j < m.np; ++j) g[j] = (g[j] + u.start[m.f - 1 + j]) / 2.0;
  }
  if (u.debug) q7vplt(" USEMrb", g, m.np, u.unit, 7);
  for (int j = 0; j < m.np; ++j) u.rgmstr[m.f - 1 + j] += 50;
  for (int j = 0; j < m.np; ++j) {
    const int p = m.f + j;
    const double c = u.gamma[p - 1] - u.entry[p - 1];
    const i64 k = row + j;
    for (i64 i = 1; i <= u.n; ++i) {
      if (i == k) continue;
      const int q = map.second(i);
      if (q >= 1 && q <= u.ngamma && u.rgmstr[q - 1] < 10) u.score[i - 1] -= u.saved_ai[packed::sym_pos(i, k)] * c;
    }
    if (u.debug)
      TraceLine().text(" EM update of parameter").I(6, p).G(18, 10, u.entry[p - 1]).G(18, 10, u.gamma[p - 1])
          .I(4, u.rgmstr[p - 1]).put(u.unit);
    u.entry[p - 1] = u.gamma[p - 1];
  }
  return m.np;
}

void trace_check(const UsScope& u, const char* label, const UsMatrix& m, const Definiteness& t) {
  TraceLine().text(label).I(6, u.iteration).I(6, m.f).I(4, t.singular).I(4, t.negative).I(4, m.d)
      .G(14, 6, u.gamma[m.f - 1]).G(14, 6, t.first_inverse * u.gamma[m.f - 1]).put(u.unit);
}

bool fixed_or_constrained(int r) { return r == 4 || r == 5; }
bool singular_or_held(int r) { return r == 6 || r == 7; }
bool not_free(int r) { return r >= 4 && r <= 9; }
bool beyond_unrestricted(int r) { return r % 10 > 3; }

}  // namespace

FirstUsCheck first_us_check(UsScope& u, int& fault) {
  fault = 0;
  store::Pairs map(u.wvmap);
  FirstUsCheck result = FirstUsCheck::no_em;
  int passed_below = 0;
  for (i64 k = 1; k <= u.n; ++k) {
    const int p = map.second(k);
    if (p < 1 || p > u.ngamma || p < passed_below) continue;
    const int r = u.rgmstr[p - 1];
    const bool candidate = (r >= 51 && r <= 53) || r == 77 || u.iteration <= forced_until(u);
    if (!candidate || !(u.em_control != 0 || r > 50)) continue;
    for (int s = 1; s <= u.nstruc; ++s) {
      if (field(u.struc, u.lstruc, s, 3) != kUnstructuredCode) continue;
      const UsMatrix m = us_matrix(u, s);
      if (!m.valid || p < m.f || p >= m.f + m.np) continue;
      const int rf = u.rgmstr[m.f - 1];
      if (rf % 10 != 1 || rf >= 61) continue;
      passed_below = m.f + m.np;
      if (any_status(u, m, not_free)) {
        q7verror("No EM update of constrained US structure", 1);
        continue;
      }
      const Definiteness t = definiteness(u.gamma + m.f - 1, m.d);
      if (u.debug) trace_check(u, " Check ", m, t);
      const bool ok = (t.positive_definite() && (u.em_control == 0 || t.first_inverse * u.gamma[m.f - 1] < 1000.0)) ||
                      (t.negative == 0 && m.half == 2);
      if (ok) continue;
      if (!(u.stepsz <= double(0.8f))) {
        u.stepsz /= 2.0;
        return FirstUsCheck::restart;
      }
      if (any_status(u, m, beyond_unrestricted)) {
        pull_back(u, m, true);
        continue;
      }
      if (u.debug)
        TraceLine().text("Calling EMU-A").I(6, p).G(14, 6, u.entry[p - 1]).G(14, 6, u.gamma[p - 1]).put(u.unit);
      if ((fault = call_q7vemu(u, m.f)) != 0) return result;
      u.us_modified += 1;
      if (u.em.em_count > 0) result = FirstUsCheck::em_made;
    }
  }
  return result;
}

EndUsCheck us_check_at_end(UsScope& u, int s) {
  EndUsCheck out;
  const UsMatrix m = us_matrix(u, s);
  if (!m.valid) return out;
  const int rf = u.rgmstr[m.f - 1];
  if (u.debug) {
    TraceLine t;
    t.text("Check ").I(4, s);
    for (int j = 1; j <= u.lstruc; ++j) t.I(6, field(u.struc, u.lstruc, s, j));
    t.I(6, rf).G(14, 6, u.gamma[m.f - 1]).put(u.unit);
  }
  if (!(rf < 61 && rf % 10 == 1 && m.d >= 2) || u.em_done[s - 1]) return out;
  if (any_status(u, m, fixed_or_constrained)) return out;
  if (u.iteration > forced_until(u)) {
    const Definiteness t = definiteness(u.gamma + m.f - 1, m.d);
    if (u.debug) trace_check(u, "Check ", m, t);
    if (accepted(t, m)) return out;
    // A full step that leaves the cone from a matrix inside it is halved
    // for every parameter and solved again, as after a first pass, before
    // EM replaces it: near a maximum inside the cone along a ridge (AR(1)
    // correlations near 1 beside a random slope) the EM update moves the
    // matrix by a small fraction of the way, iteration after iteration.
    if (solve_step(u.stepsz) > double(0.8f) && accepted(definiteness(u.start + m.f - 1, m.d), m)) {
      u.stepsz = u.stepsz > 1.0 ? 2.0 * u.stepsz : u.stepsz / 2.0;
      if (u.debug) TraceLine().text(" US step halved").I(6, s).G(14, 6, u.stepsz).put(u.unit);
      out.restart = true;
      return out;
    }
    if (u.debug) TraceLine().I(6, t.singular).I(6, t.negative).text(" negative roots").I(6, s).put(u.unit);
    u.us_modified += 1;
    if (any_status(u, m, singular_or_held)) {
      pull_back(u, m, false);
      if (u.debug) TraceLine().text(" US regressed back").I(6, s).put(u.unit);
      out.final_stage = true;
      return out;
    }
  }
  u.em_done[s - 1] = 1;
  if (em_mode(u) <= 0 && u.iteration <= 2) {
    out.counted = single_step_in_update(u, m);
    return out;
  }
  for (int j = 0; j < m.np; ++j)
    if (u.rgmstr[m.f - 1 + j] == 77) u.rgmstr[m.f - 1 + j] = 51;
  if (u.debug)
    TraceLine().text("CALLING EMU-B").I(6, m.f).G(14, 6, u.entry[m.f - 1]).G(14, 6, u.gamma[m.f - 1]).put(u.unit);
  if ((out.fault = call_q7vemu(u, m.f)) != 0) return out;
  if (u.em.em_count > 0) {
    // The EM values replace the Newton values of every block q7vemu
    // updated; a repeated solve then takes the other parameters with them
    // held.
    for (int p = 1; p <= u.ngamma; ++p)
      if (u.rgmstr[p - 1] >= kEmUpdated && u.rgmstr[p - 1] != 77) u.gamma[p - 1] = u.entry[p - 1];
    if (u.em_control < 11) out.counted = std::max(1, u.em.em_updated);
  }
  return out;
}

bool keep_definite(UsScope& u, int s) {
  const UsMatrix m = us_matrix(u, s);
  if (!m.valid) return false;
  // A variance left unconstrained by the user (code 3), fixed or equal to
  // another takes the matrix as it comes; 7 is a positive variance held at
  // its bound, 51 and 52 a positive one restrained in this call.
  const int rf = u.rgmstr[m.f - 1];
  const bool positive = rf == 1 || rf == 2 || rf == kHeldStatus || rf == 51 || rf == 52 || rf == kBoundaryCandidate;
  if (!positive) return false;
  double* g = u.gamma + m.f - 1;
  const double* e = u.start + m.f - 1;
  if (accepted(definiteness(g, m.d), m) || !accepted(definiteness(e, m.d), m)) return false;
  // The values at entry were formed and accepted: the segment between them
  // and the new values leaves the cone once, so halving the step finds a
  // point inside it.
  std::vector<double> d(g, g + m.np);
  for (int j = 0; j < m.np; ++j) d[std::size_t(j)] -= e[j];
  double t = 1.0;
  for (int r = 0; r < kMaxStepHalvings; ++r) {
    t *= 0.5;
    for (int j = 0; j < m.np; ++j) g[j] = e[j] + t * d[std::size_t(j)];
    if (accepted(definiteness(g, m.d), m)) break;
  }
  if (!accepted(definiteness(g, m.d), m))
    for (int j = 0; j < m.np; ++j) g[j] = e[j];
  u.us_modified += 1;
  if (u.debug) TraceLine().text(" US step shortened").I(6, s).G(14, 6, t).put(u.unit);
  return true;
}

}  // namespace upd
