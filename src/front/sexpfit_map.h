// Names and positions of the elements of the result list of a fit.
#pragma once

#include <map>
#include <string>

namespace velmor {

// Element name -> 0-based position, 34 entries.
std::map<std::string, int> sexpfit_map();
// Name of position i in map (empty when no entry has it).
std::string fit_name(const std::map<std::string, int>& map, int i);

}  // namespace velmor
