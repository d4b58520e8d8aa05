// The banner of a compute-check result obtained under an injected fault.
#pragma once

#include <string>

#include "core/result.h"
#include "modules/check_toolkit.h"

namespace xk {

// Called right after an injection changed a word. Only the first call of a GPU's result acts: it
// sets `banner` (shared by every check of that result) to the self-test banner plus `description`,
// sets `gemm_injected_flag` to 1 in `metrics`, and puts the banner in front of the result's
// evidence ("<banner>; <evidence>", or the banner alone).
void markSelfTest(std::string& banner, const std::string& description, MetricMap& metrics, GpuModuleResult& result);

}  // namespace xk
