// The graphics burn's two render paths: off-screen and in a window. Both return the frames they
// rendered (0 when setup failed) and release every object they created, on every path.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

#include "core/gfx_burn_options.h"
#include "hal/runtime/vulkan_loader.h"
#include "modules/graphics/gfx_vulkan.h"

namespace xk {

// Opens the session's instance (application "vigorant", API 1.2, the extensions) and resolves its
// entry points; false on any failure.
bool openGfxInstance(GfxSession& s, const VulkanLoader* loader, const std::vector<const char*>& extensions, bool surface);

// Off-screen: renders the scene into an R x R target as fast as the card allows, three frames in
// flight, GPU time per frame held near the frame budget, the power ramp and the optional chase.
// Returns the frames the card finished. A frame whose fence does not signal within the frame wait
// (2 s) ends the burn, and *hung (when given) says so.
uint64_t runGfxHeadless(const GfxBurnOptions& o, const std::atomic<bool>* stop, const std::function<GfxPower()>& power,
                        const VulkanLoader* loader, bool* hung = nullptr);

// What a test may change in the windowed path: the entry points once resolved, and the window's id
// once it exists.
struct GfxWindowHooks {
  std::function<void(GfxVulkanFns&)> adjust_fns;
  std::function<void(unsigned long window)> on_window;
};

// Windowed: presents the scene in a window of width x height through a swapchain; paced by the
// present rate; closing the window ends the run at the next frame.
uint64_t runGfxWindowed(const GfxBurnOptions& o, const std::atomic<bool>* stop, const std::function<std::string()>& title,
                        const std::function<GfxPower()>& power, const VulkanLoader* loader,
                        const GfxWindowHooks* hooks = nullptr);

}  // namespace xk
