// Names and positions of the elements of the result list of a fit.
// Routines: sexpfit_map, fit_name.
#include "front/sexpfit_map.h"

namespace velmor {

std::map<std::string, int> sexpfit_map() {
  static const char* const names[] = {
      "gammas",   "gammas.type", "gammas.con", "score",   "loglik",  "coefficients", "vcoeff",
      "residuals", "linear.predictors", "hat", "sigma2",  "deviance", "nedf",        "ai",
      "nwv",      "noeff",       "nsing",      "yssqu",   "Cfixed",  "Csparse",      "appstvar",
      "aov",      "prdvals",     "vpvmat",     "avsed",   "ifault",  "converge",     "trace",
      "errtxt",   "det",         "gammas.pc",  "meff",    "aodev",   "design"};
  std::map<std::string, int> out;
  for (int i = 0; i < 34; ++i) out.emplace(names[i], i);
  return out;
}

std::string fit_name(const std::map<std::string, int>& map, int i) {
  for (const auto& [name, pos] : map)
    if (pos == i) return name;
  return std::string();
}

}  // namespace velmor
