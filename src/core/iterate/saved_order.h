// The saved equation order EQNORD.BIN: a header record (neqd, neq, nfact as
// 32-bit integers, then ISSP and TOP as 64-bit integers, in a record of 4000
// bytes) followed by the order entries as 32-bit integers, 1000 to a record,
// the last record holding the rest.
#pragma once

#include <cstdint>
#include <string>

#include "core/base/words.h"

namespace itr {

struct EqnordHeader {
  std::int32_t neqd = 0, neq = 0, nfact = 0;
  std::int64_t issp = 0, top = 0;
};

// Reads the file into the second integers of the neq words of order. It is
// used only when it opens, reads whole, its header has this pass's neqd, neq
// and nfact, an ISSP and TOP not above this pass's, and its entries are a
// permutation of 1..neq. A file that exists but fails any check is deleted
// and false returned; order is then left as it was.
bool eqnord_read(const std::string& path, const EqnordHeader& now, velmor::Int32Slots order, int unit);

// Writes the header and the order (second integers of the neq words of
// order) to a temporary file beside path and renames it into place.
// Returns false, leaving no file behind, when that fails.
bool eqnord_write(const std::string& path, const EqnordHeader& h, velmor::Int32Slots order, int unit);

// The file name the iteration uses, in the working directory.
inline const char* eqnord_name() { return "EQNORD.BIN"; }

}  // namespace itr
