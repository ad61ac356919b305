// The scratch file TEMPWV of the working-variate spill and the state that
// the iteration keeps between its calls.
#pragma once

#include <string>

// Directory for the iteration's scratch files; the front sets it to R's
// session temporary directory at the start of every fit. Empty: no scratch
// file may be created.
void q7vitr_set_tempdir(const char* dir);
const std::string& q7vitr_tempdir();

// Clears what q7vitr keeps between calls (its control copy, the sampling
// range, the ordering work starts, the counter block and the step-size
// memory of the update), so that a fit does not depend on an earlier one.
// The front calls it at the start of every fit.
void q7vitr_reset();

namespace itr {

// Owner of one call's TEMPWV file: a unique name in the scratch directory,
// opened by the spill when it needs it, removed when the call ends on any
// path.
class Tempwv {
 public:
  Tempwv() = default;
  Tempwv(const Tempwv&) = delete;
  Tempwv& operator=(const Tempwv&) = delete;
  ~Tempwv() { close_and_remove(); }
  // Creates the file (once); false when there is no scratch directory or
  // the file cannot be created.
  bool open();
  bool is_open() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  void close_and_remove();

 private:
  std::string path_;
};

}  // namespace itr
