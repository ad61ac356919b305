// The prediction design: the design rows of the predicted values, formed
// once before the iterations from the prediction request. Arrays are passed
// by their first element.
#pragma once

#include "core/base/words.h"

void q7vprdw(velmor::Int32Slots keyd, double* yxz, velmor::Int32Slots kyxz, int* tyfact, double* pwork_o2,
             double* pwork_o4, int& lenpc, double* eqsum, int* eqcount, int* rowcols, double* rowvals,
             int* colfactor, double* sumrow, double* basisbuf, int* lastnode, double* pwork_o8, int& lpreswk,
             int& o1, double* w, velmor::Int32Slots kw, int* submds, int& submod, double& dpmv, int& marker,
             int& iter, int& ntrt, int* request, int& o10, int& o11, double* pwork_o8p1, int* kzbkey,
             int& nrow, int& lyxz, int& nfact, int& neq, int& o6, int& mxlenpd, int& zero, int& dvmdlu,
             int* neword, int* inter, int* inter2, int* flev, int* nlev, int* noeff, double* record,
             int& lbin, double* summary, double* faconst, int& nfactp, int& npv, const int* npfact,
             int* nptabl, int& nfinmd, const int* ivals, const double* pvals, int& lnpvec, int& lpwts,
             int& c20, const char* facnam, int& nmsg, int* msgcodes, int& ifault, int facnam_len);
