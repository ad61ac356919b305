// Fault codes of the core in the system's words, raised as an R error or
// warning as the fit's fail option asks.
// Routines: errwarn_text, errwarnmsg.
#include "front/errwarn.h"

#include "core/base/fault_codes.h"
#include "front/rguard.h"

namespace velmor {

// Turns a numeric fault code into a message and raises it. errwarn_text tests the thresholds from
// the highest down and returns at the first that holds, so each range needs only its lower end:
// 200005 fails the 300001 test and stops at 200001. Codes named by constants are compared exactly
// and must stay above any lower threshold that would also take them. errwarnmsg looks the text up
// and picks the way it is raised.
std::string errwarn_text(int code) {
  if (code >= 300001) return "Invalid Poisson data";
  if (code >= 200001) return "Invalid binary data";
  if (code >= 100001) return "Out of memory absorbing";
  if (code >= 3901) return "Failed forming R scores: Increase memory?";
  if (code == fault::kXfaBackSubstitution) return "XFA structures can only be used cross I for now";
  if (code >= 3000) return "Failed forming G scores: Increase memory?";
  if (code == fault::kNoResidualVariation) return "No or Negative residual variation";
  if (code >= fault::kFirstStopping) return "PROGRAM failed in AIDGGI";
  if (code >= 1006) return "Variance structure is not positive definite";
  if (code >= 1001) return "Correlation structure is not positive definite";
  if (code >= 500) return "Velmor failed in ABSorption: Send job to Dravik";
  if (code >= 400) return "Velmor failed in AIABS: Increase memory?";
  if (code == fault::kXfaFactors) return "Velmor failed to form XFA factors (XXF)";
  if (code == fault::kBrokenGRow) return "Velmor failed to build MME (XXG); try increasing 'workspace'.";
  if (code >= 300) return "Velmor failed while processing the Pedigree";
  if (code == fault::kZeroResidualVariance) return "Residual Variance is Zero";
  if (code >= 130) return "PROGRAMMING error AIXDWX";
  if (code >= 111) return "PROGRAMMING error Q7VVRW (aigetr)";
  if (code >= 101) return "PROGRAMMING error";
  if (code >= 51) return "Prediction error";
  if (code == fault::kStructureMismatch) return "Variance structure does not match data";
  if (code == fault::kRestructure) return "Increase workspace or restructure the model";
  // Takes what is left of 7 to 50 after the exact comparisons just above.
  if (code >= 7) return "Failed ordering equations. Increase workspace";
  if (code == fault::kShortOfSpace) return "Insufficient workspace.";
  if (code == 5) return "Inconsistent correlated factors";
  if (code == 4) return "Failed to process MYOWNGDG files";
  if (code == fault::kNegativeSumOfSquares) return "Negative Sum of Squares";
  if (code == 2) return "Pedigree factor has wrong size";
  // A code that matched no test ends here, so the function has a text for any int.
  return "Unhandled exception";
}

// Any severity other than 2, zero included, takes the warning path.
void errwarnmsg(int severity, int code) {
  if (severity == 2) throw Error(errwarn_text(code));
  rwarning(errwarn_text(code));
}

}  // namespace velmor
