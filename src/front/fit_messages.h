// What the core stored in its message store during a fit, for the user.
#pragma once

namespace velmor {

// Raises every stored Warning and Error as an R warning, in the order they
// were stored (the store holds each distinct text once), and, when notices
// is set (the options trace or debug), first prints the stored Notes and
// Notices on the console. The fit entry calls it after every fit, once the
// fit's C++ objects are gone: under options(warn = 2) a warning does not
// return, so after a failed fit (failed set) it prints them on the error
// console instead and leaves the fit's own error to be the one R raises.
void report_fit_messages(bool notices, bool failed);

}  // namespace velmor
