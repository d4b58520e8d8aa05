#include "modules/stage_catalog.h"

#include "modules/module_registry.h"

namespace xk {

namespace {

// The commands that are stages of a run of their own and are no registered step.
struct CommandStage {
  const char* name;
  StageKind kind;
};

constexpr CommandStage kCommandStages[] = {
    {"discover", StageKind::detect},
    {"detect", StageKind::detect},
    {"consistency", StageKind::health},
    {"report", StageKind::report},
};

double metricOrZero(const std::map<std::string, Measurement>& metrics, const char* name) {
  auto it = metrics.find(name);
  return it == metrics.end() ? 0.0 : it->second.v;
}

}  // namespace

std::optional<StageKind> stageKind(const std::string& name) {
  if (const StepSpec* spec = findStepSpec(name)) return spec->stage;
  for (const CommandStage& c : kCommandStages) {
    if (name == c.name) return c.kind;
  }
  return std::nullopt;
}

bool isMeasuringStage(const std::string& name) {
  const std::optional<StageKind> kind = stageKind(name);
  return kind && *kind != StageKind::detect && *kind != StageKind::report;
}

bool stageRan(const std::string& step, const std::map<std::string, Measurement>& metrics) {
  const StepSpec* spec = findStepSpec(step);
  return spec != nullptr && spec->ran != nullptr && spec->ran(metrics);
}

bool stageRanAlways(const std::map<std::string, Measurement>&) { return true; }

bool verifyRan(const std::map<std::string, Measurement>& metrics) {
  return metricOrZero(metrics, "verify_skipped_flag") < 1 &&
         (metricOrZero(metrics, "compute_unit_total_count") > 0 || metricOrZero(metrics, "verify_device_wide_flag") >= 1);
}

}  // namespace xk
