// The sparse rows still to be eliminated by the absorption, held as
// contiguous runs instead of linked nodes: for each row its keys rising, its
// values, and the node of the linked store that each entry stands for. The
// nodes are kept so that the store's node use (LX, free nodes, compaction)
// stays exactly that of the linked rows, and so that the rows can be written
// back as linked rows at any time.
//
// Rooms hold a power of two entries; a row that outgrows its room moves to
// one twice the size, and rooms given back are reused.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace absorb_rows {

class Rows {
 public:
  // n rows (counted from 1), all empty; room for about `entries` entries
  // in the pool to begin with. Throws std::bad_alloc.
  void reset(int n, std::int64_t entries);
  // Gives back every room (the rows become empty) and the pool.
  void release();

  int length(int i) const { return room_[std::size_t(i)].len; }
  std::int32_t* keys(int i) { return key_.get() + room_[std::size_t(i)].at; }
  std::int32_t* nodes(int i) { return node_.get() + room_[std::size_t(i)].at; }
  double* values(int i) { return val_.get() + room_[std::size_t(i)].at; }

  // Row i (empty) gets a room for len > 0 entries and that length; the
  // entries are to be written. Throws std::bad_alloc.
  void open(int i, int len);
  // Row i becomes empty and gives its room back.
  void clear(int i);

  // Adds -f times the pivot entries (keys pk, values pv; n of them, keys
  // rising) into row i. A key the row lacks is inserted as the linked rows
  // insert it: the new entry takes the node of the entry it goes in front
  // of, which moves to a fresh node; fresh nodes are lx+1, lx+2, ... in
  // rising key order. Returns the number of fresh nodes, or -1 (row
  // unchanged) when the row ends before a pivot key or is empty. Throws
  // std::bad_alloc, the row unchanged.
  int merge(int i, const std::int32_t* pk, const double* pv, int n, double f, std::int64_t lx);

 private:
  struct Room {
    std::int64_t at = 0;
    std::int32_t len = 0;
    std::int32_t cls = -1;  // room of 2^cls entries; -1 none
  };
  std::int64_t take_room(int cls);
  void give_room(std::int64_t at, int cls);

  void grow(std::int64_t size);

  std::vector<Room> room_;
  // The pool, not initialised (every entry is written before it is read).
  std::unique_ptr<std::int32_t[]> key_, node_;
  std::unique_ptr<double[]> val_;
  std::int64_t size_ = 0;  // pool entries
  std::int64_t top_ = 0;   // pool entries handed out
  std::vector<std::vector<std::int64_t>> free_;
};

}  // namespace absorb_rows
