// The passes of the iteration over the data records.
#pragma once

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
bool record_pass(PassState& ps);

}  // namespace itr
