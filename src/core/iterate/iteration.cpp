// One average-information iteration of the core: the control copy, the
// layout of the work array, the structures, the equations, their order and
// absorption, the log-likelihood and its guard, the record pass, and the
// steps of the AI matrix, the scores and the update.
#include "core/iterate/iteration.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "core/ai/inverse_elements.h"
#include "core/base/bridge.h"
#include "core/base/messages.h"
#include "core/design/row_product.h"
#include "core/iterate/log_likelihood.h"
#include "core/iterate/pending_steps.h"
#include "core/iterate/saved_order.h"
#include "core/iterate/scratch_file.h"
#include "core/iterate/work_layout.h"
#include "core/linalg/sparse_store.h"
#include "core/varstruct/formation.h"

#include "core/mme/absorb.h"
#include "core/mme/data_part.h"
#include "core/mme/random_terms.h"
#include "core/order/order.h"

using velmor::Int32Slots;
using velmor::Int64Slots;
using i64 = std::int64_t;

namespace {

constexpr int kSlots = 70;
int AIOPT[kSlots];
int IMPUTE[2];
i64 LLP[12];
int comcount[5];

void clear_comcount() { std::fill(comcount, comcount + 5, 0); }

constexpr int kNoDf = 2131;         // residual df not positive while sigma2 is estimated
constexpr int kBadBlocking = 2132;  // residual section shorter than its structure

}  // namespace

void q7vitr_reset() {
  std::fill(AIOPT, AIOPT + kSlots, 0);
  IMPUTE[0] = IMPUTE[1] = 0;
  std::fill(LLP, LLP + 12, i64(0));
  clear_comcount();
}

namespace itr {

// What the steps of one pass share.
struct PassState {
  int nfact = 0;
  const int* nlfact = nullptr;
  const int* tyfact = nullptr;
  const int* submds = nullptr;
  int submod = 0;
  const double* gamma = nullptr;
  const int* noeff = nullptr;
  const int* struc = nullptr;
  int lstruc = 16;
  const int* lcainv = nullptr;
  const double* strucld = nullptr;  // region b2
  double* loglik = nullptr;
};

// STAND-IN for the G working-variate step until it is built: adds the
// random-term structures' log-determinants into loglik and forms no
// working variates.
int pending_q7vwvg(PassState& ps, std::int64_t& nwvg, std::int64_t&) {
  nwvg = 0;
  for (int t = 0; t < ps.nfact; ++t) {
    const int ty = ps.tyfact[t];
    if (ty <= 0) continue;
    if (ps.submds[t] > 0 && ps.submds[t] != ps.submod) continue;
    if (ty <= 10000) {
      const double g = ps.gamma[ty - 1];
      if (g == 0.0) continue;
      *ps.loglik += ps.noeff[t] * std::log(std::fabs(g));
      continue;
    }
    const int X = ty / 10000, s1 = ty % 10000;
    i64 N = 1;
    for (int j = 0; j < X; ++j) N *= std::max(1, ps.struc[i64(s1 - 1 + j) * ps.lstruc]);
    int Y = 0;
    i64 r = 0;
    for (int j = 0; j < X; ++j) {
      const int* s = ps.struc + i64(s1 - 1 + j) * ps.lstruc;
      if (s[2] < 0 && ps.lcainv && ps.lcainv[5 * i64(-s[2] - 1) + 4] > 0) {
        Y = s1 + j;
        r = ps.lcainv[5 * i64(-s[2] - 1) + 4];
      }
    }
    for (int j = 0; j < X; ++j) {
      const int sj = s1 + j;
      const i64 d = std::max(1, ps.struc[i64(sj - 1) * ps.lstruc]);
      const double Lj = ps.strucld[sj - 1];
      if (Y == 0) {
        *ps.loglik += double(N / d) * Lj;
      } else if (X == 1) {
        *ps.loglik += Lj;
      } else {
        const i64 dY = std::max(1, ps.struc[i64(Y - 1) * ps.lstruc]);
        const i64 mult = sj == Y ? N / dY : ((N / dY) * (dY - r)) / d;
        *ps.loglik += double(mult) * Lj;
      }
    }
  }
  return 0;
}

}  // namespace itr

