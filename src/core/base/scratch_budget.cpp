// The budget of large optional scratch.
// Routines: scratch_fits, available_bytes, set_scratch_limit,
// scratch_refusals.
#include "core/base/scratch_budget.h"

#include <atomic>
#include <cstdio>
#include <cstring>

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace velmor {
namespace {

std::atomic<std::size_t> g_limit{0};
std::atomic<long> g_refusals{0};
std::atomic<double> g_reserved{0.0};

// The first number of the file's first line, or -1 (no file, "max").
double number_in(const char* path) {
  std::FILE* f = std::fopen(path, "r");
  if (f == nullptr) return -1.0;
  double v = -1.0;
  if (std::fscanf(f, "%lf", &v) != 1) v = -1.0;
  std::fclose(f);
  return v;
}

// The value of the "name: value kB" line of /proc/meminfo, in bytes, or -1.
double meminfo(const char* name) {
  std::FILE* f = std::fopen("/proc/meminfo", "r");
  if (f == nullptr) return -1.0;
  char line[256];
  double v = -1.0;
  const std::size_t len = std::strlen(name);
  while (std::fgets(line, sizeof line, f) != nullptr) {
    if (std::strncmp(line, name, len) != 0 || line[len] != ':') continue;
    double kb = 0.0;
    if (std::sscanf(line + len + 1, "%lf", &kb) == 1) v = kb * 1024.0;
    break;
  }
  std::fclose(f);
  return v;
}

void add_reserved(double bytes) {
  double v = g_reserved.load();
  while (!g_reserved.compare_exchange_weak(v, v + bytes)) {
  }
}

}  // namespace

double available_bytes() {
  double avail = meminfo("MemAvailable");
#if defined(_SC_AVPHYS_PAGES) && defined(_SC_PAGE_SIZE)
  if (avail < 0.0) {
    const long pages = sysconf(_SC_AVPHYS_PAGES), page = sysconf(_SC_PAGE_SIZE);
    if (pages > 0 && page > 0) avail = double(pages) * double(page);
  }
#endif
  if (avail < 0.0) avail = 16e9;
  // A control group's limit (version 2, then 1) less what the group uses.
  double most = number_in("/sys/fs/cgroup/memory.max");
  double used = number_in("/sys/fs/cgroup/memory.current");
  if (most < 0.0) {
    most = number_in("/sys/fs/cgroup/memory/memory.limit_in_bytes");
    used = number_in("/sys/fs/cgroup/memory/memory.usage_in_bytes");
  }
  if (most > 0.0 && used >= 0.0 && most - used < avail) avail = most > used ? most - used : 0.0;
  return avail;
}

bool scratch_fits(double bytes) {
  const double total = bytes + g_reserved.load();
  const std::size_t limit = g_limit.load();
  const bool ok = bytes >= 0.0 && (limit == 0 || total <= double(limit)) && total <= 0.5 * available_bytes();
  if (!ok) ++g_refusals;
  return ok;
}

std::size_t set_scratch_limit(std::size_t bytes) { return g_limit.exchange(bytes); }

long scratch_refusals() { return g_refusals.load(); }

ScratchReserve::ScratchReserve(double bytes) : bytes_(bytes > 0.0 ? bytes : 0.0) { add_reserved(bytes_); }

ScratchReserve::~ScratchReserve() { add_reserved(-bytes_); }

}  // namespace velmor
