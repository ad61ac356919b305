// Titled trace prints of vectors, packed matrices and sparse store rows.
// Routines: q7vplt, q7vpdpv, q7vpiv, q7vpll.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "core/base/messages.h"
#include "core/base/packed_index.h"

namespace {

// The result is a view into the caller's characters, cut at the first NUL or at len, whichever
// comes first; the label needs no terminator if it fills len.
std::string_view label_text(const char* label, int len) {
  if (label == nullptr || len <= 0) return std::string_view();
  const void* nul = std::memchr(label, '\0', static_cast<size_t>(len));
  const size_t n = nul ? size_t(static_cast<const char*>(nul) - label) : size_t(len);
  return std::string_view(label, n);
}

// Collects values into lines that begin with one blank; a line is written
// only when it holds something beyond that blank.
class Lines {
 public:
  explicit Lines(int unit) : unit_(unit) { line_.X(1); }
  TraceLine& cur() { return line_; }
  void end() {
    // A line holding only its blank is dropped, so calling end() again straight after a written
    // line adds no empty line.
    if (line_.str().size() > 1) line_.put(unit_);
    line_ = TraceLine();
    line_.X(1);
  }

 private:
  int unit_;
  TraceLine line_;
};

// Node k, counted from 1, owns two adjacent integers, its key and its link: node 3 uses slots 4
// and 5.
int key_of(velmor::Int32Slots pairs, long long node) { return pairs.get(2 * (node - 1)); }
int next_of(velmor::Int32Slots pairs, long long node) { return pairs.get(2 * (node - 1) + 1); }

}  // namespace

void q7vplt(const char* label, const double* x, const int& n, const int& unit, const int& lablen) {
  if (!q7vchan_on(unit)) return;
  // 91 = 1 + 2 + ... + 13, a packed triangle of 13 rows; later values are not printed.
  const int cnt = std::min(n, 91);
  if (cnt < 1) return;
  Lines out(unit);
  int k = 0;  // values written
  // Stops at cnt even inside a row, and k carries on between calls: with n = 5 the rows get 1, 2
  // and 2 values.
  auto put = [&](int count, char kind, int w, int d) {
    for (int c = 0; c < count && k < cnt; ++c, ++k) {
      if (kind == 'F') out.cur().F(w, d, x[k]);
      else out.cur().G(w, d, x[k]);
    }
  };
  out.cur().G(13, 6, x[k++]).A(10, label_text(label, lablen));
  out.end();
  for (int r = 2; r <= 13 && k < cnt; ++r) {
    if (r <= 7) {
      put(r, 'G', 12, 5);
    } else if (r == 8) {
      // From row 8 on the leading columns get narrower fields, so the widths of rows 8 to 10 add
      // up to 80 to 87, close to the 84 of row 7.
      put(5, 'G', 10, 3);
      put(3, 'G', 12, 5);
    } else if (r == 9) {
      put(7, 'G', 9, 2);
      put(2, 'G', 12, 5);
    } else {
      put(8, 'F', 7, 2);
      put(2, 'G', 12, 5);
      // Rows 11 to 13 put their first ten values on one line and the other r - 10 on a second. If
      // the values ran out at ten, the second line is empty and end() drops it.
      if (r > 10) {
        out.end();
        put(r - 10, 'G', 12, 5);
      }
    }
    out.end();
  }
}

void q7vpdpv(const char* label, const double* x, const int& n, const int& unit, const int& m,
             const int& lablen) {
  if (!q7vchan_on(unit)) return;
  // A negative n or m counts as 0, and the title line is then still written, without values.
  const int cnt = std::max(0, std::min({n, m, 700}));
  TraceLine line;
  line.X(1).A(10, label_text(label, lablen)).X(2);
  int k = 0;
  // Six values share the title line and seven go on each later one: 20 values print as 6, 7, 7.
  for (; k < cnt && k < 6; ++k) line.G(12, 5, x[k]);
  line.put(unit);
  while (k < cnt) {
    line.X(1);
    for (int c = 0; c < 7 && k < cnt; ++c, ++k) line.G(12, 5, x[k]);
    line.put(unit);
  }
}

