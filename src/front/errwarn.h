// Fault codes of the core in the system's words.
#pragma once

#include <string>

namespace velmor {

// The fixed text for a fault code, chosen by the range the code falls in.
std::string errwarn_text(int code);
// Raises the text of code: as an R error when severity is 2 (thrown as
// velmor::Error, which the entry guard raises), else as an R warning.
void errwarnmsg(int severity, int code);

}  // namespace velmor
