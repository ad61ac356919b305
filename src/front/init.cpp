// Registration of the .Call entry points and load-time set-up.
// Routines: R_init_velmor.
#include <R_ext/Rdynload.h>

#include "front/entries.h"

namespace {
// Tells R at load time which routines .Call may use. Each row pairs a name with its address and
// argument count, and the null row ends the table, so new rows go before it.
const R_CallMethodDef call_methods[] = {
    {"aidata", reinterpret_cast<DL_FUNC>(&aidata), 7},
    {"foo", reinterpret_cast<DL_FUNC>(&foo), 3},
    {"aimatrix", reinterpret_cast<DL_FUNC>(&aimatrix), 3},
    {"ainverse", reinterpret_cast<DL_FUNC>(&ainverse), 1},
    {"qelvgram", reinterpret_cast<DL_FUNC>(&qelvgram), 1},
    {"sortped", reinterpret_cast<DL_FUNC>(&sortped), 2},
    {"spl_knots", reinterpret_cast<DL_FUNC>(&spl_knots), 1},
    {"splinek", reinterpret_cast<DL_FUNC>(&splinek), 1},
    {"us2fa", reinterpret_cast<DL_FUNC>(&us2fa), 3},
    {"smisg", reinterpret_cast<DL_FUNC>(&smisg), 2},
    {nullptr, nullptr, 0}};
}  // namespace

extern "C" void R_init_velmor(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_methods, nullptr, nullptr);
  // Turns off the search of the library for symbols that are not registered.
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, FALSE);
}
