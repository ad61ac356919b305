// The saved equation order EQNORD.BIN: validated on reading (a bad file is
// deleted and the order made afresh), written through a temporary file.
// Routines: eqnord_read, eqnord_write.
#include "core/iterate/saved_order.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <vector>

#include "core/base/messages.h"
#include "core/linalg/node_view.h"

namespace itr {

namespace {

// The header fills a whole 4000-byte record, the size of 1000 four-byte entries. The last entry
// record is not padded, so 2500 equations take 4000 + 10000 bytes.
constexpr std::size_t kRecord = 4000;
constexpr std::size_t kPerRecord = 1000;

struct File {
  std::FILE* f = nullptr;
  ~File() {
    if (f) std::fclose(f);
  }
};

// The fields are packed without gaps, which puts the 8-byte ones at offsets 12 and 20, so they are
// copied bytewise. eqnord_read must use the same offsets.
void header_bytes(const EqnordHeader& h, unsigned char* rec) {
  std::memset(rec, 0, kRecord);
  std::memcpy(rec, &h.neqd, 4);
  std::memcpy(rec + 4, &h.neq, 4);
  std::memcpy(rec + 8, &h.nfact, 4);
  std::memcpy(rec + 12, &h.issp, 8);
  std::memcpy(rec + 20, &h.top, 8);
}

void trace_closed(int unit, bool open) {
  TraceLine t;
  t.text("Closed:").text(open ? " T" : " F");
  t.put(unit);
}

}  // namespace

bool eqnord_read(const std::string& path, const EqnordHeader& now, velmor::Int32Slots order, int unit) {
  File in;
  in.f = std::fopen(path.c_str(), "rb");
  if (!in.f) {
    trace_closed(unit, false);
    return false;
  }
  // Closes before deleting, and clears the pointer so that the destructor does not close the file
  // a second time.
  auto reject = [&]() {
    std::fclose(in.f);
    in.f = nullptr;
    std::remove(path.c_str());
    trace_closed(unit, true);
    return false;
  };
  unsigned char rec[kRecord];
  if (std::fread(rec, 1, kRecord, in.f) != kRecord) return reject();
  EqnordHeader h;
  std::memcpy(&h.neqd, rec, 4);
  std::memcpy(&h.neq, rec + 4, 4);
  std::memcpy(&h.nfact, rec + 8, 4);
  std::memcpy(&h.issp, rec + 12, 8);
  std::memcpy(&h.top, rec + 20, 8);
  // The three counts must match exactly, while issp and top may be smaller in the file than they
  // are now. Testing neq here keeps the conversion to size_t below from wrapping.
  if (h.neqd != now.neqd || h.neq != now.neq || h.nfact != now.nfact || h.issp > now.issp || h.top > now.top ||
      now.neq < 1)
    return reject();
  const std::size_t n = std::size_t(now.neq);
  std::vector<std::int32_t> entries(n);
  for (std::size_t done = 0; done < n;) {
    const std::size_t m = std::min(kPerRecord, n - done);
    if (std::fread(entries.data() + done, 4, m, in.f) != m) return reject();
    done += m;
  }
  // Nothing may follow the last record.
  if (std::fgetc(in.f) != EOF) return reject();
  // With n entries, each within 1..n and none repeated, the order is a full permutation; for n =
  // 3, the entries 1, 3, 3 fail at the second 3.
  std::vector<char> seen(n + 1, 0);
  for (std::int32_t e : entries) {
    if (e < 1 || std::size_t(e) > n || seen[std::size_t(e)]) return reject();
    seen[std::size_t(e)] = 1;
  }
  // The caller's order is touched only after every check has passed, so a rejected file leaves it
  // as it was. Slots count from 1.
  const store::Pairs entry(order);
  for (std::size_t p = 0; p < n; ++p) entry.set_second(std::int64_t(p) + 1, entries[p]);
  return true;
}

bool eqnord_write(const std::string& path, const EqnordHeader& h, velmor::Int32Slots order, int unit) {
  std::random_device rd;
  char suffix[32];
  std::snprintf(suffix, sizeof suffix, ".tmp%08x", unsigned(rd()));
  const std::string tmp = path + suffix;
  File out;
  // The "x" mode refuses an existing file, so this early return must not delete the name: it may
  // belong to another run.
  out.f = std::fopen(tmp.c_str(), "wbx");
  if (!out.f) return false;
  bool ok = true;
  unsigned char rec[kRecord];
  header_bytes(h, rec);
  ok = std::fwrite(rec, 1, kRecord, out.f) == kRecord;
  std::vector<std::int32_t> buf(kPerRecord);
  for (std::int64_t done = 0; ok && done < h.neq;) {
    const std::int64_t m = std::min<std::int64_t>(kPerRecord, h.neq - done);
    for (std::int64_t k = 0; k < m; ++k) buf[std::size_t(k)] = store::Pairs(order).second(done + k + 1);
    ok = std::fwrite(buf.data(), 4, std::size_t(m), out.f) == std::size_t(m);
    done += m;
  }
  // Closing flushes buffered data and can itself fail, so it runs first, whatever ok holds, and
  // its result counts.
  ok = (std::fclose(out.f) == 0) && ok;
  out.f = nullptr;
  // Renaming only a completely written file keeps a partial order from appearing under the final
  // name.
  if (ok) ok = std::rename(tmp.c_str(), path.c_str()) == 0;
  if (!ok) {
    std::remove(tmp.c_str());
    return false;
  }
  TraceLine t;
  t.text("EQNORD.BIN written").I(8, h.neqd).I(8, h.neq).I(8, h.nfact).I(12, h.issp).I(12, h.top);
  t.put(unit);
  return true;
}

}  // namespace itr
