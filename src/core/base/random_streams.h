// Ten independent streams of pseudo-random numbers (three multiplicative
// congruential generators per stream, multipliers 171, 172, 170 and moduli
// 30269, 30307, 30323, combined in single precision), and normal deviates by
// the polar method. Streams are numbered 1..10.
#pragma once

#include <cstdint>

// The stream block.
struct Q7kcrn {
  std::int32_t seeded[10];    // 1 once stream s has been seeded
  std::int32_t state[10][3];  // generator states x, y, z of each stream
  std::int32_t default_seed;  // seed used when a zero seed asks for one
  std::int32_t spare;
  std::int32_t current;       // stream q7vnrv draws from
};

// The deviate cache: the waiting second deviate of each stream and its flag
// (2 empty, 0 a deviate is waiting).
struct Q7vcrv {
  double deviate[10];
  std::int32_t flag[10];
};

Q7kcrn& q7kcrn();
Q7vcrv& q7vcrv();

// Puts both blocks back to their state at load: no stream seeded, every
// cache empty. A fit that should not depend on draws of an earlier fit calls
// this at its start.
void q7kcrn_reset();

// Fills u(1..n) with uniform numbers in [0, 1) from stream s. A stream that
// was never seeded is first seeded with the default seed, as q7ursi(0, s)
// would. A stream outside 1..10 gives zeros.
void q7urnm(double* u, const int& n, const int& s);

// Seeds stream s. A non-zero seed is used and used := 0. A zero seed asks for
// the default: when s is already seeded nothing changes and used := 0,
// otherwise the block's default seed is used and returned in used.
void q7ursi(const int& seed, const int& s, int& used);

// One normal deviate with mean 0 and variance v from the current stream
// (stream 1 when the current stream is outside 1..10).
double q7vnrv(const double& v);
