// Orders the equations of a grid, an animal model's pedigree pattern and a
// random sparse pattern with variants B (codes 1 to 3), A (4 to 6) and C
// (11 to 13), with nested dissection (code 7) and with the approximate
// minimum-degree routine alone on the graph of the sparse equations ("amd",
// written as code 0), and prints the time, the nodes used, the fill and a
// hash of the order. Built and run by bench/order.sh.
// Usage: order_bench [equations [directory [codes]]]
// codes: a comma-separated list (default 1,2,3,4,5,6,7,11,12,13,amd).
// With a directory, every pattern is also written there for the other side
// of the bench (bench/order_amd.R): NAME.pat holds the number of sparse
// equations and then the pairs (row, column), row > column, of the sparse
// part as 32-bit integers counted from 1; NAME.txt holds one line per code:
// code, seconds, fill, order hash.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/order/approximate_minimum_degree.h"
#include "core/order/nested_dissection.h"
#include "core/order/order.h"
#include "fixtures.h"

namespace {

// Words that are written before they are read: the node array of the
// ordering is large, and only the part in use is touched.
struct Words {
  std::unique_ptr<double[]> w;
  explicit Words(std::int64_t n) : w(new double[static_cast<std::size_t>(n) + 1]) {}
  velmor::Int32Slots view() { return velmor::Int32Slots(w.get()); }
};

void write_pattern(const std::string& path, const fixtures::Pattern& pat) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::exit(1);
  }
  const std::int32_t n = pat.neq - pat.neqd;
  std::fwrite(&n, sizeof n, 1, f);
  const auto low = pat.lower();
  for (int e = pat.neqd + 1; e <= pat.neq; ++e)
    for (int c : low[e])
      if (c > pat.neqd && c < e) {
        const std::int32_t ij[2] = {e - pat.neqd, c - pat.neqd};
        std::fwrite(ij, sizeof ij, 1, f);
      }
  std::fclose(f);
}

// FNV-1a hash of a sequence of equations.
std::uint64_t sequence_hash(const std::vector<int>& seq) {
  std::uint64_t hash = 1469598103934665603ULL;
  for (int e : seq) {
    hash ^= static_cast<std::uint32_t>(e);
    hash *= 1099511628211ULL;
  }
  return hash;
}

// The approximate minimum-degree routine alone on the sparse equations'
// graph (0-based, both directions), timed without building the graph.
void bench_amd(const std::string& name, const fixtures::Pattern& pat, std::FILE* out) {
  const int n = pat.neq - pat.neqd;
  const auto low = pat.lower();
  std::vector<std::int32_t> xadj(static_cast<std::size_t>(n) + 1, 0);
  for (int e = pat.neqd + 1; e <= pat.neq; ++e)
    for (int c : low[e])
      if (c > pat.neqd) {
        ++xadj[e - pat.neqd];
        ++xadj[c - pat.neqd];
      }
  for (int v = 0; v < n; ++v) xadj[v + 1] += xadj[v];
  std::vector<std::int32_t> adjncy(static_cast<std::size_t>(xadj[n])), at(xadj.begin(), xadj.end() - 1);
  for (int e = pat.neqd + 1; e <= pat.neq; ++e)
    for (int c : low[e])
      if (c > pat.neqd) {
        const int a = e - pat.neqd - 1, b = c - pat.neqd - 1;
        adjncy[at[a]++] = b;
        adjncy[at[b]++] = a;
      }
  std::vector<std::int32_t> order;
  const auto t0 = std::chrono::steady_clock::now();
  eqorder::approximate_minimum_degree(n, xadj.data(), adjncy.data(), order);
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::vector<int> seq;
  for (std::int32_t v : order) seq.push_back(v + pat.neqd + 1);
  const long long fill = fixtures::symbolic_fill(pat, seq);
  const unsigned long long hash = sequence_hash(seq);
  std::printf("%-14s amd      time %8.3f s  %30s fill %12lld  order %016llx\n", name.c_str(), secs, "", fill, hash);
  std::fflush(stdout);
  if (out) std::fprintf(out, "0 %.6f %lld %016llx 0\n", secs, fill, hash);
}

