// Arrays that read as zeros and cost nothing until they are written.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <limits>
#include <new>

#if !defined(_WIN32)
#include <sys/mman.h>
#endif

namespace velmor {

// n elements of T (trivial, all-zero bytes being the value 0), owned. A large
// array is mapped afresh from the operating system, whose pages are zero-
// filled when first touched: a workspace or scratch sized for the largest
// case costs in proportion to what is used, not to its size. A small one
// comes from calloc.
template <class T>
class ZeroedArray {
 public:
  ZeroedArray() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit ZeroedArray(std::size_t n) {
    if (!allocate(n)) throw std::bad_alloc();
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;
  ZeroedArray(ZeroedArray&& o) noexcept : p_(o.p_), n_(o.n_), mapped_(o.mapped_) {
    o.p_ = nullptr;
    o.n_ = 0;
  }
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      clear();
      p_ = o.p_;
      n_ = o.n_;
      mapped_ = o.mapped_;
      o.p_ = nullptr;
      o.n_ = 0;
    }
    return *this;
  }
  ~ZeroedArray() { clear(); }

  // n zero elements in place of the old ones; false (and empty) when the
  // memory cannot be had.
  bool allocate(std::size_t n) {
    clear();
    if (n == 0) return true;
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) return false;
    const std::size_t bytes = n * sizeof(T);
#if !defined(_WIN32)
    if (bytes >= kMapBytes) {
      void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return false;
#if defined(MADV_HUGEPAGE)
      // Large pages where the system grants them: a first touch then faults
      // once per 2 MB instead of once per 4 KB. Refusal changes nothing.
      (void)madvise(p, bytes, MADV_HUGEPAGE);
#endif
      p_ = static_cast<T*>(p);
      n_ = n;
      mapped_ = true;
      return true;
    }
#endif
    p_ = static_cast<T*>(std::calloc(n, sizeof(T)));
    if (p_ == nullptr) return false;
    n_ = n;
    mapped_ = false;
    return true;
  }

  void clear() {
    if (p_ != nullptr) {
#if !defined(_WIN32)
      if (mapped_)
        munmap(p_, n_ * sizeof(T));
      else
#endif
        std::free(p_);
    }
    p_ = nullptr;
    n_ = 0;
  }

  // Backs elements [from, to) with memory now, in one call, where the
  // system offers it (a mapped array; otherwise nothing is done). For an
  // array that is about to be written through: a first touch page by page
  // costs a fault per page, which on a virtual machine can cost as much as
  // writing a megabyte. The values are unchanged.
  void populate(std::size_t from, std::size_t to) {
#if defined(__linux__)
    to = std::min(to, n_);
    if (!mapped_ || from >= to) return;
    constexpr std::size_t kPage = 4096;
    const std::size_t a = from * sizeof(T) / kPage * kPage, b = to * sizeof(T);
    // MADV_POPULATE_WRITE (Linux 5.14); an older kernel refuses it, which
    // changes nothing.
    constexpr int kPopulateWrite = 23;
    (void)madvise(reinterpret_cast<char*>(p_) + a, b - a, kPopulateWrite);
#else
    (void)from;
    (void)to;
#endif
  }
  void populate(std::size_t n) { populate(0, n); }

  T* data() { return p_; }
  const T* data() const { return p_; }
  T* begin() { return p_; }
  const T* begin() const { return p_; }
  T* end() { return p_ + n_; }
  const T* end() const { return p_ + n_; }
  std::size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  T& operator[](std::size_t k) { return p_[k]; }
  const T& operator[](std::size_t k) const { return p_[k]; }

 private:
  // From this size on the array is mapped: below it, calloc's own pages.
  static constexpr std::size_t kMapBytes = std::size_t(1) << 20;
  T* p_ = nullptr;
  std::size_t n_ = 0;
  bool mapped_ = false;
};

}  // namespace velmor