void q7vpiv(const char* label, const int* iv, const int& n, const int& unit, const int& m,
            const int& lablen) {
  if (!q7vchan_on(unit)) return;
  const int cnt = std::max(0, std::min({n, m, 700}));
  TraceLine line;
  line.text(" Vector ").A(10, label_text(label, lablen)).X(2);
  int k = 0;
  // Five here, then seven a line: 20 values print as 5, 7, 7, 1.
  for (; k < cnt && k < 5; ++k) line.I(10, iv[k]);
  line.put(unit);
  while (k < cnt) {
    line.X(1);
    for (int c = 0; c < 7 && k < cnt; ++c, ++k) line.I(10, iv[k]);
    line.put(unit);
  }
}

void q7vpll(const char* label, const double* x, const int& n, velmor::Int32Slots pairs,
            const int& first, const int& last, const int& mode, const int& unit,
            const int& lablen) {
  if (!q7vchan_on(unit)) return;
  // 1. The packed block, one matrix row starting each new line.
  if (n >= 1) {
    // 120 values make 15 full rows; a larger block shows only its first 28, which are 7 full rows.
    const long long a = n <= 120 ? n : 28;
    Lines out(unit);
    long long k = 0;
    out.cur().G(13, 6, x[k++]).A(10, label_text(label, lablen));
    out.end();
    for (long long r = 2; k < a; ++r) {
      const int per_line = r <= 12 ? 6 : 7;
      for (long long c = 0; c < r && k < a; ++c, ++k) {
        // Breaks before the next value, not after the last, so a row that exactly fills its line
        // is ended only once, below. Row 8 prints as 6 and 2.
        if (c > 0 && c % per_line == 0) out.end();
        if (r <= 12) out.cur().G(13, 5, x[k]);
        else out.cur().G(11, 4, x[k]);
      }
      out.end();
    }
  }
  // 2. The first column of a large packed matrix.
  if (n >= 121 && first < 70) {
    Lines out(unit);
    int in_line = 0;
    for (long long i = 2; i <= 70; ++i) {
      const long long pos = packed::pos(i, 1) + 1;
      // Beyond n the array x holds node values, which must not be printed as matrix elements.
      if (pos > n) break;
      // Each line opens with the column number 1, followed by pairs of row number and value.
      if (in_line == 0) out.cur().I(4, 1);
      out.cur().I(4, i).X(1).G(12, 5, x[pos - 1]);
      if (++in_line == 7) {
        out.end();
        in_line = 0;
      }
    }
    if (in_line > 0) out.end();
  }
  // 3. Rows of the sparse store.
  if (mode < 0 || !pairs) return;
  // Fewer than 90 rows are all printed, otherwise the first 40: first = 10 and last = 130 give
  // rows 11 to 50.
  const long long span = (long long)last - first;
  const long long c = span < 90 ? span : 40;
  const long long upto = std::min<long long>(last, (long long)first + c);
  const double* node_value = x + (n > 0 ? n : 0);  // node k's value is node_value[k - 1]
  for (long long row = (long long)first + 1; row <= upto; ++row) {
    const long long k = row - first;
    // In mode 0 row k's chain starts at node k itself. Otherwise the starting node is read from
    // the link of node first + mode + k. A start below 1 prints nothing.
    long long node = mode == 0 ? k : next_of(pairs, (long long)first + mode + k);
    Lines out(unit);
    int in_line = 0;
    // A row holds at most `row` entries; the bound keeps a damaged row from
    // being followed for ever.
    for (long long entries = 0; node >= 1 && entries < std::max<long long>(row, 1); ++entries) {
      if (in_line == 0) out.cur().I(4, row);
      const int key = key_of(pairs, node);
      out.cur().I(4, key).X(1).G(12, 5, node_value[node - 1]);
      if (++in_line == 7) {
        out.end();
        in_line = 0;
      }
      if (mode == 0) {
        node = next_of(pairs, node);
      } else {
        // Other modes step down through adjacent nodes while the keys rise, and stop once the key
        // reaches the row number. In row 12, nodes 6, 5, 4 with keys 3, 7, 12 are all printed. The
        // test on node - 1 comes before the read, so no slot ahead of node 1 is touched.
        if (key >= row || node - 1 < 1 || key_of(pairs, node - 1) <= key) break;
        node = node - 1;
      }
    }
    // Writes the last line when it holds fewer than seven entries.
    if (in_line > 0) out.end();
  }
}
