// Message store, fault setter and progress lines.
// Routines: q7vxer, q7vxer_reset, q7vcormsg, q7verror, q7verrlev, q7vxer_print, q7vflt, q7vshort, q7vtme.
#include "core/base/messages.h"

#include <cstring>

#include "core/base/bridge.h"
#include "core/base/fault_codes.h"

namespace {

// Holds up to 20 levelled messages in one static block, filled from the first free slot so that
// slot order is also age order. Storing, printing and clearing all go through q7vcormsg, chosen by
// level; q7verror only shifts the severity before calling it. Beside the store stand the fault
// setter, a single record of the latest workspace shortage and the progress line. The request
// counts are not touched by a reset or a clear.
Q7vxer store_block = [] {
  Q7vxer s{};
  std::memset(s.text, ' ', sizeof s.text);
  return s;
}();

// Store requests by level 1 .. 5.
std::int64_t requests[6] = {0, 0, 0, 0, 0, 0};

// Number of characters of a text passed with its length: at most len, ending
// early at a NUL character.
int text_length(const char* text, int len) {
  // The search for the NUL stays within len characters, so the text need not be terminated.
  if (text == nullptr || len <= 0) return 0;
  const void* nul = std::memchr(text, '\0', static_cast<size_t>(len));
  return nul ? int(static_cast<const char*>(nul) - text) : len;
}

// True when the stored slot text, blank-padded, equals the new text, the
// shorter of the two padded with blanks.
bool same_text(const char* slot, const char* text, int len) {
  const int n = len < Q7vxer::kTextLen ? len : Q7vxer::kTextLen;
  if (std::memcmp(slot, text, static_cast<size_t>(n)) != 0) return false;
  // For a new text of 5 characters, slot characters 5 to 127 must be blank; for one longer than
  // the slot, the second loop asks the same of its excess.
  for (int i = n; i < Q7vxer::kTextLen; ++i)
    if (slot[i] != ' ') return false;
  for (int i = Q7vxer::kTextLen; i < len; ++i)
    if (text[i] != ' ') return false;
  return true;
}

void put_slot(int slot, const char* text, int len, int level) {
  store_block.level[slot] = level;
  const int n = len < Q7vxer::kTextLen ? len : Q7vxer::kTextLen;
  // Blanking the whole slot first leaves no tail of a longer earlier text, which same_text and the
  // trimming in q7vxer_print depend on.
  std::memset(store_block.text[slot], ' ', Q7vxer::kTextLen);
  if (n > 0) std::memcpy(store_block.text[slot], text, static_cast<size_t>(n));
}

// Tags of levels 1 to 5, seven characters each.
const char* tag(int level) {
  switch (level) {
    case 1: return "   Note";
    case 2: return " Notice";
    case 3: return "Warning";
    case 4: return "  Error";
    default: return "  Fatal";
  }
}

}  // namespace

void q7vxer_print(int lowest, int highest) {
  bool first = true;
  for (int s = 0; s < Q7vxer::kSlots && store_block.level[s] > 0; ++s) {
    const int level = store_block.level[s];
    if (level < lowest || level > highest) continue;
    if (first) vprt_("\n");
    first = false;
    int n = Q7vxer::kTextLen;
    while (n > 0 && store_block.text[s][n - 1] == ' ') --n;
    // Slot texts carry no NUL, so the precision n is what ends the output.
    vprt_("%s: %.*s\n", tag(level), n, store_block.text[s]);
  }
}

const Q7vxer& q7vxer() { return store_block; }

void q7vxer_reset() {
  for (auto& l : store_block.level) l = 0;
  std::memset(store_block.text, ' ', sizeof store_block.text);
}

