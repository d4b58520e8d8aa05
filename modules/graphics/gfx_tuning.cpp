/*
 * Adjusts the burn options from environment variables and from the card's die and compute
 * capability. The tuning pass overwrites single fields, and only for variables that are set to a
 * usable value. The recipe pass may replace a whole group of fields, but only off-screen and while
 * that group still holds its defaults, so it has to see the options after other settings have been
 * applied.
 */
#include "modules/graphics/gfx_tuning.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/check_environment.h"

namespace xk {
namespace {

// Only the first character counts, so "10" is also a yes.
bool startsWithOne(const char* name) {
  const char* v = checkEnv(name);
  return v && v[0] == '1';
}

// The variable's integer when it is set and above 0.
bool positiveInt(const char* name, long& out) {
  const char* v = checkEnv(name);
  if (!v || !*v) return false;
  // Text that is not a number parses as 0 and is thus treated as unset.
  out = std::atol(v);
  return out > 0;
}

}  // namespace

void applyGfxEnvTuning(GfxBurnOptions& o) {
  if (startsWithOne("XK_EMBER_NODEPTH")) o.ember_nodepth = true;
  if (startsWithOne("XK_KNOT_NODEPTH")) o.knot_nodepth = true;
  if (startsWithOne("XK_EMBER_TRACE16")) o.ember_trace16 = true;
  if (checkEnv("XK_GFX_RAMP_TRACE")) o.ramp_trace = true;
  // Zero is accepted here, unlike in the integer settings, because the scene rules treat any start
  // from 0 up as an override.
  if (const char* v = checkEnv("XK_GFX_RAMP_START"); v && *v) o.ramp_start = static_cast<float>(std::atof(v));
  struct Capped {
    const char* name;
    int32_t* field;
    long cap;
  };
  // Values above the cap are lowered to it, so XK_GFX_TRANS_N=200 stores 128; unset, zero or
  // negative ones leave the option alone.
  const Capped capped[] = {{"XK_GFX_TRANS_N", &o.trans_n, 128}, {"XK_GFX_TAP_SPREAD", &o.tap_spread, 64},
                           {"XK_GFX_TAP_N", &o.tap_n, 8},        {"XK_GFX_ILP_N", &o.ilp_n, 8},
                           {"XK_GFX_WIDE_N", &o.wide_n, 8}};
  long v = 0;
  for (const Capped& c : capped) {
    if (positiveInt(c.name, v)) *c.field = static_cast<int32_t>(std::min(v, c.cap));
  }
  if (positiveInt("XK_GFX_GRID_N", v)) o.grid_n = static_cast<int32_t>(std::clamp(v, 16L, 4096L));
  // The bound makes the narrowing to int32_t lossless where long is 64 bits wide.
  if (positiveInt("XK_GFX_RAMP_MAXN", v)) o.ramp_maxn = static_cast<int32_t>(std::min(v, 2147483647L));
  if (startsWithOne("XK_CHASE_QUEUE")) o.chase_queue = true;
  if (const char* b = checkEnv("XK_GFX_FRAME_BUDGET_MS"); b && *b) o.frame_budget_ms = std::atof(b);
}

void applyGfxRecipeOverride(GfxBurnOptions& o, const std::string& die, const std::string& compute_capability) {
  if (o.windowed || startsWithOne("XK_GFX_TEMP_N_POWER")) return;
  bool armed = false;
  if (const char* recipe = checkEnv("XK_GFX_FORCE_RECIPE"); recipe && *recipe) {
    const std::string name = recipe;
    if (name == "temp_hotspot") {
      armed = true;
    } else if (name == "temp_n_power") {
      std::fprintf(stderr,
                   "gfx: XK_GFX_FORCE_RECIPE=temp_n_power -- compiled defaults, die tweak skipped. MEASUREMENT RUN, "
                   "not a product run.\n");
      return;
    } else {
      std::fprintf(stderr,
                   "gfx: XK_GFX_FORCE_RECIPE=%s is not a recipe name -- IGNORED, the die picks the recipe as usual. "
                   "Valid: temp_hotspot, temp_n_power.\n",
                   recipe);
    }
  }
  // Any differing field counts as a deliberate choice and blocks the recipe. The exact float
  // comparison works because 18 is representable exactly.
  const bool compiled_defaults = o.scene == kGfxElectrons && o.quad_px == 18.0f && o.msaa == 1 && o.res == 0 &&
                                 o.trace_dim == 0 && o.mem_ftap == 0 && o.mem_hot == 0 && o.mem_mix == 0;
  if (armed && !o.temp_n_power && compiled_defaults) {
    std::fprintf(stderr,
                 "gfx: XK_GFX_FORCE_RECIPE=temp_hotspot on die '%s'. This recipe is no longer selected by ANY die (it "
                 "lost its own axis where it was validated, 2026-08-28). MEASUREMENT RUN, not a product run.\n",
                 die.c_str());
    o.scene = kGfxEmber;
    o.res = 256;
    o.msaa = 4;
    o.quad_px = 24.0f;
    o.trace_dim = 8192;
    o.mem_ftap = 6;
    o.mem_hot = 9;
    o.mem_mix = 0x20000000;
    return;
  }
  // Also reached after an unknown recipe name, or when temp_hotspot was asked for but the options
  // were not at their defaults. A quad size other than 18 is kept.
  if (o.quad_px == 18.0f && compute_capability == "12.0") o.quad_px = 40.0f;
}

}  // namespace xk
