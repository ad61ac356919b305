// The design row of one prediction point: every fitted term taken apart
// into its components, each leaf evaluated at its given value or averaged
// over its levels (user, equal or association weights), the components'
// entries multiplied in the layout of the data records' design, random
// terms and excluded terms dropped.
// Routines: form_row.
#include <algorithm>
#include <cmath>
#include <cstdint>

#include "core/base/messages.h"
#include "predict/design_state.h"

namespace velmor::prd {

namespace {

constexpr int kMaxDepth = 64;

struct Term {
  int i = 0;          // fitted term
  bool random = false;
  bool included = false;
  bool empty = false;  // a given conditional that does not apply
  bool alias_zero = false;  // an alias of object 0: no equations
};

// " Unable to predict " lines for object g; the table is abandoned.
bool unable(Design& d, const Term& tm, int g) {
  if (d.nclist > 0) {
    TraceLine line;
    line.text(" Unable to predict ").text(d.name(g)).I(6, d.tyfact[tm.i - 1]).I(6, d.nl(g)).I(6, d.fl(g));
    for (int j = 1; j <= 4; ++j) line.I(8, d.K(j, g));
    const std::string s = line.str();
    d.report(s);
    q7vchan_line(d.dvmdlu, s);
    d.report(TraceLine().text(" Aborting PREDICT statement").I(4, d.t).str());
  }
  d.message(9);
  d.slot(d.t, 16) = -1;
  return false;
}

void put(Design& d, int pos, double v) { d.leaf_entries.emplace_back(pos, v); }

// Weights of the factor record that gives column col its values.
struct Weights {
  int k = 0;     // factor record, 0 when none
  int t4 = 0;    // T slot 4
  int m = 0;     // number of weights
  double at(Design& d, int j) const {  // W_j, j one-based
    return k > 0 && t4 > 0 && j >= 1 && j <= m && d.pv_ok(t4 + j - 1, 1) ? d.P(t4 + j - 1) : 0.0;
  }
};

Weights weights_of(Design& d, int col) {
  Weights w;
  if (col < 0 || col > d.lbin) return w;
  w.k = d.colfactor[col];
  if (w.k < 1 || w.k > d.nfinmd) {
    w.k = 0;
    return w;
  }
  w.t4 = d.T(w.k, 4);
  w.m = w.t4 > 0 ? std::max(0, d.T(w.k, 5)) : 0;
  return w;
}

// Association weights of an averaged factor leaf of associated factor S.
void association_weights(Design& d, int S, int n, double s) {
  const int side = S <= d.na ? 0 : 1;
  const int cp = d.chain_cp[side];
  int L = 0;
  if (cp > 0) {
    const int col = d.D(d.L[cp - 1], 2);
    if (col >= 0 && col <= d.lbin && d.pointvals[col] != d.dpmv) L = int(std::round(d.pointvals[col]));
  }
  const int B = d.B[S - 1], A = std::min(d.A[S - 1], n);
  if (cp >= S) {
    for (int j = 1; j <= n; ++j) put(d, j, s / n);
    return;
  }
  for (int j = 1; j <= A; ++j) {
    if (B + j > d.neq) break;
    if (cp == 0 || L == 0) {
      put(d, j, s * d.eqsum[B + j - 1]);
      continue;
    }
    std::int64_t code = d.nest(B + j);
    if (code == 0) continue;
    for (int u = S - 1; u >= cp + 1; --u) code = (code - 1) / std::max(1, d.A[u - 1]);
    const int level = int((code - 1) % std::max(1, d.A[cp - 1])) + 1;
    if (level == L) put(d, j, s * d.eqsum[B + j - 1]);
  }
}

// The entries of leaf g into d.leaf_entries; false when the table is
// abandoned.
bool leaf(Design& d, const Term& tm, int g, double s) {
  d.leaf_entries.clear();
  const int k1 = d.K(1, g), k2 = d.K(2, g), k3 = d.K(3, g), k4 = d.K(4, g);
  const int n = d.fl(g), ncol = d.nl(g);
  const bool column_based = ncol >= 1 || k1 == -3 || k1 == -5 || k1 == -7 || k1 == -8 || k1 == -13 ||
                            k1 == -31 || k1 == -34;
  int col = k1 == -8 ? 0 : k3 + 1;
  bool averaged = false;
  double x = d.pointvals[0];
  if (column_based) {
    if (k1 == -5 && k3 > 1000) return unable(d, tm, g);
    if (col > d.lbin) {
      averaged = true;
      col %= 1000;
    }
    if (col < 0 || col > d.lbin) return unable(d, tm, g);
    x = d.pointvals[col];
    averaged = averaged || x == d.dpmv;
    if (d.nassoc > 0 && k1 != -8 && chknest(d, col, g) != 0) {
      d.slot(d.t, 16) = -1;
      return false;
    }
  } else if (d.nassoc > 0) {
    d.chk_earlier = 0;
  }
  if (k1 == -8) averaged = false;
  const Weights W = averaged ? weights_of(d, col) : Weights{};
  const int S = averaged && column_based && k1 != -8 ? assoc_of_column(d, col) : 0;
  if (averaged && W.k > 0 && d.rescale) d.P(d.lpwts + d.nfinmd + W.k - 1) = 1.0;
  bool skip = false;
  if (averaged && S == 0 && W.t4 <= 0) {
    skip = tm.random && !tm.included;
    if (skip && d.slot13 == 1 && W.k > 0 && d.D(W.k, 4) != 0) skip = false;
  }
  const auto factor_avg = [&](int levels) {
    if (S > 0) {
      association_weights(d, S, levels, s);
    } else if (W.t4 > 0 && W.m > 0) {
      for (int j = 1; j <= std::min(W.m, levels); ++j)
        if (W.at(d, j) != 0.0) put(d, j, s * W.at(d, j));
      if (W.m != levels) d.notice_factor = g;
    } else if (W.t4 > 0) {
      for (int j = 1; j <= levels; ++j) put(d, j, s / levels);
    } else if (!skip) {
      for (int j = 1; j <= levels; ++j) put(d, j, s / levels);
    }
  };

  switch (k1) {
    case -4:
    case -28:
    case -9:
      return true;
    case -7:
    case -13:
    case -34:
      if (averaged) {
        d.message(7);
        d.report(TraceLine().text(" Predict statement").I(4, d.t).text(" aborted: cannot average over ")
                     .text(d.name(g)).str());
        d.report("Nominate a particular level of " + d.name(g) + " to predict.");
        d.message(9);
        d.slot(d.t, 16) = -1;
        return false;
      }
      return unable(d, tm, g);
    case -8: {
      // The trait, or the intercept of one trait.
      if (d.name(g) == "(Intercept)" && n == 1) {
        put(d, 1, s);
        return true;
      }
      const int levels = k4 > 0 ? n - k4 : n;
      const int level = int(std::round(x));
      if (level >= 1 && level <= levels) put(d, level, s);
      return true;
    }
    case -15: {
      if (!column_based) {
        if (int(x) == k4) put(d, 1, s);
        return true;
      }
      if (!averaged) {
        if (std::fabs(x) < 2e9 && int(x) == k4) put(d, 1, s);
        return true;
      }
      if (W.t4 > 0 && W.m > 0) {
        if (W.m >= k4) put(d, 1, s * W.at(d, k4));
        if (W.m > k2 && W.at(d, k4) == 0.0 && k2 != 0) put(d, 1, s / k2);
        return true;
      }
      if (k4 > k2) {
        d.message(8);
        d.report(" Failed to determine weight for " + d.name(g));
        return unable(d, tm, g);
      }
      if (skip) return true;
      if (d.chk_reverse > 0) {
        put(d, 1, s);
      } else if (S > 0 && (d.chain_cp[S <= d.na ? 0 : 1] == 0) && d.B[S - 1] + k4 <= d.neq && k4 >= 1) {
        put(d, 1, s * d.eqsum[d.B[S - 1] + k4 - 1]);
      } else if (k2 != 0) {
        put(d, 1, s / k2);
      }
      return true;
    }
    case -16: case -17: case -18: case -19: case -20: case -21: case -22: case -23: {
      const double c = d.fc(g);
      double v = averaged ? s * d.column_mean(col) : x;
      double y = 0.0;
      bool bad = false;
      const double pi = 3.1415927410125732;
      switch (k1) {
        case -16: y = c != 0.0 ? std::sin(2.0 * pi * v / c) : (bad = true, 0.0); break;
        case -17: y = c != 0.0 ? std::cos(2.0 * pi * v / c) : (bad = true, 0.0); break;
        case -18: bad = v + c < 0.0; y = bad ? 0.0 : std::sqrt(v + c); break;
        case -19: bad = std::fabs(v + c) > 35.0; y = bad ? 0.0 : std::exp(v + c); break;
        case -20: bad = v + c == 0.0; y = bad ? 0.0 : 1.0 / (v + c); break;
        case -21: bad = v + c <= 0.0; y = bad ? 0.0 : std::log(v + c); break;
        case -22: y = v > c ? 1.0 : 0.0; break;
        default: y = c > v ? 1.0 : 0.0; break;
      }
      if (bad) ++d.invalid_args;
      if (y != 0.0) put(d, 1, averaged ? y : s * y);
      return true;
    }
    case 0:
    case -1:
    case -2:
      break;
    default:
      return unable(d, tm, g);
  }
  if (ncol > 1) {
    for (int c = 1; c <= ncol; ++c) {
      const int cc = k3 + c;
      if (cc < 1 || cc > d.lbin) return unable(d, tm, g);
      const double xc = d.pointvals[cc];
      if (xc != d.dpmv) {
        put(d, c, s * xc);
      } else if (W.m == ncol) {
        put(d, c, s * W.at(d, c));
      } else if (!(tm.random && W.t4 <= 0)) {
        put(d, c, s * d.column_mean(cc));
      }
    }
    return true;
  }
  if (ncol != 1) return unable(d, tm, g);
  if (n == 1) {
    const double v = averaged ? d.column_mean(col) - d.fc(g) : x - d.fc(g);
    put(d, 1, s * v);
    return true;
  }
  if (k4 == -29 || k4 == -1) {
    // Helmert and sum-to-zero codings of a factor of n + 1 levels.
    if (!averaged) {
      const int v = int(std::round(x));
      if (k4 == -29) {
        if (v < 1 || v - 1 > n) return true;
        if (v > 1) put(d, v - 1, s * (v - 1));
        for (int c = v; c <= n; ++c) put(d, c, -s);
      } else {
        if (v > n) {
          for (int c = 1; c <= n; ++c) put(d, c, -s);
        } else if (v >= 1) {
          put(d, v, s);
        }
      }
      return true;
    }
    if (tm.random) return unable(d, tm, g);
    if (W.m != n + 1) return true;
    for (int c = 1; c <= n; ++c) {
      double v;
      if (k4 == -29) {
        double sum = 0.0;
        for (int j = 1; j <= c; ++j) sum += W.at(d, j);
        v = c * W.at(d, c + 1) - sum;
      } else {
        v = W.at(d, c) - W.at(d, n + 1);
      }
      if (v != 0.0) put(d, c, s * v);
    }
    return true;
  }
  if (!averaged) {
    if (!(std::fabs(x) < 2e9)) return true;
    const int level = int(std::round(x));
    if (level >= 1 && level <= n) put(d, level, s);
    return true;
  }
  factor_avg(n);
  return true;
}

// Multiplies the leaf just formed into the term's entries: an earlier
// entry (r, a) and a new one (l, b) give ((l - 1) span + r, a b).
void combine(Design& d, std::int64_t span) {
  d.product.clear();
  for (const auto& b : d.leaf_entries)
    for (const auto& a : d.term_entries) {
      const std::int64_t pos = (std::int64_t(b.first) - 1) * span + a.first;
      d.product.emplace_back(int(std::min<std::int64_t>(pos, 2147483647)), a.second * b.second);
    }
  d.term_entries.swap(d.product);
}

// The entries of term i; false when the table is abandoned.
bool term_entries(Design& d, Term& tm, int start, double scale, int w) {
  d.term_entries.clear();
  d.chk_earlier = 0;
  d.chk_reverse = 0;
  int stack[kMaxDepth];
  int depth = 0, leaves = 0, visits = 0;
  std::int64_t span = 1;
  double s = scale;
  int cur = start;
  for (;;) {
    if (++visits > 4 * d.nfact + 4 * kMaxDepth || cur < 1 || cur > d.nfact) return unable(d, tm, start);
    const int k1 = d.K(1, cur), k2 = d.K(2, cur), k3 = d.K(3, cur);
    if (d.fl(cur) == 0) break;
    if (k1 == -40) {
      if (k3 == 0) {
        tm.empty = true;
        tm.alias_zero = true;
        d.term_entries.clear();
        return true;
      }
      cur = k3;
      continue;
    }
    if (k1 >= 1 && d.nl(cur) == 0) {
      if (k3 >= 0) {
        if (depth >= kMaxDepth) return unable(d, tm, start);
        stack[depth++] = k1;
        cur = k2;
        continue;
      }
      // A conditional: the term applies at level -k3 of object k1.
      const int f = k1, level = -k3;
      if (f < 1 || f > d.nfact) return unable(d, tm, start);
      bool applies = true;
      if (d.K(1, f) == -8) {
        applies = std::min(d.fl(f), w) == level;
      } else {
        const int col = d.K(3, f) + 1;
        if (col < 0 || col > d.lbin) return unable(d, tm, start);
        if (d.nassoc > 0 && chknest(d, col, f) != 0) {
          d.slot(d.t, 16) = -1;
          return false;
        }
        const double x = d.pointvals[col];
        if (x == d.dpmv) {
          const Weights W = weights_of(d, col);
          if (W.t4 > 0 && W.m > 0) {
            const double wk = W.at(d, level);
            if (wk != 0.0)
              s *= wk;
            else if (d.fl(f) < W.m)
              s /= d.fl(f);
            else
              s = 0.0;
          } else if (tm.random && tm.included) {
            s /= std::max(1, d.fl(f));
          } else {
            s = 0.0;
          }
        } else {
          applies = std::fabs(x) < 2e9 && int(x) == level;
        }
      }
      if (!applies) {
        tm.empty = true;
        d.term_entries.clear();
        return true;
      }
      if (k2 > 0) {
        cur = k2;
        continue;
      }
      d.message(6);
      d.report(" Unexpected Old COndition 250");
      break;
    }
    if (!leaf(d, tm, cur, s)) return false;
    s = 1.0;
    if (d.K(1, cur) == -4 || d.K(1, cur) == -28) break;
    if (d.K(1, cur) != -9) {
      if (leaves == 0)
        d.term_entries.assign(d.leaf_entries.begin(), d.leaf_entries.end());
      else
        combine(d, span);
      ++leaves;
      span *= std::max(d.fl(cur), 0);
      if (span > 2147483647) span = 2147483647;
      if (d.term_entries.empty()) break;
    }
    if (depth == 0) break;
    cur = stack[--depth];
  }
  return true;
}

}  // namespace

bool form_row(Design& d, int w) {
  std::int64_t o = 1;
  for (int i = 1; i <= d.nfactp; ++i) {
    const int g = d.neword[i - 1];
    if (g < 1 || g > d.nfact) {
      Term tm;
      tm.i = i;
      return unable(d, tm, g);
    }
    const int sub = d.submds != nullptr ? d.submds[i - 1] : 0;
    if (sub > 0 && sub != d.submod) {
      o += d.fl(g);
      continue;
    }
    Term tm;
    tm.i = i;
    tm.random = d.tyfact[i - 1] != 0;
    const bool scaled = d.K(1, g) == -12;
    if (d.slot14 > 0) {
      const int k = d.iv(std::int64_t(d.slot14) + i);
      if (k < 0) {
        if (!scaled) o += d.fl(g);
        continue;
      }
      tm.included = k == 1;
    }
    // A scaled term lays its entries over the equations of the term before
    // it, as the design of the data records does.
    int start = g;
    double scale = 1.0;
    std::int64_t base = o;
    if (scaled) {
      start = d.K(2, g);
      if (start < 1 || start > d.nfact) return unable(d, tm, g);
      scale = double(float(d.K(3, g)) * std::pow(10.0f, float(-d.K(4, g))));
      base = o - d.fl(start);
    } else {
      o += d.fl(g);
    }
    if (!term_entries(d, tm, start, scale, w)) return false;
    if (tm.alias_zero && !scaled) o = base;
    // The term's working weight sums left unread rescale its entries.
    double P = 1.0;
    if (d.rescale)
      for (int k = 1; k <= d.nfinmd; ++k) {
        P *= d.P(d.lpwts + d.nfinmd + k - 1);
        d.P(d.lpwts + d.nfinmd + k - 1) = d.P(d.lpwts + k - 1);
      }
    const bool rescale = std::fabs(P - 1.0) > 1e-7;
    d.row.base = int(std::max<std::int64_t>(base, 0));
    for (const auto& e : d.term_entries) {
      if (e.second == 0.0) continue;
      if (base + e.first > d.neq || base + e.first < 2 || !saveval(d.row, rescale ? e.second * P : e.second, e.first)) {
        q7verror("Internal error: Invalid PREDICT design!", 3);
        d.fail_all(-4);
        throw Abort{};
      }
    }
  }
  return true;
}

}  // namespace velmor::prd
