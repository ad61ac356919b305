// The design step: the design row of every data record and trait.
// Routines: aidsgn.
#include "core/design/design_rows.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "core/base/bridge.h"
#include "core/base/messages.h"
#include "core/design/bases.h"
#include "core/design/codings.h"

namespace {

using velmor::Int32Slots;

// Limits the operands a term may hold back while it is expanded, and the recursion in
// reaches_void.
constexpr int kStackDepth = 10;
constexpr std::int64_t kIntMax = std::numeric_limits<std::int32_t>::max();
// The single-precision constant widened to double, so the sine and cosine covariates differ from
// those with a full double pi at about the eighth digit of the angle.
constexpr double kPi = double(3.1415927f);

constexpr std::string_view kMiscount = "Missing Value Miscount forming design";
constexpr std::string_view kFaulted = "Faulted forming design matrix";
constexpr std::string_view kNoRoom = "Out of memory: forming design";
constexpr std::string_view kBadColumn = "Data column out of range forming design";
constexpr std::string_view kBadFactor = "Factor reference out of range forming design";
constexpr std::string_view kBadPosition = "Workspace reference out of range forming design";
constexpr std::string_view kTooDeep = "Term nesting too deep forming design";
constexpr std::string_view kNotFormed = "Failed to properly form design for ";

// The arguments of the design step that its parts share.
struct Args {
  Int32Slots iw, kw;
  int nrow, lbin, nfactp;
  const int* kplusf;
  const int* kplusn;
  int* kuni;
  int mvmeth, mvinclude, key;
  // nrows, lyxz and ifault are references, so the caller sees them change; the other numbers are
  // copies taken at entry.
  int& nrows;
  // lyxz is the last filled position of the design store, counted from one and shared by iw
  // (columns) and w (values). kyxz is the position where the store begins; row starts are kept
  // relative to it.
  int& lyxz;
  int kyxz, kwt, kwtcol, ncol, ncol2, actrow, mkr;
  const int* neword;
  std::int64_t kdbase;
  int nan;
  const int* submds;
  int submod;
  const int* kzbkey;
  int& ifault;
  std::int64_t lenx;
  double* record;
  double* w;
  double dpmv;
  double* weights;
  int nfact, ntrt;
  const int* nlev;
  const int* flev;
  // Four fields per factor. The first selects the kind of the factor or, when positive with nlev
  // 0, names the first factor of a pair.
  int* inter;
  const double* faconst;
  const char* facnam;
  int facnam_len;
  char* message;
  int message_len;
  int debug, dvmdlu;
  velmor::Slots<float> rinter;
};

// Forms one sparse row per record and trait. run() sets the record, trait and response, and
// form_row() appends the response and then each term. term() walks the tree of factors: leaf()
// appends the entries of one factor, and combine() multiplies them with those gathered so far. The
// methods share the fill pointer lyxz and the offset comp_off_. A method that returns false has
// already set the fault, so callers just return.
class DesignStep {
 public:
  explicit DesignStep(Args& a) : a_(a) {
    // The fill pointer is a 32-bit integer, so the limit may not pass kIntMax even when the
    // workspace is larger.
    last_ = std::min<std::int64_t>({a.kdbase, a.lenx, kIntMax});
    // When the integer section is the upper half of the block that holds
    // the values, the values must stop below the first column they pair
    // with (integer-section position kyxz + 1), or they would overwrite it.
    const auto* values = reinterpret_cast<const unsigned char*>(a.w);
    const auto* columns = static_cast<const unsigned char*>(a.iw.data());
    // A value takes 8 bytes and a column 4. With lenx = 1000 and kyxz = 100 the limit is 550:
    // value 550 ends at byte 4400, just where column 101 begins.
    if (a.lenx > 0 && columns == values + 4 * a.lenx)
      last_ = std::min<std::int64_t>(last_, (a.lenx + std::int64_t(a.kyxz)) / 2);
  }

  void run();

 private:
  // Model tables, counted from one.
  int K(int k, int g) const { return a_.inter[4 * std::int64_t(g - 1) + (k - 1)]; }
  // Changes the caller's model table. It serves the unit count that kind -9 keeps in its second
  // field.
  void setK(int k, int g, int v) { a_.inter[4 * std::int64_t(g - 1) + (k - 1)] = v; }
  float RK(int k, int g) const { return a_.rinter.get(4 * std::int64_t(g - 1) + (k - 1)); }
  int nlev(int g) const { return a_.nlev[g - 1]; }
  int flev(int g) const { return a_.flev[g - 1]; }
  double faconst(int g) const { return a_.faconst[g - 1]; }
  // Names lie end to end at a fixed width without terminators, so the view may end in blanks that
  // the users of it must strip.
  std::string_view name(int g) const {
    const int len = a_.facnam_len > 0 ? a_.facnam_len : 0;
    return std::string_view(a_.facnam + std::int64_t(g - 1) * len, std::size_t(len));
  }

  // The comparison is exact: the missing-value code has to reach this point unchanged by
  // arithmetic.
  bool missing(double x) const { return x == a_.dpmv; }

  // Faults. Each returns false so that callers can write `return fail(...)`.
  bool fail(int code, std::string_view text) {
    // A fault code of 0 would read as success, so it becomes 1. An empty text leaves the caller's
    // message as it was.
    a_.ifault = code != 0 ? code : 1;
    if (!text.empty() && a_.message && a_.message_len > 0) {
      // The message is a blank-padded field of at most 60 characters; a terminator is added just
      // when the buffer has a 61st place.
      const int room = std::min(a_.message_len, 60);
      const int len = std::min<int>(room, int(text.size()));
      std::memcpy(a_.message, text.data(), std::size_t(len));
      std::memset(a_.message + len, ' ', std::size_t(room - len));
      if (a_.message_len > 60) a_.message[60] = '\0';
    }
    return false;
  }
  // Row and record numbers serve as fault codes and are still 0 before the first row, so they are
  // raised to 1.
  int at_least_one(int v) const { return v > 0 ? v : 1; }
  bool fail_record(std::string_view text) { return fail(at_least_one(r_), text); }
  // The design store ends at `end` at least: the workspace holds it when its
  // values stop below the columns they pair with, and (for the equations
  // the front moves behind them) three times its length.
  bool fail_room(std::int64_t end) {
    // The first figure is the limit of the constructor solved for the workspace length. With kyxz
    // = 100 and end = 600 the figures are 1100 and 1500, so a workspace of 1000 is reported as 500
    // short.
    const std::int64_t words = std::max(2 * end - std::int64_t(a_.kyxz), 3 * (end - std::int64_t(a_.kyxz)));
    int ifault = 0;
    q7vshort(ifault, "the design", words - a_.lenx);
    return fail(at_least_one(a_.nrows), kNoRoom);
  }
  bool fail_term(int f) {
    std::string text(kNotFormed);
    text.append(name(f));
    q7verror(text, 3);
    while (!text.empty() && text.back() == ' ') text.pop_back();
    return fail(9, text);
  }

