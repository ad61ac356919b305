// Solutions of the extended factor-analytic (XFA) factor equations, which
// the absorption does not produce: each factor equation's solution is its
// reduced right-hand side less its row's coefficients times the solutions
// of the equations eliminated before the first factor equation of the
// scanned range.
#pragma once

#include <cstdint>

#include "core/base/words.h"

// Fault the iteration sets when the factor equations are out of order.
constexpr int kFaultXfaOrder = 3015;

// Scans the order positions nfrom+1 .. nto.
//   s     solution vector by equation (equation e at s[e-1]); the
//         solutions of the factor equations are written
//   W     values: pair k's value at W(K + k), word W[K + k - 1]
//   IW    the store's pairs of 32-bit integers (pair k at slots 2(k-1),
//         2(k-1)+1: first and second integer)
//   K     values before the pair values
//   off   the order area: the node of the equation at position q is the
//         second integer of pair off + q
//   iord  pairs whose second integer q is the equation at position q
// A node whose first integer is 0 is a factor equation; its row lies in the
// pairs just below it, their first integers positions rising as the pair
// index falls, their values the coefficients, and W(K + node) holds its
// reduced right-hand side. The row ends at the first pair whose position is
// not below the first factor position, or at a pair that names no position.
// Returns 0, or 1 after storing "Q7VWVE XFA Equation order error." (level
// 3) when an ordinary equation follows the first factor equation (all
// factor solutions of the range are written all the same).
int q7vwve(double* s, const double* W, velmor::Int32Slots IW, const std::int64_t& K, const int& nfrom,
           const int& nto, const std::int64_t& off, velmor::Int32Slots iord);
