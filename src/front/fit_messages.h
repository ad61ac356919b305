// What the core stored in its message store during a fit, for the user.
#pragma once

#include <string>

namespace velmor {

// The stored Errors (the reasons the core gives for a fault that stops the
// fit), each text followed by a line end, in the order they were stored;
// empty when there is none. The fit driver adds them to its own message.
std::string stored_errors();

// Raises every stored Warning and Error as an R warning, in the order they
// were stored (the store holds each distinct text once), and, when notices
// is set (the options trace or debug), first prints the stored Notes and
// Notices on the console. The fit entry calls it after every fit, once the
// fit's C++ objects are gone: under options(warn = 2) a warning does not
// return, so after a failed fit (failed set) it prints them on the error
// console instead and leaves the fit's own error to be the one R raises.
void report_fit_messages(bool notices, bool failed);

}  // namespace velmor
