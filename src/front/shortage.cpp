// The message of a workspace too short for a step of the fit.
// Routines: workspace_need, workspace_words.
#include "front/shortage.h"

#include "core/base/messages.h"
#include "front/rguard.h"

namespace velmor {

std::string workspace_words(const char* step, double words) {
  return fmt("Insufficient workspace for %s: a workspace of at least %.0f words (approx %gMb) is needed.\n", step,
             words, words * 8 / 1e6);
}

std::string workspace_need(double lenx) {
  const WorkspaceShort& s = workspace_short();
  if (s.step == nullptr) return "";
  return workspace_words(s.step, lenx + static_cast<double>(s.more));
}

}  // namespace velmor
