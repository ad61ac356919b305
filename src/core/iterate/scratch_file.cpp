// The scratch directory of the iteration.
// Routines: q7vitr_set_tempdir, q7vitr_tempdir.
#include "core/iterate/scratch_file.h"

#include "core/ai/spill_file.h"

// The directory is kept with the spill file of the cross-product store.
void q7vitr_set_tempdir(const char* dir) { wv::set_scratch_dir(dir); }
const std::string& q7vitr_tempdir() { return wv::scratch_dir(); }
