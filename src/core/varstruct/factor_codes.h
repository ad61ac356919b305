// Codes shared by the factor-analytic and extended factor-analytic
// structures: the constraint codes (rgmstr) and type codes (tgamma) they
// read and write, and the request code of their packed forms.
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
// Request code of a packed symmetric form.
constexpr int kPackedForm = 9;

}  // namespace factor_codes
