// The working-variable step of a generalized linear mixed model: before each
// GLM pass it forms the working variates and weights of the design rows from
// the current linear predictors. Arrays are passed by their first element.
#pragma once

#include "core/base/words.h"

void aiglmm(double* w, velmor::Int32Slots iw, double* record, int& lbin, int& nrow, int& nycol, int& nyfac,
            int* plusnn, int& thrlevels, int& nrows, int& ntrt, int& ntrt2, int& wcol, double* yxz,
            velmor::Int32Slots kyxz, velmor::Int32Slots keyd, velmor::Int32Slots ranks, double* weights,
            double* yvals, int& glmcount, double* coefficients, int& neqd, int& neq_glm, int& phase,
            int& distbn, int& link, int* aiopt, double& dispersion, double& one, double* optvec, double& phi,
            int& glmwork, double* summary, int* inter, int* nlev, int& debug, int& dvmdlu, int& nmsg);
