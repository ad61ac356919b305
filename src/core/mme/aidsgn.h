// The design step: forms the design row of every data record and trait in
// the design store of the main workspace (once per fit). Arrays are passed by
// their first element; workspace views are indexed from one by the core.
#pragma once

#include <cstdint>

#include "core/words.h"

void aidsgn(velmor::Int32Slots iw, velmor::Int32Slots kw, int& nrow, int& lbin, int& nfactp, int* kplusf,
            int* kplusn, int* kuni, int& mvmeth, int& mvinclude, int& nycol, int& key, int* scratch,
            int& nrows, int& lyxz, int& kyxz, int& kwt, int& kwtcol, int& ncol, int& ncol2, int& actrow,
            int& mkr, int* neword, std::int64_t& kdbase, int& nan, int* submds, int& submod, int* kzbkey,
            int& ifault, std::int64_t& lenx, double* record, double* w, double& dpmv, double* weights,
            int& nfact, int* plusnn, int& ntrt, int* nlev, int* flev, int* inter, double* faconst,
            const char* facnam, char* message, int& debug, int& dvmdlu, velmor::Slots<float> rinter,
            int facnam_len, int message_len);
