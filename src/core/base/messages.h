// Folder base/: the services every core routine shares and that depend on no
// other part of the core: typed views of workspace words, the print bridge to
// the front and the user-interrupt checks through it, the message store and
// fault setter, numbered file channels and trace prints, the named control
// slots, random streams, index sorts, transposition, key ranks and the
// argument dump. It uses only the standard library.
//
// Services every core routine shares: the message store, the fault setter,
// progress lines, the numbered output channels with the number fields of
// trace lines, and the titled trace prints.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/base/words.h"

// ---------------------------------------------------------------------------
// Message store
// ---------------------------------------------------------------------------

// Up to 20 messages, each a level (0 free, 1 Note, 2 Notice, 3 Warning,
// 4 Error; 5 is accepted and ranks with Errors) and a blank-padded text of 128
// characters. Occupied slots always run unbroken from slot 1.
struct Q7vxer {
  static constexpr int kSlots = 20;
  static constexpr int kTextLen = 128;
  std::int32_t level[kSlots];
  char text[kSlots][kTextLen];
};

// The store itself (read access for tests and for the front's report after
// a fit).
const Q7vxer& q7vxer();

// Empties the store (all levels 0, texts blank). The fit entry calls this at
// the start of every fit so that messages of an earlier fit never influence a
// later one.
void q7vxer_reset();

// Stores, prints or clears the store by level:
//   1..5  store text at that level (an identical text is stored once; a full
//         store gives up its lowest-ranked oldest entry or discards the text);
//   >= 6  print the store on the console, leaving it unchanged;
//   <= 0  free all slots.
// textlen characters of text are read, stopping early at a NUL character.
void q7vcormsg(const char* text, const int& level, const int& textlen);

// As q7vcormsg, with severity 1, 2, 3 raised to 2, 3, 4 (Notice, Warning,
// Error); any other value is passed unchanged.
void q7verror(const char* text, const int& severity, const int& textlen);

// Convenience forms that take the text length from the text.
inline void q7vcormsg(std::string_view text, int level) {
  const int len = text.size() > 0x7fffffff ? 0x7fffffff : int(text.size());
  q7vcormsg(text.data(), level, len);
}
inline void q7verror(std::string_view text, int severity) {
  const int len = text.size() > 0x7fffffff ? 0x7fffffff : int(text.size());
  q7verror(text.data(), severity, len);
}

// Number of the 20 slots whose level is at least `level` (free slots count
// when level <= 0).
int q7verrlev(const int& level);

// Number of store requests (texts stored, or dropped as repeats or for want
// of room) at a level of at least `level` since the library was loaded; a
// routine compares two readings to learn what its own calls reported.
std::int64_t q7vxer_requests(int level);

// Prints the stored entries whose level lies in lowest..highest as the
// level-6 print does (an empty line first, then "tag: text" lines), nothing
// when there is none.
void q7vxer_print(int lowest, int highest);

// ---------------------------------------------------------------------------
// Faults and progress lines
// ---------------------------------------------------------------------------

// Stores code in ifail and returns 1, so that a caller writes
//   if (cond && q7vflt(ifail, 130)) return;
int q7vflt(int& ifail, const int& code);

// A step that finds the work array too short: its name (a phrase such as
// "the absorption") and what it needs beyond the array it was given (at
// least that much): 8-byte words, or nodes of the equation store or of the
// working-variate space, which the iteration turns into words. q7vshort sets
// fault 6 and records both; the front names them in its message. The record
// is cleared at the start of every pass.
enum class ShortUnit { words, store_nodes, wv_nodes };
struct WorkspaceShort {
  const char* step = nullptr;
  std::int64_t more = 0;
  ShortUnit unit = ShortUnit::words;
};
int q7vshort(int& ifail, const char* step, std::int64_t more, ShortUnit unit = ShortUnit::words);
const WorkspaceShort& workspace_short();
void workspace_short_clear();
// Puts the record in words: w words per node of its unit.
void workspace_short_in_words(std::int64_t store_node_words, std::int64_t wv_node_words);

