// Correlation models on coordinates.
// Routines: q7vvdg, powisp, powexp, powexr.
#include "core/varstruct/coordinate_correlation.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <map>
#include <vector>

#include "core/base/messages.h"
#include "core/linalg/dense_kernels.h"
#include "core/linalg/packed.h"
#include "core/varstruct/family_record.h"
#include "core/varstruct/matern.h"
#include "core/varstruct/structure_kernels.h"

namespace {

using i64 = std::int64_t;

constexpr int kFaultCoordinates = 1006;
constexpr double kTinyCorrelation = 1e-17;
constexpr double kRepeated = 1e-12;
constexpr double kStartMinimum = 1e10;
constexpr double kRhoLow = 1e-7;
constexpr double kRhoHigh = 0.999;
// Exponential correlations all below this (the square root of the machine
// epsilon) leave the structure the identity in effect: an interior maximum
// beneath it gains at most of order (pairs) x 1e-16 in log-likelihood over
// the bound's.
constexpr double kVanished = 1.5e-8;
constexpr double kTwoOverPi = 0.6366197722844561;
const double kBoundFactor = double(1.01f);
const double kMoveFactor = double(0.01f);

const char kRepeatedText[] = "Repeated point in spatial layout";
const char kBoundText[] = "Spatial correlation outside [1e-7, 0.999] held at its bound";
const char kVanishedText[] = "Spatial correlations all below 1.5e-8: correlation held at its bound 1e-7";

// Constraint code of a parameter held at a bound (the update leaves it).
constexpr int kConHeld = 7;

// One block of the layout: its size, the packed offset of its triangle and
// its first point (from 1).
struct Block {
  i64 size, offset, first;
};

// The block's slots: C at c, derivative k at c + k * G.
struct Slots {
  double* c;
  i64 G;
  double& at(i64 k, i64 i, i64 j) const { return c[k * G + packed::pos(i, j)]; }
};

double pair_distance(const double* a, const double* b, int d) {
  if (d == 1) return std::fabs(a[0] - b[0]);
  const double dx = a[0] - b[0], dy = a[1] - b[1];
  return std::sqrt(dx * dx + dy * dy);
}

// Finite-range isotropic models; mind and maxd run over all pairs.
void powisp(const double* x, int d, i64 m, int c, int p, double cutoff, double& mind, double& maxd,
            double R, double s, const Slots& out) {
  for (i64 i = 1; i <= m; ++i) {
    for (i64 j = 1; j < i; ++j) {
      const double h = pair_distance(x + (i - 1) * d, x + (j - 1) * d, d);
      if (h < mind) mind = h;
      if (h > maxd) maxd = h;
      double f = 0.0, dR = 0.0;
      if (h < cutoff) {
        const double t = h / R;
        switch (c) {
          case 4:
            f = 1.0 - t * (3.0 - t * t) / 2.0;
            dR = 1.5 * h * s / (R * R) * (1.0 - t * t);
            break;
          case 5: {
            const double q = std::sqrt(1.0 - t * t);
            f = 1.0 - kTwoOverPi * (std::asin(t) + t * q);
            dR = s * kTwoOverPi * t * 2.0 * q / R;
            break;
          }
          case 6:
            f = 1.0 - h * R;
            dR = -h * s;
            break;
          default:
            f = 1.0 - h / R;
            dR = h * s / (R * R);
            break;
        }
      }
      out.at(0, i, j) = s * f;
      out.at(1, i, j) = dR;
      if (p > 1) out.at(2, i, j) = f;
    }
  }
}

// Exponential models in the metrics of sub-code c. x is the block's own
// copy of its coordinates: a repeated point of a layout in two or more
// coordinates is moved there, once, and its row formed again.
void powexp(double* x, int d, i64 m, int c, int p, double a1, double a2, double r1, double r2,
            const Slots& out) {
  double least = kStartMinimum;
  // Smallest distance term of the block above the repeat threshold, for a
  // repeat met before any such pair.
  double fallback = -1.0;
  auto terms = [&](const double* a, const double* b, double& D, double& E) {
    const double dx = std::fabs(a[0] - b[0]);
    const double dy = d >= 2 ? std::fabs(a[1] - b[1]) : 0.0;
    E = 0.0;
    if (c == 1) {
      if (p >= 2) {
        D = dx;
        E = dy;
      } else {
        D = d == 1 ? dx : dx + dy;
      }
    } else if (c == 2) {
      if (p >= 2) {
        D = dx * dx;
        E = dy * dy;
      } else {
        D = d == 1 ? dx * dx : dx * dx + dy * dy;
      }
    } else if (c == 3) {
      D = d == 1 && p < 2 ? dx : std::sqrt(dx * dx + dy * dy);
    } else if (p >= 2) {
      D = dx * dx;
      E = dy * dy;
    } else {
      D = d == 1 ? dx : dx * dx + dy * dy;
    }
  };
  for (i64 i = 1; i <= m; ++i) {
    bool moved = false;
    for (i64 j = 1; j < i; ++j) {
      double D = 0.0, E = 0.0;
      terms(x + (i - 1) * d, x + (j - 1) * d, D, E);
      if (D + E <= kRepeated) {
        q7verror(kRepeatedText, 3);
        if (d >= 2 && !moved) {
          double step = least;
          if (step >= kStartMinimum) {
            if (fallback < 0.0) {
              fallback = 0.0;
              for (i64 a = 2; a <= m; ++a)
                for (i64 b = 1; b < a; ++b) {
                  double Da = 0.0, Ea = 0.0;
                  terms(x + (a - 1) * d, x + (b - 1) * d, Da, Ea);
                  if (Da + Ea > kRepeated && (fallback == 0.0 || Da + Ea < fallback)) fallback = Da + Ea;
                }
              if (fallback == 0.0) fallback = 1.0;
            }
            step = fallback;
          }
          x[(i - 1) * d] += kMoveFactor * step;
          x[(i - 1) * d + 1] += kMoveFactor * step;
          moved = true;
          j = 0;  // the row again from its first pair
          continue;
        }
      } else if (D + E < least) {
        least = D + E;
      }
      const double v = std::exp(-a1 * D - a2 * E);
      out.at(0, i, j) = v;
      out.at(1, i, j) = D * v / r1;
      if (p >= 2) out.at(2, i, j) = r2 > 0.0 ? E * v / r2 : 0.0;
    }
  }
}

// Power exponential models, exponent e.
void powexr(const double* x, int d, i64 m, int c, int p, double a1, double a2, double r1, double r2, double e,
            const Slots& out) {
  auto power = [&](double v) { return e == 1.0 ? v : std::pow(v, e); };
  for (i64 i = 1; i <= m; ++i) {
    for (i64 j = 1; j < i; ++j) {
      const double* a = x + (i - 1) * d;
      const double* b = x + (j - 1) * d;
      const double dx = std::fabs(a[0] - b[0]);
      double D = 0.0, E = 0.0;
      if (d == 1) {
        D = power(dx);
      } else {
        const double dy = std::fabs(a[1] - b[1]);
        if (c <= -11) {
          const double r = std::sqrt(dx * dx + dy * dy);
          if (r <= kRepeated) q7verror(kRepeatedText, 3);
          D = power(r);
        } else if (p < 2) {
          D = power(dx) + power(dy);
        } else {
          D = power(dx);
          E = power(dy);
        }
      }
      const double v = std::exp(-a1 * D - a2 * E);
      out.at(0, i, j) = v;
      out.at(1, i, j) = D * v / r1;
      if (p >= 2) out.at(2, i, j) = E != 0.0 ? E * v / r2 : 0.0;
    }
  }
}

// Correlation parameter a of an exponential model, within [1e-7, 0.999]: a
// value outside is moved to the nearer bound and held there, so that the
// estimate is the value the forms and the likelihood belong to.
double rho_in_range(FamilyRecord& f, int a) {
  double& r = f.par(a);
  if (!(r < kRhoLow) && !(r > kRhoHigh)) return r;
  r = r < kRhoLow ? kRhoLow : kRhoHigh;
  if (f.con(a) < kConFixed) f.con(a) = kConHeld;
  q7verror(kBoundText, 2);
  return r;
}

// The exponential correlations of the blocks (Cf, off the diagonal) are all
// below kVanished, some block has a pair, and a free parameter lies above
// the lower bound.
bool vanished(FamilyRecord& f, int p, const std::vector<Block>& blocks, const double* Cf) {
  bool free_above = false;
  for (int a = 1; a <= p; ++a) free_above = free_above || (f.con(a) < kConFixed && f.par(a) > kRhoLow);
  if (!free_above) return false;
  bool pairs = false;
  for (const Block& b : blocks) {
    if (b.size < 2) continue;
    pairs = true;
    const double* c = Cf + b.offset;
    for (i64 i = 2; i <= b.size; ++i)
      for (i64 j = 1; j < i; ++j)
        if (!(std::fabs(c[packed::pos(i, j)]) < kVanished)) return false;
  }
  return pairs;
}

// Where an exponential's correlations vanished, per record (its first
// parameter's position): the iteration and the parameters then.
struct VanishedAt {
  int iter;
  double rho[2];
};
std::map<int, VanishedAt> vanished_at;

// The correlations vanish (vanished) and did so at an earlier iteration at
// values no lower and not all equal: the update's last moves from there went
// towards the bound. Remembers the point otherwise; forgets it when they do
// not vanish and at the first iteration of a fit.
bool toward_vanished_bound(FamilyRecord& f, int p, const std::vector<Block>& blocks, const double* Cf) {
  if (f.iter <= 1) vanished_at.erase(f.k);
  if (!vanished(f, p, blocks, Cf)) {
    vanished_at.erase(f.k);
    return false;
  }
  const double now[2] = {f.par(1), p >= 2 ? f.par(2) : 0.0};
  auto it = vanished_at.find(f.k);
  if (f.iter > 1 && it != vanished_at.end() && it->second.iter < f.iter) {
    bool lower = true, moved = false;
    for (int a = 0; a < std::min(p, 2); ++a) {
      lower = lower && now[a] <= it->second.rho[a];
      moved = moved || now[a] < it->second.rho[a];
    }
    if (lower && moved) {
      vanished_at.erase(it);
      return true;
    }
  }
  vanished_at[f.k] = VanishedAt{f.iter, {now[0], now[1]}};
  return false;
}

// The blocks of the list, from the first-point words of its point table;
// false when the list's own block tables do not say the same.
bool layout(const CoordinateList& list, i64 n, std::vector<Block>& blocks) {
  const int* h = list.header;
  const int nb = h[3];
  blocks.clear();
  if (nb < 2) {
    blocks.push_back({n, 0, 1});
    return true;
  }
  auto first_of = [&](i64 i) { return i64(h[4 + 2 * (i - 1) + 1]); };
  auto block_of = [&](i64 i) { return i64(h[4 + 2 * (i - 1)]); };
  if (first_of(1) != 1) return false;
  i64 total = 0;
  for (i64 i = 1; i <= n; ++i) {
    const i64 fi = first_of(i);
    if (fi == i) {
      blocks.push_back({0, total, i});
    } else if (i == 1 || fi != first_of(i - 1)) {
      return false;
    }
    Block& b = blocks.back();
    ++b.size;
    if (block_of(i) != i64(blocks.size())) return false;
    if (i == n || first_of(i + 1) == i + 1) total += packed::size(b.size);
  }
  if (i64(blocks.size()) != nb) return false;
  for (i64 k = 0; k < nb; ++k)
    if (list.blocks[2 * k] != blocks[k].size || list.blocks[2 * k + 1] != blocks[k].offset) return false;
  return true;
}

}  // namespace

