// Fault codes of the core in the system's words.
#pragma once

#include <string>

namespace velmor {

// The fixed text for a fault code, chosen by the range the code falls in.
std::string errwarn_text(int code);
// Raises the text of code: as an R error when severity is 2 (thrown as
// velmor::Error, which the entry guard raises), else as an R warning.
void errwarnmsg(int severity, int code);
// What the step that found the workspace short needs (the core's record of
// it): "Insufficient workspace for <step>: a workspace of at least <words>
// words (approx <Mb>Mb) is needed.\n" for a workspace of lenx words now, or
// "" when no step named its shortage.
std::string workspace_need(double lenx);
// The same sentence for a step of the front that needs a workspace of words.
std::string workspace_words(const char* step, double words);

}  // namespace velmor
