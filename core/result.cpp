/*
 * Names statuses, phases and failure kinds, orders statuses by severity, looks up metrics, and
 * rewrites a card's result when its check broke off. Both status comparisons go through
 * statusRank, because the stored numbers follow another order: Inconclusive is 3 but ranks below
 * Warning, which is 1. Device loss is recognised from an error's kind and text together.
 */
#include "core/result.h"

namespace xk {

const char* failureKindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::unsupported: return "unsupported";
    case FailureKind::permission_denied: return "permission_denied";
    case FailureKind::driver_error: return "driver_error";
    case FailureKind::cuda_error: return "cuda_error";
    case FailureKind::timeout: return "timeout";
    case FailureKind::crashed: return "crashed";
    case FailureKind::inconclusive: return "inconclusive";
  }
  return "unknown";
}

const char* statusName(Status status) {
  switch (status) {
    case Status::Pass: return "Pass";
    case Status::Warning: return "Warning";
    case Status::Fail: return "Fail";
    case Status::Inconclusive: return "Inconclusive";
  }
  return "Unknown";
}

int statusRank(Status status) {
  switch (status) {
    case Status::Fail: return 3;
    case Status::Warning: return 2;
    case Status::Inconclusive: return 1;
    case Status::Pass: return 0;
  }
  return 0;
}

const char* thermalPhaseName(ThermalPhase phase) {
  switch (phase) {
    case ThermalPhase::cold_idle: return "cold_idle";
    case ThermalPhase::warming: return "warming";
    case ThermalPhase::plateau: return "plateau";
    case ThermalPhase::hot_unasserted: return "hot_unasserted";
    case ThermalPhase::none: break;
  }
  return "";
}

const char* loadPhaseName(LoadPhase phase) {
  switch (phase) {
    case LoadPhase::idle: return "idle";
    case LoadPhase::ramp: return "ramp";
    case LoadPhase::steady: return "steady";
    case LoadPhase::tail: return "tail";
    case LoadPhase::none: break;
  }
  return "";
}

// An absent metric and a measured 0 look the same here; findMetricValue tells them apart.
double metricValueOrZero(const GpuModuleResult& result, const std::string& name) {
  auto it = result.metrics.find(name);
  return it == result.metrics.end() ? 0.0 : it->second.v;
}

std::optional<double> findMetricValue(const GpuModuleResult& result, const std::string& name) {
  auto it = result.metrics.find(name);
  if (it == result.metrics.end()) return std::nullopt;
  return it->second.v;
}

bool hasMetric(const GpuModuleResult& result, const std::string& name) { return result.metrics.count(name) != 0; }

static bool inEnumeration(Status s) {
  return s == Status::Pass || s == Status::Warning || s == Status::Fail || s == Status::Inconclusive;
}

Status worstStatus(const std::vector<GpuModuleResult>& per_gpu) {
  // Without this check an empty list would return the starting Pass and read as a success.
  if (per_gpu.empty()) return Status::Inconclusive;
  Status held = Status::Pass;
  for (const auto& g : per_gpu) {
    if (!inEnumeration(g.status)) continue;
    // Pass, Inconclusive, Warning moves held from rank 0 to 1 to 2. The strict comparison keeps
    // the earlier of two equals.
    if (statusRank(g.status) > statusRank(held)) held = g.status;
  }
  return held;
}

Status worseStatus(Status a, Status b) { return statusRank(b) > statusRank(a) ? b : a; }

std::string errorText(const char* message, const char* family, int32_t code) {
  if (message) return message;
  // A null message with family "CUDA" and code 999 gives "CUDA error 999". The family is tested
  // because building a std::string from null is undefined.
  return std::string(family ? family : "") + " error " + std::to_string(code);
}

void noteHostException(GpuModuleResult& result, int32_t gpu_index, const std::string& what) {
  result.gpu_index = gpu_index;
  // A Fail was reached before the exception, so the exception is appended to the evidence, and
  // status and failure stay as they were.
  if (result.status == Status::Fail) {
    if (!result.evidence.empty()) result.evidence += "  ";
    result.evidence += "the step then stopped on a host exception: " + what;
    return;
  }
  // Pass cannot stand for a step that did not finish. Warning and Inconclusive keep their status,
  // and in all three cases the crash replaces an earlier failure.
  if (result.status == Status::Pass) result.status = Status::Inconclusive;
  result.failure = Error{FailureKind::crashed, what};
}

// Unlike noteHostException, this overwrites a Fail too. Metrics and evidence already gathered stay
// in the result.
void markNoCredibleResult(GpuModuleResult& result, const std::string& what) {
  result.status = Status::Inconclusive;
  result.failure = Error{FailureKind::driver_error, what + " produced no credible result on this card"};
}

bool mentionsDeviceLoss(const std::string& context) {
  for (const char* phrase : kDeviceLostPhrases)
    if (context.find(phrase) != std::string::npos) return true;
  return false;
}

bool isDeviceLostError(const Error& error) {
  // The kind is tested as well as the text, so a timeout or crashed error quoting one of the
  // phrases does not count as a lost device.
  return error.kind == FailureKind::cuda_error && mentionsDeviceLoss(error.context);
}

}  // namespace xk
