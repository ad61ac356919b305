// One structure record as a family routine of the formation step forms it:
// the record's place in the driver's arrays, the links of its scale part,
// and the map, stack and scratch services the families share.
//
// A family routine pushes its forms onto the structure stack (words above
// the stack top of the real workspace), writes the record's structure-map
// record and the parameter-map records of its own parameters, adds its
// log-determinant to the record's entry and puts the trace term
// tr(G^-1 dG/dtheta) of each own parameter into the trace vector. The scale
// part (own scale or per-level variances) is the driver's. Word a of the
// workspace is work[a-1]; gamma, rgmstr, tgamma and trace are indexed by the
// parameter position from one (element q at [q-1]).
#pragma once

#include <cstdint>

#include "core/base/fault_codes.h"
#include "core/base/struc_records.h"

// Fault of forms or scratch that do not fit below the stack top.
constexpr int kFaultNoStackRoom = fault::kShortOfSpace;
// Fault 6 for a structure that needs `more` words of stack beyond the work
// array (named as the variance structures' step); returns 1.
int stack_short(int& ifault, std::int64_t more);

// Constraint codes the families set: a parameter to be held at 0 (on
// entry), held fixed, held at a bound.
constexpr int kConHeldAtZero = 2;
constexpr int kConFixed = 4;
constexpr int kConAtBound = 5;

// Request code of a packed symmetric form.
constexpr int kPackedForm = 9;

struct FamilyRecord {
  int s;                    // record number
  StrucRecord R;            // its fields
  int w;                    // working dimension
  int k;                    // position of the first parameter in gamma
  int c;                    // parameters the family owns (field 5)
  std::int64_t aux1, aux2;  // scale links of the matrix and inverse forms
  double* gamma;
  int* rgmstr;
  int* tgamma;
  double* work;
  std::int64_t& top;        // highest free word of the stack
  std::int64_t* parmap;     // six words per parameter
  std::int64_t* smap;       // the record's six structure-map words
  double& logdet;           // the record's structure log-determinant
  double* trace;
  int iter;                 // iteration number, 1 on the first
  bool tracing;
  int trchan;
  int& ifault;

  double& W(std::int64_t a) const { return work[a - 1]; }
  // Parameter a of the record (a from 1) and its codes.
  double& par(std::int64_t a) const { return gamma[k + a - 2]; }
  int& con(std::int64_t a) const { return rgmstr[k + a - 2]; }
  int& type(std::int64_t a) const { return tgamma[k + a - 2]; }
};

// Writes parameter-map record i: (code1, aux1, addr1, code2, aux2, addr2).
void stlbri(const int& i, const int& code1, const std::int64_t& aux1, const std::int64_t& addr1,
            const int& code2, const std::int64_t& aux2, const std::int64_t& addr2,
            std::int64_t* parmap);

// Lowers the stack top by `words` and returns the first word of the block
// (the new top plus one), or 0 after fault 6 when the top would fall below 1.
std::int64_t push_forms(FamilyRecord& f, std::int64_t words);

// Writes the record's structure-map record.
void map_structure(FamilyRecord& f, std::int64_t code1, std::int64_t addr1, std::int64_t code2,
                   std::int64_t addr2);

// Copies n words of the workspace from address `from` to address `to`.
void copy_words(FamilyRecord& f, std::int64_t from, std::int64_t to, std::int64_t n);

// Pivots of a symmetric factorisation.
struct Pivots {
  double logdet = 0.0;  // sum of log|d| over the accepted pivots
  int singular = 0;
  int negative = 0;
  bool exchanged = false;
  // Every pivot positive: the matrix is positive definite.
  bool accepted() const { return singular == 0 && negative == 0; }
  // Positive definite with the factor in the matrix's own row order.
  bool in_order() const { return accepted() && !exchanged; }
};

// Replaces the packed symmetric matrix of order n at address a by its packed
// factor L D L' (L unit lower below the diagonal, D on it), which holds for
// the matrix in its own row order when piv.in_order(). Scratch of 3n words is taken at the bottom of the workspace,
// below the stack top. Returns 0, or 1 after fault 6 when that scratch does
// not fit.
int factor_packed(FamilyRecord& f, std::int64_t a, int n, Pivots& piv);

// Copies the packed symmetric matrix of order n at address src to dst and
// replaces the copy by its inverse when the pivots are accepted (it holds a
// factor otherwise). piv.logdet is log|det| of the matrix. Scratch and
// returns as for factor_packed.
int invert_packed(FamilyRecord& f, std::int64_t src, std::int64_t dst, int n, Pivots& piv);

// Trace print of the n words at address a under the label, when tracing.
void trace_words(const FamilyRecord& f, const char* label, std::int64_t a, std::int64_t n);
