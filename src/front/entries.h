// The .Call entry points of the library.
#pragma once

#include "front/rguard.h"

extern "C" {
// Declares with C linkage the routines R reaches through .Call; each takes and returns SEXP
// values, and its argument count must match the registration table.
SEXP aidata(SEXP data, SEXP model, SEXP known, SEXP rstruc, SEXP gstruc, SEXP options, SEXP predict);
SEXP foo(SEXP fun, SEXP order, SEXP kappa);
SEXP aimatrix(SEXP fit, SEXP ai, SEXP n);
SEXP ainverse(SEXP args);
SEXP qelvgram(SEXP args);
SEXP sortped(SEXP args, SEXP pedigree);
SEXP spl_knots(SEXP args);
SEXP splinek(SEXP args);
SEXP us2fa(SEXP us, SEXP k, SEXP r);
SEXP smisg(SEXP gmatrices, SEXP modes);
}
