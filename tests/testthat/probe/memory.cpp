// Test-only hooks of the memory tests, linked against the package's shared
// object: the limit of the large optional scratch that the installed package
// asks for, the count of its refusals, and the return of the C library's
// free heap to the system, so that the resident size shows what the process
// holds rather than what the allocator keeps for later.
#include <Rinternals.h>

#include <cstddef>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "core/base/scratch_budget.h"

extern "C" {

// Sets the limit (bytes; 0 for none) and returns the one before.
SEXP probe_scratch_limit(SEXP bytes) {
  const double b = Rf_asReal(bytes);
  const std::size_t before = velmor::set_scratch_limit(b >= 1 ? static_cast<std::size_t>(b) : 0);
  return Rf_ScalarReal(static_cast<double>(before));
}

SEXP probe_scratch_refusals() { return Rf_ScalarReal(static_cast<double>(velmor::scratch_refusals())); }

// TRUE when the free heap went back to the system.
SEXP probe_release_heap() {
#if defined(__GLIBC__)
  malloc_trim(0);
  return Rf_ScalarLogical(1);
#else
  return Rf_ScalarLogical(0);
#endif
}

}
