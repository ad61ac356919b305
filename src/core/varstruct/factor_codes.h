// Codes shared by the factor-analytic and extended factor-analytic
// structures: the constraint codes (rgmstr) and type codes (tgamma) they
// read and write (the request code of their packed forms is
// family_record.h's).
#pragma once

namespace factor_codes {

// Constraint codes.
constexpr int kFree = 1;
constexpr int kHoldAtZero = 2;  // to be held at zero (given on entry)
constexpr int kFixed = 4;
constexpr int kHeldLoading = 11;  // XFA loading held fixed for the time being
// Type codes.
constexpr int kTypeVariance = 1;
constexpr int kTypeLoading = 6;

}  // namespace factor_codes
