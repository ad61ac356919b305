// Orders the equations of a grid, an animal model's pedigree pattern and a
// random sparse pattern with variants B (codes 1 to 3), A (4 to 6) and C
// (11 to 13), with nested dissection (code 7; "7own": its pieces ordered by
// the project's own minimum degree in place of AMD, written as code -7) and
// with a minimum-degree routine alone on the graph of the sparse equations
// ("amd": the project's own, written as code 0; "libamd": SuiteSparse's AMD,
// written as code -1), and prints the time, the nodes used, the fill, the
// elimination's multiply-adds and a hash of the order; then, per pattern,
// the two minimum-degree orderers side by side. Built and run by
// bench/order.sh.
// Usage: order_bench [equations [directory [codes]]]
// codes: a comma-separated list (default 1,2,3,4,5,6,7,11,12,13,amd,libamd,7own).
// Times are processor seconds; REPS=n times every order n times and keeps
// the fastest (default 1).
// With a directory, every pattern is also written there for the other side
// of the bench (bench/order_amd.R): NAME.pat holds the number of sparse
// equations and then the pairs (row, column), row > column, of the sparse
// part as 32-bit integers counted from 1; NAME.txt holds one line per code:
// code, seconds, fill, order hash, fault.
#include <ctime>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/order/minimum_degree.h"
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

// Processor time of this process, in seconds: the bench runs on one thread,
// and processor time is disturbed less than wall-clock time by other work on
// the machine.
double cpu_seconds() {
  timespec t;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + 1e-9 * double(t.tv_nsec);
}

int repetitions() {
  const char* r = std::getenv("REPS");
  return r && std::atoi(r) > 1 ? std::atoi(r) : 1;
}

// One order's line of the side-by-side table.
struct Row {
  std::string what;
  double secs;
  fixtures::SymbolicFactor factor;
};