int q7vvdg(FamilyRecord& f, const CoordinateList& list, double* lower, int& singular) {
  singular = 0;
  const i64 n = f.w;
  const int* h = list.header;
  const int c = h[0], d = h[1];
  const int p = f.c;
  if (list.points != n || d < 1 || p < 1 || p > 5) return q7vflt(f.ifault, kFaultCoordinates);
  std::vector<Block> blocks;
  if (!layout(list, n, blocks)) return q7vflt(f.ifault, kFaultCoordinates);
  i64 G = 0, largest = 0;
  for (const Block& b : blocks) {
    G += packed::size(b.size);
    if (b.size > largest) largest = b.size;
  }

  // Room: 2G(p + 1) words of forms, and 9G words of scratch below them.
  const i64 words = 2 * G * (p + 1);
  if (G < 1 || words > f.top || f.top - words < 9 * G) return q7vflt(f.ifault, kFaultNoStackRoom);
  const i64 T = f.top;
  const i64 Q = T - G * (p + 1);
  const i64 S = Q + 1 - G * (p + 1);
  const i64 newtop = S - 1;
  double* W = f.work;
  double* Cf = W + Q;  // C at word Q + 1
  double* Ci = W + S - 1;
  for (i64 q = 0; q < G * (p + 1); ++q) Cf[q] = 0.0;

  // The block's coordinates and its slots.
  auto coords_of = [&](const Block& b) { return list.coords + (b.first - 1) * d; };
  auto slots_of = [&](const Block& b) { return Slots{Cf + b.offset, G}; };
  auto unit_diagonal = [&]() {
    for (const Block& b : blocks) {
      const Slots s = slots_of(b);
      for (i64 i = 1; i <= b.size; ++i) {
        s.at(0, i, i) = 1.0;
        for (i64 k = 1; k <= p; ++k) s.at(k, i, i) = 0.0;
      }
    }
  };

  if (c >= 4 && c <= 7) {
    f.type(1) = 8;
    double s = 1.0;
    if (p > 1) {
      s = f.par(2);
      f.type(2) = 5;
    }
    for (int pass = 1; pass <= 2; ++pass) {
      const double R = f.par(1);
      if (!(R > 0.0) || !std::isfinite(R)) return q7vflt(f.ifault, kFaultCoordinates);
      const double cutoff = c == 6 ? 1.0 / R : R;
      double mind = kStartMinimum, maxd = 0.0;
      for (const Block& b : blocks) powisp(coords_of(b), d, b.size, c, p, cutoff, mind, maxd, R, s, slots_of(b));
      if (mind <= cutoff || pass == 2) {
        // The bound keeps a range above the smallest distance; a rate has
        // no lower bound.
        if (c != 6) lower[0] = mind * kBoundFactor;
        break;
      }
      if (f.tracing) TraceLine().text("ISP Range check fail").G(14, 6, cutoff).G(14, 6, mind).I(6, c).put(f.trchan);
      f.par(1) = c == 6 ? 1.0 / (3.0 * mind) : 3.0 * mind;
    }
  } else if (c == 9) {
    const double defaults[5] = {1.0, 0.5, 1.0, 0.0, 2.0};
    const int types[5] = {9, 10, 11, 12, 6};
    double v[5];
    for (int k = 0; k < 5; ++k) v[k] = k < p ? f.par(k + 1) : defaults[k];
    for (int k = 0; k < p; ++k) f.type(k + 1) = types[k];
    if (p >= 5) f.con(5) = kConFixed;
    // One coordinate: only phi and nu count; the others are held.
    if (d == 1)
      for (int k = 3; k <= p; ++k) f.con(k) = kConFixed;
    if (!(v[0] > 0.0) || !(v[2] > 0.0) || !(v[4] > 0.0) || !std::isfinite(v[1]))
      return q7vflt(f.ifault, kFaultCoordinates);
    int status = 0;
    const int ize = 1, method = 1;
    for (const Block& b : blocks) {
      int fault = 0;
      const int m = static_cast<int>(b.size);
      q7vmat(coords_of(b), d, m, Cf + b.offset, G, p, &f.con(1), v[0], v[1], v[2], v[3], v[4], ize, method,
             fault);
      if (fault > 0) return q7vflt(f.ifault, fault);
      if (fault != 0) status = fault;
    }
    if (status != 0) return q7vflt(f.ifault, status);
    if (f.tracing) {
      i64 big = 0;
      for (i64 q = 0; q < G; ++q)
        if (std::fabs(Cf[q]) > 1.0) ++big;
      if (big > 0) TraceLine().text(" Warning:").I(8, big).text(" MATERN correlation calculation problems").put(f.trchan);
    }
  } else if (std::abs(c) <= 10) {
    f.type(1) = 5;
    if (p == 2) f.type(2) = 5;
    std::vector<double> local;
    for (int pass = 1; pass <= 2; ++pass) {
      const double r1 = rho_in_range(f, 1);
      const double r2 = p >= 2 ? rho_in_range(f, 2) : 0.0;
      const double a1 = -std::log(r1), a2 = p >= 2 ? -std::log(r2) : 0.0;
      for (const Block& b : blocks) {
        local.assign(coords_of(b), coords_of(b) + b.size * d);
        powexp(local.data(), d, b.size, c, p, a1, a2, r1, r2, slots_of(b));
      }
      if (pass == 2 || !toward_vanished_bound(f, p, blocks, Cf)) break;
      // Every correlation is below kVanished, the structure is the identity
      // to working precision (the lower bound's), and the update moved on
      // towards the bound from such a point: the score points out there, and
      // the derivatives (of order D rho^(D - 1) with every distance D > 1)
      // vanish long before rho would reach the bound. The free parameters
      // are held there.
      for (int a = 1; a <= p; ++a) {
        if (f.con(a) >= kConFixed) continue;
        f.par(a) = kRhoLow;
        f.con(a) = kConHeld;
      }
      q7verror(kVanishedText, 2);
    }
  } else {
    f.type(1) = 5;
    if (p >= 2) f.type(2) = 5;
    const double e = double(float(std::abs(c)) * 0.01f);
    const double r1 = f.par(1);
    const bool uses2 = d >= 2 && c >= 11 && p >= 2;
    const double r2 = p >= 2 ? f.par(2) : 0.0;
    if (!(r1 > 0.0) || (uses2 && !(r2 > 0.0))) return q7vflt(f.ifault, kFaultCoordinates);
    const double a1 = -std::log(r1), a2 = uses2 ? -std::log(r2) : 0.0;
    for (const Block& b : blocks) powexr(coords_of(b), d, b.size, c, p, a1, a2, r1, uses2 ? r2 : 0.0, e, slots_of(b));
  }
  unit_diagonal();
  const bool progress = f.tracing && n > 800;
  if (progress) q7vtme(0, " PowerR formed");

  // Tiny correlations are zero, with their derivatives.
  for (i64 q = 0; q < G; ++q) {
    if (std::fabs(Cf[q]) < kTinyCorrelation) {
      Cf[q] = 0.0;
      for (i64 k = 1; k <= p; ++k) Cf[k * G + q] = 0.0;
    }
  }
  for (i64 q = 0; q < G; ++q) Ci[q] = Cf[q];

  // Inverse, block by block.
  std::vector<int> special(static_cast<size_t>(largest) + 1, 0);
  const i64 smige_off = newtop - 3 * G;
  f.logdet = 0.0;
  for (const Block& b : blocks) {
    double ld = 0.0;
    int nsing = 0, nneg = 0;
    q7vsmige(W, S - 1 + b.offset, smige_off, ld, special.data(), nsing, static_cast<int>(b.size), nneg);
    f.logdet += ld;
    singular += nsing;
    if (f.tracing && (nsing != 0 || nneg != 0))
      TraceLine().text(" Block").I(6, &b - blocks.data() + 1).I(6, nsing).text(" Singularities,").I(6, nneg)
          .text(" Negative pivots.  At row").I(6, b.first).text(" Block size").I(6, b.size).put(f.trchan);
  }

  if (progress) q7vtme(0, " PowerR inverted");

  // Rounding of the inverse, on the scale of its leading and last diagonals.
  {
    const i64 m1 = blocks.front().size;
    double sum = Ci[G - 1];
    int count = 1;
    for (i64 i = 1; i <= m1 && i <= 4; ++i, ++count) sum += Ci[packed::pos(i, i)];
    const double cut = sum / count * kSkipSingle;
    i64 rounded = 0;
    for (i64 q = 0; q < G; ++q)
      if (Ci[q] != 0.0 && std::fabs(Ci[q]) < cut) {
        Ci[q] = 0.0;
        ++rounded;
      }
    if (f.tracing && rounded > 0) TraceLine().I(10, rounded).text(" elements of Inverse rounded to zero").put(f.trchan);
  }

  // Traces and the sandwich forms, block by block; the sandwich's scratch
  // (m^2 <= 2G words) from word 3G, below the inversion's scratch.
  double* scratch = W + 3 * G - 1;
  for (i64 k = 1; k <= p; ++k) {
    double tr = 0.0;
    for (const Block& b : blocks) {
      const int m = static_cast<int>(b.size);
      tr += q7vvtr(Ci + b.offset, Cf + k * G + b.offset, m);
      q7vvaa(Ci + k * G + b.offset, Ci + b.offset, Cf + k * G + b.offset, scratch, m);
    }
    f.trace[f.k + k - 2] = tr;
  }

  if (progress) q7vtme(0, " PowerVAA2");

  map_structure(f, kPackedForm, Q + 1, kPackedForm, S);
  for (i64 k = 1; k <= p; ++k)
    stlbri(static_cast<int>(f.k + k - 1), kPackedForm, f.aux1, Q + 1 + k * G, kPackedForm, f.aux2, S + k * G,
           f.parmap);
  f.top = newtop;
  if (f.tracing) {
    TraceLine line;
    line.text(" LogDet").G(16, 8, f.logdet);
    for (i64 k = 1; k <= p; ++k) line.G(16, 8, f.trace[f.k + k - 2]);
    line.put(f.trchan);
  }
  return 0;
}
