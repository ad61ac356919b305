// The scratch file TEMPWV: a uniquely named file in the scratch directory,
// written and read by record number with every transfer checked.
// Routines: set_scratch_dir, scratch_dir, SpillFile::open, write_record,
// read_record, close_and_remove, tempwv.
#include "core/ai/spill_file.h"

#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <vector>

namespace wv {

namespace {

// Records written by every spill file of the process.
std::int64_t records_total = 0;

std::string& dir_store() {
  static std::string dir;
  return dir;
}

// The whole of n bytes at offset off through call (pread or pwrite), with
// retries of short or interrupted transfers; false on an error or at the
// end of the file.
template <class Byte, class Call>
bool transfer_all(Call call, int fd, Byte* p, std::size_t n, std::int64_t off) {
  while (n > 0) {
    if (off > std::int64_t(std::numeric_limits<off_t>::max())) return false;
    const ssize_t done = call(fd, p, n, off_t(off));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) return false;
    p += done;
    n -= std::size_t(done);
    off += done;
  }
  return true;
}

bool write_all(int fd, const void* buf, std::size_t n, std::int64_t off) {
  return transfer_all(::pwrite, fd, static_cast<const unsigned char*>(buf), n, off);
}

bool read_all(int fd, void* buf, std::size_t n, std::int64_t off) {
  return transfer_all(::pread, fd, static_cast<unsigned char*>(buf), n, off);
}

}  // namespace

void set_scratch_dir(const char* dir) { dir_store() = dir ? dir : ""; }
const std::string& scratch_dir() { return dir_store(); }

bool SpillFile::open(int nn) {
  close_and_remove();
  error_.clear();
  if (nn < 1) {
    error_ = "no record length";
    return false;
  }
  const std::string& dir = scratch_dir();
  if (dir.empty()) {
    error_ = "no temporary directory";
    return false;
  }
  std::string tmpl = dir + "/TEMPWV_XXXXXX";
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  const int fd = ::mkstemp(name.data());
  if (fd < 0) {
    error_ = std::strerror(errno);
    return false;
  }
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  fd_ = fd;
  nn_ = nn;
  writes_ = 0;
  path_.assign(name.data());
  return true;
}

bool SpillFile::locate(std::int64_t r, std::int64_t& off) const {
  if (fd_ < 0 || r < 1) return false;
  const std::int64_t bytes = std::int64_t(nn_) * std::int64_t(sizeof(double) + sizeof(std::int32_t));
  if (r - 1 > std::numeric_limits<std::int64_t>::max() / bytes - 1) return false;
  off = (r - 1) * bytes;
  return true;
}

bool SpillFile::write_record(std::int64_t r, const double* values, const std::int32_t* indices) {
  std::int64_t off = 0;
  const std::size_t reals = std::size_t(nn_) * sizeof(double), ints = std::size_t(nn_) * sizeof(std::int32_t);
  if (!locate(r, off) || !write_all(fd_, values, reals, off) ||
      !write_all(fd_, indices, ints, off + std::int64_t(reals)))
    return false;
  ++writes_;
  ++records_total;
  return true;
}

bool SpillFile::read_record(std::int64_t r, double* values, std::int32_t* indices) const {
  std::int64_t off = 0;
  const std::size_t reals = std::size_t(nn_) * sizeof(double), ints = std::size_t(nn_) * sizeof(std::int32_t);
  return locate(r, off) && read_all(fd_, values, reals, off) &&
         read_all(fd_, indices, ints, off + std::int64_t(reals));
}

void SpillFile::close_and_remove() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!path_.empty()) {
    std::remove(path_.c_str());
    path_.clear();
  }
  nn_ = 0;
  writes_ = 0;
}

std::int64_t spill_records_written() { return records_total; }

SpillFile& tempwv() {
  static SpillFile file;
  return file;
}

}  // namespace wv
