// The graphics load of an AMD soak leg: one thread that keeps a Vulkan graphics burn running beside
// the cards' heaters until the leg stops it, either as a child `gfx` process of this program or in
// process, and reports how it ended: whether the load failed, and the frames of an in-process burn.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/gfx_burn_options.h"
#include "core/result.h"

namespace xk {
namespace rocm {

// The edge leg's child options from the environment (each read as a whole number, used when above 0).
inline constexpr const char* kAmdEdgeResVariable = "XK_AMD_EDGE_RES";
inline constexpr const char* kAmdEdgeMsaaVariable = "XK_AMD_EDGE_MSAA";
inline constexpr const char* kAmdEdgeWindowVariable = "XK_AMD_EDGE_WINDOW";

// One child `gfx` run: its scene and graphics options.
struct GfxChildSpec {
  std::string scene;
  bool furgrid = false;
  bool venc = false;
  uint32_t vendor_id = 0;  // PCI vendor id of the card to render on; 0 = any
  std::string pci_bus_id;  // PCI address of the card to render on; empty = the vendor's first
  uint32_t res = 0;        // 0 = not given
  uint32_t msaa = 0;       // 0 = not given
  bool windowed = false;
};

// The edge temp/power leg's child (raymarch with the fur grid and the encode co-heater), its
// resolution, multisampling and window from the environment; the hotspot leg's child (knot).
GfxChildSpec edgeLegChildSpec();
GfxChildSpec hotspotLegChildSpec();

// The child's argument vector: program, "gfx", the seconds rounded half up, the scene, then only
// the options that apply (the vendor id, then the card's PCI address, last).
std::vector<std::string> gfxChildArgs(const std::string& program, const GfxChildSpec& spec, double seconds);

// The child's watchdog: 1.5 times the leg plus 8 s, in ms.
int32_t gfxChildWatchdogMs(double seconds);

// What the graphics thread shares with its leg; every pointer outlives the thread.
struct GfxLoadState {
  std::atomic<bool>* stop = nullptr;         // set by the leg once its workers are done
  std::atomic<bool>* child_ok = nullptr;     // cleared when the load failed
  std::atomic<bool>* burn_failed = nullptr;  // set when the load failed; the heaters watch it
  uint64_t* frames = nullptr;                // the in-process burn's frames, written before the thread ends
};

// Runs one child to its end under the leg's stop flag and its watchdog, detached from this console,
// and records a failure in `state` (`graphicsChildWorked` judges the end). Seconds not above 0
// start nothing and count as a working load.
void runGfxChild(const std::string& program, GfxChildSpec spec, uint32_t vendor_id, double seconds,
                 const GfxLoadState& state);

// The in-process burn of a hotspot leg: the gfx command's defaults with the knot scene, the leg's
// seconds, the vendor id and the card's PCI address; on a machine of a work scale below 1 the leg's frames are paced
// (`paceGraphicsBurn`): the burn is the leg's heat, so its scene, side and instances stay whole.
GfxBurnOptions hotspotLegBurnOptions(double seconds, uint32_t vendor_id, const std::string& pci_bus_id,
                                     double work_scale);

// The graphics thread's body. Edge leg: the edge child; hotspot leg with `subprocess`: the knot
// child; otherwise the in-process burn, whose frame count goes to the leg, and which counts as a
// failed load when it renders no frame; each renders on the card of `vendor_id` at `pci_bus_id`.
// `program` is the child's executable (this program); `work_scale` is the machine's.
void graphicsBurnChild(bool edge_leg, bool subprocess, double seconds, uint32_t vendor_id,
                       const std::string& pci_bus_id, const std::string& program, double work_scale,
                       const GfxLoadState& state);

}  // namespace rocm
}  // namespace xk