void q7vitr(int& neq, int& nrow, int& lyxz, double* yxz, Int32Slots kyxz, Int32Slots keyd, int* submds,
            int& submod, int& nspat, int& neqdf, int& neqd, int& nsect, int* nrsect, int& ntrt, double& dpmv,
            int& necode, int& nainv, int* lcainv, double* ainv, int* llainv, int& nfact, int* nlfact,
            int* tyfact, int& nstruc, int* struc, int& lstruc, long long* strucmap_ll, long long* parmap_ll,
            int& ngamma, double* gamma, double* pgamma, int* tgamma, int* rgmstr, double& stepsz,
            double& loglik, double* coefficients, double* vcoeff, double* residuals, double& sigma2, int& nedf,
            double* ai, int& nwv, int* noeff, int& nsing, double* yssqu, int* gequal, double* gmcon,
            int& lgmcon, int& ngmcon, std::int64_t& wklen, double* work, Int32Slots iwork, double* pwork1,
            double* pwork2, double* pwork3, int& iter, int* aiopt, double* optvec, int& naiopt, int& nidr,
            int& ifault, double& det) {
  (void)lyxz;
  (void)neqdf;
  (void)gmcon;
  (void)lgmcon;
  (void)ngmcon;
  (void)pwork1;
  (void)pwork3;
  (void)nidr;
  (void)nsing;
  (void)yssqu;
  auto* strucmap = reinterpret_cast<std::int64_t*>(strucmap_ll);
  auto* parmap = reinterpret_cast<std::int64_t*>(parmap_ll);
  const int nopt = std::clamp(naiopt, 0, kSlots);
  auto S = [](int k) -> int& { return AIOPT[k - 1]; };
  auto OV = [&](int k) -> double& { return optvec[k - 1]; };
  auto W = [&](i64 a) -> double& { return work[a - 1]; };

  // 1. Flags.
  const int dbg = aiopt[0];
  const bool progress = dbg == 1 || (dbg != 0 && iter == 1);
  const bool trace = dbg != 0;
  if (progress) q7vtme(0, " Started q7vitr");
  if (iter == 1) OV(11) = 0.0;
  OV(10) = OV(11);

  itr::Tempwv tempwv;       // the working-variate spill; removed on every exit
  std::vector<double> ddf;  // denominator-df work of the pass
  int unit = kTraceChannel;
  itr::PassState ps;

  auto body = [&]() {
    for (;;) {
      // 2. Start of a pass.
      loglik = 0.0;
      det = 0.0;
      std::fill(AIOPT, AIOPT + kSlots, 0);
      std::copy(aiopt, aiopt + nopt, AIOPT);
      const int M = S(2);
      const int SLOW = S(12);
      IMPUTE[0] = S(13);
      IMPUTE[1] = S(35);
      const bool slot4 = S(4) == 1;
      const int wslot = S(8);
      unit = naiopt >= 19 ? S(19) : kTraceChannel;
      if (progress) {
        TraceLine t;
        t.text(" AIOPT");
        for (int k = 1; k <= kSlots; ++k) t.I(6, AIOPT[k - 1]);
        t.put(unit);
      }
      if (naiopt < 24) S(20) = S(21) = S(22) = 0;
      if (naiopt < 30) S(26) = 1;
      const i64 prevbase = wklen - S(27);
      ifault = 0;
      if (neqd < 1) neqd = 1;

      // 3. Layout, scale parameter, working-variate map.
      itr::Layout lay;
      itr::top_regions(lay, wklen, nainv, nstruc, ngamma, neq);
      if (lay.b10 < 1 || lay.b10 - 1 + ngamma > lay.L) return void(q7vflt(ifault, 6));
      int K = itr::scale_parameter(nsect, nrsect, nfact, tgamma, gamma, rgmstr);
      Int32Slots wvmap = iwork + 2 * (lay.b10 - 1);
      nwv = itr::wv_map(ngamma, gamma, dpmv, nfact, K, wvmap);
      const int P = S(20);
      const bool room = itr::lower_regions(lay, nrow, nwv, neq, nstruc, struc, lstruc, P, ntrt, nainv, lcainv);
      if (progress) {
        TraceLine t;
        t.text("LenWK set to").I(12, lay.lenwk).I(8, nwv).I(8, ngamma).I(10, neq);
        t.put(unit);
      }
      if (!room) return void(q7vflt(ifault, 6));
      std::fill(&W(lay.b4), &W(lay.b4) + nstruc + 2 * i64(ngamma), 0.0);
      if (OV(7) <= 0.0 || OV(7) > double(0.98f)) OV(7) = double(0.98f);
      i64 TOP = lay.top;

      // 4. Per-record set-up.
      Int32Slots order = iwork + 2 * (lay.b8 - 1);
      if (iter == 1) {
        if (progress) q7vtme(0, " Getting Started");
        q7vmor(nfact, nlfact, order, nullptr, tyfact);
        necode = 0;
      }
      // Pattern codes of multivariate records (one 32-bit integer per group
      // of ntrt records) in the words X .. TOP, the pattern table below X.
      i64 X = ntrt < 2 ? TOP + 1 : TOP - (i64(nrow) / ntrt) / 2;
      if (X < 1) return void(q7vflt(ifault, 6));
      if (iter == 1 && ntrt > 1) {
        const i64 T = X - 1;
        if (q7vemv(yxz, keyd, nullptr, ntrt, Int64Slots(work), T, necode, iwork + 2 * (X - 1), dpmv, nsect,
                   nrsect) != 0)
          return void(q7vflt(ifault, 6));
      }
      i64 patbase = X;  // pattern table (5 words per pattern) from here
      i64 wsumword = 0;
      if (necode >= 1) {
        patbase = X - 5 * i64(necode);
        const i64 reals = patbase - necode;
        TOP = reals - 1;
        if (TOP < 1) return void(q7vflt(ifault, 6));
        if (wslot > 0) {
          const int groups = nrow / ntrt;
          q7vemc(iwork + 2 * (X - 1), groups, ainv + wslot - 1, ntrt,
                 &W(reals), necode);
        }
      } else {
        wsumword = TOP;
        W(TOP) = 0.0;
        TOP -= 1;
      }
      double wsum = 0.0, logsum = 0.0;
      int nonpos = 0;
      i64 O = 0;
      if (wslot > 0 && nainv >= 1) {
        const int n = lcainv[0];
        if (lcainv[4] < 2) {
          const i64 len = i64(nrow) * ntrt;
          TOP -= len;
          if (TOP <= 0) return void(q7vflt(ifault, 6));
          const int m = int(std::min<i64>(n, len));
          for (int j = 1; j <= m; ++j) {
            const double w = ainv[wslot + j - 2];
            if (w > 0) {
              W(TOP + j) = std::sqrt(w);
              logsum += std::log(std::sqrt(w));
            } else {
              W(TOP + j) = 0.0;
              ++nonpos;
            }
            wsum += w;
          }
          for (i64 j = m + 1; j <= len; ++j) W(TOP + j) = 0.0;
          O = TOP;
        } else {
          wsum = ainv[wslot - 1];
          for (int k = 0; k <= n - 2; ++k) {
            const double a = ainv[wslot + 2 * k], b = ainv[wslot + 2 * k + 1];
            wsum += b - a * a;
          }
          const int s = nsect >= 1 ? nrsect[2] : 0;
          if (s >= 1 && lcainv[4] == struc[i64(s - 1) * lstruc] && struc[i64(s - 1) * lstruc + 2] == 9) {
            const int first = struc[i64(s - 1) * lstruc + 3];
            for (int q = 0; q < struc[i64(s - 1) * lstruc + 1] && first >= 1; ++q) rgmstr[first - 1 + q] = 4;
          }
        }
      }
      if (wsumword > 0) W(wsumword) = wsum;
      S(18) = nonpos;
      if (S(42) > 0) {
        i64 m = (nspat > 1 || nsect > 1) ? i64(neq) + nrow : neq;
        const int s = nsect >= 1 ? nrsect[2] : 0;
        if (s >= 1 && struc[i64(s - 1) * lstruc + 1] > 0) m += nrow;
        bool ok = m < 10000;
        if (ok) {
          try {
            ddf.assign(std::size_t(m * (m + 1) / 2), 0.0);
          } catch (const std::bad_alloc&) {
            ok = false;
            if (slot4) TraceLine().text(" Error: out of memory forming DDF").I(12, m).put(unit);
          }
        }
        if (!ok) {
          S(42) = 0;
          if (naiopt >= 42) aiopt[41] = 0;
          q7verror("Failed to allocated Space for DDF calcs", 1);
        }
      }
      S(10) = 0;

      // 5. Variance structures.
      int xfaflag = 0, reorder = 0, nrotcon = 0, uscount = 0;
      const int nresid = nsect * nspat;
      const double weightword = wsumword > 0 ? W(wsumword) : 0.0;
      const double slot4v = slot4 ? 1.0 : 0.0;
      q7vvsf(nstruc, struc, lstruc, gamma, pgamma, ngamma, work, Int64Slots(work), TOP, parmap, strucmap, nainv,
             lcainv, &W(lay.b1), ainv, llainv, rgmstr, tgamma, gequal, &W(lay.b2), &W(lay.b3),
             iwork + 2 * (patbase - 1), necode, S(9), OV(9), wslot, weightword, ntrt,
             &W(lay.c1), &W(lay.b7), nresid, nsect, S(38), S(55), OV(7), OV(18), nrotcon, reorder, iter, dpmv,
             progress ? 1 : 0, slot4v, uscount, ifault, unit);
      if (ifault != 0) return;
      S(10) = uscount;

      // 6. The store.
      itr::Store st;
      if (!itr::setup_store(st, work, iwork, TOP, neqd, neq, nfact, nlfact, submds, submod) ||
          st.maxlx >= i64(INT_MAX))
        return void(q7vflt(ifault, 6));
      Int32Slots pairs = itr::node_pairs(iwork, st);
      if (S(11) > 0) {
        const i64 Q = i64(nlfact[0] + 1) * (nlfact[0] + 2) / 2;
        if (nlfact[0] > 6 || Q > st.ndense) return void(q7vflt(ifault, 9));
        std::copy(ainv + S(11) - 1, ainv + S(11) - 1 + Q, work);
      }
      W(1) += OV(8);
      if (nspat > 1) loglik -= 2.0 * logsum;

      // 7. Data sums, section by section.
      int dnodf = 0;
      {
        int rows_before = 0;
        for (int s = 1; s <= nsect; ++s) {
          const int n = nrsect[3 * (s - 1)];
          if (n <= 0) continue;
          int nleft = 0;
          const int s1 = nrsect[3 * (s - 1) + 2];
          const int gpos = nrsect[3 * (s - 1) + 1];
          const double scale = gpos >= 1 ? gamma[gpos - 1] : 1.0;
          int maxdim = 1;
          i64 dimsum = 0;
          for (int k = 0; k < nstruc; ++k) {
            maxdim = std::max(maxdim, struc[i64(k) * lstruc]);
            dimsum += std::max(0, struc[i64(k) * lstruc]);
          }
          std::vector<double> zval(std::size_t(neq) + 1, 0.0);
          std::vector<double> rscr(std::size_t(std::max(n, maxdim)) + 2 * std::size_t(maxdim) + 2, 0.0);
          std::vector<std::int32_t> zcols(std::size_t(neq) + 2), zlink(2 * (std::size_t(neq) + 2));
          std::vector<int> wints(std::size_t(dimsum) + std::size_t(maxdim) + 2, 0);
          const bool outl = !ddf.empty() && (nspat > 1 || nsect > 1);
          q7vxxs(yxz, kyxz, nullptr, work, pairs, pairs, st.maxlx, st.lx, neqd, int(st.ndense),
                 keyd + rows_before, pairs + 2 * st.noff, n, s1, neq, nspat, struc, strucmap, lstruc, nstruc,
                 gamma, dpmv, zval.data(), rscr.data(), Int32Slots(zcols.data()), Int32Slots(zlink.data()),
                 loglik, &W(lay.b2), scale, ntrt, necode, Int64Slots(&W(patbase)), iwork + 2 * (X - 1), O,
                 nleft, nullptr, lcainv, ainv, llainv, wints.data(), nullptr, nullptr, outl,
                 ddf.empty() ? nullptr : ddf.data(), nullptr, rows_before, progress ? 1 : 0, ifault, unit);
          if (ifault != 0) return;
          dnodf += nleft;
          if (progress) {
            TraceLine t;
            t.text("SSP IS NR LX MX %").I(6, s).I(10, rows_before + n).I(12, st.lx).I(12, st.maxlx);
            t.F(8, 2, st.maxlx > 0 ? 100.0 * double(st.lx) / double(st.maxlx) : 0.0);
            t.put(unit);
          }
          rows_before += n;
        }
      }
      if (progress) q7vtme(0, " SSP formed");
      if (W(1) < 1e-10) q7vcormsg("There is no Variance: Job may fail.", 1);
      if (K >= 1 && K <= ngamma) K = store::Pairs(wvmap).first(K);
      ps.nfact = nfact;
      ps.nlfact = nlfact;
      ps.tyfact = tyfact;
      ps.submds = submds;
      ps.submod = submod;
      ps.gamma = gamma;
      ps.noeff = noeff;
      ps.struc = struc;
      ps.lstruc = lstruc;
      ps.lcainv = lcainv;
      ps.strucld = &W(lay.b2);
      ps.loglik = &loglik;
      if (S(42) > 0) itr::pending_q7vkac(ps, ddf.data());
      {
        int maxdim = 1;
        i64 dimsum = 0;
        for (int k = 0; k < nstruc; ++k) {
          maxdim = std::max(maxdim, struc[i64(k) * lstruc]);
          dimsum += std::max(0, struc[i64(k) * lstruc]);
        }
        int maxterm = 1;
        for (int t = 0; t < nfact; ++t) maxterm = std::max(maxterm, nlfact[t]);
        std::vector<int> wints(std::size_t(dimsum) + 2, 0);
        std::vector<double> scr26(2 * std::size_t(maxdim) + 2, 0.0), scr27(std::size_t(maxterm) + 2, 0.0);
        if (q7vxxg(work, pairs, pairs, st.maxlx, st.lx, neqd, int(st.ndense), neq, nfact, nlfact, submds, submod,
                   gamma, ngamma, tyfact, struc, lstruc, nstruc, nainv, lcainv, ainv, llainv, wints.data(), parmap,
                   strucmap, scr26.data(), scr27.data(), xfaflag, progress ? 1 : 0, ifault, unit) != 0 ||
            ifault != 0)
          return;
      }
      if (progress) q7vtme(0, " Q7VXXG formed");

      // 8. Iterative solve.
      if (S(5) >= 4 && iter == 1) {
        nedf = nrow;
        itr::pending_q7vslv(ps);
        std::fill(ai, ai + i64(nwv) * (nwv + 1) / 2, 0.0);
        const int ncol = S(52) > 0 ? std::max(1, S(50)) : 1;
        for (int r = 1; r <= nrow; ++r) {
          const int s0 = keyd.get(r - 1) + 1;
          const double y = yxz[s0 - 1];
          if (y == dpmv) {
            for (int c = 0; c < ncol; ++c) residuals[i64(c) * nrow + r - 1] = dpmv;
          } else {
            residuals[r - 1] = y - q7vybr(yxz, kyxz, coefficients, neq, s0);
          }
        }
        std::copy(gamma, gamma + ngamma, pgamma);
        std::fill(vcoeff, vcoeff + neq, 0.0);
        return;
      }

      // 9. Equation order.
      const bool filecase = slot4 && progress && xfaflag == 0 && neq > 5000 && S(32) > 7;
      // A negative method code keeps an earlier order: within a fit the one
      // in the order area, in a new layout the saved file when it is in use.
      const bool fresh = iter <= 1 && neq > neqd + 2 && prevbase != lay.b8;
      const bool make = reorder != 0 ||
                        (iter <= 1 && neq > neqd + 2 && ((M >= 0 && prevbase != lay.b8) || xfaflag != 0)) ||
                        (M < 0 && fresh && filecase);
      if (make) {
        const i64 Sroom = (TOP - st.lx) - (st.issp + neq);
        if (progress) {
          TraceLine t;
          t.text("LSSP LX MAXLX % NWV LENWK LBEQ LBEQAD ").I(12, st.ndense).I(12, st.lx).I(12, Sroom);
          t.F(8, 2, Sroom > 0 ? 100.0 * double(st.lx) / double(Sroom) : 0.0).I(6, nwv).I(10, lay.lenwk);
          t.I(12, lay.b8).I(12, wklen - S(27)).text(" % space");
          t.put(unit);
        }
        // The ordering also takes two work areas of neq words from the value
        // half above the nodes in use.
        const bool areas = st.issp - 1 - (st.ndense + st.lx) >= 2 * i64(neq);
        if (Sroom < std::max(2 * st.lx, 3 * lay.lenwk) || Sroom >= i64(INT_MAX) || !areas) {
          q7verror("MME too large for workspace allocated", 3);
          return void(q7vflt(ifault, 6));
        }
        std::fill(LLP, LLP + 12, i64(neq) + st.issp + 1 + st.lx);
        if (S(28) > 0 && S(30) >= 1 && S(30) <= nfact) {
          const int t = S(30), c = tyfact[t - 1];
          if (c / 10000 == 2) {
            const int s = c % 10000;
            if (s >= 1 && s + 1 <= nstruc) {
              S(29) = struc[i64(s - 1) * lstruc];
              S(30) = struc[i64(s) * lstruc];
            }
          } else if (S(29) != 0) {
            S(30) = nlfact[t - 1] / S(29);
          }
        }
        itr::EqnordHeader hdr;
        hdr.neqd = neqd;
        hdr.neq = neq;
        hdr.nfact = nfact;
        hdr.issp = st.issp;
        hdr.top = TOP;
        bool fromfile = filecase && itr::eqnord_read(itr::eqnord_name(), hdr, order, unit);
        if (!fromfile) {
          if (progress) q7vtme(0, " Before Order ");
          int lxc = int(st.lx);
          const int sc = int(Sroom);
          const int code = M < 0 ? -M : M;
          const int nhigh = S(46);
          const int* eqhigh = llainv ? llainv + std::max(S(47), 1) - 1 : nullptr;
          order_equations(work + st.ndense, pairs, pairs + 2 * (st.lx + neq), lxc, sc,
                          iwork + 2 * (st.ndense + st.lx), iwork + 2 * (st.ndense + st.lx + neq),
                          iwork + 2 * (lay.c1 - 1), iwork + 2 * (lay.c2 - 1), neqd, neq, nlfact, nfact, tyfact,
                          struc, lstruc, nstruc, nhigh, eqhigh, code, &S(28), trace || progress, unit, ifault);
          if (ifault != 0) return;
          if (progress) {
            TraceLine().text("Exit EQOR ISORT").I(6, M).put(unit);
            q7vtme(0, " Order found");
            TraceLine t;
            t.text("mneqor").I(6, M).I(12, st.lx).I(12, lxc).I(12, sc).I(12, st.issp).I(12, TOP);
            t.put(unit);
          }
          if (lxc > sc || st.issp < st.ndense + st.lx + lxc) return void(q7vflt(ifault, 6));
          for (i64 p = 1; p <= neq; ++p) store::Pairs(order).set_second(p, store::Pairs(iwork).second(lay.c1 + p - 1));
          if (filecase) itr::eqnord_write(itr::eqnord_name(), hdr, order, unit);
        }
      }
      S(27) = int(std::min<i64>(wklen - lay.b8, INT_MAX));
      if (naiopt >= 27) aiopt[26] = S(27);

      // 10. Preset sigma2.
      const int g1 = nsect >= 1 ? nrsect[1] : 0;
      const bool fixed_scale = g1 >= 1 && rgmstr[g1 - 1] == 4;
      if (nsect + ntrt < 3) {
        if (fixed_scale) sigma2 = gamma[g1 - 1];
      } else {
        sigma2 = 1.0;
      }

      // 11. Absorption.
      int nswap = 0;
      {
        const int bso = int(st.noff);
        int* ddfarea = llainv ? llainv + std::max(S(45), 1) - 1 : nullptr;
        const int nthreads = std::max(1, S(57));
        q7vxxa(work, pairs, st.maxlx, st.lx, neqd, int(st.ndense), neq, nfact, nlfact, order, bso, det, yssqu,
               noeff, nsing, coefficients, &W(lay.c1), vcoeff, sigma2, IMPUTE, ddfarea, iter, &S(40), nthreads,
               nswap, reorder, ifault, progress ? 1 : 0, unit);
      }
      if (trace) TraceLine().text("Ex XXA IFLT LX").I(8, ifault).I(12, st.lx).put(unit);
      if (progress) q7vtme(0, " SSP absorbed");
      if (ifault != 0) return;
      if (W(1) < 1e-10) q7vcormsg("There is no Residual variance: Job may fail.", 1);

      // 12. Denominator-df derivatives; copy of the dense block.
      if (S(42) > 0) {
        int failed = 0;
        itr::pending_q7vkad(ps, ddf.data(), failed);
        ddf.clear();
        ddf.shrink_to_fit();
        if (failed != 0) {
          S(42) = -S(42);
          TraceLine().text(" DDF derivatives failed").put(kTraceChannel);
        }
      }
      if (S(15) > 0) std::copy(work, work + st.ndense, ainv + S(15) - 1);

      // 13. Run mode 1.
      if (xfaflag == 0 && S(5) == 1) {
        std::fill(vcoeff, vcoeff + neq, 0.0);
        return;
      }

      // 14. Degrees of freedom, working-variate space, log-likelihood parts.
      if (ntrt > 1 && S(9) < 0 && wslot > 0) {
        const double v = ntrt * OV(9) + wsum;
        nedf = std::isfinite(v) ? int(std::clamp(std::round(v), double(INT_MIN), double(INT_MAX))) : 0;
      } else {
        nedf = nrow - dnodf + S(9);
      }
      for (int t = 1; t <= nfact; ++t) {
        const int ty = tyfact[t - 1];
        if (ty == 0) {
          nedf -= noeff[t - 1];
        } else if (ty > 10000) {
          const int s = ty % 10000 + (ty >= 20000 ? 1 : 0);
          if (s < 1 || s > nstruc) continue;
          const int mc = struc[i64(s - 1) * lstruc + 2];
          if (mc >= 0 || -mc > nainv) continue;
          const int k = -mc;
          const int c = lcainv[5 * (k - 1) + 4];
          if (c <= 0) continue;
          i64 E = noeff[t - 1], V = nlfact[t - 1];
          for (int u = t + 1; u <= nfact && tyfact[u - 1] < 0; ++u) {
            E += noeff[u - 1];
            V += nlfact[u - 1];
          }
          const i64 d = std::max(1, lcainv[5 * (k - 1)]);
          nedf = int(nedf - c * (V / d) + (V - E));
          if (progress && V != E)
            TraceLine().text("  ADJUST ERROR DF FOR GROUPS ").I(10, E).I(10, V).I(6, c).I(10, d).put(unit);
        }
      }
      const i64 F = store::Pairs(pairs).second(st.noff + neqd);
      i64 WVS = F / 2 - std::max<i64>(10200, lay.lenwk);
      if (progress) {
        TraceLine t;
        t.text(" Space for WV").I(12, WVS).I(8, lay.lenwk > 0 ? WVS / lay.lenwk : 0).I(12, st.issp).I(12, F);
        t.put(unit);
      }
      if (WVS < 3 * lay.lenwk) return void(q7vflt(ifault, 6));
      const double Lbefore = loglik;
      loglik += det;
      OV(13) = det;
      OV(14) = Lbefore;

      // 15. XFA back-substitution.
      if (xfaflag != 0 && itr::pending_q7vwve(ps) != 0) return void(q7vflt(ifault, 3015));

      // 16. G working variates.
      std::fill(&W(st.issp), &W(st.issp) + 2 * i64(neq), 0.0);
      i64 NWVG = 0;
      if (itr::pending_q7vwvg(ps, NWVG, WVS) != 0) return;
      OV(15) = loglik - OV(13) - OV(14);
      if (S(5) == 1) {
        std::fill(vcoeff, vcoeff + neq, 0.0);
        return;
      }

      // 17. Log-likelihood and guard.
      itr::LoglikIn in;
      in.L = loglik;
      in.ypy = W(1);
      in.nedf = nedf;
      in.nsect = nsect;
      in.ntrt = ntrt;
      in.fixed_scale = fixed_scale;
      if (in.ypy < 1e-10) q7vcormsg("There is no Residual variance: Job may fail.", 1);
      if (!itr::assemble_loglik(in, loglik, sigma2)) {
        q7verror("No residual degrees of freedom: the residual variance cannot be estimated", 3);
        return void(q7vflt(ifault, kNoDf));
      }
      OV(16) = in.ypy;
      if (progress && nsect + ntrt >= 3) {
        TraceLine t;
        t.text(" Sigma2").I(6, iter).I(10, nedf).G(14, 6, in.L).G(14, 6, in.ypy);
        t.put(unit);
      }
      const double Pll = OV(12), Nll = loglik;
      if (!itr::guard_accepts(iter, SLOW, nwv, Pll, Nll, OV(10), OV(11), stepsz)) {
        if (slot4 && unit == kTraceChannel) {
          TraceLine().text("LL OOPS").I(6, iter).G(16, 8, Pll).G(16, 8, Nll).put(unit);
        }
        itr::shrink(ngamma, gamma, pgamma);
        OV(17) = Pll;
        OV(11) += 1.0;
        continue;
      }
      OV(18) = Nll - Pll;
      OV(12) = Nll;

      // 18. Predictions.
      if (S(20) > 0) {
        clear_comcount();
        itr::pending_q7vpra(ps);
        if (ifault != 0) return;
        if (progress) q7vtme(0, " Q7VPRA done");
      }

      // 19. Record pass.
      clear_comcount();
      const i64 base = st.issp + 2 * NWVG;
      std::fill(&W(base), &W(base) + 2 * i64(neq) + 2, 0.0);
      std::fill(&W(st.ndense + 1), &W(st.ndense + 1) + 2 * i64(nrow), 0.0);
      std::fill(ai, ai + i64(nwv) * (nwv + 1) / 2, 0.0);
      i64 counter = nrow;
      const int ncol = S(52) > 0 ? std::max(1, S(50)) : 1;
      {
        int r = 0;
        for (int s = 1; s <= nsect; ++s) {
          const int n = nrsect[3 * (s - 1)];
          if (n <= 0) continue;
          const int sj = nrsect[3 * (s - 1) + 2];
          const int m = sj >= 1 && sj <= nstruc ? struc[i64(sj - 1) * lstruc + 2] : 0;
          const int f = sj >= 1 && sj <= nstruc ? struc[i64(sj - 1) * lstruc + 3] : 0;
          const bool simple = nspat == 1 && f < 1 && m <= 0;
          int B = 0;
          if (nspat > 1 && m == 0) {
            const int dim = sj >= 1 && sj <= nstruc ? struc[i64(sj - 1) * lstruc] : 0;
            const int q = dim > 0 ? n / dim : 0;
            if (q <= 0) {
              q7verror("Residual section has fewer records than its structure dimension", 3);
              return void(q7vflt(ifault, kBadBlocking));
            }
            B = (1000 / q) * q;
          }
          int flushed = 0;
          for (int j = 1; j <= n; ++j) {
            ++r;
            const int s0 = keyd.get(r - 1) + 1;
            const double y = yxz[s0 - 1];
            bool skip = false;
            if (y == dpmv) {
              for (int c = 0; c < ncol; ++c) residuals[i64(c) * nrow + r - 1] = dpmv;
              skip = necode >= 1;
            }
            if (!skip) {
              if (counter + nwv > WVS) {
                if (progress) {
                  TraceLine t;
                  t.text("WV overflow in Section ").I(6, s).I(10, j).I(8, nwv).I(12, counter).I(12, WVS);
                  t.put(unit);
                }
                return void(q7vflt(ifault, 6));
              }
              residuals[r - 1] = y - q7vybr(yxz, kyxz, coefficients, neq, s0);
              if (itr::pending_record_wv(ps, s, r) != 0) return;
            }
            if (!simple && B > 0 && j % B == 0) {
              if (itr::pending_block_wv(ps, s, j - B + 1, j) != 0) return;
              counter = nrow;
              flushed = j;
            }
          }
          if (!simple && S(5) != 2 && flushed < n && itr::pending_block_wv(ps, s, flushed + 1, n) != 0) return;
        }
      }
      if (progress) q7vtme(0, " WV formed");
      if (S(5) == 2) {
        std::fill(vcoeff, vcoeff + neq, 0.0);
        return;
      }

      // 20. Compound terms and outliers.
      if (itr::pending_q7vwvc(ps) != 0) return;
      const double oscale = fixed_scale ? 1.0 : sigma2;
      if (S(52) > 0) {
        if (S(50) > 1 && iter < 2000 && ntrt == 1) itr::pending_q7vrie(ps);
        if (S(51) > 1 && nstruc > 0) itr::pending_q7vgiua(ps, oscale);
      }

      // 21. AI matrix.
      clear_comcount();
      if (itr::pending_q7vwva(ps) != 0 || ifault != 0) return;
      {
        // Inverse elements of the absorbed equations; vcoeff becomes the
        // diagonal of the inverse by equation.
        std::vector<double> inv_scratch(std::size_t(neq) + 1, 0.0);
        std::vector<int> posflags(std::size_t(neq) + 1, 0);
        const int nden = int(st.ndense), noff = int(st.noff), dflag = progress ? 1 : 0;
        if (absorbed_inverse(work, pairs, st.lx, neqd, nden, neq, order, noff, vcoeff, inv_scratch.data(),
                             posflags.data(), nswap, dflag, ifault, unit) != 0 ||
            ifault != 0)
          return;
      }
      if (tempwv.is_open()) tempwv.close_and_remove();
      if (counter >= WVS) return void(q7vflt(ifault, 6));

      // 22. Scaling of the AI matrix.
      itr::scale_ai(ai, nwv, fixed_scale, sigma2);
      if (S(5) == 3) return;

      // 23. Scores.
      double* score = &W(lay.b4);
      std::fill(score, score + nwv, 0.0);
      if (itr::pending_q7vscg(ps) != 0 || ifault != 0) return;
      if (itr::pending_q7vscr(ps) != 0 || ifault != 0) return;
      if (progress) q7vtme(0, " Score formed");

      // 24. Scale factor of slot 58, prediction variances, scale parameter.
      if (S(58) >= 1 && nwv >= S(58) && OV(19) > 0) {
        itr::scale_ai_row(ai, nwv, S(58), OV(19));
        if (progress) TraceLine().text("Scale working variable $").I(6, S(58)).G(14, 6, OV(19)).put(unit);
      }
      if (S(20) > 0 && !fixed_scale && S(24) > 0 && pwork2) {
        for (int k = S(20) + 1; k <= S(20) + S(24); ++k) pwork2[k - 1] *= sigma2;
      }
      if (K >= 1) itr::fold_scale_row(ai, score, nwv, K, sigma2);
      const int Kpos = K >= 1 && K <= nwv ? store::Pairs(wvmap).second(K) : 0;
      if (nsect + ntrt > 2 && Kpos >= 1) rgmstr[Kpos - 1] = 4;

      // 25. Update.
      const int skip = (nsect == 1 && g1 >= 1 && rgmstr[g1 - 1] < 4) ? Kpos : 0;
      int restrained = K, change = 0;
      std::copy(gamma, gamma + ngamma, pgamma);
      itr::pending_q7vupd(ps, skip, restrained, change);
      S(25) = restrained;
      S(23) = change;
      S(48) = 0;
      if (Kpos >= 1 && Kpos <= nfact) {
        S(48) = K;
        gamma[Kpos - 1] = 0.0;
        itr::remove_row(ai, nwv, K);
      }

      // 26. Store locations for the front.
      S(16) = int(st.noff);
      S(17) = int(st.issp);
      if (S(52) > 0 && S(51) > 1 && nstruc == 0) itr::pending_q7vgiud(ps, oscale);
      return;
    }
  };
  body();

  // 27. Return.
  std::copy(AIOPT, AIOPT + nopt, aiopt);
}

void abreak(const int& i, const int& j) {
  if (i == j) vprt_("Abreak %d\n", i);
}
