// Sums carried in two doubles: the rounded value and the rounding error of
// every operation that made it (error-free transformations: the error of a
// sum from two more sums, that of a product from a fused multiply-add,
// exact in IEEE arithmetic). hi + lo then holds the sum as if formed with
// twice the precision, the same on every platform.
#pragma once

#include <cmath>

namespace scores {

struct Twin {
  double hi = 0.0, lo = 0.0;

  // Adds x, its rounding error into lo.
  void add(double x) {
    const double s = hi + x;
    const double b = s - hi;
    lo += (hi - (s - b)) + (x - b);
    hi = s;
  }
  // Adds the product a b, both rounding errors into lo.
  void add_product(double a, double b) {
    const double p = a * b;
    lo += std::fma(a, b, -p);
    add(p);
  }
  void add(const Twin& t) {
    add(t.hi);
    lo += t.lo;
  }
  double value() const { return hi + lo; }
};

// Adds the product a b to a sum kept as its rounded value hi and rounding
// error lo, in place.
inline void add_product_into(double& hi, double& lo, double a, double b) {
  Twin t{hi, lo};
  t.add_product(a, b);
  hi = t.hi;
  lo = t.lo;
}
// The same with b to twice the precision (b.hi + b.lo).
inline void add_product_into(double& hi, double& lo, double a, const Twin& b) {
  add_product_into(hi, lo, a, b.hi);
  lo += a * b.lo;
}

}  // namespace scores
