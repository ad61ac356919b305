// Conditional Wald tests of the fixed terms (F-con) with their marginality
// codes, and the sweep that removes a term's rows from the Wald matrix.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace velmor {

// Factor set of a term: one bit per entry of a growing list of factor codes,
// as wide as the list needs.
struct FactorSet {
  std::vector<std::uint64_t> bits;
  bool empty() const;
  bool contains(const FactorSet& other) const;  // every bit of other is in this set
  bool operator==(const FactorSet& other) const;
  bool has(std::size_t k) const;
  void set(std::size_t k);
};

// Adds factor code `code` to the set: the first entry of the code list with
// that code whose bit is not yet in the set, else a new entry appended to the
// list (so a factor that occurs twice in a term takes two entries).
void addbcd(FactorSet& set, std::vector<int>& codes, int code);

// Sweeps rows first..last out of the packed symmetric matrix a of order c
// (length L); a(L+1 .. L+c) is the pivot-row scratch. Element (1,1) never
// changes; a row with a zero pivot is skipped (a NaN pivot counts).
void q7vkdr(double* a, const std::int64_t& L, const int& c, const int& first, const int& last);

// Arguments of q7vfcon, in the order of its description. Counts and tables
// are one-based in content; the arrays are the caller's.
struct FconArgs {
  const int* df = nullptr;          // 1: numerator df per term position
  int neqdf = 0, neqd = 0;          // 2, 3
  int nfact = 0;                    // 4: term positions
  const int* neword = nullptr;      // 5: model object per term position
  const int* nlfact = nullptr;      // 6: equations per term position
  int count = 0;                    // 7: read only
  const int* inter = nullptr;       // 8: four integers per model object
  const int* flev = nullptr;        // 9: equations per model object
  const char* names = nullptr;      // 10: name block, 48 characters per object
  const int* nlev = nullptr;        // 11: 0 interaction, > 0 a factor
  int nobj = 0;                     //     model objects in inter, flev, nlev and names
  int worklen = 0;                  // 12: 0 returns after the F-con values are cleared
  int* marginCode = nullptr;        // 15: one per term position (out)
  int* table = nullptr;             // 17: term rank table in (m x m), pattern out
  int m = 0;                        // 20: leading dimension of the table
  std::int64_t L = 0;               // 21: length of the Wald matrix
  double dpmv = 0.0;                // 22
  double* waldF = nullptr;          // 23: F-con from position 1
  int nwald = 0;                    //     F-con positions of waldF (nfactd)
  int nfown = 0;                    // 24: FOWN test count
  const int* Ftest = nullptr;       // 25: FOWN groups (element 1 the length bound)
  int nFtest = 0;                   //     elements of Ftest
  const double* wald = nullptr;     // 27: the Wald matrix (read only)
  int report = 0;                   // 29: report flag (bit 0)
  int unit = 0;                     // 30: report channel
  int denDF = 0;                    // 31
};

// Conditional F values of the term positions into waldF(1..n) and their
// marginality codes; the integer table receives the marginality pattern of
// every test. Returns the last position tested, n (0 when none).
int q7vfcon(const FconArgs& a);

}  // namespace velmor
