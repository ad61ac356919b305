// Time-series correlation models of ordered levels (time points, positions
// along a line), formed by the formation step for one structure record:
//   AR(1), AR(2), AR(3)  autoregressive of order 1 to 3;
//   SAR, SAR2            AR(2) with a double root rho/2, AR(3) with a root a
//                        and a double root b;
//   MA(1), MA(2)         moving average of order 1 and 2;
//   ARMA(1,1)            y_t = phi y_(t-1) + e_t - psi e_(t-1).
//
// The correlation matrix R of order w is symmetric Toeplitz, stored as its
// first row (request code 2), and so is every derivative dR/dtheta. R^-1 and
// every sandwich R^-1 (dR/dtheta) R^-1 (= -dR^-1/dtheta) are stored as bands
// by diagonals for the autoregressive models (codes 3, 4, 5 for AR(1), for
// AR(2) and SAR, for AR(3) and SAR2) and as packed triangles (code 9) for
// the moving-average models. Field 6 of the record chooses the unit-diagonal
// correlation form (1) or the autocovariance of the process with unit
// innovation variance (any other value; AR(3) and SAR2 have the correlation
// form only).
//
// The inverses come from closed forms and stable factorizations: the band
// of an autoregressive inverse from its polynomial, the moving-average
// inverses from the band LDL' factorization of R (ARMA(1,1): of the
// tridiagonal covariance of the differenced series), with their derivatives
// carried through the same recurrences. Nothing divides by a moving-average
// coefficient, and a matrix that is not positive definite (a process that is
// not stationary) is the fault 1000 + model code.
#pragma once

#include <cstdint>

enum class SeriesModel { kAr1, kAr2, kAr3, kSar, kSar2, kMa1, kMa2, kArma11 };

// The least working dimension of each model; the formation step rewrites a
// smaller record to AR(1).
int series_least_dimension(SeriesModel model);

// One record as the formation step hands it over, its scale part taken off.
struct SeriesRecord {
  SeriesModel model;
  int code;    // model code (field 3): the fault of an unformable record is 1000 + code
  int w;       // working dimension, at least series_least_dimension(model)
  int k;       // position in gamma of the first correlation parameter
  int nparam;  // parameter count of the record (field 2)
  int form;    // field 6: 1 the correlation form, any other value the stationary form
  // Auxiliary values of the scale part, put into every triple of the
  // matrix forms (aux1) and of the inverse forms (aux2).
  std::int64_t aux1 = 0, aux2 = 0;
  // Subsections of an AR(1) residual structure: pairs (subsection code,
  // first row of the row's block), one per row, from the integer store of a
  // known structure of type 10 with subsection_rows rows; nullptr for none.
  const int* subsections = nullptr;
  int subsection_rows = 0;
};

// The subsection pairs of a record whose field 9 is field9: when it names a
// known structure (-field9) of type 10, its pairs in llainv and its row
// count; otherwise nullptr and 0.
const int* series_subsections(int field9, int nainv, const int* lcainv, const int* llainv, int& rows);

// Forms the record: repairs its correlation parameters (written back into
// gamma, the bound of AR(1) also into rgmstr), sets their type codes to 3,
// pushes the forms onto the structure stack at the top of work (top lowered),
// writes smap (the record's six structure-map words) and the parameter-map
// records of the correlation parameters, adds log|R| into logdet and writes
// tr(R^-1 dR/dtheta) into trace. Scratch is taken from word 1 of work.
// Returns 0, or 1 after setting ifault: 6 when the stack or the scratch has
// no room, 1000 + code when a parameter is not finite, the process is not
// stationary, or the subsections do not fit the record.
int form_time_series(const SeriesRecord& rec, double* gamma, int* rgmstr, int* tgamma,
                     const double& ar1bound, double* work, std::int64_t& top, std::int64_t* smap,
                     std::int64_t* parmap, double& logdet, double* trace, bool tracing, int trchan,
                     int& ifault);
