// Fault codes that the core sets and the fit driver reads: the codes the
// driver compares against and those whose text it gives one by one. A step's
// own codes that only its callers in the core look at stay with the step.
// Plain C++, included by the core and the front alike.
#pragma once

namespace fault {

constexpr int kNegativeSumOfSquares = 3;     // the fit stops ("Negative Sum of Squares")
constexpr int kShortOfSpace = 6;             // the work array or a store is too small
constexpr int kRestructure = 9;              // a block does not fit: more workspace or another model
constexpr int kBadPosition = 101;           // a position outside the array it addresses
constexpr int kStructureMismatch = 44;       // a variance structure does not match the data
constexpr int kZeroResidualVariance = 280;   // a residual weight from a zero variance
constexpr int kXfaFactors = 315;             // the extended factor-analytic preparation failed
constexpr int kBrokenGRow = 333;             // building the random-term rows failed
constexpr int kSpatialInverse = 1006;        // a spatially indexed correlation cannot be inverted
constexpr int kFirstStopping = 2001;         // from this code on a fault stops the fit
constexpr int kNoResidualVariation = 2130;   // no residual df, or a residual SS of zero or below
constexpr int kXfaBackSubstitution = 3015;   // the XFA back-substitution failed
constexpr int kXfaCoupledResidual = 3902;    // zero specific variances with records coupled in R
constexpr int kInterrupted = 9999;           // the user interrupted the fit

}  // namespace fault
