// Spline and basis-function tables of the model's terms: the tables the R
// code prepared (registered from the data frame's "mbf.env") and the bases
// the core's spline routine forms, each with the table row of every record.
// Routines: is_spl, mbfStruc, k4dsum, mbfzed, sbfzed.
#include <algorithm>
#include <climits>

#include "core/base/bridge.h"
#include "front/AIwork.h"
#include "front/members.h"
#include "front/shortage.h"

namespace velmor {

namespace {

// Lays out in the workspace the points, the basis and the record-to-row map of spline and
// basis-function terms. mbfStruc has to run first: it sizes the block keys and places the tables
// supplied by R. k4dsum then walks the factors, looks records up through mbfzed or calls the
// spline routine, and appends the rows. Both advance work.kyxz, the next free double, and fill
// work.kzbkey, three entries per block. Positions counted in doubles are multiplied by two where
// the same place is addressed as 32-bit integers.
const char* kNoRoom = "Not enough space: set workspace option\n";
const char* kTables = "the spline and basis-function tables";

// Four ints are kept per factor, so factor 2, value 3 is inter[6]. The reference lets callers
// write the entry back.
int& inter_ref(MODEL& m, int f, int k) {  // factor f and value k from 1
  return m.inter[4 * static_cast<size_t>(f - 1) + static_cast<size_t>(k - 1)];
}

// Narrows a 64-bit position or size; one that is negative or beyond INT_MAX raises the space error
// instead of wrapping.
int checked_int(std::int64_t v) {
  if (v < 0 || v > INT_MAX) throw Error(kNoRoom);
  return static_cast<int>(v);
}

// Row (1-based) of v in the sorted values, 0 when v is missing or more than
// 1e-7 from every value; nearest takes the nearer neighbour instead.
int table_row(double v, const double* values, int nux, double dpmv, bool nearest, int& misses) {
  // Tested first, so a missing value gives row 0 without counting as a miss, even when nearest is
  // set.
  if (v == dpmv) return 0;
  // idx is the first value not below v, so a match within the tolerance may sit at idx or just
  // before it. With values 1, 2, 4 and v = 2.00000005, idx is 2 and the second test returns row 2.
  const int idx = static_cast<int>(std::lower_bound(values, values + nux, v) - values);
  if (idx < nux && values[idx] - v <= 1e-7) return idx + 1;
  if (idx > 0 && v - values[idx - 1] <= 1e-7) return idx;
  // Counted even when nearest goes on to supply a row.
  ++misses;
  if (!nearest || nux == 0) return 0;
  if (idx == 0) return 1;
  if (idx == nux) return nux;
  // The midpoint decides and a tie goes down: with values 1, 2, 4, both 2.9 and 3 give row 2,
  // while 3.1 gives row 3.
  return v - 1e-7 < 0.5 * (values[idx - 1] + values[idx]) ? idx : idx + 1;
}

void zed(double* record, int column, Int32Slots rows, int* scratch, int n, const double* values, int nux,
         double dpmv, double* rbuf, int& misses, bool nearest) {
  if (column < 1 || column > rdata.ncol())
    throw Error(fmt("Internal error: data column %d of a basis-function term does not exist.", column));
  // Rows are stored from the last record to the first: with n = 3, slots 0, 1, 2 belong to records
  // 3, 2, 1. k4dsum relies on this order when it copies them.
  for (int r = n, k = 0; r >= 1; --r, ++k) {
    int rec = -r;
    rstore_(rbuf, scratch, record, &rec);
    rows.set(k, table_row(record[column - 1], values, nux, dpmv, nearest, misses));
  }
}

}  // namespace

// mbfStruc sums these results as the block capacity. Each recognised code gives at least 1, so the
// sum covers one block per such term.
int is_spl(int code) {
  switch (code) {
    case -3: return 1;
    case -5: return 2;
    case -7: return 3;
    case -13: return 4;
    case -24: return 5;
    default: return 0;
  }
}

// A value outside the tolerance gets row 0 and adds to misses. The unnamed arguments are ignored.
void mbfzed(double* record, int&, int& column, int&, Int32Slots rows, int* scratch, double*, int& n,
            const double* values, int&, int&, int& nux, int&, int&, double& dpmv, double* rbuf, const char*, int&,
            int& misses) {
  zed(record, column, rows, scratch, n, values, nux, dpmv, rbuf, misses, false);
}

// Differs from mbfzed only in taking the nearer row for a value outside the tolerance.
void sbfzed(double* record, int&, int& column, int&, Int32Slots rows, int* scratch, double*, int& n,
            const double* values, int&, int&, int& nux, int&, int&, double& dpmv, double* rbuf, const char*, int&,
            int& misses) {
  zed(record, column, rows, scratch, n, values, nux, dpmv, rbuf, misses, true);
}

// Only pointers to the R vectors are kept, so the frames must stay alive while mbFrames is used.
// k4dsum reads the points from work.block, so the tables have to be there before it runs.
void mbfStruc(WORK& work, MODEL& model, SEXP df) {
  SEXP env = attr(df, "mbf.env");
  if (TYPEOF(env) != ENVSXP) throw Error("Expecting an environment for mbf tables\n");

  int capacity = 0, count = 0;
  for (int f = 1; f <= model.nfact; ++f) {
    const int code = inter_ref(model, f, 1);
    capacity += is_spl(code);
    if (code == -24) ++count;
  }
  // At least 1, so that kzbkey has room for a block even in a model without such terms.
  work.block_capacity = std::max(capacity, 1);
  work.block_count = count;
  work.kyxz = 0;
  work.kzbkey.assign(3 * static_cast<size_t>(work.block_capacity), 0);
  work.mbFrames.clear();
  if (count == 0) return;

  SEXP attrs = rcall([&] { return Rf_findVarInFrame(env, Rf_install("mbfAttr")); });
  SEXP frames = rcall([&] { return Rf_findVarInFrame(env, Rf_install("mbFrames")); });
  if (TYPEOF(attrs) != VECSXP || TYPEOF(frames) != VECSXP || XLENGTH(attrs) < count || XLENGTH(frames) < count)
    throw Error(fmt("The mbf tables must be lists 'mbfAttr' and 'mbFrames' of %d elements.", count));
  std::int64_t kyxz = 0;
  for (int j = 0; j < count; ++j) {
    SEXP a = VECTOR_ELT(attrs, j);
    const int nux = as_int(elem(a, "nux"), fmt("'nux' of mbf table %d", j + 1));
    const int ncz = as_int(elem(a, "ncz"), fmt("'ncz' of mbf table %d", j + 1));
    if (nux == NA_INTEGER || ncz == NA_INTEGER || nux < 0 || ncz < 0)
      throw Error(fmt("The sizes of mbf table %d must be non-negative.", j + 1));
    SEXP v = VECTOR_ELT(frames, j);
    // A table is nux points followed by ncz values for each point. With nux 5 and ncz 2 it takes
    // 15 reals; the first table then gets keys 0, 5, 5 and the next one starts at 15.
    const std::int64_t len = std::int64_t(nux) * (std::int64_t(ncz) + 1);
    if (TYPEOF(v) != REALSXP || XLENGTH(v) < len)
      throw Error(fmt("mbf table %d must hold %lld reals.", j + 1, static_cast<long long>(len)));
    if (kyxz + len > INT_MAX) throw Error(kNoRoom);
    work.mbFrames.push_back(REAL(v));
    work.kzbkey[3 * j] = static_cast<int>(kyxz);
    work.kzbkey[3 * j + 1] = static_cast<int>(kyxz + nux);
    // Holds nux only for now: k4dsum reads it and then puts the position of the record rows here.
    work.kzbkey[3 * j + 2] = nux;
    kyxz += len;
  }
  work.kyxz = static_cast<int>(kyxz);
}

void k4dsum(FIXED&, DATA& data, MODEL& model, OPTIONS& opt, WORK& work, decltype(::spline)* spline_fn) {
  const int n = model.nrow;
  const std::int64_t lenx = static_cast<std::int64_t>(work.lenx);
  const int* IBV = model.IBV;
  const int* JBV = model.JBV;
  for (int i = 0; i < model.nfact; ++i) {
    const int f = i + 1;
    const int code = inter_ref(model, f, 1);
    if (code != -3 && code != -5 && code != -13 && code != -24) continue;
    int& flev = model.flev[static_cast<size_t>(i)];
    int& nlev = model.nlev[static_cast<size_t>(i)];

    // 1. Data column; a trait spline names the factor whose levels it spans.
    int c = inter_ref(model, f, 3) + 1;
    bool trait = false;
    if (nlev == 0) {
      const int t = inter_ref(model, f, 3);
      if (t >= -1) continue;
      if (-t > model.nfact) throw Error(fmt("Internal error: trait spline %d refers to factor %d.", f, -t));
      // A reference of -3 means factor 3; if that has 4 levels, c becomes -4. The negative sign
      // marks a trait spline, as data columns count from 1.
      c = -model.flev[static_cast<size_t>(-t - 1)];
      trait = true;
      if (opt.debug != 0) Rprintf("SPline-Trait %d\n", c);
    } else if (opt.debug != 0) {
      Rprintf("Spline %d %d %d %d %d", f, c, model.lbin, n, work.kyxz);
      for (int k = 1; k <= 4; ++k) Rprintf(" %d", inter_ref(model, f, k));
      Rprintf("\n");
    }

    // 2. The matching rows of IBV and JBV (or the factor's own values).
    int own[4];
    // The factor's own values stand in for both rows when no row matches; otherwise the first
    // match wins.
    for (int k = 0; k < 4; ++k) own[k] = inter_ref(model, f, k + 1);
    int ibv[4], jbv[4];
    std::copy(own, own + 4, ibv);
    std::copy(own, own + 4, jbv);
    for (int r = 0; IBV != nullptr && r < model.nIBV; ++r)
      if (IBV[4 * r + 2] == own[2]) {
        std::copy(IBV + 4 * r, IBV + 4 * r + 4, ibv);
        break;
      }
    for (int r = 0; JBV != nullptr && r < model.nJBV; ++r)
      if (JBV[4 * r + 2] == own[3]) {
        std::copy(JBV + 4 * r, JBV + 4 * r + 4, jbv);
        break;
      }
    if (opt.debug == 1)
      for (int k = 0; k < 4; ++k) Rprintf("%d %d\n", ibv[k], jbv[k]);

    // Integer section: the per-record rows come back from position n on.
    if (2 * std::int64_t(n) > lenx || std::int64_t(work.kyxz) > lenx / 2)
      throw Error(kNoRoom + workspace_words(kTables, 2.0 * std::max<double>(n, work.kyxz)));
    // Both lookup paths write their n rows from here, which is why the test above asks for 2n
    // words.
    Int32Slots out = work.isection + n;
    std::int64_t p = 0;
    if (code == -24) {
      // 3. Basis-function term: look the records up in its table.
      const int k = inter_ref(model, f, 2);
      if (k < 1 || k > work.block_count) throw Error(fmt("Factor %d must be predefined with mbf\n", i));
      const int nux = work.kzbkey[3 * k - 1];
      p = 2 * std::int64_t(work.kyxz);
      // nux has been read from this slot just above; from now on it holds the rows' position in
      // 32-bit integers.
      work.kzbkey[3 * k - 1] = checked_int(p);
      if (!trait) {
        int unused = 0, misses = 0;
        int col = c;
        double dpmv = work.dpmv;
        int nn = n, nx = nux;
        const std::string name = pack_facnam(model.facnam, 48, i);
        mbfzed(work.record.data(), unused, col, unused, out, &unused, nullptr, nn,
               work.block.data() + work.kzbkey[3 * (k - 1)], unused, unused, nx, unused, unused, dpmv, nullptr,
               name.c_str(), unused, misses);
      }
      // Saved first because the two sizes change places: value 4 becomes the number of points and
      // its old content becomes the factor's size.
      const int before = inter_ref(model, f, 4);
      inter_ref(model, f, 4) = nux;
      flev = before;
    } else {
      // 4. Spline term: the core forms its points and basis at kyxz.
      if (lenx / 2 + 6 * std::int64_t(n) > lenx) throw Error(kNoRoom + workspace_words(kTables, 12.0 * n));
      // Saved before the spline call, since desc is written back over all four values afterwards.
      const int before = inter_ref(model, f, 4);
      // For code -5 the old value 4 is clamped: 0 or less gives one value per point, 1 or more
      // gives two.
      int vals = code == -5 ? std::max(0, std::min(1, before)) + 1 : 1;  // 1 or 2 values per point
      int ncols = model.lbin, nn = n;
      int room = checked_int(lenx / 2 - work.kyxz);
      int ncz = 0, nux = 0;
      int knots = opt.knots, nsp = opt.nsppoints, keep = 0, grid = opt.splflag, channel = 6, silent = 0;
      double dpmv = work.dpmv, scale = opt.spline_scale, knotout = 0.0;
      const std::string name = pack_facnam(model.facnam, 32, i);
      int desc[4] = {own[0], own[1], own[2], own[3]};
      // The term's own points and those of its IBV row are read from the
      // data's points: their ranges must lie in it.
      auto in_points = [&](std::int64_t start, std::int64_t count) {
        // start counts from 0, and a negative count is treated as an empty range.
        if (start < 0 || start + std::max<std::int64_t>(count, 0) > data.npoints())
          throw Error(fmt("Spline term %s asks for points %lld to %lld; the data have %d points.",
                          model.facnam[static_cast<size_t>(i)].c_str(), static_cast<long long>(start + 1),
                          static_cast<long long>(start + count), data.npoints()));
      };
      if (vals == 1 && desc[1] > 0) in_points(desc[1], desc[3]);
      if (vals == 1 && ibv[0] == 1) in_points(ibv[1], ibv[3]);
      if (vals == 2 && grid >= 0 && ibv[1] > 0 && jbv[1] > 0) {  // the grid ranges, from entry element 2 on
        in_points(ibv[1] - 1, ibv[3]);
        in_points(jbv[1] - 1, jbv[3]);
      }
      spline_fn(work.record.data(), vals, c, ncols, out, work.isection,
                work.block.data() + lenx / 2 + 4 * std::int64_t(n), nn, work.block.data() + work.kyxz, room, ncz,
                nux, desc, ibv, jbv, opt.splstp.data(), dpmv, knots, nsp, scale, keep, grid, data.points(),
                name.c_str(), channel, &knotout, silent, 32);
      // Carried back into the options, so the next spline term starts from the flag this one left.
      opt.splflag = grid;
      for (int k = 0; k < 4; ++k) inter_ref(model, f, k + 1) = desc[k];
      const std::int64_t npts = desc[3];
      // s is where the basis starts, behind the points. With kyxz 33, one value per point, 10
      // points and ncz 8, s is 43 and p is 2 * (43 + 80) = 246.
      const std::int64_t s = std::int64_t(work.kyxz) + std::int64_t(vals) * npts;
      p = 2 * (s + npts * ncz);
      if (code == -5) {
        flev = nux;
        // Packs the old value 4 into value 3 as thousands: 2 with an old value of 1 becomes 1002.
        if (before > 0) inter_ref(model, f, 3) += 1000 * before;
      } else {
        if (ncz < 1) throw Error(fmt("Insufficient points for spline: %s\n", model.facnam[static_cast<size_t>(i)].c_str()));
        flev = ncz;
      }
      // Zero also lets step 7 of an earlier factor's successors treat this term as one without
      // levels of its own.
      nlev = 0;
      if (work.block_count >= work.block_capacity)
        throw Error(fmt("Too many splines attempted, max is %d\n", work.block_capacity));
      const size_t b = 3 * static_cast<size_t>(work.block_count);
      work.kzbkey[b] = work.kyxz;
      work.kzbkey[b + 1] = checked_int(s);
      work.kzbkey[b + 2] = checked_int(p);
      ++work.block_count;
      inter_ref(model, f, 2) = work.block_count;
      if (opt.debug != 0) {
        Rprintf("Exit Spline %d ncz %d nux %d inter", f, ncz, nux);
        for (int k = 1; k <= 4; ++k) Rprintf(" %d", inter_ref(model, f, k));
        Rprintf("\n kzbase %d\n", static_cast<int>(s));
        if (code == -5)
          Rprintf("FAC(A,B) %d %d %d %d %d %d %d\n", f, flev, nlev, inter_ref(model, f, 1), inter_ref(model, f, 2),
                  inter_ref(model, f, 3), inter_ref(model, f, 4));
      }
    }

    // 5. The table row of every record, behind the table; 6. move on.
    if (p + n > lenx) throw Error(kNoRoom + workspace_words(kTables, double(p) + n));
    // Reads backwards to restore record order: with n = 3, j = 0 takes position 5, which holds
    // record 1. A trait spline has no row per record and gets -1.
    for (int j = 0; j < n; ++j) work.iview.set(p + j, trait ? -1 : work.isection.get(2 * std::int64_t(n) - 1 - j));
    // Rounds up to a whole double so the next block cannot overlap the rows: p = 246 and n = 5
    // fill integers 246 to 250, and kyxz becomes 126.
    work.kyxz = work.lyxz = checked_int((p + n + 1) / 2);

    // 7. Sizes of the later interactions that contain this factor.
    for (int j = f + 1; j <= model.nfact; ++j) {
      if (model.nlev[static_cast<size_t>(j - 1)] != 0) continue;
      int& fj = model.flev[static_cast<size_t>(j - 1)];
      const int a = inter_ref(model, j, 1), b = inter_ref(model, j, 2);
      int& sa = inter_ref(model, j, 3);
      int& sb = inter_ref(model, j, 4);
      // The size still equals the product of its parts, so both are refreshed from the factors. If
      // the second factor shrank from 20 to 8, sizes 3, 20 and 60 become 3, 8 and 24. Going
      // forward lets an interaction built on an earlier one see its new size.
      if (a > 0 && b > 0 && a <= model.nfact && b <= model.nfact && std::int64_t(fj) == std::int64_t(sa) * sb) {
        sa = model.flev[static_cast<size_t>(a - 1)];
        sb = model.flev[static_cast<size_t>(b - 1)];
        fj = checked_int(std::int64_t(sa) * sb);
      } else if (b == f) {
        // Without that product only the part belonging to f is renewed; a negative sa leaves the
        // size equal to flev alone.
        if (sa > 0) {
          fj = checked_int(std::int64_t(sa) * flev);
          sb = flev;
        } else if (sa < 0 && fj == sb) {
          fj = sb = flev;
        }
      }
    }
  }
}

}  // namespace velmor
