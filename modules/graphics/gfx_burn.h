// The graphics power burn: a Vulkan rendering load that drives a card's rasteriser, render back
// ends, texture units and shader cores for a time budget, off-screen or in a window. Called by the
// gfx command and the soaks; failures are 0 frames, never exceptions, with "gfx: " lines on
// standard error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/gfx_burn_options.h"

namespace xk {

// Runs the burn on the calling thread on a copy of `options` (tuned from the environment); the
// caller's record is never changed. `stop` (may be null), set by another thread, ends the burn after
// the frame in flight. `title` (windowed only) gives the window caption, asked at most every 0.5 s;
// `power` feeds the power ramp (empty: no ramp). Returns the frames rendered; 0 when the burn did
// not start (no loader, no device, a failed Vulkan step). *hung (when given) says whether the burn
// ended because a frame never finished on the card (headless only): its load did not run its time.
uint64_t runGfxBurn(const GfxBurnOptions& options, const std::atomic<bool>* stop,
                    const std::function<std::string()>& title, const std::function<GfxPower()>& power,
                    bool* hung = nullptr);

// Whether the burn would find a Vulkan device of that PCI vendor (0 = any): an instance only, no
// device is created.
bool vulkanGraphicsAvailable(uint32_t vendor_id);

}  // namespace xk