  bool factor_ok(int g) const { return g >= 1 && g <= a_.nfact; }
  bool check_factor(int g) { return factor_ok(g) || fail_record(kBadFactor); }
  // Data column c of the record (0 the trait number).
  bool column(std::int64_t c, double& x) {
    // Column 0 is valid because run() stores the trait number in record[0].
    if (c < 0 || c > a_.lbin) return fail_record(kBadColumn);
    x = a_.record[c];
    return true;
  }
  // W(p) and KW(p), counted from one, checked against the workspace.
  bool wread(std::int64_t p, double& v) {
    if (p < 1 || p > a_.lenx) return fail_record(kBadPosition);
    v = a_.w[p - 1];
    return true;
  }
  bool kwread(std::int64_t p, std::int64_t& v) {
    // The integer view counts 32-bit words, two for each real, hence the doubled limit.
    if (p < 1 || p > 2 * a_.lenx) return fail_record(kBadPosition);
    v = a_.kw.get(p - 1);
    return true;
  }
  bool wrange(std::int64_t lo, std::int64_t hi) {
    return (lo >= 1 && hi <= a_.lenx) || fail_record(kBadPosition);
  }

  // Room for count more entries at the fill pointer.
  bool need(std::int64_t count) {
    // Must come before insertx, which writes without a check. The sum is taken in 64 bits so that
    // it cannot wrap.
    return std::int64_t(a_.lyxz) + count <= last_ || fail_room(std::int64_t(a_.lyxz) + count);
  }
  // Entry (l, v) at the current component offset; the room was checked.
  void insertx(std::int64_t l, double v) {
    // Level l of the current component goes to column comp_off_ + l. A sum outside the 32-bit
    // range is held at the limit instead of wrapping to a valid-looking column.
    std::int64_t col = comp_off_ + l;
    if (col > kIntMax) col = kIntMax;
    if (col < -kIntMax) col = -kIntMax;
    ++a_.lyxz;
    a_.iw.set(a_.lyxz - 1, std::int32_t(col));
    a_.w[a_.lyxz - 1] = v;
  }
  std::int32_t col_at(std::int64_t p) const { return a_.iw.get(p - 1); }
  double& val_at(std::int64_t p) { return a_.w[p - 1]; }
  void deviation(int level, int n, double v) {
    // r = 1 with s = -1 selects the deviation coding: a level from 1 to n gives one entry, a
    // higher level gives n entries of -v, and a level below 1 gives none. The caller must
    // therefore have asked for room for n entries.
    const int r = 1, s = -1, o = int(comp_off_);
    aixfac2(a_.w, a_.iw, a_.lyxz, r, s, level, n, v, o);
  }

  bool mark_void_terms();
  bool reaches_void(int g, int depth, int& visits);
  bool transform_response(int t, double& y);
  bool form_row(double y);
  bool term(int i, std::int64_t& o);
  bool leftmost_off(int g);
  bool leaf(int g, int term_factor);
  bool code_generic(int g, int level);
  bool combine(std::int64_t p, std::int64_t q, std::int64_t span);
  void merge_term(std::int64_t start);
  void sort_row(std::int64_t start);
  void note(std::int64_t column);
  void trace_component(int i, int g, double weight);

