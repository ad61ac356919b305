// Extended factor-analytic (XFA) structures, model code 15: the joint
// covariance of p trait effects and k factor scores, order w = p + k,
//   G = [ L L' + Psi  L ; L'  I ],
// whose inverse has the closed form
//   G^-1 = [ Psi^-1  -Psi^-1 L ; -L' Psi^-1  I + L' Psi^-1 L ]
// and whose log-determinant is log|Psi|. A specific variance of exactly 0
// drops its trait out of the inverse (the trait's effect is then carried by
// the factors alone).
//
// Parameters from the record's first position, (k + 1) p in all: the p
// specific variances, then loading vector v (v = 1 .. k) at v p + 1 .. v p + p.
//
// Besides forming G the routine steers the fit of the loadings over the
// iterations (field 12 and the loadings' constraint codes carry the stage):
// free loadings; the rotation mode, which fixes k(k-1)/2 loadings and rotates
// the loadings to orthogonal columns before each formation; a held mode in
// which loading vectors 1 .. k-1 wait (constraint code 11) until they are
// released; averaging of drifting parameters; specific variances that vanish
// set to 0 (reported through the change flag and field 7).
//
// Forms pushed (nn = w(w+1)/2): G packed at the top (B1), its inverse packed
// nn words below (B2). Request triples: structure map (9, 0, B1) (9, 0, B2);
// specific variance i: (100 + i, 0, 0) (15000 + i, p, -B2), or the zero row
// (-1, 0, 0) twice when |psi_i| <= 1e-12; loading at position j:
// (15000 + j, a, B1) (15000 + j, a, -B2) with a = p, or -p when its trait's
// specific variance is 0; a fixed loading (code 4) the zero row twice.
#pragma once

#include <cstdint>

// Fault of an XFA record that cannot be formed (besides 6, no room).
constexpr int kFaultXfaStructure = 1015;

// Sets constraint code 4 on the first v entries of loading vector v,
// v = 1 .. k-1: the k(k-1)/2 loadings the rotation fixes.
void pcafix(int* rgmstr, int p, int k);

//   pgamma, gamma   previous and current parameters from the first position
//   w               working dimension p + k
//   W               real storage (word a is W[a-1]); the stack at the top
//   iwork           not used
//   a1, a2          out: both 0
//   top             highest free word of the stack (in/out)
//   rec             the structure record (fields 7 and 12 written)
//   unused          not read
//   smap            the record's six structure-map words (out)
//   tgamma, rgmstr  type and constraint codes from the first position
//   gequal          equality codes, the whole vector (position q at [q-1])
//   first0          first parameter position - 1
//   logdet          the record's log-determinant (log|Psi| added)
//   trace           tr(G^-1 dG/dtheta) from the first position (out)
//   parmap          parameter-map records from the first position (out)
//   aiopt           control slot 38 (ai.loadings) and slot 39 (ai.penalty,
//                   the loading-inflation percentage) behind it (in/out)
//   aiopt55         rule for vanishing specific variances (below 2: set them
//                   to 0; 2 and above: reset the zeros)
//   dll             change in log-likelihood at the last iteration
//   nrotcon         rotation-constraint count, raised by k(k-1)/2
//   changed         out: -1 when a specific variance was set to 0 or reset
//   ngamma          number of variance parameters
//   iter            iteration number (1 first; 2000 suppresses the rotation)
//   trsw            trace switch (bit 0)
//   ifault          1015 (written only when 0 on entry), 6 no room
//   trchan          trace channel (19 also writes the stage lines)
// Returns 0 when formed, 1 after a fault.
int q7vvxf(const double* pgamma, double* gamma, const int& w, double* W, const void* iwork,
           std::int64_t& a1, std::int64_t& a2, std::int64_t& top, int* rec, const void* unused,
           std::int64_t* smap, int* tgamma, int* rgmstr, int* gequal, const int& first0,
           double& logdet, double* trace, std::int64_t* parmap, int* aiopt, const int& aiopt55,
           const double& dll, int& nrotcon, int& changed, const int& ngamma, const int& iter,
           const int& trsw, int& ifault, const int& trchan);
