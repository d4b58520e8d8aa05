// The gfx command: a stand-alone Vulkan graphics power burn on one card, framed by a live power and
// clock line, an optional thermal trace (XK_GFX_TRACE), the optional video-encode co-heater, the
// RenderDoc capture hooks and a closing summary of power, temperatures and load.
#pragma once

#include "core/gfx_burn_options.h"

namespace xk {

// 0 when the burn rendered frames, 3 when it did not ("No usable Vulkan graphics device -- gfx burn
// did not run."). `no_telemetry`: the parent process owns the telemetry library, so no discovery
// runs here. A `work_scale` below 1 renders the soak window's scaled graphics load
// (scaleGraphicsBurn): the child of a soak on a simulated machine.
int runGfx(const GfxBurnOptions& options, bool video_encode, bool no_telemetry, double work_scale = 1.0);

}  // namespace xk
