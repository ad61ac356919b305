// The message of a workspace too short for a step of the fit.
#pragma once

#include <string>

namespace velmor {

// What the step that found the workspace short needs (the core's record of
// it): "Insufficient workspace for <step>: a workspace of at least <words>
// words (approx <Mb>Mb) is needed.\n" for a workspace of lenx words now, or
// "" when no step named its shortage.
std::string workspace_need(double lenx);
// The same sentence for a step of the front that needs a workspace of words.
std::string workspace_words(const char* step, double words);

}  // namespace velmor