// A minimum-degree routine alone on the sparse equations' graph (0-based,
// both directions), timed without building the graph.
Row bench_md(const std::string& name, const fixtures::Pattern& pat, eqorder::MinimumDegreeRoutine md,
             const char* label, int code, std::FILE* out) {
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
  double secs = 1e300;
  for (int r = repetitions(); r > 0; --r) {
    const double t0 = cpu_seconds();
    if (md(n, xadj.data(), adjncy.data(), order) != eqorder::MinimumDegree::Done) {
      std::fprintf(stderr, "%s: minimum degree failed\n", label);
      std::exit(1);
    }
    secs = std::min(secs, cpu_seconds() - t0);
  }
  std::vector<int> seq;
  for (std::int32_t v : order) seq.push_back(v + pat.neqd + 1);
  const fixtures::SymbolicFactor f = fixtures::symbolic_factor(pat, seq);
  const unsigned long long hash = sequence_hash(seq);
  std::printf("%-14s %-7s  time %8.3f s  %30s fill %12lld  work %10.4g  order %016llx\n", name.c_str(), label, secs, "",
              f.fill, f.work, hash);
  std::fflush(stdout);
  if (out) std::fprintf(out, "%d %.6f %lld %016llx 0\n", code, secs, f.fill, hash);
  return {label, secs, f};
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
  std::vector<Row> rows;
  for (int code : codes) {
    if (code == 0) {
      rows.push_back(bench_md(name, pat, &eqorder::own_minimum_degree, "amd", 0, out));
      continue;
    }
    if (code == -1) {
      rows.push_back(bench_md(name, pat, &eqorder::library_minimum_degree, "libamd", -1, out));
      continue;
    }
    // Code -7 is code 7 with the pieces ordered by the project's own
    // minimum degree.
    const eqorder::MinimumDegreeRoutine pieces =
        eqorder::set_minimum_degree(code == -7 ? &eqorder::own_minimum_degree : nullptr);
    // Nodes for fill of up to 400 per row, at most 4.8 GB of address space.
    const int MAXLX = static_cast<int>(std::min<long long>(400 * st.lx + 400LL * NEQ, 600000000LL));
    Words LNODE(MAXLX), IW(NEQ), ISZ(NEQ), EQPOS(NEQ), MARK(NEQ);
    int LX = 0, IFAIL = 0;
    double secs = 1e300;
    for (int r = repetitions(); r > 0; --r) {
      fixtures::SparseStore copy = st;
      LX = static_cast<int>(copy.lx);
      IFAIL = 0;
      const std::vector<int> termeqs = {NEQ - 1}, termstruc = {10001};
      std::vector<int> struc(16, 0), slots(12, 0);
      struc[0] = 1;
      const int nterms = 1, lstruc = 16, nstruc = 1, neqhigh = 0, unit = 6;
      const bool trace = false;
      const double t0 = cpu_seconds();
      order_equations(copy.val.data(), copy.pairs(), LNODE.view(), LX, MAXLX, IW.view(), ISZ.view(), EQPOS.view(),
                      MARK.view(), neqd, NEQ, termeqs.data(), nterms, termstruc.data(), struc.data(), lstruc, nstruc,
                      neqhigh, nullptr, std::abs(code), slots.data(), trace, unit, IFAIL);
      secs = std::min(secs, cpu_seconds() - t0);
    }
    eqorder::set_minimum_degree(pieces);
    const velmor::Int32Slots E(EQPOS.w.get());
    std::vector<int> seq;
    for (int p = NEQ; p > neqd; --p) seq.push_back(E.get(2 * p - 1));
    // FNV-1a hash of the whole permutation, to compare orders between builds.
    std::uint64_t hash = 1469598103934665603ULL;
    for (int p = 1; p <= NEQ; ++p) {
      hash ^= static_cast<std::uint32_t>(E.get(2 * p - 1));
      hash *= 1099511628211ULL;
    }
    const fixtures::SymbolicFactor f = fixtures::symbolic_factor(pat, seq);
    std::printf("%-14s code %2d%s  time %8.3f s  nodes used %10d  fault %d  fill %12lld  work %10.4g  order %016llx\n",
                name.c_str(), std::abs(code), code < 0 ? "own" : "   ", secs, LX, IFAIL, f.fill, f.work,
                static_cast<unsigned long long>(hash));
    std::fflush(stdout);
    if (code == 7 || code == -7) rows.push_back({code == 7 ? "ND, AMD pieces" : "ND, own pieces", secs, f});
    if (out) std::fprintf(out, "%d %.6f %lld %016llx %d\n", code, secs, f.fill, static_cast<unsigned long long>(hash), IFAIL);
  }
  if (out) std::fclose(out);
  // The two minimum-degree orderers side by side: AMD's line against the
  // project's own (the line before it), as ratios.
  if (rows.empty()) return;
  std::printf("%-14s %-16s %9s %13s %11s   %s\n", name.c_str(), "orderer", "time s", "fill", "work",
              "AMD / own: time  fill  work");
  for (std::size_t k = 0; k < rows.size(); ++k) {
    const Row& r = rows[k];
    std::printf("%-14s %-16s %9.3f %13lld %11.4g", name.c_str(), r.what.c_str(), r.secs, r.factor.fill, r.factor.work);
    const Row* own = nullptr;
    for (const Row& o : rows)
      if ((r.what == "libamd" && o.what == "amd") || (r.what == "ND, AMD pieces" && o.what == "ND, own pieces")) own = &o;
    if (own)
      std::printf("   %15.3f %5.3f %5.3f", r.secs / own->secs, double(r.factor.fill) / double(own->factor.fill),
                  r.factor.work / own->factor.work);
    std::printf("\n");
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::atoi(argv[1]) : 100000;
  const std::string dir = argc > 2 ? argv[2] : "";
  std::vector<int> codes = {1, 2, 3, 4, 5, 6, 7, 11, 12, 13, 0, -1, -7};
  if (argc > 3) {
    codes.clear();
    const std::string list = argv[3];
    for (std::size_t i = 0; i < list.size();) {
      std::size_t j = list.find(',', i);
      if (j == std::string::npos) j = list.size();
      const std::string item = list.substr(i, j - i);
      codes.push_back(item == "amd" ? 0 : item == "libamd" ? -1 : item == "7own" ? -7 : std::atoi(item.c_str()));
      i = j + 1;
    }
  }
  // LEAF sets the size above which nested dissection splits every piece;
  // the whole graph's order is then compared with minimum degree's only if
  // LEAFCMP is set.
  std::unique_ptr<eqorder::DissectionLeaf> leaf_size;
  if (const char* leaf = std::getenv("LEAF"))
    leaf_size.reset(new eqorder::DissectionLeaf(std::atoi(leaf), std::getenv("LEAFCMP") != nullptr));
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
