// Entry points whose computation is not built yet: each raises an R error
// saying so.
// Routines: spl_knots, splinek.
#include "front/entries.h"

namespace {
SEXP not_available(const char* name) {
  return velmor::guard([&]() -> SEXP {
    throw velmor::Error(velmor::fmt("'%s' is not available yet in this version of velmor", name));
  });
}
}  // namespace

extern "C" {
SEXP spl_knots(SEXP) { return not_available("spl_knots"); }
SEXP splinek(SEXP) { return not_available("splinek"); }
}
