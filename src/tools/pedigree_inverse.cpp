// Inverse relationship matrix of an ordered pedigree as sparse row lists.
// Routines: q7vaig, q7vllin.
#include "tools/pedigree_inverse.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/base/scratch_budget.h"

namespace {

// One-based views of the node store.
struct Nodes {
  int* pairs;
  double* values;
  int& col(std::int64_t r) const { return pairs[2 * (r - 1)]; }
  int& next(std::int64_t r) const { return pairs[2 * (r - 1) + 1]; }
  double& val(std::int64_t r) const { return values[r - 1]; }
};

// Adds v to entry (row, c) of a row list, walking from node `from` (the row's
// head, or a node of that row whose column does not exceed c). A new node
// takes a copy of the node it is inserted before, so the head never moves.
// Returns the node that holds the entry, or 0 when the store is full.
std::int64_t add_entry(const Nodes& s, std::int64_t capacity, std::int64_t& nused, std::int64_t from, int c, double v) {
  std::int64_t node = from;
  while (s.col(node) < c) {
    const int nx = s.next(node);
    if (nx == 0) {
      // End of the row below c: append (rows always end in their diagonal,
      // so this is only a guard).
      if (nused >= capacity) return 0;
      const std::int64_t fresh = ++nused;
      s.col(fresh) = c;
      s.next(fresh) = 0;
      s.val(fresh) = v;
      s.next(node) = static_cast<int>(fresh);
      return fresh;
    }
    node = nx;
  }
  if (s.col(node) == c) {
    s.val(node) += v;
    return node;
  }
  if (nused >= capacity) return 0;
  const std::int64_t fresh = ++nused;
  s.col(fresh) = s.col(node);
  s.next(fresh) = s.next(node);
  s.val(fresh) = s.val(node);
  s.col(node) = c;
  s.val(node) = v;
  s.next(node) = static_cast<int>(fresh);
  return node;
}

// Raw entry k of the fill, one-based from 1 at fill.raw_base + 1: column,
// contributing identity, value.
int& raw_col(const RowFill& f, std::int64_t k) { return f.raw_pairs[2 * (k - f.raw_base - 1)]; }
int& raw_who(const RowFill& f, std::int64_t k) { return f.raw_pairs[2 * (k - f.raw_base - 1) + 1]; }
double& raw_val(const RowFill& f, std::int64_t k) { return f.raw_values[k - f.raw_base - 1]; }

// Sorts the raw entries [a, b) of one row by column, keeping the order of
// contribution among equal columns; returns the number of distinct columns.
std::int64_t sort_row(const RowFill& f, std::int64_t a, std::int64_t b, std::vector<RawEntry>& scratch) {
  if (b - a <= 32) {
    for (std::int64_t k = a + 1; k < b; ++k) {
      const int c = raw_col(f, k), w = raw_who(f, k);
      const double v = raw_val(f, k);
      std::int64_t j = k;
      for (; j > a && raw_col(f, j - 1) > c; --j) {
        raw_col(f, j) = raw_col(f, j - 1);
        raw_who(f, j) = raw_who(f, j - 1);
        raw_val(f, j) = raw_val(f, j - 1);
      }
      raw_col(f, j) = c;
      raw_who(f, j) = w;
      raw_val(f, j) = v;
    }
  } else {
    scratch.clear();
    for (std::int64_t k = a; k < b; ++k) scratch.push_back({raw_col(f, k), raw_who(f, k), raw_val(f, k)});
    std::stable_sort(scratch.begin(), scratch.end(),
                     [](const RawEntry& x, const RawEntry& y) { return x.col < y.col; });
    for (std::int64_t k = a; k < b; ++k) {
      const RawEntry& e = scratch[static_cast<size_t>(k - a)];
      raw_col(f, k) = e.col;
      raw_who(f, k) = e.who;
      raw_val(f, k) = e.value;
    }
  }
  std::int64_t distinct = 0;
  for (std::int64_t k = a; k < b; ++k)
    if (k == a || raw_col(f, k) != raw_col(f, k - 1)) ++distinct;
  return distinct;
}

// Turns the raw entries into the row lists: the off-diagonal entries of a
// row in ascending column order, then its diagonal (kept in the head until
// now). Entries that meet in one position are summed in the order they were
// contributed. Row r starts at node r; further nodes follow in row order
// from n + 1. Identities ng+1..done were built. Returns 0, or the identity
// at which a store of `capacity` nodes fills while the rows grow identity by
// identity (then the store is left as it is).
int build_rows(const Nodes& st, std::int64_t capacity, int n, int ng, int done, const RowFill& f, std::int64_t& nused) {
  std::vector<RawEntry> scratch;
  std::int64_t distinct = 0;
  for (int r = 1; r <= n; ++r)
    distinct += sort_row(f, f.start[static_cast<size_t>(r)], f.cursor[static_cast<size_t>(r)], scratch);
  if (n + distinct > capacity) {
    // Count the nodes each identity added: an entry's node was made by its
    // first contribution.
    std::vector<std::int64_t> created(static_cast<size_t>(done) + 2, 0);
    for (int r = 1; r <= n; ++r)
      for (std::int64_t k = f.start[static_cast<size_t>(r)]; k < f.cursor[static_cast<size_t>(r)]; ++k)
        if (k == f.start[static_cast<size_t>(r)] || raw_col(f, k) != raw_col(f, k - 1))
          ++created[static_cast<size_t>(raw_who(f, k))];
    std::int64_t used = n;
    for (int i = ng + 1; i <= done; ++i) {
      used += created[static_cast<size_t>(i)];
      if (used > capacity) return i;
    }
  }
  // Node w of the lists never passes the raw entry being read, so the raw
  // entries may lie in the store itself.
  std::int64_t w = n;
  for (int r = 1; r <= n; ++r) {
    const std::int64_t a = f.start[static_cast<size_t>(r)], b = f.cursor[static_cast<size_t>(r)];
    const double diag = st.val(r);
    std::int64_t node = r;
    bool head = true;
    auto put = [&](int col, double v) {
      if (!head) {
        ++w;
        st.next(node) = static_cast<int>(w);
        node = w;
      }
      head = false;
      st.col(node) = col;
      st.val(node) = v;
      st.next(node) = 0;
    };
    for (std::int64_t k = a; k < b;) {
      const int col = raw_col(f, k);
      double v = raw_val(f, k);
      for (++k; k < b && raw_col(f, k) == col; ++k) v += raw_val(f, k);
      put(col, v);
    }
    put(r, diag);
  }
  nused = w;
  return 0;
}

// Most identities live at once for the table of their relationships
// (128 MB).
constexpr int kLiveTableCap = 4096;

// The share of each parent in an identity's genes, as the ancestor walk of
// the inbreeding passes them: half from each parent, all from a parent that
// is both (selfing), (1 + selfing) / 2 from a sire whose mate is unknown.
// Returns the number of parents (0..2) written to p and w.
int gene_shares(int sj, int dj, double selfing, int p[2], double w[2]) {
  int k = 0;
  if (sj > 0 && dj == sj) {
    p[0] = sj;
    w[0] = 1.0;
    return 1;
  }
  if (sj > 0) {
    p[k] = sj;
    w[k++] = dj == 0 ? (1.0 + selfing) / 2.0 : 0.5;
  }
  if (dj > 0) {
    p[k] = dj;
    w[k++] = 0.5;
  }
  return k;
}

// Relationships among the identities that are yet to be parents, kept in a
// dense table: identity i enters with its row formed from its parents' rows
// and leaves after its last offspring. Each entering identity costs one pass
// over the live set, however deep the pedigree, where walking every
// identity's ancestors costs the square of the depth in a closed herd.
class LiveRelationships {
 public:
  // Sizes the table for identities 1..limit-1 (parents ped as q7vaig reads
  // them); false when more than `cap` identities would be live at once, or
  // when the memory of the table is refused (the ancestor walk then gives the
  // inbreeding).
  bool prepare(const int* ped, int limit, int cap) {
    try {
      return size_table(ped, limit, cap);
    } catch (const std::bad_alloc&) {
      *this = LiveRelationships();
      return false;
    }
  }
  bool size_table(const int* ped, int limit, int cap) {
    last_.assign(static_cast<size_t>(limit) + 1, 0);
    for (int i = 1; i < limit; ++i)
      for (int k = 0; k < 2; ++k) {
        const int p = ped[2 * static_cast<std::int64_t>(i) - 2 + k];
        if (p > 0) last_[static_cast<size_t>(p)] = i;
      }
    int live = 0, most = 0;
    for (int i = 1; i < limit; ++i) {
      if (last_[static_cast<size_t>(i)] > i) most = std::max(most, ++live);
      for (int k = 0; k < 2; ++k) {
        const int p = ped[2 * static_cast<std::int64_t>(i) - 2 + k];
        if (p > 0 && last_[static_cast<size_t>(p)] == i && (k == 0 || p != ped[2 * static_cast<std::int64_t>(i) - 2]))
          --live;
      }
      if (most > cap) return false;
    }
    if (!velmor::scratch_fits(8.0 * double(most) * double(most))) return false;
    size_ = most;
    table_.assign(static_cast<size_t>(size_) * static_cast<size_t>(size_), 0.0);
    slot_.assign(static_cast<size_t>(limit) + 1, -1);
    place_.assign(static_cast<size_t>(size_), -1);
    free_.clear();
    for (int k = size_ - 1; k >= 0; --k) free_.push_back(k);
    live_.clear();
    return true;
  }

