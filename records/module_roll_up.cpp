#include <algorithm>

#include "records/module_roll_up.h"

namespace xk {

namespace {

bool isExecutionFailure(const GpuModuleResult& r) {
  if (!r.failure) return false;
  FailureKind k = r.failure->kind;
  return k == FailureKind::driver_error || k == FailureKind::cuda_error || k == FailureKind::timeout ||
         k == FailureKind::crashed;
}

int runOrderRank(const ModuleResult& m) {
  if (m.status == Status::Fail) return 4;
  if (m.status != Status::Pass)
    for (const GpuModuleResult& r : m.per_gpu)
      if (isExecutionFailure(r)) return 3;
  if (m.status == Status::Warning) return 2;
  if (m.status == Status::Pass) return 1;
  return 0;
}

}  // namespace

Status worstModuleStatus(const std::vector<ModuleResult>& results) {
  int rank = 0;
  for (const ModuleResult& m : results) rank = std::max(rank, runOrderRank(m));
  switch (rank) {
    case 4: return Status::Fail;
    case 2: return Status::Warning;
    case 1: return Status::Pass;
    default: return Status::Inconclusive;
  }
}

DriverResetFailure findDriverResetFailure(const std::vector<ModuleResult>& results) {
  static const std::string kPrefix = "driver reset mid-run";
  for (const ModuleResult& m : results)
    for (const GpuModuleResult& r : m.per_gpu)
      if (r.failure && r.failure->kind == FailureKind::driver_error && r.failure->context.rfind(kPrefix, 0) == 0)
        return {r.gpu_index, r.failure->context, m.module, m.stage};
  return {};
}

}  // namespace xk
