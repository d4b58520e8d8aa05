// The graphics determinism scan ("gfx-verify"): does identical input give identical output on one
// card's graphics pipeline? The card's Vulkan device renders the procedural scene frame after frame
// and draws one image at four places of one frame (modules/graphics/gfx_verify_scan.h); a
// difference is the artefact class that shows in games and 3D work while compute checks pass. The
// check is new, so a difference is a Warning (never a Fail) marked unvalidated, and a frame
// difference is re-scanned once to say whether it repeats. It runs on the caller's thread and tests
// one card: the first it is given, or with none the configuration's target card.
#pragma once

#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"
#include "core/test_module.h"
#include "modules/graphics/gfx_verify_scan.h"
#include "modules/step_specs.h"

namespace xk {

class GfxVerifyModule : public ITestModule {
 public:
  std::string name() const override { return gfxVerifyStep().name; }
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

// The card's result from a finished scan: metrics, status and evidence. `rescan` is the automatic
// re-scan after a mismatching frame (null when none ran), `rescan_frames` the frames it asked for.
void judgeGfxScan(const GfxScanResult& scan, int32_t requested_dim, const Result<GfxScanResult>* rescan,
                  GpuModuleResult& card);

}  // namespace xk