  // Enters identity i with parents p[0..np-1] of shares w and Mendelian
  // sampling variance Di; returns its diagonal relationship. Parents whose
  // last offspring is i leave the table.
  double enter(int i, const int* p, const double* w, int np, double Di) {
    int ps[2] = {-1, -1};
    for (int a = 0; a < np; ++a) ps[a] = slot_[static_cast<size_t>(p[a])];
    double aii = Di;
    for (int a = 0; a < np; ++a)
      for (int b = 0; b < np; ++b) aii += w[a] * w[b] * at(ps[a], ps[b]);
    if (last_[static_cast<size_t>(i)] > i) {
      const int me = free_.back();
      free_.pop_back();
      double* row = &table_[static_cast<size_t>(me) * static_cast<size_t>(size_)];
      const double* r0 = np > 0 ? &table_[static_cast<size_t>(ps[0]) * static_cast<size_t>(size_)] : nullptr;
      const double* r1 = np > 1 ? &table_[static_cast<size_t>(ps[1]) * static_cast<size_t>(size_)] : nullptr;
      for (const int k : live_) {
        double v = 0.0;
        if (np > 0) v += w[0] * r0[k];
        if (np > 1) v += w[1] * r1[k];
        row[k] = v;
        table_[static_cast<size_t>(k) * static_cast<size_t>(size_) + static_cast<size_t>(me)] = v;
      }
      row[me] = aii;
      slot_[static_cast<size_t>(i)] = me;
      place_[static_cast<size_t>(me)] = static_cast<int>(live_.size());
      live_.push_back(me);
    }
    for (int a = 0; a < np; ++a)
      if (last_[static_cast<size_t>(p[a])] == i) leave(p[a]);
    return aii;
  }

