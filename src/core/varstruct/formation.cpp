// Formation of the variance structures, once per iteration.
// Routines: q7vvsf.
#include "core/varstruct/formation.h"

#include <cmath>
#include <new>
#include <string>
#include <vector>

#include "core/base/messages.h"
#include "core/base/struc_records.h"
#include "core/linalg/packed.h"
#include "core/varstruct/antedependence.h"
#include "core/varstruct/coordinate_correlation.h"
#include "core/varstruct/correlation.h"
#include "core/varstruct/factor_analytic.h"
#include "core/varstruct/family_record.h"
#include "core/varstruct/known_logdet.h"
#include "core/varstruct/own_structure.h"
#include "core/varstruct/row_server.h"
#include "core/varstruct/structure_kernels.h"
#include "core/varstruct/time_series.h"
#include "core/varstruct/unstructured.h"
#include "core/varstruct/xfa.h"

namespace {

using i64 = std::int64_t;

// Floor of every scale parameter read as an own scale or a level variance below: a smaller, zero
// or negative value is raised to it, so the reciprocal and the square root taken next stay finite,
// and the parameter's constraint code is set to 1.
constexpr double kTinyScale = 1e-18;

// The step named when the log-determinant of a known inverse matrix has not
// the room of its factor.
const char* const kKnownLogdet = "the log-determinant of a known inverse matrix";

// Fault of a record of model code m that cannot be formed.
int unformable(int m) { return m >= 1 && m <= 999 ? 1000 + m : kFaultUnformableRecord; }

// Stores the message that a variance model is not yet formed here, and its
// fault.
void not_available(int m, int code, int& ifault) {
  q7verror("Variance model code " + std::to_string(m) + " is not available", 3);
  q7vflt(ifault, code);
}

// Trace of a known matrix's computed log-determinant.
void trace_known(int i, const int* ent, double value, int chan) {
  TraceLine line;
  line.text("LOG DET FIXED: ").I(6, i);
  for (int q = 0; q < 5; ++q) line.I(10, ent[q]);
  line.G(16, 8, value).put(chan);
}

// First rows of the forms of a time-series structure, for the trace.
void trace_forms(const StrucRecord& R, int s, const std::int64_t* strucmap, const std::int64_t* parmap,
                 const double* work, const int* lcainv, const double* ainv, const int* llainv,
                 int w, int chan) {
  // The six labels pair with six triples: the structure's matrix and inverse forms, then the same
  // two for its first parameter and for its second. A null triple is passed over, so a
  // one-parameter series prints four rows at most.
  const char* labels[6] = {"r", "ri", "dr", "dri", "dr2", "dri2"};
  const std::int64_t* triples[6] = {strucmap + 6 * i64(s - 1), strucmap + 6 * i64(s - 1) + 3,
                                    nullptr, nullptr, nullptr, nullptr};
  const int k = R(4);
  // Parameter-map record i starts at word 6(i - 1). With k = 4 the second parameter is 5, so its
  // matrix triple starts at word 24 and its inverse triple at word 27.
  for (int q = 0; q < 2 && k > 0 && q < R(5); ++q) {
    triples[2 + 2 * q] = parmap + 6 * i64(k + q - 1);
    triples[3 + 2 * q] = parmap + 6 * i64(k + q - 1) + 3;
  }
  std::vector<double> values(static_cast<std::size_t>(w), 0.0);
  std::vector<int> columns(static_cast<std::size_t>(w), 0), cursor(static_cast<std::size_t>(w), 0);
  for (int t = 0; t < 6; ++t) {
    if (triples[t] == nullptr) continue;
    int count = 0, row = 0, fault = 0;
    const int deriv = 0, model = R(3);
    // Cleared for each form so that no value of the previous form's row is left in the printed
    // one.
    for (double& v : values) v = 0.0;
    // The fault is a local variable, so a row that cannot be served drops its line from the trace
    // and leaves the formation's own fault code alone.
    if (q7vvrw(values.data(), columns.data(), count, row, w, triples[t], R.f, work, deriv, model,
               lcainv, ainv, llainv, cursor.data(), fault) != 0)
      continue;
    const int len = static_cast<int>(std::string(labels[t]).size());
    q7vplt(labels[t], values.data(), w, chan, len);
  }
}

}  // namespace

