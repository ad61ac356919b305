// Registration of the .Call entry points and load-time set-up.
// Routines: R_init_velmor.
#include <R_ext/Rdynload.h>

#include "front/entries.h"

namespace {
// Entries are cast through void (*)(), which -Wcast-function-type accepts from and to any function type.
const R_CallMethodDef call_methods[] = {
    {"aidata", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&aidata)), 7},
    {"foo", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&foo)), 3},
    {"aimatrix", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&aimatrix)), 3},
    {"ainverse", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&ainverse)), 1},
    {"qelvgram", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&qelvgram)), 1},
    {"sortped", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&sortped)), 2},
    {"spl_knots", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&spl_knots)), 1},
    {"splinek", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&splinek)), 1},
    {"us2fa", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&us2fa)), 3},
    {"smisg", reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(&smisg)), 2},
    {nullptr, nullptr, 0}};
}  // namespace

extern "C" void R_init_velmor(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}
