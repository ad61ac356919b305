// The scratch file TEMPWV of the cross-product store and the directory it
// lives in.
//
// The file holds fixed-length records of 12 NN bytes (NN reals, then NN
// 32-bit integers), record r (counted from 1) at byte offset (r-1) 12 NN. It
// is created under a fresh unique name every time it is opened, never reused
// from an earlier fit, and removed by close_and_remove and by the destructor.
#pragma once

#include <cstdint>
#include <string>

namespace wv {

// Directory of the scratch files: the front sets it to R's session temporary
// directory at the start of every fit. Empty: no scratch file can be made.
void set_scratch_dir(const char* dir);
const std::string& scratch_dir();

class SpillFile {
 public:
  SpillFile() = default;
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;
  ~SpillFile() { close_and_remove(); }

  // Creates a new empty file for records of nn entries in the scratch
  // directory, after removing a file this object still holds. False when it
  // cannot be made; error() then says why.
  bool open(int nn);
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  int record_entries() const { return nn_; }
  const std::string& error() const { return error_; }

  // Record r (from 1): NN values, then NN indices. False when the file is
  // not open, r is below 1, or the transfer fails or comes short.
  bool write_record(std::int64_t r, const double* values, const std::int32_t* indices);
  bool read_record(std::int64_t r, double* values, std::int32_t* indices) const;

  // Successful writes since the file was opened; a reader that keeps a
  // record in memory compares it to know that nothing was written since.
  std::int64_t writes() const { return writes_; }

  void close_and_remove();

 private:
  // Byte offset of record r; false when there is none.
  bool locate(std::int64_t r, std::int64_t& off) const;

  int fd_ = -1;
  int nn_ = 0;
  std::int64_t writes_ = 0;
  std::string path_;
  std::string error_;
};

// The file behind the TEMPWV channel of the iteration (one fit runs at a
// time). The iteration removes it on every exit of a call.
SpillFile& tempwv();

// Records written to spill files since the process started (for tests and
// benchmarks that must know whether a spill happened).
std::int64_t spill_records_written();

}  // namespace wv
