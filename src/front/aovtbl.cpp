#include "front/aovtbl.h"

namespace velmor {

// Stand-in until the Wald table is built: the denominator-df method stays
// as the options give it.
void dfltKenwrd(MODEL&, VSTRUCT&, WORK&, OPTIONS&, const DATA&) {}

}  // namespace velmor
