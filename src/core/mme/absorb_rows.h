// The sparse rows still to be eliminated by the absorption, held as
// contiguous runs instead of linked nodes: for each row its keys rising, its
// values, and the node of the linked store that each entry stands for. The
// nodes are kept so that the store's node use (LX, free nodes, compaction)
// stays exactly that of the linked rows, and so that the rows can be written
// back as linked rows at any time.
//
// Rooms hold a power of two entries; a row that outgrows its room moves to
// one twice the size, and rooms given back are reused. Rooms are cut from
// pool blocks, each new block as large as all before it, so that growing
// never copies a row.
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
  std::int32_t* keys(int i) { return room_[std::size_t(i)].key; }
  std::int32_t* nodes(int i) { return room_[std::size_t(i)].node; }
  double* values(int i) { return room_[std::size_t(i)].val; }

  // Row i (empty) gets a room for len > 0 entries and that length; the
  // entries are to be written. Throws std::bad_alloc.
  void open(int i, int len);
  // Row i becomes empty and gives its room back.
  void clear(int i);

  // Adds -f times the pivot entries (keys pk, values pv; n of them, keys
  // rising) into row i. A key the row lacks is inserted as the linked rows
  // insert it: the new entry takes the node of the entry it goes in front
  // of, which moves to a fresh node; fresh nodes are lx+1, lx+2, ... in
  // rising key order. Returns the number of fresh nodes; -1 (row
  // unchanged) when the row ends before a pivot key or is empty; -2 when
  // memory for a larger room is short: the first `applied` pivot entries
  // have been added, the others not, no key inserted.
  int merge(int i, const std::int32_t* pk, const double* pv, int n, double f, std::int64_t lx,
            int& applied);

 private:
  struct Room {
    std::int32_t* key = nullptr;
    std::int32_t* node = nullptr;
    double* val = nullptr;
    std::int32_t len = 0;
    std::int32_t cls = -1;  // room of 2^cls entries; -1 none
  };
  // A pool block, not initialised (every entry is written before it is
  // read).
  struct Block {
    std::unique_ptr<std::int32_t[]> key, node;
    std::unique_ptr<double[]> val;
    std::int64_t size = 0, top = 0;
  };
  // A room of class cls (key, node and value arrays set; len untouched).
  void take_room(int cls, Room& r);
  void give_room(const Room& r);
  void add_block(std::int64_t size);

  std::vector<Room> room_;
  std::vector<Block> blocks_;
  std::int64_t pooled_ = 0;  // entries of all blocks
  std::vector<std::vector<Room>> free_;
};

}  // namespace absorb_rows
