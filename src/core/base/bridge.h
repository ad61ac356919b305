// Call-backs through which the core reaches the front end. The core never
// prints or reads R data by itself: console text goes through vprt_ and
// fmessage_, data records come back through rstore_, and rinterrupt_ tells
// whether the user has asked to interrupt the computation. The R build
// defines them in src/front; the stand-alone core build defines test
// versions.
#pragma once

extern "C" {
// printf-style console output.
void vprt_(const char* format, ...);
// Prints the zero-terminated text followed by the time of day; len is unused.
void fmessage_(const char* text, int len);
// Copies data record |k| (one-based; the sign is ignored) into dest, one real
// per data column. unused1 and unused2 are not read.
void rstore_(double* unused1, int* unused2, double* dest, int* k);
// 1 when the user has asked to interrupt, else 0. The front checks R's
// interrupt so that no jump of R's ever crosses the core's frames.
int rinterrupt_(void);
}
