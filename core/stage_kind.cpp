/*
 * Turns a stage kind into its stored name; a value outside the enum falls past the switch to
 * "performance".
 */
#include "core/stage_kind.h"

namespace xk {

const char* stageKindName(StageKind kind) {
  switch (kind) {
    case StageKind::detect: return "detect";
    case StageKind::stress: return "stress";
    case StageKind::health: return "health";
    case StageKind::report: return "report";
    case StageKind::performance: break;
  }
  return "performance";
}

}  // namespace xk
