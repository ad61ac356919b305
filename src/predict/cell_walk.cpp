// The walk over a prediction table's cells: the prediction point of each
// step, the cell it falls on, its design row, and the row moved by equation
// into the node pool; the sum cell and the growth of the variance store.
// Routines: table_walk.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/base/messages.h"
#include "predict/design_state.h"

namespace velmor::prd {

namespace {

int width_of(Design& d, int k) { return std::max({1, -d.D(k, 4), -d.D(k, 5)}); }
int count_of_list(Design& d, int k) { return d.T(k, 3) / width_of(d, k); }

// Writes into pointvals the levels of the factors before the classified
// one of a chain, decoded from its level's nest code.
void chain_levels(Design& d, int first, int cp) {
  if (cp <= first) return;
  const int col = d.D(d.L[cp - 1], 2);
  if (col < 0 || col > d.lbin) return;
  const double x = d.pointvals[col];
  if (x == d.dpmv) return;
  const int level = int(std::round(x));
  if (level < 1 || level > d.A[cp - 1]) return;
  std::int64_t code = d.nest(d.B[cp - 1] + level);
  if (code <= 0) return;
  for (int u = cp - 1; u >= first; --u) {
    const int a = std::max(1, d.A[u - 1]);
    const int lev = int((code - 1) % a) + 1;
    code = (code - 1) / a;
    const int c = d.D(d.L[u - 1], 2);
    if (c >= 1 && c <= d.lbin) d.pointvals[c] = lev;
  }
}

// The PRESENT weight of the step, 0 when its combination is absent; false
// when a level lies outside its dimension (the step is skipped).
bool present_weight(Design& d, double& weight) {
  std::int64_t i[2] = {0, 0}, m[2] = {1, 1};
  for (int j = d.ndims - 1; j >= 0; --j) {
    const int code = d.dims[j][4];
    const int g = code >= -100 && code <= -1 ? 0 : code < -100 ? 1 : -1;
    if (g < 0) continue;
    const int col = d.D(d.dims[j][3], 2);
    if (col < 0 || col > d.lbin || d.pointvals[col] == d.dpmv) continue;
    const double x = d.pointvals[col];
    if (!(std::fabs(x) < 2e9)) return false;
    const int level = int(x);
    if (level < 1 || level > d.dims[j][0]) return false;
    i[g] += (level - 1) * m[g];
    m[g] *= d.dims[j][0];
  }
  const int q = d.prwts;
  if (q > 0) {
    weight = d.pv_ok(q + i[0], 1) ? d.P(q + i[0]) : 0.0;
    return true;
  }
  double n[2] = {1.0, 1.0};
  for (int g = 0; g < 2; ++g) {
    if (g == 1 && d.grp_size[1] <= 1) continue;
    const int* pairs = reinterpret_cast<const int*>(d.work + d.grp_start[g]);
    n[g] = count_of(pairs, d.grp_len[g], d.grp_dense[g], int(i[g] + 1));
  }
  weight = n[0] > 0 && n[1] > 0 ? 1.0 / (n[0] * n[1]) : 0.0;
  return true;
}

// Stores the current row under cell p with weight w; false when the table
// is abandoned.
bool store_row(Design& d, int p, double w) {
  if (d.row.rowlen >= 1 && d.row.rowcols[d.row.rowlen - 1] > d.neq) {
    q7verror("Internal error: Invalid PREDICT design!", 3);
    d.fail_all(-4);
    throw Abort{};
  }
  if (w == 0.0) return true;
  if (d.cell_status(p) == 0) d.set_cell_status(p, d.sum_cell ? p : d.first_cell);
  if (std::int64_t(d.prdcount) + d.row.rowlen > d.mxlenpd) {
    d.slot(d.t, 16) = -3;
    return false;
  }
  for (int j = 0; j < d.row.rowlen; ++j) {
    const double v = d.row.rowvals[j];
    if (v == 0.0) continue;
    const int e = d.row.rowcols[j];
    if (!savecol(*d.pool, d.prdcount, d.lastnode, p, w * v, e)) {
      d.slot(d.t, 16) = -3;
      return false;
    }
    if (d.sum_cell) d.sumrow[e - 1] += w * v;
  }
  return true;
}

// Debug print of the design rows of the first cells of the table, read
// back from the equations' lists: per cell its (equation, value) pairs,
// ten to a line.
void prntdsgn(Design& d, int first, int count) {
  TraceLine().text("Predict design matrix for first ").I(6, count).text(" predicted values").put(d.dvmdlu);
  std::vector<std::vector<std::pair<int, double>>> rows(std::size_t(std::max(count, 0)));
  for (int e = 1; e <= d.neq; ++e) {
    if (d.pool->key(e) == 0) continue;
    for (int k = e, guard = 0; k >= 1 && guard <= d.prdcount; k = d.pool->link(k), ++guard) {
      const int c = d.pool->key(k) - first;
      if (c >= 0 && c < count) rows[std::size_t(c)].emplace_back(e, d.pool->value(k));
    }
  }
  for (int c = 0; c < count; ++c) {
    TraceLine line;
    line.text(" Cell").I(6, first + c);
    int n = 0;
    for (const auto& ev : rows[std::size_t(c)]) {
      if (n > 0 && n % 10 == 0) {
        line.put(d.dvmdlu);
        line.text("     ").X(6);
      }
      line.I(6, ev.first).G(14, 6, ev.second);
      ++n;
    }
    line.put(d.dvmdlu);
  }
}

// Debug lines at the end of a table: the cell statuses, the walk's flags,
// the last row and the design rows of the first cells.
void table_debug(Design& d, int start_npv, bool present) {
  if ((d.debug & 1) == 0 || !q7vchan_on(d.dvmdlu)) return;
  const int n = d.npv - start_npv;
  TraceLine pcode;
  pcode.text("PRD 400 PCODE");
  for (int c = 1; c <= std::min(n, 20); ++c) pcode.I(6, d.cell_status(start_npv + c));
  pcode.put(d.dvmdlu);
  TraceLine().text("INCR PRES DIAG").I(4, 1).I(4, present ? 1 : 0).I(4, d.sum_cell ? 1 : 0).put(d.dvmdlu);
  if (d.row.rowlen < 50) {
    TraceLine line;
    for (int j = 0; j < d.row.rowlen; ++j) line.I(6, d.row.rowcols[j]).G(14, 6, d.row.rowvals[j]);
    line.put(d.dvmdlu);
  }
  prntdsgn(d, start_npv + 1, std::min(n, 20));
}

}  // namespace

void table_walk(Design& d) {
  const int t = d.t;
  const int start_npv = d.npv;
  // Walked factors and the order of the odometer's digits (slowest first).
  std::vector<int> digits;
  for (int m = 1; m <= d.nfinmd; ++m) {
    const int k = d.T(m, 8);
    if (k < 1 || k > d.nfinmd) continue;
    if (d.T(k, 6) < 0 || d.T(k, 7) < 0 || d.D(k, 2) == 0) continue;
    digits.push_back(k);
  }
  // Walked factors listed in no slot 8 still walk, after the listed ones.
  for (int k = 1; k <= d.nfinmd; ++k)
    if (d.T(k, 6) >= 0 && d.T(k, 7) >= 0 && d.D(k, 2) != 0 &&
        std::find(digits.begin(), digits.end(), k) == digits.end())
      digits.push_back(k);
  for (int k : digits) {
    if (count_of_list(d, k) < 1) {
      // A walked factor with no values: no cell.
      d.slot(t, 15) = d.npv;
      return;
    }
  }
  // Strides of the classify factors for the cell index (fastest last).
  std::vector<std::int64_t> stride(digits.size(), 0);
  {
    std::int64_t s = 1;
    for (std::size_t q = digits.size(); q-- > 0;) {
      const int k = digits[q];
      if (d.T(k, 1) > 0) {
        stride[q] = s;
        s *= count_of_list(d, k);
        if (s <= 0 || s > 2147483647) {
          d.message(9);
          d.slot(t, 16) = -1;
          return;
        }
      }
    }
  }
  const bool lockstep = d.slot4 == -1;
  const int reserved = d.slot(t, 15);  // the table's last cell
  bool done = false;
  while (!done) {
    if (d.rescale)
      for (int k = 1; k <= d.nfinmd; ++k) d.P(d.lpwts + d.nfinmd + k - 1) = d.P(d.lpwts + k - 1);
    // 2. The step's values into the prediction point.
    std::int64_t cell_index = 1;
    for (std::size_t q = 0; q < digits.size(); ++q) {
      const int k = digits[q];
      const int w = width_of(d, k);
      const int i = d.T(k, 6);
      const auto place = [&](int kk) {
        const int wk = width_of(d, kk);
        const std::int64_t from = d.T(kk, 2) + std::int64_t(i) * wk;
        const int c = d.D(kk, 2);
        for (int j = 0; j < wk && c + j <= d.lbin; ++j)
          if (d.pv_ok(from + j, 1)) d.pointvals[c + j] = d.P(from + j);
      };
      place(k);
      if (d.T(k, 7) > 0)
        for (int kk = 1; kk <= d.nfinmd; ++kk)
          if (d.T(kk, 7) < 0 && d.T(kk, 3) > 0) place(kk);
      (void)w;
      if (d.T(k, 1) > 0) cell_index += i * stride[q];
    }
    // Lockstep lists: the step's cell is the common counter's.
    if (lockstep && !digits.empty()) cell_index = 1 + d.T(digits[0], 6);
    // 3. Levels implied by the classified factor of each chain.
    if (d.nassoc > 0) {
      chain_levels(d, d.na + 1, d.chain_cp[1]);
      chain_levels(d, 1, d.chain_cp[0]);
    }
    // 4. Each trait.
    for (int w = 1; w <= d.tn; ++w) {
      d.pointvals[0] = d.trait_pos > 0 && d.pv_ok(d.trait_pos + w - 1, 1) ? d.P(d.trait_pos + w - 1)
                       : d.trait_averaged                                  ? d.dpmv
                                                                           : w;
      double weight = 1.0;
      int p = 0;
      if (d.present && d.ndims > 0) {
        if (!present_weight(d, weight) || weight == 0.0) continue;
        p = int((cell_index - 1) * d.tn + start_npv + w);
        if (p > reserved) continue;
        d.npv = std::max(d.npv, p);
      } else {
        ++d.npv;
        if (d.npv > d.lenpc) {
          d.slot(t, 16) = -5;
          return;
        }
        d.set_cell_status(d.npv, 0);
        p = d.npv;
      }
      d.row.rowlen = 0;
      d.row.base = 0;
      if (!form_row(d, w)) return;
      if (!store_row(d, p, weight)) return;
    }
    // The counters advance.
    if (digits.empty()) break;
    if (lockstep) {
      bool advanced = false;
      for (int k : digits) {
        if (d.T(k, 6) + 1 < count_of_list(d, k)) {
          ++d.T(k, 6);
          advanced = true;
        } else {
          d.T(k, 6) = 0;
        }
      }
      done = !advanced;
    } else {
      std::size_t q = digits.size();
      for (;;) {
        if (q == 0) {
          done = true;
          break;
        }
        --q;
        const int k = digits[q];
        if (d.T(k, 6) + 1 < count_of_list(d, k)) {
          ++d.T(k, 6);
          break;
        }
        d.T(k, 6) = 0;
      }
    }
  }
  // Every cell of the table is counted, the empty ones included.
  const int last = std::max(d.npv, d.slot(t, 15));
  d.npv = last;
  d.slot(t, 15) = last;
  if (d.sum_cell) {
    ++d.npv;
    if (d.npv > d.lenpc) {
      d.slot(t, 16) = -5;
      return;
    }
    d.set_cell_status(d.npv, d.npv);
    if (std::int64_t(d.prdcount) + d.neq > d.mxlenpd) {
      d.slot(t, 16) = -3;
      return;
    }
    for (int e = 1; e <= d.neq; ++e)
      if (d.sumrow[e - 1] != 0.0 && !savecol(*d.pool, d.prdcount, d.lastnode, d.npv, d.sumrow[e - 1], e)) {
        d.slot(t, 16) = -3;
        return;
      }
  }
  const std::int64_t n = d.npv - start_npv;
  d.lenvar += d.sum_cell ? n : n * (n + 1) / 2;
  if (d.lenvar <= 0 && n > 0) {
    d.fail_all(-4);
    throw Abort{};
  }
  if (d.lenvar > 2147483647) {
    d.fail_all(-4);
    throw Abort{};
  }
  table_debug(d, start_npv, d.present && d.ndims > 0);
  if (d.notice_factor > 0) {
    const int g = d.notice_factor;
    d.report(TraceLine().text(" Notice: In averaging ").text(d.name(g)).text(" with ").I(4, d.fl(g))
                 .text(" levels for PREDICT ").I(4, t).str(), true);
    d.report("any excess weights are ignored and any shortfall are treated as ZERO.", true);
  }
}

}  // namespace velmor::prd