  Args& a_;
  std::int64_t last_ = 0;
  int r_ = 0;               // record
  int t_ = 0;               // trait
  bool y_missing_ = false;  // the row's response is missing
  int q_ = 0;               // missing responses numbered so far
  // Set back to 0 once a -4 leaf has used it, so one row gives this number to one leaf.
  int q_row_ = 0;           // the number held for the missing-response factor
  // Once set it stays set for the later rows, which are then sorted as well.
  bool sort_rows_ = false;  // an overlay term or reserved entries were met
  std::vector<char> void_term_;
  // The current term.
  int term_ = 0;
  int leaf_factor_ = 0;
  // The column just before level 1 of the component being expanded. combine() subtracts it to get
  // the plain level numbers back.
  std::int64_t comp_off_ = 0;
  // Set when the term is known to be empty for this row, so missing values in its other factors
  // are not reported.
  bool notes_off_ = false;
  std::array<std::int64_t, 4> noted_{};
  int n_noted_ = 0;
  // Reused scratch of the combining and merging steps.
  std::vector<std::pair<std::int32_t, double>> scratch_;
};

void DesignStep::run() {
  a_.ifault = 0;
  // The row starts and fill positions below are computed from these values, so bad ones must be
  // refused before anything is written.
  if (a_.kyxz < 0 || a_.lyxz < a_.kyxz || a_.nrows < 0) {
    fail(1, kBadPosition);
    return;
  }
  const std::int64_t rows = std::int64_t(a_.ntrt) * a_.nrow;
  // Positions key + 1 to key + rows of the integer view receive the row starts. The check assumes
  // that no row is dropped, which is the largest case.
  if (rows > 0 && (a_.key < 0 || std::int64_t(a_.key) + rows > 2 * a_.lenx)) {
    fail(1, kBadPosition);
    return;
  }
  if (a_.mvmeth >= 1 && !factor_ok(a_.mvmeth)) {
    fail(1, kBadFactor);
    return;
  }
  // Start: clear the unit-factor records and find the void terms.
  int top = 0;
  for (int i = 1; i <= a_.nfactp; ++i) {
    const int f = a_.neword[i - 1];
    if (!factor_ok(f)) {
      fail(1, kBadFactor);
      return;
    }
    top = std::max(top, f);
  }
  // Clears the last-counted record of each factor up to the highest one that is a term of the
  // model.
  for (int g = 1; g <= top; ++g) a_.kuni[g - 1] = 0;
  if (!mark_void_terms()) return;

  double y = a_.dpmv;
  double weight = 1.0;
  for (r_ = 1; r_ <= a_.nrow; ++r_) {
    int k = r_;
    // The data columns go in from record + 1, because record[0] is kept for the trait number.
    rstore_(a_.w, &k, a_.record + 1, &k);
    for (t_ = 1; t_ <= a_.ntrt; ++t_) {
      a_.record[0] = t_;
      const int yc = a_.kplusn[t_ - 1];
      if (yc < 0) {
        fail_record(kBadColumn);
        return;
      }
      if (yc <= a_.lbin) y = a_.record[yc];
      // The transformation must come before the missing test, since it can itself produce the
      // missing code, for instance from the logarithm of a negative value.
      if (!transform_response(t_, y)) return;

      y_missing_ = missing(y);
      q_row_ = 0;
      if (y_missing_) {
        if (a_.mvmeth >= 1) {
          // Missing responses are numbered through all records and traits, and the number becomes
          // the level in the missing-response factor. More of them than that factor has levels is
          // a fault.
          ++q_;
          if (q_ > flev(a_.mvmeth)) {
            fail(at_least_one(a_.nrows), kMiscount);
            return;
          }
          q_row_ = q_;
        } else if (a_.mvmeth != -1) {
          // The row is dropped before nrows is raised, so nrows counts the rows that are formed.
          // With mvmeth = -1 the row stays and carries the missing code as its response.
          continue;
        }
      }

      const int row = ++a_.nrows;
      // Holds the number of entries stored before this row, so it must be set before form_row
      // appends. With kyxz = 100 and lyxz = 130 the row starts after 30 entries.
      a_.kw.set(std::int64_t(a_.key) + row - 1, a_.lyxz - a_.kyxz);

      if (a_.ncol >= 1) {
        const int wc = (a_.ncol2 >= 1 && t_ == 2 && a_.mvmeth == -2) ? a_.ncol2 : a_.ncol;
        double x = 0.0;
        if (!column(wc, x)) return;
        // A missing weight gives the row weight 0, and the row is still formed. Without a weight
        // column the weight stays 1.
        weight = missing(x) ? 0.0 : x;
      }
      if (a_.kwt >= 1) {
        a_.weights[std::int64_t(a_.kwt) + std::int64_t(row) * a_.kwtcol - 1] = weight;
      }
      if (!form_row(y)) return;
    }
  }

  // End: a unit factor that counted more units than it has levels.
  for (int i = 1; i <= a_.nfactp; ++i) {
    const int f = a_.neword[i - 1];
    // This fault reports the factor's number and not a row; the rows already formed stay in the
    // store.
    if (K(1, f) == -9 && flev(f) < K(2, f)) a_.ifault = f;
  }
}

// A term is void when its factor tree reaches a reference of kind -40 to
// factor 0. The mark holds for every row, so a void term never takes columns.
bool DesignStep::mark_void_terms() {
  void_term_.assign(std::size_t(a_.nfactp > 0 ? a_.nfactp : 0), 0);
  for (int i = 1; i <= a_.nfactp; ++i) {
    int visits = 0;
    // With record 0 a bad factor found here is reported as fault 1.
    r_ = 0;
    const int f = a_.neword[i - 1];
    // An overlay term (kind -12) has no tree of its own; its second field names the factor to
    // follow.
    const int g = K(1, f) == -12 ? K(2, f) : f;
    if (!check_factor(g)) return false;
    const bool is_void = reaches_void(g, 0, visits);
    if (a_.ifault != 0) return false;
    void_term_[std::size_t(i - 1)] = is_void ? 1 : 0;
  }
  return true;
}

// Follows the same references as the walk in term(), so a change to the rules in one must be made
// in the other. The first factor of a pair is handled by recursion and the second by the loop.
bool DesignStep::reaches_void(int g, int depth, int& visits) {
  for (;;) {
    // The visit count is shared by the whole recursion, so a factor that refers back to itself
    // ends in a fault and not in an endless loop.
    if (++visits > 4 * a_.nfact + 4 * kStackDepth || depth > kStackDepth) {
      fail(1, kTooDeep);
      return false;
    }
    if (!factor_ok(g)) {
      fail(1, kBadFactor);
      return false;
    }
    const int k1 = K(1, g), k2 = K(2, g), k3 = K(3, g);
    if (k1 == -40) {
      if (k3 == 0) return true;
      g = k3;
      continue;
    }
    // A third field of lbin or more would name a column past the end of the record, so k3 + 1 is
    // taken as a factor number instead.
    if (k1 == -2 && k3 >= a_.lbin) {
      g = k3 + 1;
      continue;
    }
    if (k1 >= 1 && nlev(g) == 0) {
      // A third field of 0 or more marks a pair, void when either side is. A negative one marks a
      // conditional node, where just the second field can lead further.
      if (k3 >= 0) {
        if (reaches_void(k1, depth + 1, visits)) return true;
        if (a_.ifault != 0) return false;
      } else if (k2 <= 0) {
        return false;
      }
      g = k2;
      continue;
    }
    return false;
  }
}

bool DesignStep::transform_response(int t, double& y) {
  const int f = a_.kplusf[t - 1];
  if (!check_factor(f)) return false;
  const int k1 = K(1, f), k2 = K(2, f), k3 = K(3, f), k4 = K(4, f);
  const double c = faconst(f);
  const bool miss = missing(y);
  // The kinds in this first switch also act on a missing response; those after the switch leave it
  // missing.
  switch (k1) {
    case 1:
      // When the first and last trait share one factor, the response is a category number and each
      // trait gets an indicator. A response of 2 with three traits gives 0, 1, 0.
      if (a_.ntrt >= 2 && a_.kplusf[0] == a_.kplusf[a_.ntrt - 1]) y = (y == t) ? 1.0 : 0.0;
      return true;
    case -27:
      if (nlev(f) >= 2) {
        // With no list the response comes from column k3 + k4. With a list, entry t of the table
        // at k2 gives the column offset for trait t.
        if (k2 == 0) return column(std::int64_t(k3) + k4, y);
        double pick = 0.0;
        if (!wread(std::int64_t(k2) + t, pick)) return false;
        return column(std::int64_t(k3) + trunc32(pick), y);
      }
      return true;
    case -37:
      if (a_.ntrt >= 2) {
        std::int32_t group = 0;
        if (k4 >= 1) {
          if (!wrange(std::int64_t(k2) + 1, std::int64_t(k2) + k4)) return false;
          // The response is replaced by its group number from the table, then by 1 for the trait
          // with that number and 0 for the others.
          group = groupfac(y, a_.w + k2, k4);
        }
        y = (group == t) ? 1.0 : 0.0;
      }
      return true;
    case -15:
      y = std::fabs(y - k4) < 1e-8 ? 1.0 : 0.0;
      return true;
    default:
      break;
  }
  if (miss) return true;
  const double v = y + c;
  switch (k1) {
    case -30:
      // The fourth field is the power times 1000, so 500 is a square root. Powers 1, 2 and 3 are
      // plain products and so accept negative values. Other powers give 0 within 1e-8 of zero and
      // the missing code below that.
      if (k4 == 1000) {
        y = v;
      } else if (k4 == 2000) {
        y = v * v;
      } else if (k4 == 3000) {
        y = v * v * v;
      } else if (v > 1e-8) {
        y = std::pow(v, double(float(k4) * 0.001f));
      } else if (v > -1e-8) {
        y = 0.0;
      } else {
        y = a_.dpmv;
      }
      break;
    case -36: y = std::fabs(y); break;
    // The two threshold kinds compare the response itself with c, not the shifted value v.
    case -23: y = y < c ? 1.0 : 0.0; break;
    case -22: y = y > c ? 1.0 : 0.0; break;
    case -21: y = v > 0.0 ? std::log(v) : a_.dpmv; break;
    case -20: y = v != 0.0 ? 1.0 / v : a_.dpmv; break;
    case -19: y = std::fabs(v) <= 35.0 ? std::exp(v) : a_.dpmv; break;
    case -18: y = v >= 0.0 ? std::sqrt(v) : a_.dpmv; break;
    // Here c is the period of the wave, so a period of 0 gives the missing code.
    case -17: y = c != 0.0 ? std::cos(2.0 * kPi * y / c) : a_.dpmv; break;
    case -16: y = c != 0.0 ? std::sin(2.0 * kPi * y / c) : a_.dpmv; break;
    default: break;
  }
  return true;
}

bool DesignStep::form_row(double y) {
  const std::int64_t start = a_.lyxz;
  if (!need(1)) return false;
  // With offset 0 the response takes column 1; the terms start at column 2.
  comp_off_ = 0;
  insertx(1, y);
  if (a_.actrow > 0) {
    if (!need(a_.actrow)) return false;
    // Zero entries for columns 2 to actrow + 1 keep those places in the row even when no term
    // fills them. The terms may use the same columns, so the row has to be sorted and merged: (3,
    // 0) and (3, v) become one entry.
    for (int j = 1; j <= a_.actrow; ++j) insertx(std::int64_t(j) + 1, 0.0);
    sort_rows_ = true;
  }
  std::int64_t o = 1;
  for (int i = 1; i <= a_.nfactp; ++i)
    if (!term(i, o)) return false;
  if (sort_rows_) sort_row(start + 1);
  return true;
}

// The leftmost factor of an interaction (reached through first fields) when
// it is a level indicator that does not match switches the notes off.
bool DesignStep::leftmost_off(int g) {
  for (int hops = 0; hops <= kStackDepth; ++hops) {
    if (!check_factor(g)) return false;
    // A positive first field with nlev 0 marks a node, so the walk goes on to its first factor.
    if (K(1, g) >= 1 && nlev(g) == 0) {
      g = K(1, g);
      continue;
    }
    if (K(1, g) == -15) {
      // The indicator looks at the trait unless nlev is 1, when it looks at its data column.
      int level = t_;
      if (nlev(g) == 1) {
        double x = 0.0;
        if (!column(std::int64_t(K(3, g)) + 1, x)) return false;
        level = trunc32(x);
      }
      if (level != K(4, g)) notes_off_ = true;
    }
    return true;
  }
  return fail_record(kTooDeep);
}

bool DesignStep::term(int i, std::int64_t& o) {
  // Returning before o is moved means that the next term takes the column block that would have
  // come here.
  if (void_term_[std::size_t(i - 1)]) return true;
  const int f = a_.neword[i - 1];
  int g = f;
  double weight = 1.0;
  std::int64_t ot;
  const bool overlay = K(1, f) == -12;
  if (overlay) {
    g = K(2, f);
    if (!check_factor(g)) return false;
    // The weight is held as an integer and a decimal shift: 25 with shift 2 is 0.25.
    weight = double(float(K(3, f)) * std::pow(10.0f, float(-K(4, f))));
    // An overlay adds to columns already given out: it covers the last flev(g) columns before o
    // and leaves o where it is. Its entries therefore fall back behind earlier ones, and the row
    // must be sorted.
    ot = o - flev(g);
    sort_rows_ = true;
  } else {
    ot = o;
    // The block is reserved whether or not this record gives entries, so a term keeps the same
    // columns in each row.
    o += flev(f);
  }
  term_ = i;
  notes_off_ = false;
  n_noted_ = 0;
  comp_off_ = ot;
  const std::int64_t start = a_.lyxz;
  // span is the number of columns covered by the components expanded so far, and thus the step
  // between neighbouring levels of the next one.
  std::int64_t span = 1;
  int leaves = 0;
  std::array<int, kStackDepth> stack{};
  int depth = 0;
  int visits = 0;
  int cur = g;
  if (a_.debug != 0 && a_.nrows == 1 && overlay && q7vchan_on(a_.dvmdlu))
    TraceLine().text("Factor Weight ").G(14, 6, weight).put(a_.dvmdlu);

  for (;;) {
    // Stops a chain of references that leads back to itself.
    if (++visits > 4 * a_.nfact + 4 * kStackDepth) return fail_record(kTooDeep);
    if (!check_factor(cur)) return false;
    const int k1 = K(1, cur), k2 = K(2, cur), k3 = K(3, cur);
    const int m = nlev(cur);
    if (k1 == -40) {
      if (k3 == 0) {
        // Removes the entries made so far and gives the reserved columns back.
        a_.lyxz = int(start);
        if (!overlay) o = ot;
        return true;
      }
      cur = k3;
      continue;
    }
    if (k1 == -2 && k3 >= a_.lbin) {
      cur = k3 + 1;
      continue;
    }
    if (k1 >= 1 && m == 0) {
      if (k3 >= 0) {
        // Has to happen before the second factor is expanded; otherwise its missing values would
        // be reported for a term that is empty in this row.
        if (!notes_off_ && !leftmost_off(cur)) return false;
        if (depth >= kStackDepth) return fail_record(kTooDeep);
        // The first factor waits on the stack while the second is expanded, so the levels of the
        // second run fastest in the column block.
        stack[std::size_t(depth++)] = k1;
        cur = k2;
        continue;
      }
      // A conditional node: the term has entries only in the records whose
      // selector factor is at level -k3.
      const int sel = k1;
      if (!check_factor(sel)) return false;
      int level;
      if (K(1, sel) == -8) {
        // A selector of kind -8 is the trait number, capped at its level count.
        level = std::min(flev(sel), t_);
      } else {
        double x = 0.0;
        const std::int64_t c = std::int64_t(K(3, sel)) + 1;
        if (!column(c, x)) return false;
        leaf_factor_ = sel;
        if (missing(x)) note(c);
        level = trunc32(x);
      }
      // With k3 = -2 the term has entries just in records where the selector is at level 2. In the
      // others its columns stay reserved but empty.
      if (level != -k3) {
        a_.lyxz = int(start);
        return true;
      }
      if (k2 > 0) {
        cur = k2;
        continue;
      }
      // The node is a leaf of its own with the single entry (1, 1).
      const std::int64_t before = a_.lyxz;
      if (!need(1)) return false;
      insertx(1, 1.0);
      ++leaves;
      if (leaves > 1 && !combine(before - start, a_.lyxz - before, span)) return false;
      span *= std::max(flev(cur), 0);
      // Holding span at the limit keeps later products within 64 bits; the range check before the
      // next leaf then refuses the term.
      if (span > kIntMax) span = kIntMax;
      comp_off_ = ot + span;
    } else {
      if (a_.debug != 0 && a_.nrows <= 2) trace_component(i, cur, weight);
      const std::int64_t before = a_.lyxz;
      // Must come before leaf(), which narrows comp_off_ to a 32-bit integer.
      if (ot + span + std::max(flev(cur), 0) > kIntMax) return fail_term(f);
      if (!leaf(cur, f)) return false;
      ++leaves;
      // The first component has nothing to be multiplied with and stays as it is.
      if (leaves > 1 && !combine(before - start, a_.lyxz - before, span)) return false;
      span *= std::max(flev(cur), 0);
      if (span > kIntMax) span = kIntMax;
      // Moves the next component past the columns used so far, so that combine() can recover its
      // level numbers.
      comp_off_ = ot + span;
    }
    // An empty component makes the whole product empty, so the factors still on the stack need not
    // be read.
    if (depth == 0 || a_.lyxz == start) break;
    cur = stack[std::size_t(--depth)];
  }

  // After the term: the weight, the order of its entries and its block.
  if (weight != 1.0)
    for (std::int64_t p = start + 1; p <= a_.lyxz; ++p) val_at(p) *= weight;
  if (a_.lyxz > start) {
    // Products and deviation codings can repeat a column or come out of order; the test below and
    // the users of the row rely on rising columns.
    merge_term(start + 1);
    const std::int64_t first = col_at(start + 1);
    const std::int64_t prev = start >= 1 ? col_at(start) : 1;
    // Column 1 belongs to the response, so a term may not start below 2. Unless the row is sorted
    // later, its first column must also lie above the last entry of the term before it.
    if (first < 2 || (!sort_rows_ && first <= prev)) return fail_term(f);
  }
  if (a_.lyxz > a_.kyxz) {
    const std::int64_t lastcol = col_at(a_.lyxz);
    if (lastcol - (ot + span) > flev(f)) return fail_term(f);
  }
  return true;
}

// The entries of leaf g at the current component offset.
bool DesignStep::leaf(int g, int term_factor) {
  (void)term_factor;
  leaf_factor_ = g;
  const int k1 = K(1, g), k2 = K(2, g), k3 = K(3, g), k4 = K(4, g);
  const int m = nlev(g), n = flev(g);
  const double c = faconst(g);
  // The level is the trait number unless nlev is 1, when it is the truncated value of data column
  // k3 + 1.
  int level = t_;
  if (m == 1) {
    double x = 0.0;
    if (!column(std::int64_t(k3) + 1, x)) return false;
    if (missing(x)) note(std::int64_t(k3) + 1);
    level = trunc32(x);
    if (k2 == -1 && level > a_.nan) {
      vprt_("Recoded pedigree identifier %d in data record %d exceeds maximum %d\n", level, r_, a_.nan);
      // The details have been printed, so the empty text leaves the caller's message alone.
      return fail(at_least_one(a_.nrows), std::string_view());
    }
  }
  const std::int64_t x1c = std::int64_t(k3) + 1;
  double x = 0.0;
  switch (k1) {
    case -4:
      if (!need(std::max(n, 1))) return false;
      if (q_row_ > 0) {
        deviation(q_row_, n, -1.0);
        // The number is used up here: a second -4 leaf in the same row adds nothing.
        q_row_ = 0;
      }
      return true;
    case -5: {
      if (!need(1)) return false;
      const int o = int(comp_off_);
      const SplStatus s = aixspl5(a_.w, a_.iw, a_.lyxz, n, k2, a_.kzbkey, a_.kw, r_, level, o, a_.lenx, last_);
      // aixspl5 checks the room itself and appends nothing when it lacks it. last_ + 1 is reported
      // as the smallest end that does not fit.
      if (s == SplStatus::no_room) return fail_room(last_ + 1);
      if (s == SplStatus::bad_reference) return fail_record(kBadPosition);
      return true;
    }
    case -3:
    case -7:
    case -10:
    case -13:
    case -24:
    case -34: {
      // A trait spline (k3 below -1) reads no data column.
      if (x1c >= 0) {
        if (!column(x1c, x)) return false;
        if (missing(x)) {
          note(x1c);
          return true;
        }
      }
      // Kind -10 adds no entries; it gets this far so that a missing value in its column is noted.
      if (k1 == -10) return true;
      int out = 0;
      const int o = int(comp_off_);
      const SplStatus s =
          aixspl(a_.w, a_.iw, a_.lyxz, k1, n, k2, a_.kzbkey, a_.kw, r_, level, o, out, a_.dpmv, a_.lenx, last_);
      if (s == SplStatus::no_room) return fail_room(last_ + 1);
      if (s == SplStatus::bad_reference) return fail_record(kBadPosition);
      if (out > 0) note(x1c);
      return true;
    }
    case -31: {
      double yv = 0.0;
      if (!column(x1c, x) || !column(k4, yv)) return false;
      const std::int64_t count = std::max<std::int64_t>(n, 0);
      const std::int64_t total = bisqucom().total;
      // The space after the fill pointer serves as scratch. bisqubasisfun writes a value for each
      // function of the grid, which may be more than the factor has levels, so the larger number
      // must fit.
      if (!need(std::max(count, total))) return false;
      double* values = a_.w + a_.lyxz;
      // Clears the places that the grid routine leaves unwritten when the factor has more levels
      // than the grid has functions.
      for (std::int64_t j = 0; j < count; ++j) values[j] = 0.0;
      if (total > 0) bisqubasisfun(x, yv, values);
      // Compact the non-zero values into entries; the write position never
      // passes the read position.
      for (std::int64_t j = 1; j <= count; ++j) {
        const double v = values[j - 1];
        if (v != 0.0) insertx(j, v);
      }
      return true;
    }
    case -33:
    case -35: {
      if (k2 < 1) return fail_record(kBadPosition);
      const std::int64_t g1 = a_.kzbkey[3 * std::int64_t(k2 - 1)];
      const std::int64_t g3 = a_.kzbkey[3 * std::int64_t(k2 - 1) + 2];
      // A level outside the table gives an empty row for this factor and is not a fault.
      if (level < 1 || level > g3) return true;
      if (k1 == -33) {
        std::int64_t lambda = 0;
        // Kind -33 finds the new level in the integer view; kind -35 finds it as a real in W, g3
        // places further on, where it may also be missing.
        if (!kwread(g1 + level, lambda)) return false;
        if (lambda >= 1) {
          if (!need(1)) return false;
          insertx(lambda, 1.0);
        }
        return true;
      }
      double v = 0.0;
      if (!wread(g1 + g3 + level, v)) return false;
      if (missing(v)) {
        note(x1c);
        return true;
      }
      const std::int32_t lambda = trunc32(v);
      if (lambda >= 1) {
        if (!need(1)) return false;
        insertx(lambda, 1.0);
      }
      return true;
    }
    case -38: {
      if (a_.mkr < 0 || a_.mkr > 2 * a_.lenx) return fail_record(kBadPosition);
      const Int32Slots store = a_.kw + a_.mkr;
      // The store is passed twice, as integers and as 32-bit reals; snp picks the view from the
      // width of its codes.
      const double v = snp(level, k4, store, velmor::Slots<float>(store.data()));
      // snp reports missing as -1e-37, which need not equal the missing code of the data, so both
      // are tested.
      if (missing(v) || v == -1e-37) {
        note(x1c);
      } else if (v != 0.0) {
        if (!need(1)) return false;
        insertx(1, v);
      }
      return true;
    }
    case -37: {
      if (!column(x1c, x)) return false;
      if (missing(x)) {
        note(x1c);
        return true;
      }
      std::int32_t lambda = 0;
      if (k4 >= 1) {
        if (!wrange(std::int64_t(k2) + 1, std::int64_t(k2) + k4)) return false;
        // The value becomes a group number, and the entry is 1 in the column of that group. Group
        // 0, which includes values outside the table, has no entry.
        lambda = groupfac(x, a_.w + k2, k4);
      }
      if (lambda >= 1) {
        if (!need(1)) return false;
        insertx(lambda, 1.0);
      }
      return true;
    }
    case -32: {
      double yv = 0.0;
      // Each trait has its own column, k3 + t. With one level the value is used as a covariate,
      // otherwise as a level number.
      if (!column(std::int64_t(k3) + t_, yv)) return false;
      if (!need(1)) return false;
      if (n <= 1) {
        insertx(1, yv);
      } else {
        const std::int32_t lambda = trunc32(yv);
        if (lambda >= 1) insertx(lambda, 1.0);
      }
      return true;
    }
    case -30: {
      if (!need(std::max(n, 0))) return false;
      for (int j = 1; j <= n; ++j) {
        if (!column(std::int64_t(k3) + j, x)) return false;
        if (missing(x)) continue;
        const double v = x + c;
        if (k4 == 1000) {
          insertx(j, v);
        } else if (k4 == 2000) {
          insertx(j, v * v);
        } else if (k4 == 3000) {
          // Powers 1 to 3 are formed by multiplication and so keep negative values. For the other
          // powers a shifted value below 1e-9 gives no entry.
          insertx(j, v * v * v);
        } else if (v >= 1e-9) {
          insertx(j, k4 == -1000 ? 1.0 / v : std::pow(v, double(float(k4) * 0.001f)));
        }
      }
      return true;
    }
    case -28:
      // Marks a single row: the entry 1 appears for record k4 and trait k2.
      if (r_ == k4 && t_ == k2) {
        if (!need(1)) return false;
        insertx(1, 1.0);
      }
      return true;
    case -27: {
      if (m < 2) {
        if (!column(x1c, x)) return false;
        if (missing(x)) {
          note(x1c);
          return true;
        }
        // The length of the table may be stored negative; its absolute value is used.
        const int len = k4 < 0 ? -k4 : k4;
        std::int32_t lambda = 0;
        if (len >= 1) {
          if (!wrange(std::int64_t(k2) + 1, std::int64_t(k2) + len)) return false;
          // The level is the position of the value in the table. A value that is not listed gives
          // no entry.
          lambda = subsetfac(x, a_.w + k2, len);
        }
        if (lambda >= 1) {
          if (!need(1)) return false;
          insertx(lambda, 1.0);
        }
        return true;
      }
      if (k2 == 0) {
        const std::int64_t cc = std::int64_t(k3) + k4;
        if (!column(cc, x)) return false;
        if (missing(x)) {
          note(cc);
          return true;
        }
        if (!need(1)) return false;
        if (n == 1) {
          if (x != 0.0) insertx(1, x);
        } else {
          const std::int32_t lv = trunc32(x);
          if (lv >= 1 && lv <= n) insertx(lv, 1.0);
        }
        return true;
      }
      if (!need(std::max(k4, 0))) return false;
      for (int j = 1; j <= k4; ++j) {
        double pick = 0.0;
        if (!wread(std::int64_t(k2) + j, pick)) return false;
        // The list holds column offsets as reals: entries 2 and 5 read columns k3 + 2 and k3 + 5.
        const std::int64_t cc = std::int64_t(k3) + trunc32(pick);
        if (!column(cc, x)) return false;
        if (missing(x)) {
          note(cc);
          continue;
        }
        if (n == k4) {
          if (x != 0.0) insertx(j, x);
        } else {
          const std::int32_t lv = trunc32(x);
          if (lv >= 1 && lv <= n / k4) insertx(lv, 1.0);
        }
      }
      return true;
    }
    case -26: {
      if (!column(x1c, x)) return false;
      if (missing(x)) return true;
      double x2 = 0.0;
      if (!column(x1c + 1, x2)) return false;
      if (!need(1)) return false;
      // A weighted sum of two neighbouring columns. The weights are fields 2 and 4 of the factor,
      // read as reals and not as integers.
      insertx(1, x * double(RK(2, g)) + double(RK(4, g)) * x2);
      return true;
    }
    case -25: {
      if (!column(x1c, x)) return false;
      if (missing(x)) {
        note(x1c);
        return true;
      }
      const std::int32_t lv = trunc32(x);
      if (lv >= 1 && lv <= k4) {
        double v = 0.0;
        // The data value is a position in the table, and the table's value becomes the covariate.
        if (!wread(std::int64_t(k2) + lv, v)) return false;
        if (!need(1)) return false;
        insertx(1, v);
      }
      return true;
    }
    case -23:
    case -22:
    case -21:
    case -20:
    case -19:
    case -18:
    case -17:
    case -16: {
      if (!need(std::max(n, 0))) return false;
      for (int j = 1; j <= n; ++j) {
        const std::int64_t cc = std::int64_t(k3) + j;
        if (!column(cc, x)) return false;
        if (missing(x)) {
          note(cc);
          continue;
        }
        const double v = x + c;
        // Cleared when the function is not defined at this value, as for the logarithm of a
        // negative number. The column is then noted as missing and gets no entry.
        bool ok = true;
        double value = 0.0;
        switch (k1) {
          // As for the response, the thresholds look at the value itself and not at the shifted
          // one.
          case -23: value = x < c ? 1.0 : 0.0; break;
          case -22: value = x > c ? 1.0 : 0.0; break;
          case -21: ok = v > 0.0; if (ok) value = std::log(v); break;
          case -20: ok = v != 0.0; if (ok) value = 1.0 / v; break;
          case -19: ok = std::fabs(v) <= 35.0; if (ok) value = std::exp(v); break;
          case -18: ok = v >= 0.0; if (ok) value = std::sqrt(v); break;
          case -17: ok = c != 0.0; if (ok) value = std::cos(2.0 * kPi * x / c); break;
          default: ok = c != 0.0; if (ok) value = std::sin(2.0 * kPi * x / c); break;
        }
        if (ok) {
          insertx(j, value);
        } else {
          note(cc);
        }
      }
      return true;
    }
    case -15:
      if (level == k4) {
        if (!need(1)) return false;
        insertx(1, 1.0);
      } else {
        // An indicator that does not match empties the whole term, so missing values in its other
        // factors no longer matter.
        notes_off_ = true;
      }
      return true;
    default:
      return code_generic(g, level);
  }
}

bool DesignStep::code_generic(int g, int level) {
  const int k1 = K(1, g), k2 = K(2, g), k3 = K(3, g), k4 = K(4, g);
  const int m = nlev(g), n = flev(g);
  const double c = faconst(g);
  double x = 0.0;
  if (m == n && k4 >= 0) {
    // A set of covariates, one per column.
    if (!need(std::max(n, 0))) return false;
    for (int j = 1; j <= n; ++j) {
      const std::int64_t cc = std::int64_t(k3) + j;
      if (!column(cc, x)) return false;
      if (x == 0.0) {
        if (c != 0.0) insertx(j, -c);
      } else if (missing(x)) {
        note(cc);
      } else {
        insertx(j, x);
      }
    }
    return true;
  }
  if (m >= 2 && k4 >= 0) {
    // A factor spread over m columns of n / m levels each.
    if (!need(m)) return false;
    // Each data column has its own group of s levels. With n = 6 and m = 2, a value of 2 in the
    // second column becomes level 3 + 2 = 5.
    const int s = n / m;
    for (int j = 0; j < m; ++j) {
      const std::int64_t cc = std::int64_t(k3) + j + 1;
      if (!column(cc, x)) return false;
      if (x == 0.0) continue;
      if (missing(x)) {
        note(cc);
        continue;
      }
      const std::int32_t lv = trunc32(double(j) * s + x);
      insertx(lv, 1.0);
    }
    return true;
  }
  switch (k1) {
    case -6: {
      const int lambda = k3 != 0 ? level : r_;
      // Two codings follow, each of up to n entries, hence the doubled room.
      if (!need(2 * std::int64_t(std::max(n, 1)))) return false;
      deviation(lambda, n, 1.0);
      // The row is the sum of the codings of two neighbouring levels: with 4 levels and lambda =
      // 2, columns 2 and 3 get 1. At lambda = 4 the second coding is above the range and gives -1
      // in all four columns, which merge_term later adds to the first. The guard keeps lambda + 1
      // from overflowing.
      if (lambda < std::numeric_limits<int>::max()) deviation(lambda + 1, n, 1.0);
      return true;
    }
    case -8: {
      if (!need(std::max(n, 1))) return false;
      if (n == 1) {
        std::string_view nm = name(g);
        while (!nm.empty() && nm.back() == ' ') nm.remove_suffix(1);
        while (!nm.empty() && nm.front() == ' ') nm.remove_prefix(1);
        // With a single column the name decides: the intercept gets 1, another factor the trait
        // number as a covariate.
        insertx(1, nm == "(Intercept)" ? 1.0 : double(t_));
      } else {
        deviation(t_, n, 1.0);
      }
      return true;
    }
    case -9: {
      if (!need(std::max(n, 1))) return false;
      if (n == 1) {
        insertx(1, double(r_));
        return true;
      }
      bool counted;
      if (k4 > 0) {
        // With a positive fourth field a record counts as a unit when its level equals that field;
        // otherwise a level of 1 or more is enough.
        counted = level == k4;
      } else if (m <= 0) {
        deviation(r_, n, 1.0);
        return true;
      } else {
        counted = level >= 1;
      }
      if (!counted) return true;
      int units = k2;
      // kuni remembers the last record counted for this factor, so further traits of the same
      // record share one unit. The running count is kept in the factor's second field.
      if (r_ != a_.kuni[g - 1]) {
        a_.kuni[g - 1] = r_;
        ++units;
        setK(2, g, units);
        if (units > n) return fail(9, std::string_view());
      }
      // Counted records are numbered in order of appearance: if records 1 and 4 are counted, they
      // take levels 1 and 2. When a fourth field is set and the factor has as many levels as there
      // are records, the record number is the level.
      deviation((k4 > 0 && n == a_.nrow) ? r_ : units, n, 1.0);
      return true;
    }
    default:
      break;
  }
  // The codings below need one level number from one data column.
  if (m != 1) return fail_record(kFaulted);
  if (k1 == -2) {
    // A plain indicator: a level above the range gives no entry, where the deviation coding at the
    // end would give -1 in each column.
    if (level >= 1 && level <= n) {
      if (!need(1)) return false;
      insertx(level, 1.0);
    }
    return true;
  }
  if (!need(std::max(n, 1))) return false;
  if (k4 == -29) {
    if (level >= 1) {
      // The same cumulative coding as aihelm with value 1: level 3 of 4 gives (2, 2), (3, -1) and
      // (4, -1).
      if (level >= 2) insertx(level - 1, double(level - 1));
      for (int j = level; j <= n; ++j) insertx(j, -1.0);
    }
    return true;
  }
  deviation(level, n, 1.0);
  return true;
}

// Replaces the p entries of the components so far (spanning span columns
// from the term's base) and the q entries of the component just expanded
// by their p x q products, ordered by the new component's entries.
bool DesignStep::combine(std::int64_t p, std::int64_t q, std::int64_t span) {
  // The p old entries are followed directly by the q new ones, so the start follows from the fill
  // pointer.
  const std::int64_t start = a_.lyxz - p - q;
  // Checked before anything is moved. With q = 0 the product is empty and the fill pointer returns
  // to start, which removes the old entries too.
  if (p * q > last_ - start) return fail_room(start + p * q);
  const std::int64_t base = comp_off_;
  // The new entries are copied out first, because the products are written over the places where
  // they stand.
  scratch_.clear();
  for (std::int64_t j = 1; j <= q; ++j)
    scratch_.emplace_back(std::int32_t(col_at(start + p + j) - base), val_at(start + p + j));
  // From the highest position down, so that no entry of the first
  // components is overwritten before it is read.
  for (std::int64_t j = q; j >= 1; --j) {
    const auto& b = scratch_[std::size_t(j - 1)];
    for (std::int64_t i = p; i >= 1; --i) {
      // Suppose the first component had 3 levels and is at level 3, and the new one is at level 2.
      // The column is base + 3 + 3 * (2 - 1), the sixth of the block.
      std::int64_t col = std::int64_t(col_at(start + i)) + span * (std::int64_t(b.first) - 1);
      if (col > kIntMax) col = kIntMax;
      if (col < -kIntMax) col = -kIntMax;
      const std::int64_t dest = start + (j - 1) * p + i;
      const double v = val_at(start + i) * b.second;
      a_.iw.set(dest - 1, std::int32_t(col));
      val_at(dest) = v;
    }
  }
  a_.lyxz = int(start + p * q);
  return true;
}

// Sorts the entries from position start on by column when they do not
// rise, adding the values of equal columns into one entry.
void DesignStep::merge_term(std::int64_t start) {
  bool rising = true;
  // Rows are often in order already, so the copy and the sort are avoided when the columns
  // strictly rise.
  for (std::int64_t p = start + 1; p <= a_.lyxz && rising; ++p) rising = col_at(p) > col_at(p - 1);
  if (rising) return;
  scratch_.clear();
  for (std::int64_t p = start; p <= a_.lyxz; ++p) scratch_.emplace_back(col_at(p), val_at(p));
  // The sort is stable, so the values of one column are added in the order in which they were
  // appended.
  std::stable_sort(scratch_.begin(), scratch_.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  std::int64_t out = start - 1;
  for (std::size_t k = 0; k < scratch_.size(); ++k) {
    if (out >= start && col_at(out) == scratch_[k].first) {
      // Values that cancel leave an entry of 0; the entry itself is not removed.
      val_at(out) += scratch_[k].second;
    } else {
      ++out;
      a_.iw.set(out - 1, scratch_[k].first);
      val_at(out) = scratch_[k].second;
    }
  }
  a_.lyxz = int(out);
}

void DesignStep::sort_row(std::int64_t start) { merge_term(start); }

// The missing-value note of the current term; it never changes the row.
void DesignStep::note(std::int64_t column) {
  if (notes_off_) return;
  // A term marked 1 in submds is not reported while submod is 0.
  if (a_.submod == 0 && a_.submds[term_ - 1] == 1) return;
  for (int k = 0; k < n_noted_; ++k)
    if (noted_[std::size_t(k)] == column) return;
  if (y_missing_ && a_.mvinclude >= 0) return;
  // A column is reported once per term and row as long as it fits in this list of four.
  if (n_noted_ < 4) noted_[std::size_t(n_noted_++)] = column;
  if (a_.dvmdlu == kTraceChannel && a_.mvinclude == 0)
    TraceLine()
        .text(" Missing Value in Design: record")
        .I(8, r_)
        .text(" Field")
        .I(4, column)
        .text(" ")
        .A(48, factor_ok(leaf_factor_) ? name(leaf_factor_) : std::string_view())
        .put(kTraceChannel);
}

void DesignStep::trace_component(int i, int g, double weight) {
  // The test on the channel comes first so that no text is built when nothing would be printed.
  if (!q7vchan_on(a_.dvmdlu)) return;
  TraceLine()
      .text(" Design row")
      .I(6, a_.nrows)
      .text(" term")
      .I(4, i)
      .text(" factor")
      .I(5, g)
      .text(" nlev")
      .I(5, nlev(g))
      .text(" flev")
      .I(7, flev(g))
      .text(" inter")
      .I(7, K(1, g))
      .I(7, K(2, g))
      .I(7, K(3, g))
      .I(7, K(4, g))
      .text(" weight")
      .G(12, 5, weight)
      .text(" lyxz")
      .I(11, a_.lyxz)
      .put(a_.dvmdlu);
}

}  // namespace

void aidsgn(Int32Slots iw, Int32Slots kw, int& nrow, int& lbin, int& nfactp, int* kplusf, int* kplusn, int* kuni,
            int& mvmeth, int& mvinclude, int& nycol, int& key, int* scratch, int& nrows, int& lyxz, int& kyxz,
            int& kwt, int& kwtcol, int& ncol, int& ncol2, int& actrow, int& mkr, int* neword, std::int64_t& kdbase,
            int& nan, int* submds, int& submod, int* kzbkey, int& ifault, std::int64_t& lenx, double* record,
            double* w, double& dpmv, double* weights, int& nfact, int* plusnn, int& ntrt, int* nlev, int* flev,
            int* inter, double* faconst, const char* facnam, char* message, int& debug, int& dvmdlu,
            velmor::Slots<float> rinter, int facnam_len, int message_len) {
  (void)nycol;
  (void)scratch;
  (void)plusnn;
  // The values are matched to the fields of Args by position, so a change in the order of either
  // must be made in both.
  Args args{iw,      kw,     nrow,   lbin,     nfactp,     kplusf,      kplusn, kuni,    mvmeth,  mvinclude,
            key,     nrows,  lyxz,   kyxz,     kwt,        kwtcol,      ncol,   ncol2,   actrow,  mkr,
            neword,  kdbase, nan,    submds,   submod,     kzbkey,      ifault, lenx,    record,  w,
            dpmv,    weights, nfact, ntrt,     nlev,       flev,        inter,  faconst, facnam,  facnam_len,
            message, message_len, debug, dvmdlu, rinter};
  DesignStep step(args);
  step.run();
}
