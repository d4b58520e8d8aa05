#include "modules/graphics/gfx_tuning.h"

#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

namespace xk::gfx_tuning_test {
namespace {

class GfxTuning : public testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"XK_GFX_RAMP_TRACE", "XK_CHASE_QUEUE", "XK_GFX_GRID_N", "XK_GFX_TRANS_N", "XK_GFX_FORCE_RECIPE",
                          "XK_GFX_TEMP_N_POWER", "XK_GFX_RAMP_START", "XK_GFX_TAP_N", "XK_GFX_WIDE_N"}) {
      ::unsetenv(v);
    }
  }
};

TEST_F(GfxTuning, ADefaultRecordIsTheDefaultRow) {
  GfxBurnOptions o;
  EXPECT_EQ(o.budget_s, 20.0);
  EXPECT_EQ(o.width, 1280);
  EXPECT_EQ(o.height, 720);
  EXPECT_EQ(o.vendor_id, 0u);
  EXPECT_EQ(o.scene, kGfxElectrons);
  EXPECT_EQ(o.quad_px, 18.0f);
  EXPECT_EQ(o.aniso, 16.0f);
  EXPECT_TRUE(o.blend);
  EXPECT_TRUE(o.tex);
  EXPECT_EQ(o.msaa, 1);
  EXPECT_EQ(o.ramp_start, -1.0f);
  EXPECT_FALSE(o.ramp_trace);
  EXPECT_EQ(o.ramp_maxn, 0);
  EXPECT_EQ(o.frame_budget_ms, 0.0);
}

TEST_F(GfxTuning, EnvironmentSetsOnlyWhatItsConditionsAllow) {
  struct Case {
    const char* name;
    const char* value;
    std::function<bool(const GfxBurnOptions&)> holds;
  };
  const Case cases[] = {
      {"XK_GFX_RAMP_TRACE", "", [](const GfxBurnOptions& o) { return o.ramp_trace; }},
      {"XK_CHASE_QUEUE", "yes", [](const GfxBurnOptions& o) { return !o.chase_queue; }},
      {"XK_CHASE_QUEUE", "1", [](const GfxBurnOptions& o) { return o.chase_queue; }},
      {"XK_GFX_GRID_N", "3", [](const GfxBurnOptions& o) { return o.grid_n == 16; }},
      {"XK_GFX_GRID_N", "0", [](const GfxBurnOptions& o) { return o.grid_n == 0; }},
      {"XK_GFX_GRID_N", "9000", [](const GfxBurnOptions& o) { return o.grid_n == 4096; }},
      {"XK_GFX_TRANS_N", "500", [](const GfxBurnOptions& o) { return o.trans_n == 128; }},
      {"XK_GFX_RAMP_START", "16", [](const GfxBurnOptions& o) { return o.ramp_start == 16.0f; }},
      {"XK_GFX_RAMP_START", "", [](const GfxBurnOptions& o) { return o.ramp_start == -1.0f; }},
  };
  for (const Case& c : cases) {
    ::setenv(c.name, c.value, 1);
    GfxBurnOptions o;
    applyGfxEnvTuning(o);
    EXPECT_TRUE(c.holds(o)) << c.name << "=" << c.value;
    ::unsetenv(c.name);
  }
}

TEST_F(GfxTuning, DieTweakTakesExactlyTwelveZero) {
  for (const auto& [cc, want] : {std::pair{"12.0", 40.0f}, {"12.0 ", 18.0f}, {"12", 18.0f}, {"8.9", 18.0f}}) {
    GfxBurnOptions o;
    applyGfxRecipeOverride(o, "AD102", cc);
    EXPECT_EQ(o.quad_px, want) << cc;
  }
}

TEST_F(GfxTuning, ForcedHotspotRecipeTurnsADefaultRecordIntoEmber) {
  ::setenv("XK_GFX_FORCE_RECIPE", "temp_hotspot", 1);
  testing::internal::CaptureStderr();
  GfxBurnOptions o;
  applyGfxRecipeOverride(o, "GB202", "12.0");
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("XK_GFX_FORCE_RECIPE=temp_hotspot on die 'GB202'"), std::string::npos) << err;
  EXPECT_EQ(o.scene, kGfxEmber);
  EXPECT_EQ(o.res, 256);
  EXPECT_EQ(o.msaa, 4);
  EXPECT_EQ(o.quad_px, 24.0f);
  EXPECT_EQ(o.trace_dim, 8192);
  EXPECT_EQ(o.mem_ftap, 6);
  EXPECT_EQ(o.mem_hot, 9);
  EXPECT_EQ(o.mem_mix, 0x20000000);
}

TEST_F(GfxTuning, ForcedRecipeLeavesChangedOrKeptRecordsToTheDieTweak) {
  ::setenv("XK_GFX_FORCE_RECIPE", "temp_hotspot", 1);
  GfxBurnOptions msaa2;
  msaa2.msaa = 2;
  GfxBurnOptions kept;
  kept.temp_n_power = true;
  for (GfxBurnOptions* o : {&msaa2, &kept}) {
    testing::internal::CaptureStderr();
    applyGfxRecipeOverride(*o, "GB202", "12.0");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(o->scene, kGfxElectrons);
    EXPECT_EQ(o->quad_px, 40.0f);
  }
  GfxBurnOptions windowed;
  windowed.windowed = true;
  applyGfxRecipeOverride(windowed, "GB202", "12.0");
  EXPECT_EQ(windowed.scene, kGfxElectrons);
  EXPECT_EQ(windowed.quad_px, 18.0f);
}

TEST_F(GfxTuning, RecipeNamesThatAreNotTheHotspotPrintTheirOwnLine) {
  const std::pair<const char*, const char*> cases[] = {
      {"temp_n_power", "gfx: XK_GFX_FORCE_RECIPE=temp_n_power -- compiled defaults, die tweak skipped."},
      {"hot", "gfx: XK_GFX_FORCE_RECIPE=hot is not a recipe name -- IGNORED"}};
  for (const auto& [value, line] : cases) {
    ::setenv("XK_GFX_FORCE_RECIPE", value, 1);
    testing::internal::CaptureStderr();
    GfxBurnOptions o;
    applyGfxRecipeOverride(o, "GB202", "12.0");
    EXPECT_NE(testing::internal::GetCapturedStderr().find(line), std::string::npos) << value;
    EXPECT_EQ(o.quad_px, std::string(value) == "hot" ? 40.0f : 18.0f) << value;
  }
}

}  // namespace
}  // namespace xk::gfx_tuning_test
