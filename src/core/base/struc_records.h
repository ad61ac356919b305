// The structure records: one record of lstruc integers per variance
// structure, records and fields counted from one, so that field f of record
// j is struc[(j-1) lstruc + f-1]. The equation builders, the formation, the
// ordering and the iteration read them through these helpers.
#pragma once

#include <cstdint>

// Model code (field 3) of an unstructured matrix: its parameters are the
// elements of its lower triangle.
constexpr int kUnstructuredCode = 9;
// Model code of an extended factor-analytic (XFA) structure.
constexpr int kXfaCode = 15;

// Record j of the structure records from struc.
inline const int* struc_record(const int* struc, int lstruc, int j) {
  return struc + std::int64_t(j - 1) * lstruc;
}
inline int* struc_record(int* struc, int lstruc, int j) {
  return struc + std::int64_t(j - 1) * lstruc;
}

// Field f of record j.
inline int field(const int* struc, int lstruc, int j, int f) {
  return struc_record(struc, lstruc, j)[f - 1];
}

// One record, read and written by field: rec(f) is field f.
struct StrucRecord {
  int* f;
  int& operator()(int k) const { return f[k - 1]; }
};
