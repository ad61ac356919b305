// The core's messages of a fit handed to the user.
// Routines: stored_errors, report_fit_messages.
#include "front/fit_messages.h"

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <string>

#include "core/base/messages.h"

namespace velmor {

namespace {
// True when R turns warnings into errors.
bool warnings_are_errors() {
  const SEXP warn = Rf_GetOption1(Rf_install("warn"));
  return (Rf_isInteger(warn) || Rf_isReal(warn)) && Rf_length(warn) == 1 && Rf_asInteger(warn) >= 2;
}
}  // namespace

namespace {
// Stored entry s without the blanks that pad it in the store.
std::string stored_text(const Q7vxer& store, int s) {
  const char* t = store.text[s];
  int a = 0, b = Q7vxer::kTextLen;
  while (a < b && t[a] == ' ') ++a;
  while (b > a && t[b - 1] == ' ') --b;
  return std::string(t + a, static_cast<size_t>(b - a));
}
}  // namespace

std::string stored_errors() {
  constexpr int kError = 4;
  const Q7vxer& store = q7vxer();
  std::string out;
  for (int s = 0; s < Q7vxer::kSlots && store.level[s] > 0; ++s)
    if (store.level[s] >= kError) out += stored_text(store, s) + "\n";
  return out;
}

void report_fit_messages(bool notices, bool failed) {
  constexpr int kWarning = 3;
  if (notices) q7vxer_print(1, kWarning - 1);
  const bool print_only = failed && warnings_are_errors();
  const Q7vxer& store = q7vxer();
  for (int s = 0; s < Q7vxer::kSlots && store.level[s] > 0; ++s) {
    if (store.level[s] < kWarning) continue;
    const std::string text = stored_text(store, s);
    if (print_only)
      REprintf("Warning: %s\n", text.c_str());
    else
      Rf_warning("%s", text.c_str());
  }
}

}  // namespace velmor
