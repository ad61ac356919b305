// The prediction design's entry and driver: checks the work area, empties
// the equations' lists, scans the data records, then sets up and walks each
// table, leaving per equation the (cell, coefficient) lists of the design
// rows in the node pool.
// Routines: q7vprdw, q7vprd, q7vprd_reason.
#include <algorithm>
#include <cstdint>
#include <cstdio>

#include "core/base/bridge.h"
#include "core/base/messages.h"
#include "predict/design_state.h"
#include "predict/q7vprdw.h"

namespace velmor::prd {

// Equations 1 to neq keep their code in the fourth word of their eqcount group; numbers above neq
// go to nestcode, neq + 1 at index 0. Growing nestcode can move it, so a returned reference must
// not be held across another call.
int& Design::nest(int e) {
  if (e >= 1 && e <= neq) return eqcount[4 * std::int64_t(e - 1) + 3];
  const std::size_t k = std::size_t(std::max(0, e - neq - 1));
  if (k >= nestcode.size()) nestcode.resize(k + 1, 0);
  return nestcode[k];
}

// Names lie in fixed fields of facnam_len characters without a terminator, so the padding is cut
// here. The length 2 passed to find_last_not_of is what brings the NUL into the set of trimmed
// characters.
std::string Design::name(int g) const {
  if (g < 1 || g > nfact || facnam == nullptr) return std::string();
  std::string s(facnam + std::int64_t(g - 1) * facnam_len, std::size_t(facnam_len));
  const std::size_t e = s.find_last_not_of(" \0", std::string::npos, 2);
  s.erase(e == std::string::npos ? 0 : e + 1);
  const std::size_t b = s.find_first_not_of(' ');
  return b == std::string::npos ? std::string() : s.substr(b);
}

// Codes past the room of the list are counted only.
void Design::message(int code) {
  // The count stops at 2^30 so that it cannot overflow. Since it may exceed kCodeRoom, a reader of
  // msgcodes has to limit itself to the smaller of the two.
  if (nmsg < kCodeRoom) msgcodes[nmsg] = code;
  if (nmsg < 1 << 30) ++nmsg;
}

namespace {
// One string serves all designs: q7vprdw clears it on entry, fail_reason fills it, and
// q7vprd_reason hands out a reference whose text changes with the next run.
std::string design_reason;
}  // namespace

void Design::fail_reason(const std::string& text) const { design_reason = text; }

void Design::report(const std::string& line, bool always) const {
  if (nclist > 0 || always) q7vchan_line(nclist, line);
}

// The code has to be negative: the table loop in q7vprd skips, and aipvals aborts on, a table
// whose slot 16 is below zero.
void Design::fail_all(int code) {
  for (int k = 1; k <= npred; ++k) slot(k, 16) = code;
}

namespace {

// Returns 1 just for an Abort. The other early exits return 0 and leave their mark elsewhere, for
// instance in slot 16 of the tables.
int q7vprd(Design& d) {
  if (d.lpreswk < 1000) {
    vprt_("****Insufficient space for setting up predict table\n");
    return 0;
  }
  d.npv = 0;
  d.nmsg = 0;
  d.lenvar = 0;
  // The list heads must lie in the pool.
  if (d.neq < 0 || d.neq > d.mxlenpd) {
    d.fail_all(-3);
    return 0;
  }
  // Node e is the head of equation e's list, which is why neq may not exceed mxlenpd. Key 0 marks
  // an empty list, and lastnode first names the head as its own tail. Further nodes come after the
  // neq heads, so prdcount starts at neq.
  for (int e = 1; e <= d.neq; ++e) {
    d.pool->set(e, 0, 0, 0.0);
    d.lastnode[2 * (e - 1)] = e;
  }
  // Zero asks for a default: a quarter of the work space, at most 2000. A length of 1000 gives
  // 250, and q7vprdw passes the value back.
  if (d.pspace == 0) d.pspace = std::min(2000, d.lpreswk / 4);
  d.prdcount = d.neq;
  std::fill(d.eqsum, d.eqsum + d.neq, 0.0);
  std::fill(d.eqcount, d.eqcount + 4 * static_cast<std::int64_t>(d.neq), 0);
  d.next_free = d.lpwts + 2 * d.nfinmd;

  try {
    // Clearing nassoc also suppresses the association_record call at the end; the records are
    // still scanned.
    if (d.npred >= 1 && d.slot(1, 9) > 0 && !associated_factors(d)) {
      d.fail_all(-1);
      d.nassoc = 0;
    }
    present_dimensions(d);
    scan_records(d);
    if (d.nest_errors > 0) return 0;

    // Inverts the descriptors into a map from data column to descriptor number, 0 meaning none. If
    // two descriptors name the same column, the later one wins.
    std::fill(d.colfactor, d.colfactor + d.lbin + 1, 0);
    for (int k = 1; k <= d.nfinmd; ++k) {
      const int c = d.D(k, 2);
      if (c >= 0 && c <= d.lbin) d.colfactor[c] = k;
    }

    // The count is copied because table_setup may lower d.npred. A lowered count ends the whole
    // design, while a plain failure drops just the current table.
    const int npred = d.npred;
    for (int t = 1; t <= npred && t <= d.npred; ++t) {
      if (d.slot(t, 16) < 0) continue;
      d.t = t;
      if (!table_setup(d)) {
        if (d.npred < npred) return 0;
        continue;
      }
      table_walk(d);
    }
    // The lists are traced only for small designs: fewer than 100 equations, or fewer than 200
    // nodes used beyond the heads.
    if ((d.debug & 1) != 0 && (d.neq < 100 || d.prdcount < d.neq + 200) && q7vchan_on(d.dvmdlu)) {
      for (int e = 1; e <= d.neq; ++e) {
        if (d.pool->key(e) == 0) continue;
        TraceLine line;
        int n = 0;
        for (int k = e; k >= 1; k = d.pool->link(k)) {
          if (n % 6 == 0) {
            if (n > 0) line.put(d.dvmdlu);
            line.I(6, e);
          }
          line.I(7, d.pool->key(k)).G(14, 6, d.pool->value(k));
          ++n;
        }
        line.put(d.dvmdlu);
      }
    }
    if (d.nassoc > 0 && d.nb > 0) association_record(d);
    if ((d.debug & 1) != 0 && q7vchan_on(d.dvmdlu))
      TraceLine().text("Leaving PRD").I(8, d.npv).I(10, d.lenvar).put(d.dvmdlu);
    if (d.invalid_args > 0) {
      q7verror("Invalid levels specified for sqrt/log/exp/inv functions.", 3);
      d.report(TraceLine().text(" Warning: ").I(6, d.invalid_args)
                   .text(" invalid arguments to sqrt(), log(), exp() and/or inv() model terms").str());
      d.report("have been given the result ZERO.");
    }
  } catch (const Abort&) {
    // q7vprdw turns this into ifault 1, and still copies back the counts reached so far.
    return 1;
  }
  return 0;
}

}  // namespace
}  // namespace velmor::prd

