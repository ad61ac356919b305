// The list of equations eliminated last: the equations of the first levels
// of up to three factors, in every fitted term.
#pragma once

// count is set to 0 by the caller; the number of such equations is added.
void counthigh(int* count, const int* neword, const int* inter, const int* nfactp, const int* flev,
               const int* nlev, const int* pairs);
// Writes their running equation numbers (from 1) into list and counts them
// again into count.
void sethigh(int* count, int* list, const int* neword, const int* inter, const int* nfactp, const int* flev,
             const int* nlev, const int* pairs);
