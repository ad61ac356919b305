#include "front/modelTerms.h"

namespace velmor {

// Stand-in: the model description is read in a later step of development;
// until then the model has no terms and no equations.
void modelTerms(MODEL& model, SEXP /*description*/, SEXP /*rstruc*/, const DATA& data) {
  model.lbin = data.ncol();
  model.nrow = data.nrow();
  model.ntrt = data.ntrt();
}

void glmStruc(MODEL& model, const DATA& data) {
  model.thrlevels = data.thresholds();
  model.neq_glm = model.neq;
}

std::string pack_facnam(const std::vector<std::string>& names, int width, int index) {
  if (index < 0) {
    std::string out(names.size() * static_cast<size_t>(width) + 1, ' ');
    for (size_t k = 0; k < names.size(); ++k)
      out.replace(k * width, std::min<size_t>(names[k].size(), width), names[k], 0, width);
    return out;
  }
  std::string out(static_cast<size_t>(width) + 1, ' ');
  const std::string& n = names.at(static_cast<size_t>(index));
  out.replace(0, std::min<size_t>(n.size(), width), n, 0, width);
  return out;
}

void print_model(const MODEL&) {}

}  // namespace velmor
