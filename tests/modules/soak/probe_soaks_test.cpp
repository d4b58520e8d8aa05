// The graphics probe on a simulated 7.5 card of one SM at a fast clock, its graphics child a stub:
// the baseline soak's power against the card's power while the child runs.
#include "modules/soak/probe_soaks.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "modules/soak/soak_module.h"
#include "tests/support/sim_nvidia_rig.h"
#include "tests/support/stub_gfx_child.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace probe_soaks_test {
namespace {

// The child cannot load the parent's simulated card; a scripted load stands for the burn's. A card
// kept as busy with graphics as without keeps the graphics load; one that idles while the child
// renders, or a child that failed, drops it.
TEST(GraphicsProbe, WeighsThePowerWithTheGraphicsChildAgainstTheBaseline) {
  const struct {
    const char* what;
    const char* child;
    bool scripted_load;
    bool graphics;
  } cases[] = {
      {"busy beside the child", "exec sleep 600", true, true},
      {"idle beside the child", "exec sleep 600", false, false},
      {"the child failed", "exit 2", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::SimNvidiaRig rig(std::string(R"({"clock_scale": 50, "cards": [{"vendor": "nvidia", "compute_capability": "7.5",
        "sm_count": 1, "vram_type": "GDDR6", "telemetry": {"power_limit_w": 200)") +
                           (c.scripted_load ? R"(, "load": [{"at_s": 0, "for_s": 100000}])" : "") + "}}]}");
    test::TempDir dir;
    TestConfig config;
    config.selftest_iters = 64;
    const GraphicsProbe probe =
        runGraphicsProbe(rig.gpus[0], config, nullptr, test::stubGraphicsChild(dir, c.child));
    EXPECT_EQ(probe.graphics, c.graphics) << probe.shed_w << " W without, " << probe.graphics_w << " W with";
    // The maximum-power soak's mean was read, never above the card's limit; how near the limit it
    // came is how busy the host kept the card between its launches, which the probe does not decide.
    EXPECT_GT(probe.shed_w, 0) << "the maximum-power soak drew power";
    EXPECT_LE(probe.shed_w, 200);
  }
}

// A 7.5 card's default die recipe is 37: both candidates soak at full power. An 8.6 card's is
// another: nothing is measured.
TEST(DieProbe, SoaksBothCandidatesOnlyWhereTheFirstIsTheCardsDefault) {
  const struct {
    const char* cc;
    bool measured;
  } cases[] = {{"7.5", true}, {"8.6", false}};
  for (const auto& c : cases) {
    test::SimNvidiaRig rig(std::string(R"({"clock_scale": 50, "cards": [{"vendor": "nvidia", "compute_capability": ")") +
                           c.cc + R"(", "sm_count": 1, "vram_type": "GDDR6"}]})");
    TestConfig config;
    config.selftest_iters = 64;
    const DieProbe probe = runDieProbe(rig.gpus[0], config, DieProbeCandidates{37, 42, false}, nullptr);
    EXPECT_EQ(probe.measured, c.measured) << c.cc;
    EXPECT_EQ(probe.first_w > 0 && probe.second_w > 0, c.measured) << c.cc;
  }
}

TEST(DieProbe, WhenTheSoakAsksForIt) {
  GpuContext turing, blackwell, ampere, hbm;
  for (GpuContext* g : {&turing, &blackwell, &ampere, &hbm}) {
    g->props.vendor = Vendor::NVIDIA;
    g->props.mem_bus_bits = 384;
  }
  turing.props.compute_capability = hbm.props.compute_capability = "7.5";
  blackwell.props.compute_capability = "12.0";
  ampere.props.compute_capability = "8.6";
  hbm.props.mem_bus_bits = 4096;
  TestConfig base;
  base.soak_seconds = 60;
  const auto with = [&base](const std::function<void(TestConfig&)>& change) {
    TestConfig c = base;
    change(c);
    return c;
  };
  const struct {
    const char* what;
    TestConfig config;
    GpuContext card;
    const char* env;
    int32_t first;  // 0: no probe
  } cases[] = {
      {"7.5", base, turing, nullptr, 37},
      {"12.0", base, blackwell, "", 10},
      {"8.6", base, ampere, nullptr, 0},
      {"HBM", base, hbm, nullptr, 0},
      {"XK_MMA_RECIPE", base, turing, "42", 0},
      {"graphics", with([](TestConfig& c) { c.load_gfx = true; }), turing, nullptr, 0},
      {"29 s", with([](TestConfig& c) { c.soak_seconds = 29; }), turing, nullptr, 0},
      {"--probe off", with([](TestConfig& c) { c.load_probe = -1; }), turing, nullptr, 0},
      {"tensor heater off", with([](TestConfig& c) { c.mma_select = 2; }), turing, nullptr, 0},
      {"no GEMM heater", with([](TestConfig& c) { c.load_gemm = false; }), turing, nullptr, 0},
      {"chosen loads", with([](TestConfig& c) { c.load_auto = false; }), turing, nullptr, 0},
  };
  for (const auto& c : cases) {
    const std::optional<DieProbeCandidates> plan = cuda::plansDieProbe(c.config, {c.card}, c.env);
    EXPECT_EQ(plan ? plan->first : 0, c.first) << c.what;
    if (plan) {
      EXPECT_EQ(plan->second_preferred, c.first == 10) << c.what;
    }
  }
}

TEST(GraphicsProbe, WhenTheSoakAsksForIt) {
  GpuContext gddr, hbm;
  gddr.props.vendor = hbm.props.vendor = Vendor::NVIDIA;
  gddr.props.mem_bus_bits = 384;
  hbm.props.mem_bus_bits = 4096;
  const auto yes = [](uint32_t) { return true; };
  const auto no = [](uint32_t) { return false; };
  const struct {
    const char* what;
    bool load_auto, load_gfx, subprocess;
    int32_t probe, soak_s;
    GpuContext card;
    bool (*available)(uint32_t);
    cuda::WindowGraphics plan;
  } cases[] = {
      {"chosen loads: the switch", false, true, false, 0, 100, gddr, no, cuda::WindowGraphics::on},
      {"HBM: the switch", true, false, false, 0, 100, hbm, yes, cuda::WindowGraphics::off},
      {"no graphics device", true, true, false, 0, 100, gddr, no, cuda::WindowGraphics::off},
      {"no device, but a child", true, false, true, 0, 100, gddr, no, cuda::WindowGraphics::probe},
      {"--probe gfx", true, false, false, 1, 100, gddr, yes, cuda::WindowGraphics::on},
      {"--probe off", true, false, false, -1, 100, gddr, yes, cuda::WindowGraphics::on},
      {"--probe shed", true, true, false, 2, 100, gddr, yes, cuda::WindowGraphics::off},
      {"29 s", true, false, false, 0, 29, gddr, yes, cuda::WindowGraphics::on},
      {"30 s", true, false, false, 0, 30, gddr, yes, cuda::WindowGraphics::probe},
  };
  for (const auto& c : cases) {
    TestConfig config;
    config.load_auto = c.load_auto;
    config.load_gfx = c.load_gfx;
    config.gfx_subprocess = c.subprocess;
    config.load_probe = c.probe;
    config.soak_seconds = c.soak_s;
    EXPECT_EQ(cuda::plansWindowGraphics(config, {c.card}, c.available), c.plan) << c.what;
  }
  EXPECT_EQ(cuda::plansWindowGraphics(TestConfig{}, {}, yes), cuda::WindowGraphics::off) << "no card";
}

}  // namespace
}  // namespace probe_soaks_test
}  // namespace xk
