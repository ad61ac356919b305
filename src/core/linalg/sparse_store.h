// Folder linalg/: the storage and kernels of linear algebra: the sparse store
// of the mixed-model equations with its node view and list primitives, the
// dense packed symmetric kernels (inverse, generalized inverse, products) and
// packed-triangle indexing. It may use base/.
//
// The sparse store of the mixed-model equations and its list primitives.
//
// Layout. Equations 1..neqd (equation 1 the response) form a packed lower
// triangle in value elements 1..L, L = neqd(neqd+1)/2. Every further equation
// e is a linked row of nodes: node k is a pair of 32-bit integers (key,
// next) and a real value. The routines here are handed the values from
// element L+1, so node k's value is nodeval[k-1], and the pair array as a
// view of workspace words: node k's key is pairs[2k-2], its next pairs[2k-1]
// (store::Nodes in node_view.h reads them so).
//
// Row e starts at its header, node e - neqd (key 1, value the column-1
// entry, next -1 while the row is empty), runs in strictly ascending key
// order and ends with its diagonal (key e, next 0). A node with key 0 is
// free. Eliminated rows are gathered into a factor region at the top of the
// node area as contiguous blocks: header entry at the highest node, keys
// rising as the node index falls, diagonal lowest.
//
// Node indices are stored in 32 bits, so the node capacity must stay below
// 2^31; counts and node indices in the arguments are 64-bit.
#pragma once

#include <cstdint>
#include <vector>

#include "core/base/words.h"
#include "core/linalg/node_view.h"

// Appends node LX+1 = (column, next 0, value) and links it behind node k:
// LX := LX + 1, next(k) := LX. No capacity test.
void q7vlld(double* nodeval, velmor::Int32Slots pairs, std::int64_t& LX, const std::int64_t& k,
            const int& column, const double& value);

// Adds value v at column c of the row walked forward from node k (inserting a
// node when the column is absent). Afterwards k is the node from which to
// continue with a larger column. Returns 0, or 1 when the row ended before a
// key >= c (k then holds the terminating next). No capacity test.
int q7vlli(double* nodeval, velmor::Int32Slots pairs, std::int64_t& LX, std::int64_t& k,
           const int& c, const double& v);

namespace store {

// The walk of q7vlli from node k: v added at the first key >= c, or (c, v)
// inserted before it. stop() is asked at every node passed; when it says
// yes the walk ends with nothing changed and result 2.
template <class Stop>
inline int walk_add(const Nodes& s, std::int64_t& LX, std::int64_t& k, int c, double v, Stop stop) {
  std::int64_t n = k;
  if (n <= 0) return 1;
  while (s.key(n) < c) {
    n = s.next(n);
    if (n <= 0) {
      k = n;
      return 1;
    }
    if (stop()) return 2;
  }
  if (s.key(n) == c) {
    s.value(n) += v;
    k = s.next(n);
    return 0;
  }
  k = s.insert_before(n, c, v, LX);
  return 0;
}

// Adds values into linked rows with the result of q7vlli walks from the row
// headers: the same nodes, links, values and LX. A walk of a row of n keys
// for each of n records costs n^2/2, so a row whose walks grow long is taken
// over by a table keyed by (header, column) until finish(), which writes its
// nodes as the walks would have left them: every insertion puts its key into
// the node of its successor at that time (found by removing the row's keys
// in reverse order) and moves the successor to the node the insertion took.
// The work is linear in the additions, plus a sort of the rows taken over.
// Nothing may read the rows between the first add() and finish().
class RowAdder {
 public:
  RowAdder(double* nodeval, velmor::Int32Slots pairs, std::int64_t& LX, std::int64_t rows)
      : s_(nodeval, pairs), LX_(LX), rows_(rows) {}
  RowAdder(const RowAdder&) = delete;
  RowAdder& operator=(const RowAdder&) = delete;

  // Starts the additions of one record to the row headed by node h; its
  // columns follow in ascending order.
  void start(std::int64_t h) {
    h_ = cur_ = h;
    steps_ = 0;
    row_ = lazy_.empty() ? 0 : lazy_[static_cast<std::size_t>(h)];
  }
  // Adds v at column c as q7vlli does from the cursor: 0, or 1 when the row
  // ends before a key >= c. May throw std::bad_alloc, with nothing changed.
  int add(int c, double v) {
    if (row_ > 0) return add_listed(c, v);
    const int rc = walk_add(s_, LX_, cur_, c, v, [&] { return ++steps_ > kWalkLimit; });
    return rc == 2 ? take_over(c, v) : rc;
  }
  // Writes the rows held in the table into the store; allocates nothing.
  void finish() noexcept;

