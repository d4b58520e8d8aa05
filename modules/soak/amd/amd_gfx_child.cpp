#include "modules/soak/amd/amd_gfx_child.h"

#include <cstdlib>

#include "core/check_environment.h"
#include "modules/graphics/gfx_burn.h"
#include "modules/soak/graphics_child.h"
#include "modules/soak/soak_window_runner.h"

namespace xk {
namespace rocm {

namespace {

int32_t envWhole(const char* name) {
  const char* v = checkEnv(name);
  return v == nullptr ? 0 : std::atoi(v);
}

uint32_t positiveOrZero(int32_t v) { return v > 0 ? static_cast<uint32_t>(v) : 0; }

void noteFailedLoad(const GfxLoadState& state) {
  state.child_ok->exchange(false);
  state.burn_failed->exchange(true);
}

}  // namespace

GfxChildSpec edgeLegChildSpec() {
  GfxChildSpec spec;
  spec.scene = "raymarch";
  spec.furgrid = true;
  spec.venc = true;
  spec.res = positiveOrZero(envWhole(kAmdEdgeResVariable));
  spec.msaa = positiveOrZero(envWhole(kAmdEdgeMsaaVariable));
  spec.windowed = envWhole(kAmdEdgeWindowVariable) > 0;
  return spec;
}

GfxChildSpec hotspotLegChildSpec() {
  GfxChildSpec spec;
  spec.scene = "knot";
  return spec;
}

std::vector<std::string> gfxChildArgs(const std::string& program, const GfxChildSpec& spec, double seconds) {
  std::vector<std::string> argv{program, "gfx", std::to_string(static_cast<long long>(seconds + 0.5)), "--gfx-scene",
                                spec.scene, "--gfx-no-telemetry"};
  if (spec.furgrid) argv.emplace_back("--gfx-furgrid");
  if (spec.venc) argv.emplace_back("--gfx-venc");
  if (spec.res != 0) {
    argv.emplace_back("--gfx-res");
    argv.push_back(std::to_string(spec.res));
  }
  if (spec.msaa != 0) {
    argv.emplace_back("--gfx-msaa");
    argv.push_back(std::to_string(spec.msaa));
  }
  if (spec.windowed) argv.emplace_back("--window");
  if (spec.vendor_id != 0) {
    argv.emplace_back("--gfx-vendor-id");
    argv.push_back(std::to_string(spec.vendor_id));
  }
  if (!spec.pci_bus_id.empty()) {
    argv.emplace_back("--gfx-pci-bus-id");
    argv.push_back(spec.pci_bus_id);
  }
  return argv;
}

int32_t gfxChildWatchdogMs(double seconds) { return static_cast<int32_t>(seconds * 1500) + 8000; }

void runGfxChild(const std::string& program, GfxChildSpec spec, uint32_t vendor_id, double seconds,
                 const GfxLoadState& state) {
  spec.vendor_id = vendor_id;
  if (!(seconds > 0)) {
    state.child_ok->exchange(true);
    return;
  }
  const Result<ProcessResult> end =
      runChildWithTimeout(gfxChildArgs(program, spec, seconds), gfxChildWatchdogMs(seconds), state.stop, true, {});
  if (graphicsChildWorked(end)) {
    state.child_ok->exchange(true);
  } else {
    noteFailedLoad(state);
  }
}

GfxBurnOptions hotspotLegBurnOptions(double seconds, uint32_t vendor_id, const std::string& pci_bus_id,
                                     double work_scale) {
  GfxBurnOptions o;
  o.budget_s = seconds;
  o.vendor_id = vendor_id;
  o.pci_bus_id = pci_bus_id;
  o.scene = kGfxKnot;
  paceGraphicsBurn(o, work_scale);
  return o;
}

void graphicsBurnChild(bool edge_leg, bool subprocess, double seconds, uint32_t vendor_id,
                       const std::string& pci_bus_id, const std::string& program, double work_scale,
                       const GfxLoadState& state) {
  if (edge_leg || subprocess) {
    GfxChildSpec spec = edge_leg ? edgeLegChildSpec() : hotspotLegChildSpec();
    spec.pci_bus_id = pci_bus_id;
    runGfxChild(program, spec, vendor_id, seconds, state);
  } else {
    const uint64_t frames =
        runGfxBurn(hotspotLegBurnOptions(seconds, vendor_id, pci_bus_id, work_scale), state.stop, {}, {});
    *state.frames = frames;
    if (frames == 0 && seconds > 0) noteFailedLoad(state);
  }
}

}  // namespace rocm
}  // namespace xk
