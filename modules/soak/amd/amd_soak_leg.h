// One leg of the AMD soak: an edge temp/power or a hotspot temp window over every card at once. The
// leg marks its window in the telemetry stream, keeps its graphics load running beside the cards
// (amd_gfx_child.h), runs one card worker per card (amd_soak_heater.h) and records what only the
// leg knows about its graphics load.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/telemetry/telemetry_writer.h"
#include "modules/soak/amd/amd_soak_heater.h"

namespace xk {
namespace rocm {

// Own heat as the module decided it for the whole box, handed to every card worker.
struct OwnHeatPlan {
  bool enabled = false;
  int32_t read_blocks = 0;  // blocks of the edge leg's memory read
  int32_t edge_n = 4096;    // the edge leg's own GEMM order
  bool all_cdna = false;    // every card is of a data-centre family: the edge leg reads alone
};

// What every leg of one run borrows from the module.
struct SoakRunContext {
  GpuRuntime* rt = nullptr;
  TelemetryWriter* writer = nullptr;
  const std::vector<GpuContext>* cards = nullptr;
  bool graphics_leg = false;  // a graphics burn heats the cards
  const TestConfig* config = nullptr;
  uint32_t vendor_id = 0;  // PCI vendor id of the graphics device: 0x10DE, 0x1002, or 0 with no card
  std::string pci_bus_id;  // PCI address of the graphics device (the first card's)
  bool split = false;      // the soak runs as two legs
  OwnHeatPlan own_heat;
  std::string gfx_program;  // the executable the graphics child runs (this program)
};

// The window name of a leg's marks.
inline constexpr const char* kEdgeLegWindow = "edge temp/power";
inline constexpr const char* kHotspotLegWindow = "hotspot temp";

// The worker's heat arguments of a leg: the memory read's blocks (-1 without own heat; none on the
// hotspot leg), the own GEMM's order and whether the read heats alone (the edge leg of a box of
// data-centre cards), with the leg's cap source, window name and `hot_leg`.
AmdSoakLeg workerLegFor(const OwnHeatPlan& plan, bool edge_leg, bool hot_leg);

// The leg's copy of the configuration: its seconds, and the window name the metrics carry ("any"
// when the soak is not split, else "edge_power" or "hotspot").
TestConfig legConfig(const TestConfig& run, int32_t seconds, bool edge_leg, bool split);

// Runs one leg: `results` becomes one result per card in the order of the card list. A thread the
// system refuses to start leaves the leg with its error once every thread the leg started has been
// joined.
void runSoakLeg(const SoakRunContext& run, std::vector<GpuModuleResult>& results, bool edge_leg, int32_t seconds,
                bool hot_leg);

}  // namespace rocm
}  // namespace xk
