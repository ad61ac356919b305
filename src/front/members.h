// Access to R objects: list elements by name or position, the class of an
// object and the form in which R passed a matrix, plus checked readers of
// scalars and vectors that turn a wrong argument into an error in the
// system's words. None of these allocate in R.
#pragma once

#include <string>
#include <vector>

#include "front/rguard.h"

namespace velmor {

// First element of list whose name equals name (byte-wise); R_NilValue when
// no name matches or list has no names.
SEXP elem(SEXP list, const char* name);
// Element at 0-based position pos; R_NilValue when pos is out of range.
SEXP ielem(SEXP list, int pos);

std::vector<std::string> getRclass(SEXP x);
bool is_df(SEXP x);
bool is_triplet(SEXP x);
bool is_dense(SEXP x);
bool is_vector(SEXP x);
bool is_ginv(SEXP x);

// Attribute name of x (R_NilValue when absent).
SEXP attr(SEXP x, const char* name);

// Checked readers. what names the object in the error text ("option
// 'maxit'", "attribute 'dpmv'"). A value that is absent, empty or of a type
// that is not numeric is an Error.
int as_int(SEXP x, const std::string& what);      // NA stays NA_INTEGER
double as_real(SEXP x, const std::string& what);  // NA stays NA_REAL
std::string as_text(SEXP x, const std::string& what);
std::vector<int> as_ints(SEXP x, const std::string& what);
std::vector<double> as_reals(SEXP x, const std::string& what);
std::vector<std::string> as_texts(SEXP x, const std::string& what);
// Requires a list (VECSXP); returns it.
SEXP as_list(SEXP x, const std::string& what);

// Refuses a request for `bytes` of memory (a product of sizes formed in
// double, so that it cannot overflow) that is not finite or exceeds the
// physical memory of the machine, the most that can plausibly be had: an
// Error "Insufficient memory: <what> needs %.3g Gb, more than the %.3g Gb
// of this machine."
void check_memory(double bytes, const std::string& what);

// Converts a real to int: NA or NaN gives NA_INTEGER; values outside the
// int range are an Error naming what.
int real_to_int(double v, const std::string& what);

}  // namespace velmor
