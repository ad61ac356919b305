// Folder design/: design rows from data records: the design step, the codings
// of factors, covariates and markers, orthonormal polynomial and bisquare
// bases, the smoothing-spline bases, and the product of a stored design row
// with a vector. It may use base/ and linalg/.
//
// The design step: forms the design row of every data record and trait in
// the design store of the main workspace (once per fit).
//
// Arrays are passed at their first element and counted from one, as the
// model tables count them. The workspace views are passed at the start of
// their storage and read with one-based positions: W(p) is w[p - 1], IW(p)
// is iw element p - 1 (the integer section, from the block's byte midpoint)
// and KW(p) is kw element p - 1 (the integer view from the block's start).
//
// The store: entry p = kyxz + 1 .. lyxz is the column IW(p) and the value
// W(p); row r starts after the KW(key + r) entries stored before it,
// counted from kyxz. Each row is the response entry (column 1) followed by
// the entries of the fitted terms with strictly ascending columns.
//
// record is the record buffer: element 0 holds the trait number of the
// current pass and elements 1..lbin the data record read through rstore_.
// inter holds four integers per factor; rinter is the same storage read as
// 32-bit reals. facnam is the name block, facnam_len characters per factor.
// On failure ifault is set (never 0) and message receives a blank-padded
// text of 60 characters (message_len characters of room) where the failure
// has one.
#pragma once

#include <cstdint>

#include "core/base/words.h"

void aidsgn(velmor::Int32Slots iw, velmor::Int32Slots kw, int& nrow, int& lbin, int& nfactp, int* kplusf,
            int* kplusn, int* kuni, int& mvmeth, int& mvinclude, int& nycol, int& key, int* scratch,
            int& nrows, int& lyxz, int& kyxz, int& kwt, int& kwtcol, int& ncol, int& ncol2, int& actrow,
            int& mkr, int* neword, std::int64_t& kdbase, int& nan, int* submds, int& submod, int* kzbkey,
            int& ifault, std::int64_t& lenx, double* record, double* w, double& dpmv, double* weights,
            int& nfact, int* plusnn, int& ntrt, int* nlev, int* flev, int* inter, double* faconst,
            const char* facnam, char* message, int& debug, int& dvmdlu, velmor::Slots<float> rinter,
            int facnam_len, int message_len);
