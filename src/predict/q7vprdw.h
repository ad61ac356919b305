// The prediction design: the design rows of the predicted values, formed
// once before the iterations from the prediction request. Arrays are passed
// by their first element; request holds npred, nfinmd, lnpvec, lpwts,
// lenPrdvals, pvcol, lenVpvals, npv, lenvar, the length of ivals, the
// words of the engine stores rstore and istore (capped at the 32-bit range,
// which bounds every table position) and the count of term index records
// kzbkey, and gets back npred (lowered when a table stops the design).
#pragma once

#include <string>

#include "core/base/words.h"

void q7vprdw(velmor::Int32Slots keyd, double* yxz, velmor::Int32Slots kyz, int* tyfact, double* pool,
             double* cells, int& lenpc, double* eqsum, int* eqcount, int* rowcols, double* rowvals,
             int* colfactor, double* sumrow, double* basisbuf, int* lastnode, double* workarea, int& lpreswk,
             int& pspace, double* rstore, velmor::Int32Slots istore, int* submds, int& submod, double& dpmv,
             int& marker, int& unused25, int& ntrt, int* request, int& nclist, int& lenhead, double* assoc,
             int* kzbkey, int& nrow, int& unused33, int& nfact, int& neq, int& prdcount, int& mxlenpd,
             int& debug, int& dvmdlu, int* neword, int* inter, int* inter_real, int* flev, int* nlev,
             int* noeff, double* pointvals, int& lbin, double* summry, double* faconst, int& nfactp, int& npv,
             int* npfact, int* nptabl, int& nfinmd, const int* ivals, double* pvals, int& lnpvec, int& lpwts,
             int& lenvar, const char* facnam, int& nmsg, int* msgcodes, int& ifault, int facnam_len);

// Why the last design failed without a message code, in the user's terms
// (the names of the model's factors), for the fit driver's error; empty when
// it did not fail or gave no reason. q7vprdw empties it on entry.
const std::string& q7vprd_reason();