// Progress line: the text (cut to 1023 characters) with the time of day on
// the console through fmessage_. unit is not read.
void q7vtme(const int& unit, const char* text, const int& textlen);
inline void q7vtme(int unit, std::string_view text) {
  const int len = text.size() > 0x7fffffff ? 0x7fffffff : int(text.size());
  q7vtme(unit, text.data(), len);
}

// ---------------------------------------------------------------------------
// Numbered output channels
// ---------------------------------------------------------------------------
//
// Channel 6 is the console (through the print bridge) and always writes.
// Channels 7, 11, 19, 28, 33 and 999 are text files named
// "velmor-channel-<n>.txt"; they write only after q7vchan_open has named the
// directory to hold them (the front does so when a debug option asks for
// traces), each file being created on its first line. Any other channel
// number writes nothing.

constexpr int kConsoleChannel = 6;
constexpr int kTraceChannel = 19;
constexpr int kArgsChannel = 999;

// Enables the file channels in directory dir (no file is created yet). An
// empty or null dir disables them. Files of an earlier directory are closed.
void q7vchan_open(const char* dir);
// Closes every open channel file and disables the file channels.
void q7vchan_close();
// True when a line written to the channel would go anywhere.
bool q7vchan_on(int unit);
// Writes one line (a line end is added) to the channel.
void q7vchan_line(int unit, std::string_view line);
// The file a channel writes to in the current directory ("" when none).
std::string q7vchan_path(int unit);

// ---------------------------------------------------------------------------
// Number fields of trace lines
// ---------------------------------------------------------------------------
//
// I(w) an integer right-aligned in w characters; A(w) a text in w characters
// (right-aligned when shorter, its first w characters when longer); F(w, d)
// fixed notation with d decimals; G(w, d) general notation: fixed with d
// significant digits followed by four blanks when x is 0 or 0.1 <= |x| < 10^d,
// otherwise exponent notation 0.d...dE+ee; X(n) n blanks. A value that does
// not fit its field is written as w asterisks.
class TraceLine {
 public:
  TraceLine& I(int w, long long v);
  TraceLine& A(int w, std::string_view s);
  TraceLine& F(int w, int d, double x);
  TraceLine& G(int w, int d, double x);
  TraceLine& X(int n);
  TraceLine& text(std::string_view s);
  const std::string& str() const { return s_; }
  bool empty() const { return s_.empty(); }
  // Writes the line to the channel and starts a new, empty one.
  void put(int unit);

 private:
  std::string s_;
};

// The single fields, for callers that build their own lines.
std::string fmt_I(int w, long long v);
std::string fmt_F(int w, int d, double x);
std::string fmt_G(int w, int d, double x);

// ---------------------------------------------------------------------------
// Titled trace prints (arrays counted from 1 as elsewhere in the core)
// ---------------------------------------------------------------------------

// The first min(n, 91) values of a packed lower triangle, one matrix row per
// line, the first line ending with the label.
void q7vplt(const char* label, const double* x, const int& n, const int& unit, const int& lablen);
// The first min(n, m, 700) values of a real vector.
void q7vpdpv(const char* label, const double* x, const int& n, const int& unit, const int& m,
             const int& lablen);
// The first min(n, m, 700) values of an integer vector.
void q7vpiv(const char* label, const int* iv, const int& n, const int& unit, const int& m,
            const int& lablen);
// A packed matrix of n values followed by the first column and, for mode >= 0,
// the rows first+1 .. of the sparse equation store (node k's value is x(n+k),
// its (key, next) pair the 32-bit integers 2k-1, 2k of pairs counted from 1).
void q7vpll(const char* label, const double* x, const int& n, velmor::Int32Slots pairs,
            const int& first, const int& last, const int& mode, const int& unit,
            const int& lablen);