// Runs once per iteration in two passes. The first fills knownld with the log-determinants of the
// known matrices, because an identity or known-matrix record adds that value to its own. The
// second takes the structure records in order: it pushes the scale words, lets the model's family
// push its forms below them, then adds the scale's share to the maps, trace and log-determinant.
// Each push lowers top, which the caller gets back. Faults come back in ifault only, and a return
// on a fault leaves later records unformed.
void q7vvsf(const int& nstruc, int* struc, const int& lstruc, double* gamma, const double* pgamma,
            const int& ngamma, double* work, velmor::Int64Slots iwork, std::int64_t& top,
            std::int64_t* parmap, std::int64_t* strucmap, const int& nainv, const int* lcainv,
            double* knownld, double* ainv, const int* llainv, int* rgmstr, int* tgamma,
            int* gequal, double* strucld, double* trace, velmor::Int32Slots iwslice,
            const int& necode, const int& /*ctl24*/, const double& ctl25,
            const int& /*ctl26*/, const double& ctl27, const int& ntrt,
            double* /*rslice29*/, double* rslice30, const int& nresid, const int& nsect,
            int& aiopt38, int& aiopt55, const double& ar1bound,
            const double& dloglik, int& nrotcon, int& changed, const int& iter,
            const double& dpmv, const int& trsw, const double& /*usvalue*/, int& uscount,
            int& ifault, const int& trchan) {
  ifault = 0;
  const bool tracing = (trsw & 1) != 0;
  auto W = [&](i64 a) -> double& { return work[a - 1]; };

  // A parameter that no structure claims keeps an all-zero map record and a zero trace term.
  for (i64 q = 0; q < 6 * i64(ngamma); ++q) parmap[q] = 0;
  nrotcon = 0;
  changed = 0;
  uscount = 0;
  for (int q = 0; q < ngamma; ++q) trace[q] = 0.0;
  for (int q = 0; q < nstruc; ++q) strucld[q] = 0.0;
  // Type code given below to the single parameter of an identity or known-matrix record.
  const int idflag = (ntrt == 1 && nsect <= 1) ? 2 : 1;
  // Later iterations keep knownld, which lets the opening pass skip a matrix whose header still
  // holds the same value.
  if (iter <= 1)
    for (int q = 0; q < nainv; ++q) knownld[q] = 0.0;

  // Opening pass: log-determinants of the known matrices, cached in the
  // header word in front of each matrix.
  int last_big = 0;
  // Two 32-bit slots go to one real word, so the offset 2x below is the slot where word x + 1
  // begins.
  const velmor::Int32Slots iscratch(iwork.data());
  for (int i = 1; i <= nainv; ++i) {
    const int* ent = lcainv + 5 * i64(i - 1);
    const i64 r = ent[0];
    int t = ent[1];
    i64 a = ent[2];
    const i64 b = ent[3];
    // Number of singular pivots the entry allows. A factorisation is reported only above this
    // count, and the count is taken off the order to give the rank.
    const int g = ent[4];
    if (r == 0) continue;
    // Types 11 to 20 are types 1 to 10 with r words in front of the matrix. Type 18 of order 4 at
    // address 101 is handled as type 8 at address 105, and its header is then word 104, the last
    // of the leading words.
    if (t > 10 && t <= 20) {
      t -= 10;
      a += r;
    }
    if (t == 10) continue;
    // Other types get a log-determinant of 0, among them the coordinate lists (6000 + s) and
    // own-structure entries (7000 + s) that the second pass looks up.
    if (t != 3 && t != 7 && t != 8 && t != 9) {
      knownld[i - 1] = 0.0;
      continue;
    }
    // The header is word a - 1, so a matrix at address 1 has none. It is then treated as a header
    // of 0, and nothing is written back.
    const bool has_header = a >= 2;
    const double h = has_header ? ainv[a - 2] : 0.0;
    if (h != 0.0 && knownld[i - 1] == h) continue;
    if (t == 8) {
      // The entries are those of an inverse, hence the minus sign. Zero entries are left out of
      // the sum: 2, 0, 4 give -(log 2 + log 4) = -2.079.
      double L = 0.0;
      for (i64 q = 0; q < r; ++q) {
        const double d = ainv[a - 1 + q];
        if (d != 0.0) L -= std::log(std::fabs(d));
      }
      knownld[i - 1] = L;
      if (i != 1 && has_header) ainv[a - 2] = L;
    } else if (t == 3) {
      // Pair q (from 0): words a + 2q and a + 2q + 1, as the front stores them.
      double L = 0.0;
      for (i64 q = 0; q < r; ++q) {
        const double x = ainv[a - 1 + 2 * q], y = ainv[a + 2 * q];
        // The pair (x, y) contributes through y - x*x, and a difference of at most 1e-12 is left
        // out. For x = 0.5 and y = 0.75 the difference is 0.25, which adds 1.386 to L.
        const double d = std::fabs(y - x * x);
        if (d > 1e-12) L -= std::log(d);
      }
      knownld[i - 1] = L;
    } else if (t == 7) {
      last_big = static_cast<int>(r);
      // A header below 5r in size that is not the missing value is taken as the log-determinant
      // itself. For order 10, -42 is taken, while 60 leads to a factorisation. Zero passes this
      // test too, unlike in type 9 below.
      if (std::fabs(h) < 5.0 * double(r) && h != dpmv) {
        knownld[i - 1] = h;
      } else if (b < 1) {
        knownld[i - 1] = 0.0;
      } else {
        // The first list of r words starts at b, or one word later when word b + 1 is 0 and word b
        // + r + 1 is smaller than word b + r. The second list follows r words after whichever
        // start is chosen.
        i64 pb = b;
        if (llainv[b] == 0 && llainv[b + r] < llainv[b + r - 1]) pb = b + 1;
        // The words up to top are shared by avail values, two integer lists of r words each, and
        // avail words of links, which makes 2 avail + 2r.
        const i64 avail = top / 2 - r;
        double ld = 0.0;
        int nsing = 0;
        const int n = static_cast<int>(r);
        // Without its room the log-likelihood would be wrong: the fit stops
        // for the workspace (two words a node: values and link pairs).
        // The room's order serves the log-determinant: the matrix is
        // ordered once.
        i64 need = 1;
        std::vector<std::int32_t> ld_order;
        try {
          // The ordering found while measuring the room is handed on to the factorisation. If
          // memory for it runs out, the need falls back to 1 and the order stays empty, so the
          // factorisation is still tried with the room there is.
          need = q7vld7_room(n, llainv + pb - 1, llainv + pb - 1 + r, &ld_order);
        } catch (const std::bad_alloc&) {
          need = 1;
          ld_order.clear();
        }
        if (avail < need) {
          // One more node costs two words of the workspace, so the shortage is doubled: needing
          // 500 nodes with room for 490 asks for 21 more words.
          q7vshort(ifault, kKnownLogdet, 2 * (need - avail) + 1);
          return;
        }
        {
          // With top = 1000 and r = 10, avail is 490: values take words 1 to 490, the row counts
          // start at word 491, the order at 501 and the links at 511, ending at word 1000.
          // Changing one offset means changing avail as well.
          const velmor::Int32Slots rowcnt = iscratch + 2 * avail;
          const velmor::Int32Slots order = iscratch + 2 * (avail + r);
          const velmor::Int32Slots links = iscratch + 2 * (avail + 2 * r);
          q7vld7(n, ainv + a - 1, llainv + pb - 1, llainv + pb - 1 + r, work, avail, rowcnt, order,
                 links, ld, nsing, trchan, ifault, &ld_order);
          if (ifault != 0) return;
        }
        // The factor is that of the inverse, so the sign is turned. With knownld and the header
        // now equal, the test at the head of the loop skips this matrix on later iterations.
        knownld[i - 1] = -ld;
        if (has_header) ainv[a - 2] = -ld;
        // More singular pivots than allowed produce a message but set no fault here, and the
        // formation goes on.
        if (nsing > g) q7verror("GIV matrix not positive definite: Singular pivots ", 1);
      }
    } else {  // t == 9
      last_big = static_cast<int>(r);
      // The header is used only when b is nonzero and the header is neither 0 nor the missing
      // value; otherwise the matrix is factored.
      if (b == 0 || h == 0.0 || h == dpmv) {
        const i64 G = packed::size(r);
        double ld = 0.0;
        int nsing = 0;
        // Scratch is taken from word 1 upwards and must end below the stack top. For r = 4 the
        // packed size is 10, so 4 + 10 + 8 + 4 = 26 words are needed, the last 4 of them holding
        // 2r integers.
        if (r + G + 2 * r + r > top - 1) {
          q7vshort(ifault, kKnownLogdet, r + G + 2 * r + r - (top - 1));
          return;
        }
        {
          const int n = static_cast<int>(r), type = 9;
          const velmor::Int32Slots iw = iscratch + 2 * (r + G + 2 * r);
          q7vvsd(n, ainv + a - 1, nullptr, nullptr, work, iw, nullptr, type, ld, nsing, trchan);
        }
        knownld[i - 1] = -ld;
        if (has_header) ainv[a - 2] = -ld;
        if (nsing > g) q7verror("GIV matrix not positive definite: Singular pivots ", 1);
      } else {
        knownld[i - 1] = h;
      }
    }
    if (tracing) trace_known(i, ent, knownld[i - 1], trchan);
  }
  // Constraint codes above 11 are cut to their last digit (14 becomes 4), while 11 itself stays,
  // since it marks an extended factor-analytic loading held for the time being.
  for (int q = 0; q < ngamma; ++q)
    if (rgmstr[q] > 11) rgmstr[q] %= 10;
  if (tracing && last_big > 800) q7vtme(0, " pre loop");

  for (int s = 1; s <= nstruc; ++s) {
    const StrucRecord R{struc_record(struc, lstruc, s)};
    std::int64_t* smap = strucmap + 6 * i64(s - 1);

    // A record with -1 in field 11 shares the forms of the nearest earlier record with the same
    // first parameter, dimension and model code. It pushes nothing and writes no parameter maps or
    // trace terms, because the earlier record has already done so for the same parameters. Without
    // such a record it cannot be formed.
    if (R(11) == -1) {
      int found = 0;
      for (int t = s - 1; t >= 1 && found == 0; --t) {
        const StrucRecord P{struc_record(struc, lstruc, t)};
        if (P(4) == R(4) && P(1) == R(1) && P(3) == R(3)) found = t;
      }
      if (found == 0) {
        q7vflt(ifault, unformable(R(3)));
        return;
      }
      const StrucRecord P{struc_record(struc, lstruc, found)};
      for (int q = 0; q < 6; ++q) smap[q] = strucmap[6 * i64(found - 1) + q];
      strucld[s - 1] = strucld[found - 1];
      for (int f = 5; f <= 10; ++f) R(f) = P(f);
      continue;
    }

    // A downgrade rewrites the record's model, count or position fields and starts the round
    // again, so all values read from them must be read inside this loop. The limit of eight rounds
    // stops a record that never settles.
    for (int entries = 1;; ++entries) {
      // Head of the record, entered again after every downgrade.
      if (entries > 8) {
        q7vflt(ifault, unformable(R(3)));
        return;
      }
      R(7) = 0;
      const int n = R(1);
      int w = n;
      // Field 15 equal to 2 makes the structure work on half the dimension (n = 10 gives w = 5);
      // other values are reset to 1.
      if (R(15) == 2) {
        w = n / 2;
      } else {
        R(15) = 1;
      }
      const int p = R(2), k = R(4), m = R(3);
      if (tracing && (p > 0 || m != 0)) {
        TraceLine line;
        line.text(" STRUC").I(5, s);
        for (int f = 1; f <= 16 && f <= lstruc; ++f) line.I(7, R(f));
        line.put(trchan);
      }
      // A negative field 9 names the known entry that the row server reads
      // for the structure's blocks: it must be one of the nainv entries.
      if (w <= 0 || p < 0 || (k > 0 && k + i64(p) - 1 > ngamma) || -i64(R(9)) > nainv) {
        q7vflt(ifault, unformable(m));
        return;
      }
      // me is the model actually formed. A positive model code without parameters is formed as an
      // identity, while a negative code still names its known matrix; field 3 is not changed by
      // this.
      int me = m;
      double first = 1.0;
      if (k <= 0) {
        if (me > 0) me = 0;
      } else {
        first = gamma[k - 1];
      }

      // Scale part: an own scale (the last parameter) or one variance per
      // level (the last w parameters). Identity and known matrices take their
      // one parameter as the scale themselves.
      enum { kNone, kOwn, kLevels } scale = kNone;
      // The sign of a link tells the two kinds of scale apart: a negated address is one scale for
      // the whole matrix, a positive address is the first of w per-level values, and 0 means no
      // scale.
      i64 aux1 = 0, aux2 = 0;
      int c = p;
      double sigma = 0.0;
      if (R(13) > 0 && me > 0 && me != 7) {
        if (k <= 0 || p < 1) {
          q7vflt(ifault, unformable(m));
          return;
        }
        // The scale is the last parameter: k = 5 and p = 3 make it parameter 7 and leave c = 2 for
        // the family.
        const int q = k + p - 1;
        if (gamma[q - 1] < kTinyScale) {
          gamma[q - 1] = kTinyScale;
          rgmstr[q - 1] = 1;
        }
        sigma = gamma[q - 1];
        c = p - 1;
        if (top - 2 < 1) {
          R(5) = c;
          stack_short(ifault, 3 - top);
          return;
        }
        // The scale serves the matrix form and its reciprocal the inverse form. Both go onto the
        // stack before the family's own forms, which therefore lie below them.
        W(top) = sigma;
        W(top - 1) = 1.0 / sigma;
        aux1 = -top;
        aux2 = -(top - 1);
        top -= 2;
        scale = kOwn;
      } else if (R(13) <= 0 && p > w && me >= 1 && me <= 6) {
        // For model 5 the count alone shows whether w variances follow the correlations. For w =
        // 4, counts 5, 7 and 10 are 1, 3 and 6 correlations plus four variances, whereas 6 is
        // correlations only. A count that fits no pattern is fault 1005.
        bool levels = true;
        if (me == 5) {
          const i64 ww = w;
          if (p == ww + 1 || p == 2 * ww - 1 || p == packed::size(ww)) {
            levels = true;
          } else if (p == 1 || p == packed::size(ww - 1) || p == ww - 1) {
            levels = false;
          } else {
            R(5) = p;
            q7vflt(ifault, 1005);
            return;
          }
        }
        if (levels) {
          c = p - w;
          if (top - 2 * i64(w) < 1) {
            R(5) = c;
            stack_short(ifault, 2 * i64(w) + 1 - top);
            return;
          }
          // Standard deviations are stored, not variances, because a row and a column factor
          // multiply each element. With top = 100 and w = 3 they take words 98 to 100 and their
          // reciprocals words 95 to 97, so aux1 = 98, aux2 = 95 and top becomes 94.
          for (int l = 1; l <= w; ++l) {
            const int q = k + p - w + l - 1;
            if (gamma[q - 1] < kTinyScale) {
              gamma[q - 1] = kTinyScale;
              rgmstr[q - 1] = 1;
            }
            const double sd = std::sqrt(gamma[q - 1]);
            W(top - w + l) = sd;
            W(top - 2 * i64(w) + l) = 1.0 / sd;
          }
          aux1 = top - w + 1;
          aux2 = top - 2 * i64(w) + 1;
          top -= 2 * i64(w);
          scale = kLevels;
        }
      }
      // Field 5 counts the parameters left to the family once the scale is split off. The record
      // built next binds top, the log-determinant and the fault by reference, so what a family
      // pushes or reports is seen here directly.
      R(5) = c;
      // The record as the family routines form it; aux1 and aux2 link their
      // forms to the scale part.
      FamilyRecord fam{s,      R,    w,   k,      c,    aux1,           aux2,  gamma, rgmstr,
                       tgamma, work, top, parmap, smap, strucld[s - 1], trace, iter,  tracing,
                       trchan, ifault};

      // Downgrades. To AR(1): one correlation parameter, keeping the scale
      // parameters behind it (the last correlation parameter then becomes
      // the AR(1) correlation). AR(1) of dimension 1: the correlation (the
      // first parameter) is dropped and what is left is an identity.
      bool again = false;
      // With k = 5, p = 6 and c = 3, three scale parameters follow the correlations: the position
      // becomes 7 and the count 4, so parameter 7 is the correlation and 8 to 10 stay the scales.
      // Without scale parameters the position stays at k, and the first parameter is the one used.
      auto to_ar1 = [&]() {
        const int sc = p - c;
        if (sc > 0) R(4) = k + c - 1;
        R(2) = 1 + sc;
        R(3) = 1;
        again = true;
      };
      // With p = 2 the scale at k + 1 becomes the identity's only parameter. With p = 1 nothing is
      // left, and the zero position makes the next round form a plain identity.
      auto ar1_dim1 = [&]() {
        R(3) = 0;
        R(2) = p - 1;
        if (p - 1 <= 0) {
          R(4) = 0;
          R(5) = 0;
          R(6) = 0;
        } else {
          R(4) = k + 1;
          R(5) = 1;
        }
        again = true;
      };

      // The time-series model the dispatch chooses, if any.
      bool series = false;
      SeriesModel model = SeriesModel::kAr1;
      // Only notes the choice. The forming waits until after the switch, where a downgrade has
      // already sent the record round again.
      auto form_series = [&](SeriesModel m) {
        series = true;
        model = m;
      };

      if (me <= 0) {
        // Identity (m = 0) or known matrix -m, times the scale.
        if (p > 1 || first == 0.0) {
          q7vflt(ifault, unformable(me));
          return;
        }
        const int e = -me;
        if (me < 0 && e > nainv) {
          q7vflt(ifault, unformable(me));
          return;
        }
        if (top < 5) {
          stack_short(ifault, 5 - top);
          return;
        }
        const double s1 = first;
        // The matrix form is multiplied by s1 and the inverse form by 1/s1. The parameter's own
        // forms use 1 and 1/s1^2, the sizes of the derivatives of those two: s1 = 2 gives 2, 0.5,
        // 1 and 0.25.
        q7vva0(smap, work, top, s1, 1.0 / s1);
        if (k > 0) {
          std::int64_t rec[6];
          q7vva0(rec, work, top, 1.0, 1.0 / (s1 * s1));
          stlbri(k, 0, 0, rec[2], 0, 0, rec[5], parmap);
          trace[k - 1] = me == 0 ? double(w) / s1 : 1.0 / s1;
          tgamma[k - 1] = idflag;
        }
        if (me == 0) {
          // log|s I| is w log|s|, since the scale enters once per level.
          strucld[s - 1] = double(w) * std::log(std::fabs(s1));
        } else {
          const int* ent = lcainv + 5 * i64(e - 1);
          // The scale counts once per nonsingular dimension. A known matrix of order 10 with 2
          // allowed singular pivots adds at most 8 log|s1| to its cached log-determinant.
          const int rank = ent[0] - ent[4];
          strucld[s - 1] = double(w < rank ? w : rank) * std::log(std::fabs(s1)) + knownld[e - 1];
        }
      } else {
        switch (me) {
          case 1:
            // An autoregression of order c needs a dimension of at least c + 1: two parameters at
            // w = 2 fall back to one, and one parameter at w = 1 leaves no correlation at all.
            if (c == 1 && w == 1) ar1_dim1();
            else if (c == 1) form_series(SeriesModel::kAr1);
            else if (c == 2 && w >= 3) form_series(SeriesModel::kAr2);
            else if (c == 3 && w >= 4) form_series(SeriesModel::kAr3);
            else to_ar1();
            break;
          case 14:
            // Two and four...
            if (c == 1) {
              if (w >= 3) form_series(SeriesModel::kSar);
              else to_ar1();
            } else if (c == 2) {
              if (w >= 4) form_series(SeriesModel::kSar2);
              else to_ar1();
            } else if (w == 1) {
              R(3) = 0;
              again = true;
            } else {
              q7vflt(ifault, 1014);
              return;
            }
            break;
          case 2:
            // MA(1) of dimension 1 has no correlation to form: as AR(1).
            if (c == 1 && w == 1) ar1_dim1();
            else if (c == 1) form_series(SeriesModel::kMa1);
            else if (c == 2 && w >= 3) form_series(SeriesModel::kMa2);
            else to_ar1();
            break;
          case 3:
            if (c == 2 && w >= 3) form_series(SeriesModel::kArma11);
            else to_ar1();
            break;
          case 4:
            q7vflt(ifault, 1004);
            return;
          case 5:
            if (form_correlation(fam) != 0) return;
            break;
          case 8:
          case 9: {
            const ElementForms ef{s, R, w, k, c, aux1, aux2, gamma, pgamma, rgmstr, tgamma, work, top,
                                  parmap, strucmap, strucld, trace, iter, tracing, trchan, uscount};
            const ResidualContext rc{s <= nresid, nsect, ctl25, ctl27, struc[0],
                                     velmor::Int64Slots(iwslice.data()), necode, ntrt};
            if ((me == 8 ? form_diagonal(ef, ifault) : form_unstructured(ef, rc, ifault)) != 0) return;
            break;
          }
          case 6: {
            // The first coordinate list of the record whose matrix is not
            // singular.
            bool formed = false;
            for (int e = 1; e <= nainv && !formed; ++e) {
              const int* ent = lcainv + 5 * i64(e - 1);
              if (ent[0] != w || ent[1] != 6000 + s) continue;
              const CoordinateList list{ainv + ent[2] - 1, llainv + ent[3] - 1, llainv + ent[4] - 1, ent[0]};
              int singular = 0;
              if (q7vvdg(fam, list, rslice30 + (k - 1), singular) != 0) return;
              formed = singular == 0;
              if (!formed && tracing) {
                TraceLine().text(" Singularities in Power structure").I(8, singular).put(trchan);
                q7vtme(0, " VDG exited");
              }
            }
            if (!formed) {
              q7vflt(ifault, 1006);
              return;
            }
            break;
          }
          case 7: {
            int found = 0;
            for (int e = 1; e <= nainv && found == 0; ++e)
              if (lcainv[5 * i64(e - 1)] == w && lcainv[5 * i64(e - 1) + 1] == 7000 + s) found = e;
            const int* ent = found > 0 ? lcainv + 5 * i64(found - 1) : nullptr;
            if (found == 0 ||
                q7vown(fam, OwnEntry{ainv + ent[2] - 1, llainv[ent[3] - 1], llainv[ent[3]]}) != 0) {
              if (ifault == 0) q7vflt(ifault, 1007);
              return;
            }
            break;
          }
          case 10:
          case 11:
          case 12:
          case 13:
          case 15:
            if (w == 1) {
              R(3) = 0;
              if (me == 10 || me == 13) R(2) = 1;
              again = true;
              break;
            }
            if (me == 11) {
              if (form_antedependence(fam) != 0) return;
              break;
            }
            if (me == 12) {
              if (form_giv(fam) != 0) return;
              break;
            }
            if (me == 15) {
              if (q7vvxf(pgamma + (k - 1), gamma + (k - 1), w, work, nullptr, aux1, aux2, top, R.f, nullptr, smap,
                         tgamma + (k - 1), rgmstr + (k - 1), gequal, k - 1, strucld[s - 1], trace + (k - 1),
                         parmap + 6 * i64(k - 1), &aiopt38, aiopt55, dloglik, nrotcon, changed, ngamma, iter, trsw,
                         ifault, trchan) != 0)
                return;
              break;
            }
            if (me == 10 || me == 13) {
              if (q7vvfa(gamma + (k - 1), w, work, velmor::Int32Slots(work), aux1, aux2, top, R.f, nullptr, smap,
                         tgamma + (k - 1), rgmstr + (k - 1), strucld[s - 1], trace + (k - 1),
                         parmap + 6 * i64(k - 1), iter, nrotcon, trsw, ifault, trchan) != 0)
                return;
              break;
            }
            return not_available(me, 1000 + me, ifault);
          default:
            q7vflt(ifault, unformable(me));
            return;
        }
      }
      if (again) continue;
      if (series) {
        SeriesRecord sr{model, me, w, k, p, R(6), aux1, aux2};
        sr.subsections = series_subsections(R(9), nainv, lcainv, llainv, sr.subsection_rows);
        if (form_time_series(sr, gamma, rgmstr, tgamma, ar1bound, work, top, smap, parmap, strucld[s - 1],
                             trace, tracing, trchan, ifault) != 0)
          return;
      }

      // Common tail: the scale part of the formed structure.
      if (scale == kOwn) {
        const int q = R(13);
        if (q < 1 || q > ngamma) {
          q7vflt(ifault, unformable(me));
          return;
        }
        for (int t = 0; t < 6; ++t) parmap[6 * i64(q - 1) + t] = smap[t];
        trace[q - 1] = double(w) / sigma;
        strucld[s - 1] += double(w) * std::log(std::fabs(sigma));
      } else if (scale == kLevels) {
        for (int q = k + c; q <= k + p - 1; ++q) {
          for (int t = 0; t < 6; ++t) parmap[6 * i64(q - 1) + t] = smap[t];
          trace[q - 1] = 1.0 / gamma[q - 1];
          strucld[s - 1] += std::log(gamma[q - 1]);
        }
      }
      if (tracing && w < 21 && me >= 1 && me <= 4)
        trace_forms(R, s, strucmap, parmap, work, lcainv, ainv, llainv, w, trchan);
      break;
    }
  }
}
