// Back-transformation of a predicted value and its standard error from the
// scale of the linear predictor to the scale of the response.
#pragma once

namespace velmor {

// mu = g(eta) for the inverse link g of the link code (the codes of the GLM
// step: 2 logit, 3 probit, 4 complementary log-log, 5 log, 6 square root,
// 7 inverse, 8 censored at 0, 15 and 17 the negative binomial LNR and INR
// links) and se the delta-method standard error |g'(eta)| s. Returns false,
// with mu and se NaN, for a code without a back-transformation (1, the
// identity, included) or when g(eta) is not finite.
bool retran(int link, double eta, double s, double& mu, double& se);

}  // namespace velmor