 private:
  static constexpr int kWalkLimit = 64;  // nodes walked in a row for one record
  struct Entry {
    std::int64_t h;      // row header
    std::int64_t node;   // node holding the key (after finish: at the end)
    std::int64_t fresh;  // an insertion: the node it took, else 0
    double value;
    std::int32_t key;
    std::int32_t prev, next, succ;  // neighbours in the row by key; successor at insertion
  };
  int take_over(int c, double v);
  int add_listed(int c, double v);
  // The slot of (h, c) in the table: holding its entry + 1, or free.
  std::size_t slot(std::int64_t h, int c) const;
  void reserve(std::size_t more);

  Nodes s_;
  std::int64_t& LX_;
  std::int64_t rows_;
  std::int64_t h_ = 0, cur_ = 0;
  int steps_ = 0;
  int row_ = 0;                      // the started row's number in the table, 0 when walked
  std::vector<std::int32_t> lazy_;   // by header: the row's number in the table, 0 when walked
  std::vector<std::int32_t> maxkey_;  // by table row: the last key of the row
  std::vector<Entry> entries_;       // in the order they were made
  std::vector<std::int32_t> order_;  // scratch of finish(): entries by row and key
  std::vector<std::int32_t> slots_;  // hash table: entry + 1, 0 free
};

}  // namespace store

// Position of the diagonal of equation i: i(i+1)/2 for i <= nd; otherwise
// the diagonal node of row i plus offset, or 0 for an empty row. The third
// argument is not read.
std::int64_t q7vxii(const int& i, velmor::Int32Slots pairs, const void* unused, const int& nd,
                    const std::int64_t& offset);

// Value of column j in the row block scanned downward from node k (keys
// rising as the node index falls). Found: k := that node - 1. A larger key
// met first: 0, k unchanged. k = 0, or node 0 reached: IFAIL := 2666, 0.
double q7vxij(const double* nodeval, velmor::Int32Slots pairs, std::int64_t& k, const int& j,
              int& IFAIL);

// Gathers the row of equation e (header node e - a) into the factor region
// downward from the factor mark and returns its diagonal. blockstart := the
// factor mark on entry (the block's highest node); the factor mark falls
// below the block. Compacts the linked area first (scan base b) when the row
// might not fit. An empty row returns 0 and changes nothing. IFAIL 666: the
// linked area reaches into the factor region (or e has no header node);
// IFAIL 667: no room even after compaction. Trace lines go to unit when
// debug is non-zero.
double q7vxil(double* nodeval, velmor::Int32Slots pairs, std::int64_t& LX, std::int64_t& mark,
              const int& a, const int& b, std::int64_t& blockstart, const int& e,
              const int& debug, int& IFAIL, const int& unit);

// Compacts the linked area: moves the nodes of the row holding the topmost
// node into the lowest free slots from node b - a + 1 on, until the top of
// the linked area is within 100 nodes of the scan position. Rows keep their
// order; headers never move. Returns 1 when node LX found no free slot below
// it and LX is at or above limit, else 0.
int q7vllp(double* nodeval, velmor::Int32Slots pairs, std::int64_t& LX, const int& a,
           const int& b, const std::int64_t& limit, const int& debug, const int& unit);

// Moves the equation at position b to position t < b, positions t..b-1
// moving up by one. On entry the row of position b has just been gathered
// into nodes p+1..r (r its block start); blocks of earlier eliminations lie
// above it up to node top. Renumbers the blocks and the linked rows, moves
// the headers, links the gathered row back as row t (its entries beyond
// column t going to the rows that now hold them), and moves the order
// entries (second integers of the order pairs) and the per-position reals
// (may be null) of positions t..b. The relinked entries take r - p - 1 new
// nodes above LX, which must stay below the block being read: returns 1,
// with nothing changed, when LX + r - p - 1 > p; 2, with nothing changed,
// when the positions or nodes are inconsistent (t >= b, t - a < 1, r <= p,
// top < r); 0 when done.
int q7vxmp(double* nodeval, velmor::Int32Slots pairs, std::int64_t& LX, const std::int64_t& p,
           const int& a, const std::int64_t& r, const int& b, const int& t,
           const std::int64_t& top, velmor::Int32Slots order, double* posreals);

// Fills the order area (pair of equation 1 first) at the first iteration:
// equation 1 gets (0, 1); the c(i) equations of term i = 1..n in turn get
// (i, own equation number), or (-i, ...) when tyfact(i) is -999. The fourth
// argument is not read.
void q7vmor(const int& n, const int* c, velmor::Int32Slots order, const void* unused,
            const int* tyfact);

// Sets n 8-byte words to zero; nothing when n <= 0.
void q7vzr8(void* array, const std::int64_t& n);
// Sets n reals to zero; nothing when n <= 0.
void q7vzro(double* x, const int& n);

// target(1..m) := 0, then target(index(k)) += source(1 + (k-1) ld) for
// k = 1..n. Index entries outside 1..m are skipped.
void q7vemc(velmor::Int32Slots index, const int& n, const double* source, const int& ld,
            double* target, const int& m);
