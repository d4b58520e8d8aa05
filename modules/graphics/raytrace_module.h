// The ray-query check ("raytrace"): the card traces a fixed grid of rays through a fixed grid of
// triangles with Vulkan ray queries, and every hit is compared with the host's answer. It runs on the
// caller's thread and tests one card: the first it is given, or with none the configuration's
// target card. The same scene and rays, larger, are the soak's ray-tracing load.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"
#include "core/test_module.h"
#include "modules/step_specs.h"

namespace xk {

inline constexpr int kRayTraceGrid = 16;       // the check: 256 rays over 512 triangles
inline constexpr int kRayTraceLoadGrid = 256;  // the load: 65536 rays over 131072 triangles
inline constexpr float kRayTraceTolerance = 0.001f;

class RayTraceModule : public ITestModule {
 public:
  std::string name() const override { return raytraceStep().name; }
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override;
};

// The soak's ray-tracing load on the first qualifying device of any vendor for `seconds`, reading
// `stop` between submissions: the number of completed submissions, 0 when no device opened.
uint64_t runRayTraceLoad(double seconds, const std::atomic<bool>* stop);

}  // namespace xk
