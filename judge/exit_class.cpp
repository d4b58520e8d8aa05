/*
 * Prefers the exit class stored in the assessment and falls back to the verdict word; the two are
 * not compared, so they may disagree.
 */
#include "judge/exit_class.h"

#include <string>

#include "judge/run/run_view.h"
#include "judge/stored_assessment.h"

namespace xk {

int exitClassCode(const nlohmann::json& document) {
  if (const std::optional<int32_t> stored = readStoredAssessment(document).exit_class) return *stored;
  const std::string verdict = readRunVerdict(document);
  if (verdict == "Pass") return 0;
  if (verdict == "Warning") return 1;
  if (verdict == "Fail") return 2;
  return 3;
}

}  // namespace xk
