// The R boundary's helpers: error texts, the unwind token that carries R's
// jumps across C++ frames, and warnings raised under that protection.
// Routines: fmt, unwind_token, rwarning.
#include "front/rguard.h"

#include <cstdarg>
#include <vector>

namespace velmor {

std::string fmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  va_list ap2;
  va_copy(ap2, ap);
  const int n = std::vsnprintf(nullptr, 0, format, ap);
  va_end(ap);
  std::string out;
  if (n > 0) {
    std::vector<char> buf(static_cast<size_t>(n) + 1);
    std::vsnprintf(buf.data(), buf.size(), format, ap2);
    out.assign(buf.data(), static_cast<size_t>(n));
  }
  va_end(ap2);
  return out;
}

SEXP unwind_token() {
  static SEXP token = nullptr;
  if (token == nullptr) {
    token = R_MakeUnwindCont();
    R_PreserveObject(token);
  }
  return token;
}

void rwarning(const std::string& text) {
  const char* s = text.c_str();
  rcall([&] { Rf_warning("%s", s); });
}

}  // namespace velmor