// Gathers the long argument list into one Design and runs it. Arrays are shared by pointer and
// change in place, whereas scalars are copied, so just those assigned after the q7vprd call reach
// the caller.
void q7vprdw(velmor::Int32Slots keyd, double* yxz, velmor::Int32Slots kyz, int* tyfact, double* pool,
             double* cells, int& lenpc, double* eqsum, int* eqcount, int* rowcols, double* rowvals,
             int* colfactor, double* sumrow, double* basisbuf, int* lastnode, double* workarea, int& lpreswk,
             int& pspace, double* rstore, velmor::Int32Slots istore, int* submds, int& submod,
             double& dpmv, int& marker, int& /*unused25*/, int& ntrt, int* request, int& nclist,
             int& lenhead, double* /*assoc*/, int* kzbkey, int& nrow, int& /*unused33*/, int& nfact,
             int& neq, int& prdcount, int& mxlenpd, int& debug, int& dvmdlu, int* neword, int* inter,
             int* /*inter_real*/, int* flev, int* nlev, int* /*noeff*/, double* pointvals, int& lbin,
             double* summry, double* faconst, int& nfactp, int& npv, int* npfact, int* nptabl, int& nfinmd,
             const int* ivals, double* pvals, int& lnpvec, int& lpwts, int& lenvar, const char* facnam,
             int& nmsg, int* msgcodes, int& ifault, int facnam_len) {
  using velmor::prd::Design;
  velmor::prd::design_reason.clear();
  velmor::NodePool nodes(pool, mxlenpd);
  Design d;
  d.keyd = keyd;
  d.yxz = yxz;
  d.kyz = kyz;
  d.tyfact = tyfact;
  d.submds = submds;
  d.submod = submod;
  d.dpmv = dpmv;
  d.ntrt = ntrt;
  d.nrow = nrow;
  d.nfact = nfact;
  d.neq = neq;
  d.nfactp = nfactp;
  d.lbin = lbin;
  d.neword = neword;
  d.inter = inter;
  d.flev = flev;
  d.nlev = nlev;
  d.summry = summry;
  d.faconst = faconst;
  d.facnam = facnam;
  d.facnam_len = facnam_len;
  d.debug = debug;
  d.dvmdlu = dvmdlu;
  d.nclist = nclist;
  d.pool = &nodes;
  d.cells = cells;
  d.lenpc = lenpc;
  d.eqsum = eqsum;
  d.eqcount = eqcount;
  d.rowcols = rowcols;
  d.rowvals = rowvals;
  d.colfactor = colfactor;
  d.sumrow = sumrow;
  d.basisbuf = basisbuf;
  d.lastnode = lastnode;
  d.work = workarea;
  d.lpreswk = lpreswk;
  d.pspace = pspace;
  d.mxlenpd = mxlenpd;
  d.lenhead = lenhead;
  d.pointvals = pointvals;
  d.npred = request[0];
  d.nivals = request[9];
  // The stores' length and the count of term index records follow.
  d.rstore = rstore;
  d.istore = istore;
  d.lenx = request[10];
  d.kzbkey = kzbkey;
  d.nkz = request[11];
  d.mkr = marker;
  d.nfinmd = nfinmd;
  d.npfact = npfact;
  d.nptabl = nptabl;
  d.ivals = ivals;
  d.pvals = pvals;
  d.lnpvec = lnpvec;
  d.lpwts = lpwts;
  d.msgcodes = msgcodes;
  d.row = velmor::DesignRow{rowcols, rowvals, 0, neq, neq, 0};

  const int rc = velmor::prd::q7vprd(d);
  request[0] = d.npred;
  pspace = d.pspace;
  prdcount = d.prdcount;
  lenhead = d.lenhead;
  npv = d.npv;
  // A variance store too long for int is reported as -1 rather than as a wrapped number.
  lenvar = d.lenvar > 2147483647 ? -1 : static_cast<int>(d.lenvar);
  nmsg = d.nmsg;
  ifault = rc == 1 ? 1 : 0;
}

const std::string& q7vprd_reason() { return velmor::prd::design_reason; }
