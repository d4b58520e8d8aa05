// The descriptor of each registered step, defined in its check's folder; the registry lists them
// (modules/module_registry.cpp).
#pragma once

#include "core/step_spec.h"

namespace xk {

// modules/soak/burnin_step.cpp
const StepSpec& burninStep();
// modules/pulse/pulse_step.cpp
const StepSpec& pulseStep();
// modules/silicon/sm_check_step.cpp
const StepSpec& smCheckStep();
const StepSpec& smCheckColdStep();
// modules/silicon/silicon_step.cpp
const StepSpec& siliconStep();
// modules/silicon/sparse_step.cpp
const StepSpec& sparseStep();
// modules/memory/vram_step.cpp
const StepSpec& vramStep();
const StepSpec& vramColdStep();
// modules/transfer/bandwidth_step.cpp
const StepSpec& bandwidthStep();
// modules/transfer/interconnect_step.cpp
const StepSpec& interconnectStep();
// modules/transfer/nccl_step.cpp
const StepSpec& ncclStep();
// modules/graphics/raytrace_step.cpp
const StepSpec& raytraceStep();
// modules/graphics/gfx_verify_step.cpp
const StepSpec& gfxVerifyStep();
// modules/compute/gemm_step.cpp
const StepSpec& gemmStep();
// modules/silicon/perf_step.cpp
const StepSpec& perfStep();
// modules/codec/codec_step.cpp
const StepSpec& codecStep();

}  // namespace xk
