/*
 * Answers questions about a step from one constant table, so a step's kind and its ran rule sit in
 * the same row. The questions that take a step name go through findStage, and each handles a null
 * answer in its own way: performance for the kind, false for the two yes/no questions. Nothing
 * here changes at run time, so the functions need no order of calls.
 */
#include "core/stage_catalog.h"

namespace xk {

namespace {

using RanPredicate = bool (*)(const std::map<std::string, Measurement>&);

// With this rule stageRan("vram", metrics) is true even for an empty map: the name alone decides.
bool always(const std::map<std::string, Measurement>&) { return true; }

struct StageEntry {
  const char* name;
  StageKind kind;
  RanPredicate ran;  // null: the step cannot tell
};

constexpr StageEntry kStages[] = {
    {"discover", StageKind::detect, nullptr},         {"detect", StageKind::detect, nullptr},
    {"perf", StageKind::performance, nullptr},        {"bandwidth", StageKind::performance, nullptr},
    {"interconnect", StageKind::performance, nullptr}, {"nccl", StageKind::performance, nullptr},
    {"sm-check-cold", StageKind::performance, always}, {"silicon", StageKind::performance, nullptr},
    {"vram-cold", StageKind::performance, always},    {"burnin", StageKind::stress, verifyRan},
    {"pulse", StageKind::stress, nullptr},            {"sm-check", StageKind::health, always},
    {"vram", StageKind::health, always},              {"sparse", StageKind::health, always},
    {"gemm", StageKind::health, always},              {"raytrace", StageKind::health, always},
    {"codec", StageKind::health, always},             {"consistency", StageKind::health, nullptr},
    {"gfx-verify", StageKind::health, always},        {"report", StageKind::report, nullptr},
};

const StageEntry* findStage(const std::string& step) {
  for (const StageEntry& e : kStages) {
    if (step == e.name) return &e;
  }
  return nullptr;
}

double metricOrZero(const std::map<std::string, Measurement>& metrics, const char* name) {
  auto it = metrics.find(name);
  return it == metrics.end() ? 0.0 : it->second.v;
}

}  // namespace

const char* stageKindName(StageKind kind) {
  switch (kind) {
    case StageKind::detect: return "detect";
    case StageKind::stress: return "stress";
    case StageKind::health: return "health";
    case StageKind::report: return "report";
    // Leaves the switch for the shared return, which also serves values outside the enum. Without
    // a default label a compiler can warn about an enumerator that has no case.
    case StageKind::performance: break;
  }
  return "performance";
}

StageKind stageKind(const std::string& step) {
  const StageEntry* e = findStage(step);
  return e == nullptr ? StageKind::performance : e->kind;
}

bool isMeasuringStage(const std::string& step) {
  const StageEntry* e = findStage(step);
  // An uncataloged name is not measuring, although stageKind calls it a performance step, so the
  // two answers cannot be derived from each other.
  return e != nullptr && e->kind != StageKind::detect && e->kind != StageKind::report;
}

bool stageRan(const std::string& step, const std::map<std::string, Measurement>& metrics) {
  const StageEntry* e = findStage(step);
  return e != nullptr && e->ran != nullptr && e->ran(metrics);
}

bool verifyRan(const std::map<std::string, Measurement>& metrics) {
  // With an empty map the first test passes (0 < 1) but both alternatives fail (0 > 0, 0 >= 1), so
  // the answer is false: some positive evidence is needed.
  return metricOrZero(metrics, "verify_skipped_flag") < 1 &&
         (metricOrZero(metrics, "compute_unit_total_count") > 0 || metricOrZero(metrics, "verify_device_wide_flag") >= 1);
}

}  // namespace xk