void bench(const std::string& name, const std::string& file, const fixtures::Pattern& pat, bool natural,
           const std::string& dir, const std::vector<int>& codes) {
  fixtures::SparseStore st = fixtures::pattern_store(pat);
  const int NEQ = pat.neq, neqd = pat.neqd;
  std::vector<int> natseq;
  for (int e = NEQ; e > neqd; --e) natseq.push_back(e);
  if (natural)
    std::printf("%-14s neq %7d  natural order fill %12lld\n", name.c_str(), NEQ, fixtures::symbolic_fill(pat, natseq));
  std::FILE* out = nullptr;
  if (!dir.empty()) {
    write_pattern(dir + "/" + file + ".pat", pat);
    out = std::fopen((dir + "/" + file + ".txt").c_str(), "w");
  }
  for (int code : codes) {
    if (code == 0) {
      bench_amd(name, pat, out);
      continue;
    }
    // Nodes for fill of up to 400 per row, at most 4.8 GB of address space.
    const int MAXLX = static_cast<int>(std::min<long long>(400 * st.lx + 400LL * NEQ, 600000000LL));
    Words LNODE(MAXLX), IW(NEQ), ISZ(NEQ), EQPOS(NEQ), MARK(NEQ);
    int LX = static_cast<int>(st.lx), IFAIL = 0;
    const std::vector<int> termeqs = {NEQ - 1}, termstruc = {10001};
    std::vector<int> struc(16, 0), slots(12, 0);
    struc[0] = 1;
    const int nterms = 1, lstruc = 16, nstruc = 1, neqhigh = 0, unit = 6;
    const bool trace = false;
    const auto t0 = std::chrono::steady_clock::now();
    order_equations(st.val.data(), st.pairs(), LNODE.view(), LX, MAXLX, IW.view(), ISZ.view(), EQPOS.view(),
                    MARK.view(), neqd, NEQ, termeqs.data(), nterms, termstruc.data(), struc.data(), lstruc, nstruc,
                    neqhigh, nullptr, code, slots.data(), trace, unit, IFAIL);
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    const velmor::Int32Slots E(EQPOS.w.get());
    std::vector<int> seq;
    for (int p = NEQ; p > neqd; --p) seq.push_back(E.get(2 * p - 1));
    // FNV-1a hash of the whole permutation, to compare orders between builds.
    std::uint64_t hash = 1469598103934665603ULL;
    for (int p = 1; p <= NEQ; ++p) {
      hash ^= static_cast<std::uint32_t>(E.get(2 * p - 1));
      hash *= 1099511628211ULL;
    }
    const long long fill = fixtures::symbolic_fill(pat, seq);
    std::printf("%-14s code %2d  time %8.3f s  nodes used %10d  fault %d  fill %12lld  order %016llx\n", name.c_str(),
                code, secs, LX, IFAIL, fill, static_cast<unsigned long long>(hash));
    std::fflush(stdout);
    if (out) std::fprintf(out, "%d %.6f %lld %016llx %d\n", code, secs, fill, static_cast<unsigned long long>(hash), IFAIL);
  }
  if (out) std::fclose(out);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string dir = argc > 2 ? argv[2] : "";
  std::vector<int> codes = {1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 0};
  if (argc > 3) {
    codes.clear();
    const std::string list = argv[3];
    for (std::size_t i = 0; i < list.size();) {
      std::size_t j = list.find(',', i);
      if (j == std::string::npos) j = list.size();
      const std::string item = list.substr(i, j - i);
      codes.push_back(item == "amd" ? 0 : std::atoi(item.c_str()));
      i = j + 1;
    }
  }
  // LEAF sets the size above which nested dissection splits every piece;
  // the whole graph's order is then compared with minimum degree's only if
  // LEAFCMP is set.
  if (const char* leaf = std::getenv("LEAF"))
    eqorder::set_dissection_leaf(std::atoi(leaf), std::getenv("LEAFCMP") != nullptr);
  // PATTERNS (comma-separated: grid, animal, random) limits the patterns.
  const char* only = std::getenv("PATTERNS");
  auto wanted = [&](const char* name) { return !only || std::string(only).find(name) != std::string::npos; };
  // PATFILE names a pattern written as the .pat files here are (the order,
  // then the pairs below the diagonal, 32-bit integers): it is ordered alone.
  if (const char* path = std::getenv("PATFILE")) {
    std::FILE* f = std::fopen(path, "rb");
    std::int32_t m = 0, ij[2];
    if (!f || std::fread(&m, sizeof m, 1, f) != 1 || m < 1) {
      std::fprintf(stderr, "cannot read %s\n", path);
      return 1;
    }
    fixtures::Pattern p;
    p.neqd = 1;
    p.neq = 1 + m;
    while (std::fread(ij, sizeof ij, 1, f) == 1)
      if (ij[0] != ij[1] && ij[0] >= 1 && ij[0] <= m && ij[1] >= 1 && ij[1] <= m)
        p.edges.push_back({1 + ij[0], 1 + ij[1]});
    std::fclose(f);
    bench("pattern file", "file" + std::to_string(m), p, false, dir, codes);
    return 0;
  }
  int side = 1;
  while ((side + 1) * (side + 1) <= n) ++side;
  const std::string g = "grid " + std::to_string(side) + "x" + std::to_string(side);
  if (wanted("grid")) bench(g, "grid" + std::to_string(side), fixtures::grid_pattern(side, side), true, dir, codes);
  if (wanted("animal"))
    bench("animal model", "animal" + std::to_string(n), fixtures::animal_pattern(n, 7), n <= 20000, dir, codes);
  if (wanted("random"))
    bench("random", "random" + std::to_string(n), fixtures::random_pattern(n, 2.0, 7), n <= 20000, dir, codes);
  return 0;
}
