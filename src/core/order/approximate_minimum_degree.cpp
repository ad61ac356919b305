// Minimum-degree ordering on a quotient graph.
//
// Eliminating a variable turns it into an element: the clique of its
// neighbours, kept as one list instead of all the fill edges. Each
// remaining variable holds a list of the elements it belongs to followed by
// the variables it is still joined to directly. Variables with the same
// list are indistinguishable and are merged into one supervariable, which is
// eliminated in one step. The degree of a variable is not computed exactly:
// after a pivot, the external degree of each variable i of the new element
// is bounded by
//   min(remaining - |i|, old degree + |Lme \ i|,
//       |Ai \ i| + |Lme \ i| + sum over the other elements e of i of |Le \ Lme|),
// where |Le \ Lme| comes for every element at once from one pass over the
// new element's variables. An element whose variables all lie in the new
// element is absorbed into it, and a variable left with the new element as
// its only tie is eliminated with the pivot.
//
// All lists live in one integer array; when the array is full the live
// lists are moved to its front. The quotient graph never needs more room
// than the graph it starts from, so room for one more element (at most n
// variables) beyond the starting lists always suffices.
// Routine: approximate_minimum_degree.

#include "core/order/approximate_minimum_degree.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>

namespace eqorder {

namespace {

// What a vertex is at a given moment.
enum : std::int8_t {
  kVariable = 0,  // a principal variable not yet eliminated
  kElement = 1,   // eliminated, and its element is still in use
  kGone = 2,      // an absorbed element, or a variable merged into another
  kDense = 3      // left out of the elimination, ordered last
};

}  // namespace

void approximate_minimum_degree(std::int32_t n, const std::int32_t* xadj, const std::int32_t* adjncy,
                                std::vector<std::int32_t>& order, std::int64_t room) {
  order.clear();
  if (n <= 0) return;
  order.resize(static_cast<std::size_t>(n));
  const std::size_t N = static_cast<std::size_t>(n);

  std::vector<std::int64_t> pe(N + 1, 0);  // start of each list in iw
  std::vector<std::int64_t> w(N, 0);       // marks; |Le \ Lme| + wflg for elements
  std::vector<std::int32_t> len(N, 0), elen(N, 0), nv(N, 1), degree(N, 0);
  std::vector<std::int32_t> head(N + 1, -1), next(N, -1), prev(N, -1);
  std::vector<std::int32_t> hhead(N, -1), hnext(N, -1);
  std::vector<std::uint32_t> hashv(N, 0);
  std::vector<std::int32_t> mnext(N, -1), mtail(N, 0);  // members of each supervariable
  std::vector<std::int8_t> status(N, kVariable);

  // Each edge once, as its lower vertex in the bucket of its higher one:
  // lists that give both directions, one direction only, or repeats, give
  // the same edges. Only the part of adjncy that xadj gives where it makes
  // sense is read, without self-loops and vertices out of range.
  auto for_each_entry = [&](auto f) {
    for (std::int32_t v = 0; v < n; ++v) {
      const std::int64_t r0 = xadj[v], r1 = xadj[v + 1];
      if (r0 < 0 || r1 < r0) continue;
      for (std::int64_t k = r0; k < r1; ++k) {
        const std::int32_t u = adjncy[k];
        if (u >= 0 && u < n && u != v) f(std::max(u, v), std::min(u, v));
      }
    }
  };
  std::int64_t listed = 0;
  for_each_entry([&](std::int32_t hi, std::int32_t) {
    ++pe[hi];
    ++listed;
  });
  std::int64_t edges = 0;
  std::unique_ptr<std::int32_t[]> iwv;
  std::int64_t iwlen;
  {
    std::unique_ptr<std::int32_t[]> lower(new std::int32_t[static_cast<std::size_t>(listed) + 1]);
    std::int64_t s = 0;
    for (std::size_t v = 0; v < N; ++v) {
      const std::int64_t c = pe[v];
      pe[v] = s;
      w[v] = s;
      s += c;
    }
    pe[N] = s;
    for_each_entry([&](std::int32_t hi, std::int32_t lo) { lower[w[hi]++] = lo; });
    // Repeats out of each bucket (next[lo] == hi marks lo as seen there),
    // the buckets moved together to the front; len counts both directions.
    for (std::int32_t v = 0; v < n; ++v) {
      const std::int64_t p0 = pe[v], p1 = pe[v + 1];
      pe[v] = edges;
      for (std::int64_t p = p0; p < p1; ++p) {
        const std::int32_t u = lower[p];
        if (next[u] == v) continue;
        next[u] = v;
        lower[edges++] = u;
        ++len[v];
        ++len[u];
      }
    }
    pe[N] = edges;
    // The lists of both directions and the room asked for, at least one
    // element of n variables; written before they are read.
    iwlen = 2 * edges + std::max<std::int64_t>(room < 0 ? (2 * edges) / 5 + n + 1 : room, n + 1);
    iwv.reset(new std::int32_t[static_cast<std::size_t>(iwlen)]);
    std::int64_t at = 0;
    for (std::size_t v = 0; v < N; ++v) {
      w[v] = at;
      at += len[v];
    }
    for (std::int32_t v = 0; v < n; ++v)
      for (std::int64_t p = pe[v], pend = pe[v + 1]; p < pend; ++p) {
        const std::int32_t u = lower[p];
        iwv[w[v]++] = u;
        iwv[w[u]++] = v;
      }
    for (std::size_t v = 0; v < N; ++v) pe[v] = w[v] - len[v];
  }
  std::fill(w.begin(), w.end(), 0);
  std::fill(next.begin(), next.end(), -1);
  std::int32_t* iw = iwv.get();
  std::int64_t dst = 2 * edges;
  // Dense rows: out of the graph, ordered last.
  const double dense_limit = std::max(16.0, 10.0 * std::sqrt(static_cast<double>(n)));
  std::int32_t ndense = 0;
  for (std::int32_t v = 0; v < n; ++v)
    if (static_cast<double>(len[v]) > dense_limit) {
      status[v] = kDense;
      nv[v] = 0;
      ++ndense;
    }
  if (ndense > 0) {
    dst = 0;
    for (std::int32_t v = 0; v < n; ++v) {
      const std::int64_t p0 = pe[v], p1 = p0 + len[v];
      pe[v] = dst;
      if (status[v] == kDense) {
        len[v] = 0;
        continue;
      }
      for (std::int64_t p = p0; p < p1; ++p)
        if (status[iw[p]] != kDense) iw[dst++] = iw[p];
      len[v] = static_cast<std::int32_t>(dst - pe[v]);
    }
  }
  std::int64_t pfree = dst;

  // Degree lists: head[d] is the first variable of degree d.
  std::int32_t* hd = head.data();
  std::int32_t* nx = next.data();
  std::int32_t* pv = prev.data();
  auto insert_degree = [&](std::int32_t i, std::int32_t d) {
    const std::int32_t f = hd[d];
    nx[i] = f;
    pv[i] = -1;
    if (f != -1) pv[f] = i;
    hd[d] = i;
  };
  auto remove_degree = [&](std::int32_t i) {
    const std::int32_t a = pv[i], b = nx[i];
    if (b != -1) pv[b] = a;
    if (a != -1)
      nx[a] = b;
    else
      hd[degree[i]] = b;
  };
  for (std::int32_t v = 0; v < n; ++v) {
    mtail[v] = v;
    if (status[v] != kVariable) continue;
    degree[v] = len[v];
    insert_degree(v, len[v]);
  }
  auto merge_members = [&](std::int32_t into, std::int32_t from) {
    mnext[mtail[into]] = from;
    mtail[into] = mtail[from];
  };

  // Moves the live lists below limit to the front of iw; returns where the
  // free part starts. The first entry of each list is replaced by a flag
  // naming its owner (and kept in pe meanwhile), so that one pass finds them.
  auto compact = [&](std::int64_t limit) {
    for (std::int32_t j = 0; j < n; ++j) {
      if ((status[j] != kVariable && status[j] != kElement) || len[j] == 0) continue;
      const std::int64_t p = pe[j];
      pe[j] = iw[p];
      iw[p] = -(j + 1);
    }
    std::int64_t to = 0;
    for (std::int64_t p = 0; p < limit;) {
      if (iw[p] >= 0) {
        ++p;
        continue;
      }
      const std::int32_t j = -iw[p] - 1;
      const std::int32_t first = static_cast<std::int32_t>(pe[j]);
      pe[j] = to;
      iw[to] = first;
      std::memmove(iw + to + 1, iw + p + 1, static_cast<std::size_t>(len[j] - 1) * sizeof(std::int32_t));
      to += len[j];
      p += len[j];
    }
    return to;
  };

  const std::int32_t nactive = n - ndense;
  std::int32_t nel = 0, mindeg = 0, out = 0;
  std::int64_t wflg = 1;
  std::int32_t* NV = nv.data();
  std::int32_t* DEG = degree.data();
  std::int8_t* ST = status.data();
  std::int64_t* W = w.data();

  while (nel < nactive) {
    // The pivot: a supervariable of least approximate degree.
    while (mindeg <= n && hd[mindeg] == -1) ++mindeg;
    if (mindeg > n) break;  // cannot happen while variables remain
    const std::int32_t me = hd[mindeg];
    remove_degree(me);
    const std::int32_t nvpiv = NV[me];
    nel += nvpiv;
    NV[me] = -nvpiv;

    // The new element Lme: the variables of me's elements and me's own
    // variables. Marked by a negative nv while in Lme.
    std::int64_t degme = 0, pme1, pme2;
    if (elen[me] == 0) {
      // No elements: Lme takes the place of me's own list.
      pme1 = pe[me];
      pme2 = pme1;
      for (std::int64_t p = pme1, pend = pme1 + len[me]; p < pend; ++p) {
        const std::int32_t i = iw[p];
        const std::int32_t nvi = NV[i];
        if (nvi <= 0) continue;
        degme += nvi;
        NV[i] = -nvi;
        iw[pme2++] = i;
        remove_degree(i);
      }
    } else {
      // Built at the end of iw; me's elements are absorbed as they are read.
      pme1 = pfree;
      pme2 = pfree;
      std::int64_t pm = pe[me];
      std::int32_t len_me = len[me];
      const std::int32_t elen_me = elen[me];
      for (std::int32_t k = 0; k <= elen_me; ++k) {
        std::int32_t e;
        std::int64_t p, pend;
        if (k < elen_me) {
          e = iw[pm++];
          --len_me;
          if (ST[e] != kElement) continue;
          p = pe[e];
          pend = p + len[e];
        } else {
          e = me;
          p = pm;
          pend = pm + len_me;
        }
        while (p < pend) {
          const std::int32_t i = iw[p++];
          const std::int32_t nvi = NV[i];
          if (nvi <= 0) continue;
          degme += nvi;
          NV[i] = -nvi;
          remove_degree(i);
          if (pme2 == iwlen) {
            // Full: keep only the unread parts of e and me, compact, and
            // move the part of Lme built so far down after the live lists.
            if (e != me) {
              pe[e] = p;
              len[e] = static_cast<std::int32_t>(pend - p);
              pe[me] = pm;
              len[me] = len_me;
            } else {
              pe[me] = p;
              len[me] = static_cast<std::int32_t>(pend - p);
            }
            const std::int64_t to = compact(pme1);
            const std::int64_t built = pme2 - pme1;
            std::memmove(iw + to, iw + pme1, static_cast<std::size_t>(built) * sizeof(std::int32_t));
            pme1 = to;
            pme2 = to + built;
            if (e != me) {
              p = pe[e];
              pend = p + len[e];
              pm = pe[me];
            } else {
              p = pe[me];
              pend = p + len[me];
            }
          }
          iw[pme2++] = i;
        }
        if (e != me) ST[e] = kGone;
      }
      pfree = pme2;
    }
    ST[me] = kElement;
    pe[me] = pme1;
    len[me] = static_cast<std::int32_t>(pme2 - pme1);
    elen[me] = 0;

    // |Le \ Lme| for every element e met by a variable of Lme: W[e] - wflg.
    for (std::int64_t p = pme1; p < pme2; ++p) {
      const std::int32_t i = iw[p];
      const std::int32_t nvi = -NV[i];
      for (std::int64_t q = pe[i], qend = pe[i] + elen[i]; q < qend; ++q) {
        const std::int32_t e = iw[q];
        if (ST[e] != kElement) continue;
        if (W[e] >= wflg)
          W[e] -= nvi;
        else
          W[e] = DEG[e] + wflg - nvi;
      }
    }

    // Degrees, pruned lists and hashes of the variables of Lme.
    for (std::int64_t p = pme1; p < pme2; ++p) {
      const std::int32_t i = iw[p];
      if (NV[i] >= 0) continue;
      const std::int32_t nvi = -NV[i];
      const std::int64_t p1 = pe[i], p2 = p1 + elen[i], p3 = p1 + len[i];
      std::int64_t pn = p1, deg = 0;
      std::uint32_t hash = 0;
      for (std::int64_t q = p1; q < p2; ++q) {
        const std::int32_t e = iw[q];
        if (ST[e] != kElement) continue;
        const std::int64_t dext = W[e] - wflg;
        if (dext > 0) {
          deg += dext;
          iw[pn++] = e;
          hash += static_cast<std::uint32_t>(e);
        } else {
          ST[e] = kGone;  // all of e lies in Lme: absorbed into me
        }
      }
      const std::int64_t ke = pn - p1;
      for (std::int64_t q = p2; q < p3; ++q) {
        const std::int32_t j = iw[q];
        const std::int32_t nvj = NV[j];
        if (nvj <= 0) continue;  // in Lme, me itself, or merged away
        deg += nvj;
        iw[pn++] = j;
        hash += static_cast<std::uint32_t>(j);
      }
      if (pn == p1) {
        // Tied to me alone: eliminated with me.
        NV[i] = 0;
        ST[i] = kGone;
        len[i] = 0;
        merge_members(me, i);
        nel += nvi;
        degme -= nvi;
        continue;
      }
      DEG[i] = static_cast<std::int32_t>(std::min<std::int64_t>(DEG[i], deg));
      // me goes at the end of the elements, the first variable to the end.
      // The list lost me as a variable or an absorbed element, so it has room.
      const std::int64_t q = p1 + ke;
      if (pn > q) iw[pn] = iw[q];
      iw[q] = me;
      ++pn;
      elen[i] = static_cast<std::int32_t>(ke + 1);
      len[i] = static_cast<std::int32_t>(pn - p1);
      hashv[i] = hash;
      const std::int32_t h = static_cast<std::int32_t>(hash % static_cast<std::uint32_t>(n));
      hnext[i] = hhead[h];
      hhead[h] = i;
    }
    DEG[me] = static_cast<std::int32_t>(degme);
    wflg += static_cast<std::int64_t>(n) + 1;

    // Supervariables: variables of Lme with the same list, found among
    // those with the same hash.
    for (std::int64_t p = pme1; p < pme2; ++p) {
      const std::int32_t i = iw[p];
      if (NV[i] >= 0) continue;
      const std::int32_t h = static_cast<std::int32_t>(hashv[i] % static_cast<std::uint32_t>(n));
      std::int32_t a = hhead[h];
      if (a == -1) continue;
      hhead[h] = -1;
      for (; a != -1 && hnext[a] != -1; a = hnext[a]) {
        const std::int32_t la = len[a], ela = elen[a];
        const std::uint32_t ha = hashv[a];
        bool marked = false;
        std::int32_t before = a;
        for (std::int32_t b = hnext[a]; b != -1;) {
          bool same = len[b] == la && elen[b] == ela && hashv[b] == ha;
          if (same) {
            if (!marked) {
              ++wflg;
              for (std::int64_t q = pe[a], qend = pe[a] + la; q < qend; ++q) W[iw[q]] = wflg;
              marked = true;
            }
            for (std::int64_t q = pe[b], qend = pe[b] + la; q < qend; ++q)
              if (W[iw[q]] != wflg) {
                same = false;
                break;
              }
          }
          const std::int32_t after = hnext[b];
          if (same) {
            NV[a] += NV[b];  // both negative while in Lme
            NV[b] = 0;
            ST[b] = kGone;
            len[b] = 0;
            merge_members(a, b);
            hnext[before] = after;
          } else {
            before = b;
          }
          b = after;
        }
      }
    }
    ++wflg;

    // Final degrees; Lme keeps its principal variables only.
    const std::int64_t nleft = nactive - nel;
    std::int64_t pn = pme1;
    for (std::int64_t p = pme1; p < pme2; ++p) {
      const std::int32_t i = iw[p];
      if (NV[i] >= 0) continue;
      const std::int32_t nvi = -NV[i];
      NV[i] = nvi;
      const std::int64_t d = std::min<std::int64_t>(DEG[i] + degme - nvi, nleft - nvi);
      DEG[i] = static_cast<std::int32_t>(d);
      insert_degree(i, DEG[i]);
      if (DEG[i] < mindeg) mindeg = DEG[i];
      iw[pn++] = i;
    }
    len[me] = static_cast<std::int32_t>(pn - pme1);
    if (pme2 == pfree) pfree = pn;
    if (len[me] == 0) ST[me] = kGone;
    NV[me] = 0;
    for (std::int32_t v = me; v != -1 && out < n; v = mnext[v]) order[static_cast<std::size_t>(out++)] = v;
  }
  for (std::int32_t v = 0; v < n && out < n; ++v)
    if (status[v] == kDense) order[static_cast<std::size_t>(out++)] = v;
}

}  // namespace eqorder
