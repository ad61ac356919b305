// Random number streams.
// Routines: q7kcrn, q7kcrn_reset, q7vcrv, q7urnm, q7ursi, q7vnrv.
#include "core/base/random_streams.h"

#include <cmath>
#include <cstdlib>

namespace {

// Runs ten separate uniform streams, each a Wichmann-Hill generator with three integer states, and
// draws normal deviates from them. A stream is seeded by q7ursi or, failing that, from the default
// seed on its first draw in q7urnm. q7vnrv works on the current stream and keeps the second
// deviate of each pair in the cache block.
Q7kcrn stream_block{};
Q7vcrv cache_block = [] {
  Q7vcrv c{};
  for (auto& f : c.flag) f = 2;
  return c;
}();

// Sets the states of stream s (0-based) from the decimal digits of seed,
// counted from the units, truncating division keeping the sign.
void seed_stream(int s, int seed) {
  int digit[7] = {0};
  int rest = seed;
  // Seed 123456 gives digits 6, 5, 4, 3, 2, 1 and so x = 37*3 + 17*6 = 213, y = 159, z = 105.
  // Digits past the sixth are ignored, and a negative seed gives the states of its absolute value.
  for (int k = 1; k <= 6; ++k) {
    digit[k] = rest % 10;
    rest /= 10;
  }
  int x = std::abs(37 * digit[4] + 17 * digit[1]);
  int y = std::abs(37 * digit[5] + 17 * digit[2]);
  int z = std::abs(37 * digit[6] + 17 * digit[3]);
  // A zero state would stay zero under multiplication, hence the substitutes.
  stream_block.state[s][0] = x != 0 ? x : 219;
  stream_block.state[s][1] = y != 0 ? y : 874;
  stream_block.state[s][2] = z != 0 ? z : 536;
  stream_block.seeded[s] = 1;
}

}  // namespace

Q7kcrn& q7kcrn() { return stream_block; }
Q7vcrv& q7vcrv() { return cache_block; }

void q7kcrn_reset() {
  stream_block = Q7kcrn{};
  cache_block = Q7vcrv{};
  // Flag 2 means no deviate is held; 0 would make q7vnrv return the cached one.
  for (auto& f : cache_block.flag) f = 2;
}

void q7ursi(const int& seed, const int& s, int& used) {
  used = 0;
  if (s < 1 || s > 10) return;
  if (seed != 0) {
    seed_stream(s - 1, seed);
    return;
  }
  if (stream_block.seeded[s - 1] == 1) return;
  used = stream_block.default_seed;
  seed_stream(s - 1, used);
}

void q7urnm(double* u, const int& n, const int& s) {
  if (s < 1 || s > 10) {
    for (int k = 0; k < n; ++k) u[k] = 0.0;
    return;
  }
  if (stream_block.seeded[s - 1] != 1) seed_stream(s - 1, stream_block.default_seed);
  std::int32_t* st = stream_block.state[s - 1];
  std::int32_t x = st[0], y = st[1], z = st[2];
  for (int k = 0; k < n; ++k) {
    // States stay below their moduli, so the products, about 5.2 million at most, fit 32 bits.
    x = (171 * x) % 30269;
    y = (172 * y) % 30307;
    z = (170 * z) % 30323;
    const float w = float(x) / 30269.0f + float(y) / 30307.0f + float(z) / 30323.0f;
    const float f = w - std::trunc(w);
    if (f > 0.0f) {
      u[k] = double(f);
    } else {
      double h = double(x) / 30269.0 + double(y) / 30307.0 + double(z) / 30323.0;
      h = h - std::trunc(h);
      if (h >= 1.0) h = 0.999999;
      u[k] = h;
    }
  }
  st[0] = x;
  st[1] = y;
  st[2] = z;
}

double q7vnrv(const double& v) {
  const int cur = stream_block.current;
  const int s = (cur >= 1 && cur <= 10) ? cur : 1;
  std::int32_t& f = cache_block.flag[s - 1];
  if (f == 0) {
    f = 2;
    return cache_block.deviate[s - 1];
  }
  if (f == 2) {
    double u[2], w1, w2, q;
    do {
      q7urnm(u, 2, s);
      w1 = 2.0 * u[0] - 1.0;
      w2 = 2.0 * u[1] - 1.0;
      q = w1 * w1 + w2 * w2;
    } while (q >= 1.0 || q <= 0.0);
    const double r = std::sqrt(2.0 * v * std::log(q) / (-q));
    cache_block.deviate[s - 1] = w2 * r;
    f = 0;
    return w1 * r;
  }
  double u;
  q7urnm(&u, 1, 5);
  f = 2 - f;
  return v * u;
}
