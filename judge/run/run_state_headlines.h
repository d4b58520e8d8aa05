// Texts of the fault classes about the run rather than a failing part: what stands in the way of
// a repair verdict and what to run instead.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/run/run_view.h"
#include "modules/module_queries.h"

namespace xk {

// The flag of the first marker-table row (in table order) that the run raised; empty when none.
std::string notCertifiableCode(const RunView& run);
std::string notCertifiableCode(const nlohmann::json& document);
// The steps that could not measure, grouped by card and reason in order of first appearance: the
// first three groups as "gemm and perf on GPU 0 (reason)" joined by "; ", then "; and M more
// step(s)" for the steps of the rest. Empty for an empty list.
std::string unmeasuredStepsText(const std::vector<ExecutionFailure>& unmeasured);

}  // namespace xk
