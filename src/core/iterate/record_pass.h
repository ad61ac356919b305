// The passes of the iteration over the data records.
#pragma once

namespace psums {
struct PatternSums;
}

namespace itr {

struct PassState;

// Residual columns per record: those of the outlier statistics (slot 50)
// when slot 52 switches them on, else 1.
int residual_columns(const PassState& ps);

// The residual of every record, response minus fitted value; a record
// whose response is missing gets the missing code in every residual column.
void residuals_of_records(PassState& ps);

// The record pass: residuals, and the working-variate elements and
// cross-products of every record, section by section, in blocks of whole
// residual-structure units where the residual is spatial. Returns false when
// it ends the call (a fault).
// A multivariate section of the class that its trait-pattern sums serve
// (one section, an identity over units x a trait matrix, no weights,
// imputation, outlier or df work) is taken from the sums instead, writing
// the store once per equation; VELMOR_RECORD_PATH set (not "0") at the
// fit's start forces the records.
bool record_pass(PassState& ps);

// The sums of the records of a univariate fit when this pass may take its
// data part and its record pass from them: every section's residual a lone
// identity or known diagonal without a parameter of its own, no imputed
// responses, no outlier statistics, no denominator-df work, no GLM phase or
// stopping run mode, the records not forced (VELMOR_RECORD_PATH). Null: the
// records. A GLM phase gives the sums up for the rest of the fit.
const psums::PatternSums* univariate_sums(PassState& ps);

// Start of a fit: no residuals pending (VELMOR_RECORD_PATH is read with
// the fit's pattern sums, psums::record_path_forced).
void record_pass_reset();

}  // namespace itr
