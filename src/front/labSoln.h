// Labels of the solutions: one text per equation naming its term and the
// levels of the term's main factors; and the small helpers that split an
// interaction into its main factors, enumerate the cells of a
// cross-classification and join texts.
#pragma once

#include <string>
#include <vector>

#include "front/modelTerms.h"

namespace velmor {

// The label of every equation (neq texts, equation order); an equation that
// no term covers keeps an empty text.
std::vector<std::string> labSoln(const MODEL& model);

// Appends to out the 1-based numbers of the main factors of factor a, in
// order; a special term (a negative first inter value) stays whole.
void isMain(const std::vector<int>& inter, const std::vector<int>& nlev, int a, std::vector<int>& out);

// Every combination of 0-based indices below counts, the last index varying
// fastest; one empty combination for no counts, none when a count is 0.
std::vector<std::vector<int>> cartesian(const std::vector<int>& counts);

// The texts joined in order with sep between neighbours.
std::string implode(const std::vector<std::string>& texts, const std::string& sep);

// The level labels of factor name in the model's varLevels (none when the
// factor has no element there).
std::vector<std::string> level_labels(const MODEL& model, const std::string& name);

// The label part of one factor at one level: the name alone for a factor of
// one level, else name_label.
std::string level_part(const std::string& name, const std::vector<std::string>& labels, int level);

}  // namespace velmor