 private:
  double at(int a, int b) const { return table_[static_cast<size_t>(a) * static_cast<size_t>(size_) + static_cast<size_t>(b)]; }

  void leave(int j) {
    const int me = slot_[static_cast<size_t>(j)];
    if (me < 0) return;
    slot_[static_cast<size_t>(j)] = -1;
    const int at = place_[static_cast<size_t>(me)];
    const int moved = live_.back();
    live_[static_cast<size_t>(at)] = moved;
    place_[static_cast<size_t>(moved)] = at;
    live_.pop_back();
    free_.push_back(me);
  }

  int size_ = 0;
  std::vector<double> table_;
  std::vector<int> last_, slot_, place_, free_, live_;
};

}  // namespace

int q7vllin(RowFill& out, const int& i, const int& s, const int& d, const double& p1, const double& p2,
            const double& delta, const int& mgs) {
  // Row i holds its diagonal alone: nothing reached it before i.
  out.values[i - 1] = delta;
  bool full = false;
  auto add = [&](int r, int c, double v) {
    if (r == c) {
      out.values[r - 1] += v;
      return;
    }
    std::int64_t& k = out.cursor[static_cast<size_t>(r)];
    if (k >= out.start[static_cast<size_t>(r) + 1]) {
      full = true;
      return;
    }
    raw_col(out, k) = c;
    raw_who(out, k) = i;
    raw_val(out, k) = v;
    ++k;
  };
  if (s > 0 && d > 0 && s < d) {
    add(s, s, p1 * p1 * delta);
    add(d, s, p1 * p2 * delta);
    add(d, d, p2 * p2 * delta);
    add(i, s, -p1 * delta);
    add(i, d, -p2 * delta);
  } else if (s > 0 && d > 0 && d < s) {
    add(d, d, p2 * p2 * delta);
    add(s, d, p1 * p2 * delta);
    add(s, s, p1 * p1 * delta);
    add(i, d, -p2 * delta);
    add(i, s, -p1 * delta);
  } else if (s > 0 && d == s) {
    const double p = mgs == 1 ? p1 + p2 : 1.0;
    add(s, s, p * p * delta);
    add(i, s, -p * delta);
  } else if (s > 0) {
    add(s, s, p1 * p1 * delta);
    add(i, s, -p1 * delta);
  } else if (d > 0) {
    add(d, d, p2 * p2 * delta);
    add(i, d, -p2 * delta);
  }
  return full ? 1 : 0;
}

