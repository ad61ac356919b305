// Access to R objects: list elements by name or position, the class of an
// object and the form in which R passed a matrix, plus checked readers of
// scalars and vectors that turn a wrong argument into an error in the
// system's words. None of these allocate in R.
#pragma once

#include <cstddef>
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

// Converts a real to int: NA or NaN gives NA_INTEGER; values outside the
// int range are an Error naming what.
int real_to_int(double v, const std::string& what);

// Checks of the counts, sizes and indices that R hands to the core, made
// once where the value is read. what names the element in the error text.
//
// v itself when it lies in [lo, hi]; NA (NA_INTEGER) or a value outside is
// an Error: "<what> is NA." or "<what> is <v>; it must be between lo and
// hi." (or "at most hi", "at least lo" when the other end is the int range's).
long long in_range(long long v, long long lo, long long hi, const std::string& what);
// The product of two non-negative counts, or -1 when it passes limit.
long long product_within(long long a, long long b, long long limit);
// Bytes one allocation of the fit may plausibly take: half the physical
// memory of the machine.
double plausible_bytes();
// Refuses count items of item_bytes each when they pass plausible_bytes():
// "Insufficient memory; <what> asks for approx <n>Mb." Returns count.
std::size_t fits_memory(double count, double item_bytes, const std::string& what);

}  // namespace velmor
