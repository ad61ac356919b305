// Numbered output channels and the number fields of trace lines.
// Routines: q7vchan_open, q7vchan_close, q7vchan_on, q7vchan_line, q7vchan_path, fmt_I, fmt_F,
// fmt_G, TraceLine.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/base/bridge.h"
#include "core/base/messages.h"

namespace {

// The file channels the core writes to.
constexpr int kFileUnits[] = {7, 11, 19, 28, 33, 999};
constexpr int kNumFileUnits = int(sizeof kFileUnits / sizeof kFileUnits[0]);

// Shared state behind the channel functions. file and failed run parallel to kFileUnits, so one
// slot number indexes all three; a null file with failed unset means nothing has been written to
// that channel yet.
struct ChannelFiles {
  std::string dir;  // empty: file channels off
  std::FILE* file[kNumFileUnits] = {};
  bool failed[kNumFileUnits] = {};
  ~ChannelFiles() { close(); }
  // Clearing failed as well lets a channel that could not be written be tried again after the next
  // open.
  void close() {
    for (int i = 0; i < kNumFileUnits; ++i) {
      if (file[i]) std::fclose(file[i]);
      file[i] = nullptr;
      failed[i] = false;
    }
  }
};

// The single instance is built on first use, and its destructor closes whatever is still open at
// normal program exit.
ChannelFiles& files() {
  static ChannelFiles f;
  return f;
}

// Gives -1 for a unit that is not listed, so the result must be checked before it indexes the
// arrays.
int file_slot(int unit) {
  for (int i = 0; i < kNumFileUnits; ++i)
    if (kFileUnits[i] == unit) return i;
  return -1;
}

std::string stars(int w) { return std::string(w > 0 ? size_t(w) : 0, '*'); }

std::string right(int w, const std::string& s) {
  if (w <= 0) return std::string();
  // A number is never cut to fit: 12345 in a field of 3 becomes "***".
  if (int(s.size()) > w) return stars(w);
  return std::string(size_t(w) - s.size(), ' ') + s;
}

// Text of a value that is not finite, in a field of w.
std::string not_finite(int w, double x) {
  const char* t = std::isnan(x) ? "NaN" : (x > 0 ? "Infinity" : "-Infinity");
  std::string s(t);
  if (int(s.size()) > w && !std::isnan(x)) s = x > 0 ? "Inf" : "-Inf";
  return right(w, s);
}

// A fixed-notation text that may drop the leading zero of 0.xxx to fit.
std::string fit_number(int w, std::string s) {
  // At most one character is gained: "0.125" fits a field of 4 as ".125", and "-0.125" a field of
  // 5 as "-.125". Anything still too long turns into stars.
  if (int(s.size()) > w) {
    if (s.compare(0, 2, "0.") == 0) s.erase(0, 1);
    else if (s.compare(0, 3, "-0.") == 0) s.erase(1, 1);
  }
  return right(w, s);
}

}  // namespace

// Only records the directory, null meaning off; each file is created when its first line is
// written.
void q7vchan_open(const char* dir) {
  ChannelFiles& f = files();
  f.close();
  f.dir = (dir != nullptr) ? dir : "";
}

void q7vchan_close() {
  ChannelFiles& f = files();
  f.close();
  f.dir.clear();
}

bool q7vchan_on(int unit) {
  if (unit == kConsoleChannel) return true;
  const int slot = file_slot(unit);
  if (slot < 0) return false;
  const ChannelFiles& f = files();
  return !f.dir.empty() && !f.failed[slot];
}

std::string q7vchan_path(int unit) {
  const int slot = file_slot(unit);
  const ChannelFiles& f = files();
  if (slot < 0 || f.dir.empty()) return std::string();
  std::string path = f.dir;
  if (path.back() != '/') path += '/';
  return path + "velmor-channel-" + std::to_string(unit) + ".txt";
}

void q7vchan_line(int unit, std::string_view line) {
  if (unit == kConsoleChannel) {
    // The explicit length is needed because a string_view need not end with a zero.
    vprt_("%.*s\n", int(line.size()), line.data());
    return;
  }
  if (!q7vchan_on(unit)) return;
  ChannelFiles& f = files();
  const int slot = file_slot(unit);
  if (!f.file[slot]) {
    // Mode "w" empties a file left by an earlier run. The handle then stays open, so later lines
    // follow the first.
    f.file[slot] = std::fopen(q7vchan_path(unit).c_str(), "w");
    if (!f.file[slot]) {
      f.failed[slot] = true;
      return;
    }
  }
  std::FILE* fp = f.file[slot];
  if (std::fwrite(line.data(), 1, line.size(), fp) != line.size() || std::fputc('\n', fp) == EOF) {
    // After a failed write the channel stays off, and its lines are dropped, until q7vchan_open or
    // q7vchan_close resets the flag.
    std::fclose(fp);
    f.file[slot] = nullptr;
    f.failed[slot] = true;
  }
}

