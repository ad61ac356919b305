// Result assembly after the iterations and the marker effects.
#pragma once

#include <string>
#include <vector>

#include "front/AIwork.h"

namespace velmor {

void solution(FIT& fit, PREDICT& pred, DATA& data, MODEL& model, VSTRUCT& vs, OPTIONS& opt, WORK& work,
              FIXED& fixed, SEXP result);
void meff(FIXED& fixed, VSTRUCT& vs, MODEL& model, OPTIONS& opt, FIT& fit, WORK& work, SEXP result);

// Makes the element x, of r x c values by columns, a matrix with the given
// row and column names.
void matlab(SEXP x, long long r, long long c, const std::vector<std::string>& rownames,
            const std::vector<std::string>& colnames);
// The same with the row names as a character vector.
void matlab(SEXP x, long long r, long long c, SEXP rownames, const std::vector<std::string>& colnames);
// Sets the names attribute of x.
void set_names(SEXP x, const std::vector<std::string>& names);

}  // namespace velmor