void q7vaig(int* pairs, double* values, const std::int64_t& capacity, const int& n, std::int64_t& nused, double& logdet,
            const double& selfing, const int& mgs, const int& ibl, const double& inBreed, const int& xlink,
            const int& fmode, const int& method2, const int* ped, int& groups, const double& groupOffset, double* fgsx,
            double* onepf, double* F, double* L, double* D, int* link, int* stack1, int* stack2, const int* sex,
            const int& debug, int& ifault) {
  const Nodes st{pairs, values};
  ifault = 0;
  nused = 0;
  logdet = 0.0;
  if (n <= 0) return;

  // Shares passed from first and second parent: PX by sex code in X-linked
  // mode, PR otherwise.
  const double PX[2][2] = {{0.0, 0.5}, {1.0, 0.5}};
  double PR[2] = {0.5, 0.5};
  if (mgs == 1) PR[1] = 0.25;
  double FGENI[10];
  for (int k = 0; k < 10; ++k) FGENI[k] = std::ldexp(1.0, -(k + 1));

  auto s_of = [&](int j) { return ped[2 * static_cast<std::int64_t>(j) - 2]; };
  auto d_of = [&](int j) { return ped[2 * static_cast<std::int64_t>(j) - 1]; };
  auto sex_of = [&](int j) { return sex[j - 1]; };
  // Stacks of the inbred-line coancestry hold up to 2n + 2 entries.
  const std::int64_t stack_cap = 2 * static_cast<std::int64_t>(n) + 2;

  const int ng = std::max(0, std::min(groups, n));
  F[0] = -1.0;
  for (int k = 1; k <= n; ++k) {
    F[k] = 0.0;
    onepf[k - 1] = 0.0;
    L[k - 1] = 0.0;
    D[k - 1] = 0.0;
    link[k - 1] = 0;
  }
  for (int g = 1; g <= ng; ++g) F[g] = -1.0;
  if (groupOffset > 0) logdet = -ng * std::log(groupOffset);
  // The heads hold the diagonals while the rows fill.
  for (int g = 1; g <= ng; ++g) st.val(g) = groupOffset > 0 ? groupOffset : 0.0;
  // Off-diagonal entries each identity adds: the parent pair in the row of
  // the later parent, the parents in its own row. Each row gets a segment of
  // raw entries, in the store after the heads when they fit there.
  RowFill fill;
  fill.pairs = pairs;
  fill.values = values;
  fill.start.assign(static_cast<size_t>(n) + 2, 0);
  for (int i = ng + 1; i <= n; ++i) {
    const int s = ped[2 * static_cast<std::int64_t>(i) - 2], d = ped[2 * static_cast<std::int64_t>(i) - 1];
    if (s < 0 || d < 0 || s >= i || d >= i) continue;  // the build stops there
    if (s > 0 && d > 0 && s != d) {
      ++fill.start[static_cast<size_t>(std::max(s, d))];
      fill.start[static_cast<size_t>(i)] += 2;
    } else if (s > 0 || d > 0) {
      ++fill.start[static_cast<size_t>(i)];
    }
  }
  std::int64_t raw = 0;
  for (int r = 1; r <= n + 1; ++r) {
    const std::int64_t c = fill.start[static_cast<size_t>(r)];
    fill.start[static_cast<size_t>(r)] = n + 1 + raw;
    raw += c;
  }
  fill.cursor = fill.start;
  std::vector<int> spare_pairs;
  std::vector<double> spare_values;
  if (n + raw <= capacity) {
    fill.raw_pairs = pairs + 2 * static_cast<std::int64_t>(n);
    fill.raw_values = values + n;
  } else {
    spare_pairs.resize(2 * static_cast<size_t>(raw) + 2);
    spare_values.resize(static_cast<size_t>(raw) + 1);
    fill.raw_pairs = spare_pairs.data();
    fill.raw_values = spare_values.data();
  }
  fill.raw_base = n;
  nused = n;
  if (debug % 2 != 0) {
    char line[256];
    std::snprintf(line, sizeof line, " Q7VAIG %lld #IDs= %d %g %d %d %g %d Group= %d  Xlink= %d",
                  static_cast<long long>(capacity), n, selfing, mgs, ibl, inBreed, method2, ng, xlink);
    q7vchan_line(kTraceChannel, line);
  }

  // The plain autosomal case takes the inbreeding from a table of the live
  // identities' relationships when that table is small; otherwise (and in
  // the other modes) each identity walks its ancestors.
  LiveRelationships live;
  bool tabled = false;
  if (ibl == 0 && xlink == 0 && fmode == 0 && mgs == 0) {
    int limit = n + 1;
    for (int i = ng + 1; i <= n && limit > n; ++i) {
      const int s = s_of(i), d = d_of(i);
      if (s < 0 || d < 0 || s >= i || d >= i || (ng > 0 && s == 0)) limit = i;
    }
    bool plain_groups = true;
    for (int g = 1; g <= ng; ++g) plain_groups = plain_groups && s_of(g) == 0 && d_of(g) == 0;
    tabled = plain_groups && live.prepare(ped, limit, kLiveTableCap);
    for (int g = 1; tabled && g <= ng; ++g) live.enter(g, nullptr, nullptr, 0, 0.0);
  }

  auto Lr = [&](int k) -> double& { return L[k - 1]; };
  auto Dr = [&](int k) -> double& { return D[k - 1]; };
  auto LINK = [&](int k) -> int& { return link[k - 1]; };
  // Links identity k into the descending ancestor list after the moving
  // position, unless it is there, and adds v to its path coefficient.
  int pos = 0;
  auto addr = [&](int k, double v) {
    while (LINK(pos) > k) pos = LINK(pos);
    if (LINK(pos) != k) {
      LINK(k) = LINK(pos);
      LINK(pos) = k;
    }
    Lr(k) += v;
  };

  // One identity: its inbreeding, its Mendelian-sampling variance and its
  // contributions. Returns false where the build stops at i.
  auto identity = [&](int i) -> bool {
    LINK(i) = 0;
    const int s = s_of(i);
    const int d = d_of(i);
    if (s < 0 || d < 0 || s >= i || d >= i) {  // parents precede offspring
      return false;
    }
    if (ng > 0 && s == 0) {
      return false;
    }
    double Di = 0.0, Fi = 0.0, start = -1.0;
    bool path = false;
    double p1 = PR[0], p2 = PR[1];
    bool xmode = false;
    bool autosomal = false;
    if (ibl == 1) {
      if (s == d && s > 0) {
        return false;
      }
      if (s == 0 && d == 0) {
        Di = 2.0;
      } else if (s == 0 || d == 0) {
        Di = 1.5;
      } else {
        // Coancestry of two inbred lines by walking pairs down the pedigree.
        double c = 0.0;
        double* W = fgsx;
        std::int64_t top = 1;
        stack1[0] = std::min(s, d);
        stack2[0] = std::max(s, d);
        W[0] = 1.0;
        while (top > 0) {
          const int x = stack1[top - 1], y = stack2[top - 1];
          const double w = W[top - 1];
          if (x == y) {
            c += w;
            --top;
            continue;
          }
          if (top >= stack_cap) {
            return false;
          }
          W[top - 1] = w / 2;
          W[top] = w / 2;
          const int a = s_of(y), b = d_of(y);
          const int pmax = std::max(a, b), pmin = std::min(a, b);
          if (pmax == 0) {
            --top;
          } else {
            stack1[top - 1] = std::min(x, pmax);
            stack2[top - 1] = std::max(x, pmax);
            if (pmin > 0) {
              stack1[top] = std::min(x, pmin);
              stack2[top] = std::max(x, pmin);
              ++top;
            }
          }
        }
        Di = 1.0 - c;
      }
      Fi = inBreed;
    } else if (xlink > 0) {
      xmode = true;
      const int sx = sex_of(i);
      if (sx != 1 && sx != 2) {
        return false;
      }
      p1 = PX[sx - 1][0];
      p2 = PX[sx - 1][1];
      if (s == 0 && d == 0) {
        Di = sx == 1 ? 0.5 : 1.0;
      } else if (d == 0) {
        if (sex_of(s) != 1) {
          return false;
        }
        Di = 0.5;
      } else if (s == 0 && sx == 2) {
        if (sex_of(d) != 2) {
          return false;
        }
        Di = 0.25 * (3.0 - F[d]);
      } else {
        if (sex_of(d) != 2 || (s > 0 && sex_of(s) != 1)) {
          return false;
        }
        Di = 0.25 * (1.0 - F[d]);
        if (s > 0) {
          path = true;
          start = sx == 1 ? -0.5 : -1.0;
        }
      }
    } else {
      autosomal = true;
      if (s == 0 && d == 0) {
        if (fmode > 0) {
          const double x = fgsx[i - 1];
          if (x > 0) {
            if (x <= 1)
              Fi = x;
            else if (x > 10)
              Fi = 1.0 - std::ldexp(1.0, -10);
            else
              Fi = 1.0 - FGENI[static_cast<int>(std::floor(x)) - 1];
          }
        }
        Di = 1.0 + Fi;
      } else if (d == 0 && s > 0 && selfing > 0) {
        Di = 1.0 - (1.0 + selfing * selfing) * (1.0 + F[s]) / 4.0;
        PR[0] = (1.0 + selfing) / 2.0;
        Fi = selfing * (1.0 + F[s]) / 2.0;
      } else if (fmode > 0) {
        Di = 0.5 - 0.25 * (F[s] + F[d]);
        PR[0] = 0.5;
        if (s == 0 || d == 0) {
          const double x = fgsx[i - 1];
          if (std::isnan(x))
            Fi = 0.0;
          else
            Fi = x < 1 ? x : 1.0 - std::pow(0.5, std::floor(x));
          Di += Fi;
        } else {
          path = true;
        }
      } else {
        if (mgs == 0) {
          Di = 0.5 - 0.25 * (F[s] + F[d]);
          PR[0] = 0.5;
        } else {
          Di = (11.0 - 4.0 * F[s] - F[d]) / 16.0;
        }
        if (s == 0 || d == 0)
          Fi = inBreed;
        else
          path = true;
      }
      p1 = PR[0];
      p2 = PR[1];
      // Full sibs listed one after the other share their inbreeding.
      if (path && xlink == 0 && fmode == 0 && i >= 2 && s == s_of(i - 1) && d == d_of(i - 1)) {
        Fi = F[i - 1];
        path = false;
      }
    }
    Dr(i) = Di;
    if (tabled) {
      int p[2];
      double w[2];
      const int np = gene_shares(s, d, selfing, p, w);
      const double aii = live.enter(i, p, w, np, Di);
      if (path) {
        Fi = aii - 1.0;
        path = false;
      }
    }

    if (path) {
      // Path coefficients through the ancestors in descending order.
      Lr(i) = 1.0;
      int j = i;
      double sum = start;
      while (j != 0) {
        const int sj = s_of(j), dj = d_of(j);
        double R1, R2;
        if (xmode) {
          const int sx = sex_of(j);
          R1 = (sx == 1 || sx == 2) ? Lr(j) * PX[sx - 1][0] : 0.0;
          R2 = (sx == 1 || sx == 2) ? Lr(j) * PX[sx - 1][1] : 0.0;
        } else {
          R1 = Lr(j) * PR[0];
          R2 = Lr(j) * PR[1];
          // An ancestor with one parent passes the share of partial selfing.
          if (dj == 0) R1 = Lr(j) * (1.0 + selfing) / 2.0;
        }
        pos = j;
        if (sj > 0) {
          if (dj > sj) {
            addr(dj, R2);
            addr(sj, R1);
          } else if (std::int64_t(dj) == std::int64_t(sj) + mgs) {
            addr(sj, Lr(j));
          } else {
            addr(sj, R1);
            if (dj > 0) addr(dj, R2);
          }
        } else if (dj > 0) {
          addr(dj, R2);
        }
        sum += Lr(j) * Lr(j) * Dr(j);
        Lr(j) = 0.0;
        const int nj = LINK(j);
        LINK(j) = 0;
        j = nj;
      }
      Fi = sum;
      if (autosomal && fmode > 0) {
        // Generations of selfing after the cross.
        const double x = fgsx[i - 1];
        const double before = Fi;
        if (x >= 1) {
          const double kx = std::floor(std::min(x, 64.0));
          for (int k = 0; k < static_cast<int>(kx); ++k) Fi = (1.0 + Fi) / 2.0;
        } else if (x > Fi) {
          Fi = x;
        }
        Dr(i) += Fi - before;
      }
    }

    const double Dp = std::max(Dr(i), 5e-6);
    Fi = std::min(Fi, 0.99999);
    F[i] = Fi;
    onepf[i - 1] = 1.0 + Fi;
    logdet += std::log(Dp);
    const double delta = 1.0 / Dp;
    return q7vllin(fill, i, s, d, p1, p2, delta, mgs) == 0;
  };

  int stopped = 0;
  for (int i = ng + 1; i <= n; ++i) {
    if (!identity(i)) {
      stopped = i;
      break;
    }
  }
  const int done = stopped != 0 ? stopped - 1 : n;
  ifault = build_rows(st, capacity, n, ng, done, fill, nused);
  if (ifault == 0) ifault = stopped;
  if (ifault != 0) return;

  if (groupOffset <= 0) {
    int last = 0;
    int count = ng;
    for (int g = 1; g <= ng; ++g) {
      if (st.col(g) != g) {
        q7verror("Possible error in genetic group pedigree.", 1);
        const double r = std::round(4.0 * st.val(g));
        const long long progeny = (r > -1e15 && r < 1e15) ? static_cast<long long>(r) : 0;
        TraceLine line;
        line.I(7, progeny)
            .text(" direct progeny of groups ")
            .text(std::to_string(st.col(g)))
            .text(" and ")
            .text(std::to_string(g));
        line.put(7);
      } else if (st.val(g) == 0.0) {
        char text[64];
        if (groupOffset < 0) {
          --count;
        } else if (g <= last + 2) {
          std::snprintf(text, sizeof text, " Empty Genetic Group %02d", g);
          q7vcormsg(text, 1);
          --count;
        } else {
          std::int64_t at = g;
          for (int c = last + 1; c <= g - 1; ++c) {
            at = add_entry(st, capacity, nused, at, c, 1.0);
            if (at == 0) {
              ifault = g;
              return;
            }
          }
          std::snprintf(text, sizeof text, " Empty Genetic Group %02d generated a Constraint", g);
          q7verror(text, 1);
          count -= 2;
          last = g;
        }
      }
    }
    groups = count;
  }
}
