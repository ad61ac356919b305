// The scratch directory of the iteration and the TEMPWV file that lives in
// it for one call.
// Routines: q7vitr_set_tempdir, q7vitr_tempdir, Tempwv::open, Tempwv::close_and_remove.
#include "core/iterate/scratch_file.h"

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "core/ai/spill_file.h"

// The directory is kept with the spill file of the cross-product store.
void q7vitr_set_tempdir(const char* dir) { wv::set_scratch_dir(dir); }
const std::string& q7vitr_tempdir() { return wv::scratch_dir(); }

namespace itr {

bool Tempwv::open() {
  if (!path_.empty()) return true;
  const std::string& dir = q7vitr_tempdir();
  if (dir.empty()) return false;
  std::string tmpl = dir + "/TEMPWV_XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  const int fd = mkstemp(buf.data());
  if (fd < 0) return false;
  ::close(fd);
  path_.assign(buf.data());
  return true;
}

void Tempwv::close_and_remove() {
  if (path_.empty()) return;
  std::remove(path_.c_str());
  path_.clear();
}

}  // namespace itr
