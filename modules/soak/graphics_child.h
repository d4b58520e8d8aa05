// The graphics burn of a soak window as a child process of this program (its own `gfx` command),
// and what the soak's probe soaks decide from the power they measured.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "core/child_process.h"
#include "core/result.h"

namespace xk {

// [executable, "gfx", whole seconds (budget + 0.5, truncated), "--temp-n-power" when asked,
// "--gfx-vendor-id" and the decimal id when it is not 0, "--gfx-pci-bus-id" and the card's PCI
// address when one is given (the child renders on that card, not on the vendor's first), then
// `appendWorkScaleArgument`'s].
std::vector<std::string> graphicsChildArgs(const std::string& executable, double budget_s, int vendor_id,
                                           bool temp_n_power, double work_scale = 1.0,
                                           const std::string& pci_bus_id = "");

// "--gfx-work-scale" and the scale (shortest text that reads back the same number) for a scale
// above 0 and below 1: the child renders the window's scaled graphics load. Nothing otherwise.
void appendWorkScaleArgument(std::vector<std::string>& args, double work_scale);

// 8000 ms plus 1500 ms per second of budget (whole milliseconds).
int32_t graphicsChildWatchdogMs(double budget_s);

// How a graphics child's end counts for its window. Only an end asked by the window's stop flag, or
// an exit with code 0, is a working load; a child that could not start, crashed, exited with another
// code or was killed by its watchdog (a hung child) failed.
bool graphicsChildWorked(const Result<ProcessResult>& end);

// Runs `executable` as the detached graphics child under the window's stop flag and the watchdog.
// True when it ran to exit code 0, was ended by the stop flag, or had no budget; false for a child
// that could not start, ended abnormally, exited with another code or hung until the watchdog.
bool runGraphicsChild(const std::string& executable, double budget_s, const std::atomic<bool>* stop, int vendor_id,
                      bool temp_n_power, double work_scale = 1.0, const std::string& pci_bus_id = "");

// The graphics probe's answer: graphics on when the baseline was not measured, off when the graphics
// load gave no power reading, else on when it drew at least 0.97 of the baseline.
bool graphicsProbeAnswer(double shed_w, double graphics_w);

// The die probe's choice between two recipes: the second when both were measured and its mean is at
// least 0.99 (second preferred) or 1.01 (first preferred) times the first's; else the first.
int32_t dieProbeChoice(int32_t first, int32_t second, bool second_preferred, double first_w, double second_w);

}  // namespace xk
