// One window of the NVIDIA soak: the window's marks in the telemetry trace, the machine-wide
// graphics and ray-tracing loads beside the cards, one soak loop per card, and what only the window
// knows about its shared loads. The windows of one step share a context that counts the heater
// seconds of every finished window.
#pragma once

#include <atomic>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "core/gfx_burn_options.h"
#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/telemetry/telemetry_writer.h"

namespace xk {

struct SoakWindowContext {
  const TestConfig* config = nullptr;  // the step's configuration; its stress-label hook is called here
  TelemetryWriter* writer = nullptr;
  const std::vector<GpuContext>* gpus = nullptr;
  int64_t window_start_ns = 0;  // process clock, set as each window opens
  double heater_seconds = 0;    // the seconds of every finished window
  std::string gfx_program;      // the graphics child's executable (this program)
};

// What the window's graphics thread is given: the load budget, how the burn runs, the first card's
// die, capability text, PCI vendor id (0 with no card) and PCI address (the device it renders on).
struct WindowGraphicsLoad {
  double budget_s = 0;
  bool subprocess = false;
  bool temp_n_power = false;
  std::string die;
  std::string compute_capability;
  uint32_t vendor_id = 0;
  std::string pci_bus_id;
  std::string program;  // the child's executable
  double work_scale = 1.0;  // a simulated machine's: the burn's side and frames follow it, in a child too
  // The burn heats the window alone (automatic loads, graphics on, one card, without HBM): it is
  // the window's heat, so in process its frames last the window on any machine. A scaled burn of
  // its least frames would have left the card without load for the rest of the window.
  bool heats_alone = false;
};

// The window's configuration as each card's soak loop runs it. The graphics load renders on one
// device, so only on a one-card machine may it heat the window alone: with more cards, every card
// keeps heaters of its own from the window's start, as in a window without graphics, and the burn
// runs beside them.
TestConfig cardWindowConfig(const TestConfig& window, size_t card_count);

// The graphics load of a window over `cards` (the first card's), with the window's budget (its
// seconds and the exact check's longest wait).
WindowGraphicsLoad windowGraphicsLoadOf(const TestConfig& window, const std::vector<GpuContext>& cards,
                                        const std::string& program);

// The in-process burn's options for the load: its budget, the first card's recipe, and on a scaled
// machine `scaleGraphicsBurn`'s side, instances and frame limit; a burn that heats its window alone
// has no frame limit and draws its paced frames (`pacedFrameGapMs`) until the window ends.
GfxBurnOptions windowBurnOptions(const WindowGraphicsLoad& load);

// The graphics thread's body; answers whether the load worked. As a child process: the child's end
// (frames stay 0). In process: the burn's frames go to `frames`, and a burn with a budget that
// rendered no frame, or that a frame the card never finished ended, did not work. On a scaled machine the burn, in process or in the child, renders
// `scaledGraphicsLoad`'s side and at most its frames; in process, a burn that heats its window alone
// renders its scaled frames until the window stops it.
bool runWindowGraphicsLoad(const WindowGraphicsLoad& load, const std::atomic<bool>* stop, uint64_t* frames);

// The in-process burn's frame side, frame limit and share of its scene's instances for a window's
// budget on a machine of that work scale: the soak window's graphics rows of core/work_scale.h,
// never below the least side the burn renders, one frame in each of its frame slots, nor one
// instance. A scale of 1 leaves the burn's defaults (side 0, no frame limit, every instance).
struct ScaledGraphics {
  int32_t side = 0;
  uint64_t max_frames = 0;
  double instance_share = 1.0;  // of the scene's instances a frame draws, at least one instance
};
ScaledGraphics scaledGraphicsLoad(double budget_s, double work_scale);

// Gives a burn of `options.budget_s` the scaled load of that work scale: its side, frame limit,
// instance share and least gap of the machine's time between frames; a scale of 1 changes nothing. In the window's own process and in every graphics
// child of a soak alike.
void scaleGraphicsBurn(GfxBurnOptions& options, double work_scale);

// The least gap of the machine's time between the frames of a burn that runs its whole budget on a
// machine of that work scale (a burn that heats or is weighed): the frames `scaledGraphicsLoad`
// allows for the budget, spread over it, never closer than the card's own frame budget. The card
// reads busy from the first frame to the last all the same, as a frame counts as load until the
// burn sees it complete. 0 (no gap) at a scale of 1.
double pacedFrameGapMs(double budget_s, double work_scale);

// Gives a burn of `options.budget_s` that runs its whole budget the paced frames of that work
// scale, and nothing else of the scaled load (its side and instances stay): its first frame in each
// frame slot a card's frame budget apart, as the scaled burn's, then `pacedFrameGapMs` apart. A
// fault that a frame after the first meets is met at once, as on a card.
void paceGraphicsBurn(GfxBurnOptions& options, double work_scale);

// The PCI vendor id of a card: 0x10DE NVIDIA, 0x1002 AMD, 0 for any other.
uint32_t pciVendorOf(const GpuContext& card);

// The soak loop on one card, every way it can fail turned into the card's result: a loop error is
// an Inconclusive result with that error and the card's Xids judged.
void soakGpuWorker(const GpuContext& card, const TestConfig& window, TelemetryWriter* writer, GpuModuleResult& slot);

// Runs one window on every card of the context: one result per card in card order. A window
// without seconds, or one that opens after the operator's stop, starts no shared load; the workers
// still run (a stopped one ends its loop at once).
std::vector<GpuModuleResult> runSoakWindow(SoakWindowContext& ctx, const TestConfig& window, bool graphics,
                                           const char* label);

}  // namespace xk
