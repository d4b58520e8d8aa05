// What the graphics burn's options take from the environment and from the card's die before a
// burn starts.
#pragma once

#include <string>

#include "core/gfx_burn_options.h"

namespace xk {

// Applies the XK_GFX_* / XK_*_NODEPTH / XK_CHASE_QUEUE tuning variables to `o` (the burn applies it
// to its own copy; unset, empty or out-of-range values change nothing).
void applyGfxEnvTuning(GfxBurnOptions& o);

// The die's recipe: a windowed record, or XK_GFX_TEMP_N_POWER=1, changes nothing;
// XK_GFX_FORCE_RECIPE=temp_hotspot turns a record of compiled defaults into the ember recipe
// (with its warning); otherwise a compute capability of exactly "12.0" with `quad_px` 18 gets 40.
// Messages go to standard error.
void applyGfxRecipeOverride(GfxBurnOptions& o, const std::string& die, const std::string& compute_capability);

}  // namespace xk
