// The R boundary. R's error calls jump with longjmp, which must never cross
// live C++ objects. Two tools keep them apart:
//  - rcall(f) runs R API calls that may raise (allocation, coercion,
//    warnings, evaluation of R code) under R_UnwindProtect and turns a jump
//    into the C++ exception RUnwind, so that C++ destructors run;
//  - guard(body) runs an entry point's body, catches every exception, lets
//    all C++ objects of the body die, and only then calls Rf_error (or resumes
//    R's own unwinding).
// Inside an rcall lambda only plain R calls are made: no C++ object with a
// destructor may be created there.
#pragma once

#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace velmor {

// A failure in the system's own words; guard() raises it as an R error.
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Formats an error text printf-style. The format is always the library's
// own; names coming from R are passed as arguments.
std::string fmt(const char* format, ...);

// R jumped out of an R API call made under rcall(): carries the token with
// which R's unwinding resumes at the boundary.
struct RUnwind {
  SEXP token;
};

// The continuation token, created once and preserved for the session.
SEXP unwind_token();

namespace detail {
template <class F>
SEXP run_thunk(void* data) {
  (*static_cast<F*>(data))();
  return R_NilValue;
}
inline void jump_back(void* buf, Rboolean jump) {
  if (jump == TRUE) std::longjmp(*static_cast<std::jmp_buf*>(buf), 1);
}
template <class F>
void rcall_void(F& f) {
  SEXP token = unwind_token();
  std::jmp_buf buf;
  if (setjmp(buf)) throw RUnwind{token};
  R_UnwindProtect(&run_thunk<F>, &f, &jump_back, &buf, token);
  SETCAR(token, R_NilValue);
}
}  // namespace detail

// Runs f, which makes R API calls that may raise an R condition.
template <class F>
auto rcall(F&& f) -> decltype(f()) {
  using T = decltype(f());
  if constexpr (std::is_void_v<T>) {
    detail::rcall_void(f);
  } else {
    T out{};
    auto g = [&]() { out = f(); };
    detail::rcall_void(g);
    return out;
  }
}

// An R warning with the given text (as an argument, never as the format).
// Under options(warn = 2) R turns it into an error, which unwinds as RUnwind.
void rwarning(const std::string& text);

// Runs an entry point's body. Any exception becomes an R error with its text
// once the body's objects are destroyed; an R jump caught by rcall resumes.
// after(failed) runs on every path once the body's objects are gone, before
// the error is raised or the result returned (which it keeps protected);
// failed says that an error is to follow. It may raise R conditions itself,
// so it holds no C++ object with a destructor.
template <class F, class A>
SEXP guard(F&& body, A&& after) {
  char msg[8192];
  msg[0] = '\0';
  bool failed = false;
  SEXP token = nullptr;
  SEXP out = R_NilValue;
  try {
    out = body();
  } catch (const RUnwind& u) {
    token = u.token;
  } catch (const std::bad_alloc&) {
    std::snprintf(msg, sizeof msg, "%s", "Out of memory.");
    failed = true;
  } catch (const std::exception& e) {
    std::snprintf(msg, sizeof msg, "%s", e.what());
    failed = true;
  } catch (...) {
    std::snprintf(msg, sizeof msg, "%s", "Unhandled exception");
    failed = true;
  }
  PROTECT(out);
  after(failed || token != nullptr);
  UNPROTECT(1);
  if (token != nullptr) R_ContinueUnwind(token);
  if (failed) Rf_error("%s", msg);
  return out;
}

template <class F>
SEXP guard(F&& body) {
  return guard(body, [](bool) {});
}

}  // namespace velmor
