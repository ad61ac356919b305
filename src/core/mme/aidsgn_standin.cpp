// STAND-IN until the design step is built: forms one empty row per record
// and trait (a row table of zero entries) and reports success.
#include "core/mme/aidsgn.h"

void aidsgn(velmor::Int32Slots, velmor::Int32Slots kw, int& nrow, int&, int&, int*, int*, int*, int&, int&,
            int&, int& key, int*, int& nrows, int& lyxz, int& kyxz, int&, int&, int&, int&, int&, int&, int*,
            std::int64_t&, int&, int*, int&, int*, int&, std::int64_t&, double*, double*, double&, double*,
            int&, int*, int& ntrt, int*, int*, int*, double*, const char*, char*, int&, int&,
            velmor::Slots<float>, int, int) {
  const std::int64_t rows = std::int64_t(nrow) * ntrt;
  for (std::int64_t r = 1; r <= rows; ++r) kw.set(key + r - 1, lyxz - kyxz);
  nrows = static_cast<int>(rows);
}