std::string fmt_I(int w, long long v) { return right(w, std::to_string(v)); }

std::string fmt_F(int w, int d, double x) {
  if (w <= 0) return std::string();
  if (!std::isfinite(x)) return not_finite(w, x);
  if (d < 0) d = 0;
  if (d > 60) d = 60;
  // Values beyond any field width need no digits.
  if (std::fabs(x) >= 1e80) return stars(w);
  // Below 1e80 the longest text is a sign, 80 digits, the point and 60 decimals, 142 characters,
  // which fits with its terminator.
  char buf[160];
  // Fixed notation always shows the decimal point, as in "12345.".
  std::snprintf(buf, sizeof buf, "%#.*f", d, x);
  return fit_number(w, buf);
}

std::string fmt_G(int w, int d, double x) {
  if (w <= 0) return std::string();
  if (!std::isfinite(x)) return not_finite(w, x);
  if (d < 1) d = 1;
  if (d > 40) d = 40;
  // Zero has no usable exponent, so it is handled first: width 16 with 7 digits gives "0.000000"
  // right-justified in 12 columns, then four blanks.
  if (x == 0.0) return fmt_F(w - 4, d - 1, 0.0) + "    ";
  // Decimal exponent of |x| after rounding to d significant digits.
  char buf[96];
  // Rounding comes before the choice of notation: with d = 7, 9.9999999 becomes 1.000000e+01, so k
  // is 2 and not 1.
  std::snprintf(buf, sizeof buf, "%.*e", d - 1, std::fabs(x));
  const char* e = std::strchr(buf, 'e');
  const int e10 = e ? std::atoi(e + 1) : 0;
  const int k = e10 + 1;  // |x| = 0.ddd x 10^k
  // The four blanks stand where an exponent would be, which keeps columns aligned. With w = 16 and
  // d = 7, 123.456 has k = 3 and prints as "123.4560" plus blanks; 0.05 has k = -1 and goes on to
  // "0.5000000E-01".
  if (k >= 0 && k <= d) return fmt_F(w - 4, d - k, x) + "    ";
  // Exponent notation: mantissa 0.d...d, exponent E+ee (or +eee beyond 99).
  std::string digits;
  for (const char* p = buf; p != e && *p; ++p)
    if (*p >= '0' && *p <= '9') digits += *p;
  std::string s = x < 0 ? "-0." : "0.";
  s += digits;
  const int ax = std::abs(k);
  char ex[16];
  // Both forms take four characters, because a three-digit exponent gives up the E: 1e120 with d =
  // 7 ends as "0.1000000+121".
  if (ax <= 99) std::snprintf(ex, sizeof ex, "E%c%02d", k < 0 ? '-' : '+', ax);
  else std::snprintf(ex, sizeof ex, "%c%03d", k < 0 ? '-' : '+', ax);
  s += ex;
  return fit_number(w, s);
}

TraceLine& TraceLine::I(int w, long long v) {
  s_ += fmt_I(w, v);
  return *this;
}

TraceLine& TraceLine::A(int w, std::string_view s) {
  if (w <= 0) return *this;
  // Unlike numbers, long text is cut to its first w characters; short text is padded on the left.
  if (int(s.size()) >= w) s_.append(s.data(), size_t(w));
  else s_.append(size_t(w) - s.size(), ' ').append(s.data(), s.size());
  return *this;
}

TraceLine& TraceLine::F(int w, int d, double x) {
  s_ += fmt_F(w, d, x);
  return *this;
}

TraceLine& TraceLine::G(int w, int d, double x) {
  s_ += fmt_G(w, d, x);
  return *this;
}

TraceLine& TraceLine::X(int n) {
  if (n > 0) s_.append(size_t(n), ' ');
  return *this;
}

TraceLine& TraceLine::text(std::string_view s) {
  s_.append(s.data(), s.size());
  return *this;
}

// The text is cleared even when the channel is off, so one TraceLine can build line after line in
// a loop.
void TraceLine::put(int unit) {
  q7vchan_line(unit, s_);
  s_.clear();
}
