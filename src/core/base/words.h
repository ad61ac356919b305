// Typed access to the 8-byte words of the main workspace.
//
// The workspace is one block of 8-byte words read as reals from its start and
// as 32-bit (two per word) or 64-bit integers elsewhere. Every read or write
// through another type than the one the storage was declared with goes
// through std::memcpy, which is well defined and compiles to a plain load or
// store.
#pragma once

#include <cstdint>
#include <cstring>

namespace velmor {

// Element k (counted from 0) of an array of T laid over raw storage.
template <class T>
inline T load(const void* base, std::int64_t k) {
  T v;
  std::memcpy(&v, static_cast<const unsigned char*>(base) + k * std::int64_t(sizeof(T)), sizeof(T));
  return v;
}

template <class T>
inline void store(void* base, std::int64_t k, T v) {
  std::memcpy(static_cast<unsigned char*>(base) + k * std::int64_t(sizeof(T)), &v, sizeof(T));
}

// A hint that the word at p will be read soon; it reads nothing itself.
inline void prefetch(const void* p) {
#if defined(__GNUC__)
  __builtin_prefetch(p);
#else
  (void)p;
#endif
}

// A view of raw storage as an array of T, indexed from 0 like a pointer.
// slots[k] yields a small reference object that reads and writes through
// memcpy; use get()/set() where a plain value is clearer. A view does not own
// its storage and is cheap to copy; pass it by value.
template <class T>
class Slots {
 public:
  class Ref {
   public:
    explicit Ref(unsigned char* p) : p_(p) {}
    operator T() const {
      T v;
      std::memcpy(&v, p_, sizeof(T));
      return v;
    }
    Ref& operator=(T v) {
      std::memcpy(p_, &v, sizeof(T));
      return *this;
    }
    Ref& operator=(const Ref& other) { return *this = T(other); }
    Ref& operator+=(T v) { return *this = T(*this) + v; }
    Ref& operator-=(T v) { return *this = T(*this) - v; }

   private:
    unsigned char* p_;
  };

  Slots() = default;
  explicit Slots(void* base) : p_(static_cast<unsigned char*>(base)) {}

  T get(std::int64_t k) const { return load<T>(p_, k); }
  void set(std::int64_t k, T v) const { store<T>(p_, k, v); }
  Ref operator[](std::int64_t k) const { return Ref(p_ + k * std::int64_t(sizeof(T))); }
  // The view shifted by k elements.
  Slots operator+(std::int64_t k) const { return Slots(p_ + k * std::int64_t(sizeof(T))); }
  void* data() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  unsigned char* p_ = nullptr;
};

using Int32Slots = Slots<std::int32_t>;
using Int64Slots = Slots<std::int64_t>;
using RealSlots = Slots<double>;

// Word w (counted from 0) of a block of 8-byte words read as a real, as a
// 64-bit integer, or as one of its two 32-bit halves (half 0 the lower
// address).
inline double word_real(const void* base, std::int64_t w) { return load<double>(base, w); }
inline void set_word_real(void* base, std::int64_t w, double v) { store<double>(base, w, v); }
inline std::int64_t word_i64(const void* base, std::int64_t w) { return load<std::int64_t>(base, w); }
inline void set_word_i64(void* base, std::int64_t w, std::int64_t v) { store<std::int64_t>(base, w, v); }
inline std::int32_t word_i32(const void* base, std::int64_t w, int half) {
  return load<std::int32_t>(base, 2 * w + half);
}
inline void set_word_i32(void* base, std::int64_t w, int half, std::int32_t v) {
  store<std::int32_t>(base, 2 * w + half, v);
}

}  // namespace velmor