void q7vcormsg(const char* text, const int& level, const int& textlen) {
  if (level <= 0) {
    // Freeing the levels is enough: the old texts stay, but put_slot overwrites a slot completely
    // before it counts again.
    for (auto& l : store_block.level) l = 0;
    return;
  }
  if (level >= 6) {
    q7vxer_print(1, 5);
    return;
  }
  // Counted before the search, so repeats and discarded texts are included.
  ++requests[level];
  const int len = text_length(text, textlen);
  int first_note = -1, first_notice = -1, first_warning = -1;
  for (int s = 0; s < Q7vxer::kSlots; ++s) {
    const int l = store_block.level[s];
    // Occupied slots are unbroken, so the first free slot proves that no later one can hold a
    // repeat.
    if (l == 0) {
      put_slot(s, text, len, level);
      return;
    }
    if (same_text(store_block.text[s], text, len)) return;
    if (l == 1 && first_note < 0) first_note = s;
    if (l == 2 && first_notice < 0) first_notice = s;
    if (l == 3 && first_warning < 0) first_warning = s;
  }
  // Full: give up the oldest entry of the lowest level that the new message
  // outranks or equals; discard the new one when every entry outranks it.
  int give = first_note;
  // With a full store lacking Notes, a Notice replaces the oldest Notice, and is discarded if
  // there is none. An Error facing only levels 4 and 5 takes slot 0, the oldest of all.
  if (give < 0 && level >= 2) give = first_notice;
  if (give < 0 && level >= 3) give = first_warning;
  if (give < 0 && level >= 4) give = 0;
  if (give < 0) return;
  // Closing the gap keeps the slots in age order and frees the last one for the new text.
  for (int s = give; s + 1 < Q7vxer::kSlots; ++s) {
    store_block.level[s] = store_block.level[s + 1];
    std::memcpy(store_block.text[s], store_block.text[s + 1], Q7vxer::kTextLen);
  }
  put_slot(Q7vxer::kSlots - 1, text, len, level);
}

void q7verror(const char* text, const int& severity, const int& textlen) {
  // Severities 3 and 4 both end as level 4.
  const int level = (severity >= 1 && severity <= 3) ? severity + 1 : severity;
  q7vcormsg(text, level, textlen);
}

int q7verrlev(const int& level) {
  int count = 0;
  for (int l : store_block.level)
    if (l >= level) ++count;
  return count;
}

std::int64_t q7vxer_requests(int level) {
  std::int64_t count = 0;
  for (int l = level < 1 ? 1 : level; l <= 5; ++l) count += requests[l];
  return count;
}

int q7vflt(int& ifail, const int& code) {
  ifail = code;
  return 1;
}

namespace {
WorkspaceShort short_record;
}  // namespace

int q7vshort(int& ifail, const char* step, std::int64_t more, ShortUnit unit) {
  // Only the pointer is kept, so step must outlive the record, as a string literal does.
  short_record.step = step;
  short_record.more = more > 1 ? more : 1;
  short_record.unit = unit;
  return q7vflt(ifail, fault::kShortOfSpace);
}

const WorkspaceShort& workspace_short() { return short_record; }

void workspace_short_clear() { short_record = WorkspaceShort(); }

void workspace_short_in_words(std::int64_t store_node_words, std::int64_t wv_node_words) {
  WorkspaceShort& s = short_record;
  if (s.unit == ShortUnit::store_nodes) s.more *= store_node_words;
  if (s.unit == ShortUnit::wv_nodes) s.more *= wv_node_words;
  // Marking the record as words makes a second call leave the amount alone.
  s.unit = ShortUnit::words;
}

void q7vtme(const int& /*unit*/, const char* text, const int& textlen) {
  constexpr int kBuf = 1024;
  char buf[kBuf];
  std::memset(buf, ' ', sizeof buf);
  int n = text_length(text, textlen);
  // Leaves room for the terminating NUL in the buffer.
  if (n > kBuf - 1) n = kBuf - 1;
  if (n > 0) std::memcpy(buf, text, static_cast<size_t>(n));
  buf[n] = '\0';
  fmessage_(buf, kBuf);
}
