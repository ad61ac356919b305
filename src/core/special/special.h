// Folder special/: special functions and distributions: the normal tail, gamma
// and digamma, Bessel functions of real order and the incomplete beta ratio.
// It may use base/ only.
//
// Special functions of the core: the normal tail area, the gamma and digamma
// functions, modified Bessel functions I and K of real order, the Bessel K
// sequence and the incomplete beta function ratio, with the machine constants
// and Chebyshev-series helpers that they share.
//
// The gamma, digamma and Bessel K sequence routines report a bad argument or
// an unattainable result by storing a "Matern:" message in the core's message
// store and carrying on with the offending value; they return no status. The
// Bessel I and K routines of real order report through their count ncalc, and
// bratio through its error code.
#pragma once

namespace velmor {

// ---- Machine constants and Chebyshev series -------------------------------

// Double-precision machine constants, i = 1..5: smallest normal, largest,
// half epsilon, epsilon, log10(2) (as sixteen-digit decimals).
double d1mach(int i);
// Single-precision machine constants, i = 1..5, widened to double.
double r1mach(int i);
// Integer machine constants, i = 1..16 (not checked).
int i1mach(int i);

// Value at x of the Chebyshev series cs(1..n) (first coefficient halved).
double dcsevl(double x, const double* cs, int n);
// The same with the messages of the single-precision set.
double csevl(double x, const double* cs, int n);
// Number of leading terms of os(1..nos) that meet the accuracy eta (eta and
// the running sum in single precision).
int initds(const double* os, int nos, float eta);
// The same in double precision, without the printed line.
int inits(const double* os, int nos, double eta);

// ---- Normal tail area -----------------------------------------------------

// P(Z > x) when the lowest bit of upper is set, else P(Z <= x).
double alnorm(double x, int upper);

// ---- Gamma and digamma ----------------------------------------------------

// Gamma function; dgamma and q7vgam are one routine with one lazily computed
// state.
double dgamma(double x);
double q7vgam(double x);

// Digamma function, computed in double arithmetic with the single-precision
// Chebyshev series (about 5e-9 absolute).
double psi(double x);

// ---- Bessel functions -----------------------------------------------------

// I of orders alpha + k, k = 0..nb-1, at x >= 0, 0 <= alpha < 1; ize 1 gives
// I(x), ize 2 gives exp(-x) I(x). b(k+1) holds order alpha + k.
void ribesl(double x, double alpha, int nb, int ize, double* b, int& ncalc);

// K of orders alpha + k at x > 0; ize 1 gives K(x), ize 2 exp(x) K(x).
void rkbesl(double x, double alpha, int nb, int ize, double* bk, int& ncalc);

// K of orders xnu, xnu + 1, ..., xnu + nin - 1 (|xnu| < 1, x > 0, nin >= 1);
// ize 1 gives K, any other value exp(x) K.
void dbesks(double xnu, double x, int nin, double* bk, int ize);

// exp(x) K of orders xnu and xnu + 1 (0 <= xnu < 1, x > 0); iswtch is 1 when
// the second would overflow and was not formed.
void d9knus(double xnu, double x, double& bknu, double& bknu1, int& iswtch);

// ---- Incomplete beta function ratio --------------------------------------

// w = I_x(a, b) and w1 = 1 - w, with y = 1 - x given by the caller. ierr:
// 0 no error, 1 a or b negative, 2 a = b = 0, 3 x outside [0, 1], 4 y outside
// [0, 1], 5 x + y differs from 1, 6 x = a = 0, 7 y = b = 0 (w = w1 = 0).
void bratio(double a, double b, double x, double y, double& w, double& w1, int& ierr);

}  // namespace velmor
