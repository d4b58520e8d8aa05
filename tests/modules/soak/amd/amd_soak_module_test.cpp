#include "modules/soak/amd/amd_soak_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/metric_catalog.h"
#include "core/metric_ids.h"
#include "tests/support/cbor_sequence.h"
#include "tests/support/scoped_env.h"
#include "tests/support/sim_amd_rig.h"
#include "tests/support/sim_child.h"
#include "tests/support/stub_gfx_child.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace amd_soak_module_test {
namespace {

using test::ScopedEnv;
using test::StubGfxChild;

constexpr const char* kRdnaBuildTargets = "gfx1010 gfx1012 gfx1030 gfx1100 gfx1101 gfx1102";

TEST(AmdSoakModule, ReadsZeroOrOne) {
  const struct {
    const char* text;
    int32_t value;
  } cases[] = {{"0", 0}, {"1", 1}, {" 1 ", 1}, {"\t0\n", 0}, {"1x", -1}, {"10", -1}, {"yes", -1}, {"", -1},
               {"  ", -1}, {nullptr, -1}};
  for (const auto& c : cases) EXPECT_EQ(rocm::parseZeroOrOne(c.text), c.value) << (c.text ? c.text : "(null)");
}

std::string legs(const std::vector<rocm::PlannedLeg>& l) {
  std::string s;
  for (const rocm::PlannedLeg& leg : l)
    s += std::string(s.empty() ? "" : ", ") + (leg.edge ? "edge " : "hotspot ") + std::to_string(leg.seconds) +
         (leg.hot_leg ? " hot" : "");
  return s;
}

TEST(AmdSoakModule, SplitsAndLengthsOfTheLegs) {
  const struct {
    const char* what;
    bool graphics, own;
    size_t cards;
    int32_t soak_s;
    bool adaptive;
    const char *edge_cap, *hot_cap, *hot_first;
    std::string plan;
  } cases[] = {
      {"graphics, 119 s", true, false, 1, 119, false, nullptr, nullptr, nullptr, "hotspot 119 hot"},
      {"graphics, 120 s", true, false, 1, 120, false, nullptr, nullptr, nullptr, "edge 120, hotspot 120 hot"},
      {"own heat, 240 s", false, true, 1, 240, false, nullptr, nullptr, nullptr, "edge 120, hotspot 120 hot"},
      {"300 s", true, false, 1, 300, false, nullptr, nullptr, nullptr, "edge 150, hotspot 150 hot"},
      {"361 s", true, false, 1, 361, false, nullptr, nullptr, nullptr, "edge 180, hotspot 181 hot"},
      {"362 s", true, false, 1, 362, false, nullptr, nullptr, nullptr, "edge 180, hotspot 182 hot"},
      {"neither load", false, false, 1, 900, false, nullptr, nullptr, nullptr, "hotspot 900 hot"},
      {"no card", true, true, 0, 900, false, nullptr, nullptr, nullptr, "hotspot 900 hot"},
      {"plateau, 1 s", true, false, 1, 1, true, nullptr, nullptr, nullptr, "edge 300, hotspot 300 hot"},
      {"plateau, 0 s", true, false, 1, 0, true, nullptr, nullptr, nullptr, "hotspot 0 hot"},
      {"plateau, capped", true, false, 1, 1, true, "90", "200", nullptr, "edge 90, hotspot 200 hot"},
      {"plateau, caps not above 0", true, false, 1, 1, true, "0", "-5", "0", "edge 300, hotspot 300 hot"},
      {"plateau, hot first", false, true, 1, 1, true, "90", nullptr, "1", "hotspot 300 hot, edge 90"},
  };
  for (const auto& c : cases) {
    ScopedEnv edge("XK_AMD_EDGE_CAP_S", c.edge_cap), hot("XK_AMD_HOT_CAP_S", c.hot_cap),
        first(rocm::kAmdHotFirstVariable, c.hot_first);
    const bool split = rocm::soakSplits(c.graphics, c.own, c.cards, c.soak_s, c.adaptive);
    EXPECT_EQ(legs(rocm::planSoakLegs(split, c.soak_s, c.adaptive)), c.plan) << c.what;
  }
}

// On a simulated machine the adaptive legs' caps are the machine's share of them, never below 8 s
// nor above what was asked; legs a soak's own seconds set were scaled with soak_s_sum already.
TEST(AmdSoakModule, ASimulatedMachinesLegCapsFollowItsScale) {
  const struct {
    const char* what;
    double scale;
    const char* edge_cap;
    std::string plan;
  } cases[] = {
      {"a real card", 1.0, nullptr, "edge 300, hotspot 300 hot"},
      {"at the floor", 1e-4, nullptr, "edge 8, hotspot 8 hot"},
      {"a tenth", 0.1, nullptr, "edge 30, hotspot 30 hot"},
      {"a cap asked below the floor stays", 1e-4, "5", "edge 5, hotspot 8 hot"},
  };
  for (const auto& c : cases) {
    ScopedEnv edge("XK_AMD_EDGE_CAP_S", c.edge_cap), hot("XK_AMD_HOT_CAP_S", nullptr),
        first(rocm::kAmdHotFirstVariable, nullptr);
    EXPECT_EQ(legs(rocm::planSoakLegs(true, 8, true, c.scale)), c.plan) << c.what;
  }
  EXPECT_EQ(legs(rocm::planSoakLegs(false, 8, true, 1e-4)), "hotspot 8 hot");
}

TEST(AmdSoakModule, DecidesTheGraphicsLoadInItsOrder) {
  const struct {
    const char* what;
    bool own_heat;
    const char* hip_visible;
    bool subprocess, desktop, load_auto, vulkan, load_gfx;
    bool graphics, probed;
  } cases[] = {
      {"own heat comes first", true, nullptr, true, true, true, true, true, false, false},
      {"HIP_VISIBLE_DEVICES", false, "0", true, true, true, true, true, false, false},
      {"an empty HIP_VISIBLE_DEVICES", false, "", true, false, false, false, false, true, false},
      {"a graphics child asked for", false, nullptr, true, false, true, false, false, true, false},
      {"a desktop run", false, nullptr, false, true, true, false, false, true, false},
      {"a desktop run, empty HIP_VISIBLE_DEVICES", false, "", false, true, false, false, false, true, false},
      {"a desktop run with own heat", true, nullptr, false, true, false, false, false, false, false},
      {"auto with Vulkan", false, nullptr, false, false, true, true, false, true, true},
      {"auto without Vulkan", false, nullptr, false, false, true, false, true, false, true},
      {"the gfx load switch", false, nullptr, false, false, false, false, true, true, false},
      {"nothing asked", false, nullptr, false, false, false, true, false, false, false},
  };
  for (const auto& c : cases) {
    ScopedEnv hip("HIP_VISIBLE_DEVICES", c.hip_visible);
    TestConfig config;
    config.gfx_subprocess = c.subprocess;
    config.desktop_run = c.desktop;
    config.load_auto = c.load_auto;
    config.load_gfx = c.load_gfx;
    std::vector<uint32_t> asked;
    const bool graphics = rocm::plansGraphicsLeg(c.own_heat, config, 0x1002, [&](uint32_t vendor) {
      asked.push_back(vendor);
      return c.vulkan;
    });
    EXPECT_EQ(graphics, c.graphics) << c.what;
    EXPECT_EQ(asked, c.probed ? std::vector<uint32_t>{0x1002} : std::vector<uint32_t>{}) << c.what;
  }
}

SimCardSpec amdCard(const std::string& gfx, int compute_units) {
  SimCardSpec card = simCardDefaults(Vendor::AMD, 0);
  card.gfx = gfx;
  card.sm_count = compute_units;
  card.vram_bytes = uint64_t{1} << 30;
  card.tensor_tflops = 20;
  return card;
}

// Which boxes heat with their own kernels, asked of simulated cards whose program carries the
// targets named.
TEST(AmdSoakModule, SurveysOwnHeat) {
  const char* no_kernel =
      "XK_AMD_OWN_HEAT: this build carries no own heater kernel for every card of this box -- the soak heats as it "
      "does without the knob.\n";
  const struct {
    const char* what;
    std::vector<std::string> gfx;
    const char* targets;
    const char *setting, *edge_n;
    bool load_auto;
    rocm::OwnHeatPlan plan;
    std::string err;
  } cases[] = {
      {"gfx1102 by default", {"gfx1102"}, "", nullptr, nullptr, true, {true, 96, 2048, false}, ""},
      {"gfx1102 without load_auto", {"gfx1102"}, "", nullptr, nullptr, false, {}, ""},
      {"gfx1102 turned off", {"gfx1102"}, "", "0", nullptr, true, {}, ""},
      {"gfx1102, edge order 512", {"gfx1102"}, "", nullptr, "512", true, {true, 96, 512, false}, ""},
      {"gfx1102, edge order 300", {"gfx1102"}, "", nullptr, "300", true, {true, 96, 2048, false}, ""},
      {"gfx1102, edge order 128", {"gfx1102"}, "", nullptr, "128", true, {true, 96, 2048, false}, ""},
      {"gfx1102, edge order 255", {"gfx1102"}, "", nullptr, "255", true, {true, 96, 2048, false}, ""},
      {"gfx1100 by default", {"gfx1100"}, "", nullptr, nullptr, true, {}, ""},
      {"gfx1100 asked, blanks around", {"gfx1100"}, "", " 1 ", nullptr, true, {true, 96, 4096, false}, ""},
      {"gfx1201 by default", {"gfx1201"}, "", nullptr, nullptr, true, {}, ""},
      {"gfx1201 asked", {"gfx1201"}, "", "1", nullptr, true, {true, 96, 4096, false}, ""},
      {"gfx1201 asked, no code for it", {"gfx1201"}, kRdnaBuildTargets, "1", nullptr, true, {}, no_kernel},
      {"gfx1102 beside a gfx1201 without code", {"gfx1102", "gfx1201"}, kRdnaBuildTargets, "1", nullptr, true, {},
       no_kernel},
      {"a setting neither 0 nor 1", {"gfx1102"}, "", "yes", nullptr, true, {true, 96, 2048, false},
       "XK_AMD_OWN_HEAT=\"yes\" is neither 0 nor 1 -- ignored: the soak heats with the die's default.\n"},
      {"gfx942 by default", {"gfx942"}, "gfx942", nullptr, nullptr, true, {true, 8 * 24, 2048, true}, ""},
      {"gfx942 without code for it", {"gfx942"}, kRdnaBuildTargets, nullptr, nullptr, true, {}, ""},
  };
  for (const auto& c : cases) {
    ScopedEnv setting(rocm::kAmdOwnHeatVariable, c.setting), edge_n(rocm::kAmdOwnHeatEdgeNVariable, c.edge_n);
    std::vector<SimCardSpec> cards;
    for (const std::string& gfx : c.gfx) cards.push_back(amdCard(gfx, 8));
    test::SimAmdRig rig(cards, 1, c.targets);
    testing::internal::CaptureStderr();
    const rocm::OwnHeatPlan plan = rocm::planOwnHeat(*rig.rt, rig.gpus, c.load_auto);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.err) << c.what;
    EXPECT_EQ(plan.enabled, c.plan.enabled) << c.what;
    if (!plan.enabled) continue;
    EXPECT_EQ(plan.read_blocks, c.plan.read_blocks) << c.what;
    EXPECT_EQ(plan.edge_n, c.plan.edge_n) << c.what;
    EXPECT_EQ(plan.all_cdna, c.plan.all_cdna) << c.what;
  }
}

nlohmann::json recordsOf(const std::string& path) {
  nlohmann::json out = nlohmann::json::array();
  for (const auto& item : test::decodeCborSequence(path)) out.push_back(item["rec"]);
  return out;
}

// With no card the stream still opens with the AMD header, every probed field marked not_supported
// with its reason, and one hotspot leg runs; the injector notices say that nothing was planted.
void expectTheStreamWithoutACard() {
  ScopedEnv stop("XK_SOAK_STOP_INJECT", "power:0:5"), verify("XK_SOAK_VERIFY_INJECT", "5"),
      vram("XK_SOAK_VRAM_INJECT", "7");
  test::TempDir dir;
  TestConfig config;
  config.telemetry_path = dir.path() + "/t.cbor";
  config.run_id = "r1";
  config.soak_seconds = 900;
  testing::internal::CaptureStderr();
  const ModuleResult r = rocm::SoakModule().run(config, {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "XK_SOAK_STOP_INJECT: NVIDIA only -- nothing is injected on an AMD card, so a clean result below proves "
            "nothing about the watchdog.\n"
            "XK_SOAK_VERIFY_INJECT: NVIDIA only -- nothing is injected on an AMD card, so a clean result below proves "
            "nothing about the detector.\n"
            "XK_SOAK_VRAM_INJECT: NVIDIA only -- nothing is injected on an AMD card, so a clean result below proves "
            "nothing about the detector.\n");
  EXPECT_EQ(r.module, "burnin");
  EXPECT_EQ(r.status, Status::Inconclusive);
  EXPECT_TRUE(r.per_gpu.empty());

  const nlohmann::json records = recordsOf(config.telemetry_path);
  ASSERT_EQ(records.size(), 3u);
  const nlohmann::json& h = records[0];
  EXPECT_EQ(h["rec"], "header");
  EXPECT_EQ(h["vendor"], "amd");
  EXPECT_EQ(h["stage"], "stress");
  EXPECT_EQ(h["module"], "burnin");
  EXPECT_EQ(h["run_id"], "r1");
  EXPECT_EQ(h["cadence_ms"], 100.0);
  std::vector<std::string> names, availability;
  for (const auto& f : h["fields"]) {
    names.push_back(f["name"]);
    availability.push_back(f.value("availability", "-"));
  }
  EXPECT_EQ(names, (std::vector<std::string>{"temp_c", "power_w", "hotspot_c", "mem_temp_c", "iteration", "fan_pct",
                                             "fan_rpm", "sm_mhz", "mem_mhz", "vddc_mv", "util_pct", "memctrl_pct",
                                             "throttled_flag"}));
  EXPECT_EQ(availability, (std::vector<std::string>{"-", "-", "not_supported", "not_supported", "-", "not_supported",
                                                    "not_supported", "not_supported", "not_supported", "not_supported",
                                                    "not_collected", "not_collected", "not_supported"}));
  EXPECT_EQ(h["fields"][2]["note"], "no GPU in this box reports a junction temperature -- asked at header time.");
  EXPECT_EQ(h["fields"][7]["note"], "no GPU in this box reports it -- asked at header time.");
  EXPECT_EQ(records[1]["kind"], "window_open");
  EXPECT_EQ(records[1]["name"], "hotspot temp");
  EXPECT_EQ(records[2]["kind"], "window_close");
}

// In a child process: the graphics probe opens the real Vulkan loader, whose CPU renderer keeps
// allocations past its unload that the leak checker would count against this test.
TEST(AmdSoakModule, WithoutACardTheStreamSaysWhatNoCardReports) {
  EXPECT_TRUE(test::inSimChild("", [] {
    expectTheStreamWithoutACard();
    return !testing::Test::HasFailure();
  }));
}

bool has(const GpuModuleResult& r, uint16_t id) { return r.metrics.count(metricName(id)) != 0; }
double valueOf(const GpuModuleResult& r, uint16_t id) {
  auto it = r.metrics.find(metricName(id));
  return it == r.metrics.end() ? -1 : it->second.v;
}

// Two cards under one graphics load, the second without a power limit reading: it is the one the
// box cannot say was heated.
TEST(AmdSoakModule, ACardWithoutAPowerLimitUnderASharedGraphicsLoadIsUnderPowered) {
  SimCardSpec plain = amdCard("gfx1100", 4);
  SimCardSpec no_limit = plain;
  no_limit.telemetry["power_limit_w"] = nullptr;
  test::SimAmdRig rig({plain, no_limit}, 100);
  StubGfxChild stub("exit 0", "exec sleep 600");
  TestConfig config;
  config.soak_seconds = 20;
  config.gfx_subprocess = true;
  const ModuleResult r = rocm::runAmdSoak(*rig.rt, config, rig.gpus, stub.program());
  ASSERT_EQ(r.per_gpu.size(), 2u);
  EXPECT_EQ(stub.calls().size(), 1u);
  EXPECT_FALSE(has(r.per_gpu[0], metric::window_under_powered_flag)) << r.per_gpu[0].evidence;
  const GpuModuleResult& card = r.per_gpu[1];
  EXPECT_EQ(card.status, Status::Warning) << card.evidence;
  EXPECT_EQ(valueOf(card, metric::window_under_powered_flag), 1);
  EXPECT_EQ(valueOf(card, metric::stress_incomplete_flag), 1);
  const std::string note =
      "this box has 2 cards and its graphics load runs on one device, so this card may not be the one it heated: its "
      "heat window stayed under its power target, and the hot checks after it may have run on a cooler die";
  ASSERT_GE(card.evidence.size(), note.size());
  EXPECT_EQ(card.evidence.substr(card.evidence.size() - note.size()), note);
  EXPECT_FALSE(has(card, metric::graphics_burn_child_failed_flag));
}



// A run from the desktop application on a card without its own heater kernel, no load asked: the
// flag starts the graphics load and is handed on to it, so the hotspot leg's burn runs as a child
// (knot scene) rather than in the application's process. With HIP_VISIBLE_DEVICES set nothing starts.
TEST(AmdSoakModule, ADesktopRunStartsTheGraphicsLoadAsAChild) {
  for (const char* hip_visible : {static_cast<const char*>(nullptr), "1"}) {
    ScopedEnv hip("HIP_VISIBLE_DEVICES", hip_visible);
    test::SimAmdRig rig(amdCard("gfx1100", 4), 100);
    StubGfxChild stub("exit 0", "exec sleep 600");
    TestConfig config;
    config.soak_seconds = 20;
    config.load_auto = false;
    config.desktop_run = true;
    const ModuleResult r = rocm::runAmdSoak(*rig.rt, config, rig.gpus, stub.program());
    ASSERT_EQ(r.per_gpu.size(), 1u);
    const std::vector<std::string> calls = stub.calls();
    if (hip_visible != nullptr) {
      EXPECT_TRUE(calls.empty()) << "HIP_VISIBLE_DEVICES=" << hip_visible;
      continue;
    }
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], stub.program() + " gfx 20 --gfx-scene knot --gfx-no-telemetry --gfx-vendor-id 4098");
    EXPECT_FALSE(has(r.per_gpu[0], metric::graphics_burn_frames_count)) << "no burn ran in process";
    EXPECT_FALSE(has(r.per_gpu[0], metric::graphics_burn_child_failed_flag)) << r.per_gpu[0].evidence;
  }
}
// One card under a graphics child on both legs: the edge leg's child fails at once, the hotspot
// leg's renders until the leg stops it. The card's result names the failed edge child after the merge.
TEST(AmdSoakModule, AFailedEdgeChildIsNamedAfterTheMerge) {
  test::SimAmdRig rig(amdCard("gfx1100", 4), 100);
  StubGfxChild stub("exit 2", "exec sleep 600");
  TestConfig config;
  config.soak_seconds = 120;
  config.gfx_subprocess = true;
  const ModuleResult r = rocm::runAmdSoak(*rig.rt, config, rig.gpus, stub.program());
  ASSERT_EQ(r.per_gpu.size(), 1u);
  const GpuModuleResult& card = r.per_gpu[0];
  const std::vector<std::string> calls = stub.calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], stub.program() +
                          " gfx 120 --gfx-scene raymarch --gfx-no-telemetry --gfx-furgrid --gfx-venc --gfx-vendor-id 4098");
  EXPECT_EQ(calls[1], stub.program() + " gfx 120 --gfx-scene knot --gfx-no-telemetry --gfx-vendor-id 4098");
  EXPECT_EQ(valueOf(card, metric::edge_window_child_failed_flag), 1);
  EXPECT_LT(valueOf(card, metric::edge_window_s), 60) << "the edge window ends on its failed load";
  EXPECT_GE(valueOf(card, metric::hotspot_window_s), 120);
}

// A gfx1102 heats with its own kernels by default: an edge and a hotspot leg of 120 s each, marked in
// the stream under the AMD header, merged into one result. Its memory is held as pattern ranges, as
// the short form's cards hold it: the legs are the subject, not the words of its buffers.
TEST(AmdSoakModule, AGfx1102HeatsWithItsOwnKernelsOverTwoLegs) {
  SimCardSpec card = amdCard("gfx1102", 4);
  card.memory_ranges = true;
  test::SimAmdRig rig(card, 25);
  test::TempDir dir;
  TestConfig config;
  config.soak_seconds = 240;
  config.telemetry_path = dir.path() + "/t.cbor";
  const ModuleResult r = rocm::runAmdSoak(*rig.rt, config, rig.gpus, "/nonexistent/quenvale");
  ASSERT_EQ(r.per_gpu.size(), 1u);
  const GpuModuleResult& result = r.per_gpu[0];
  EXPECT_EQ(result.status, Status::Pass) << result.evidence << [&] {
    std::string all;
    for (const auto& [name, m] : result.metrics) all += "\n" + name + " " + std::to_string(m.v);
    return all;
  }();
  EXPECT_EQ(valueOf(result, metric::heater_own_kernels_flag), 1);
  for (uint16_t id : {metric::edge_window_s, metric::edge_window_power_w_mean, metric::edge_window_edge_c_peak,
                      metric::hotspot_window_s, metric::hotspot_window_power_w_mean})
    EXPECT_TRUE(has(result, id)) << metricName(id);
  EXPECT_GE(valueOf(result, metric::edge_window_s), 120);
  EXPECT_GE(valueOf(result, metric::hotspot_window_s), 120);
  const nlohmann::json records = recordsOf(config.telemetry_path);
  EXPECT_EQ(records[0]["vendor"], "amd");
  std::vector<std::string> windows;
  for (const auto& rec : records) {
    if (rec["rec"] == "mark" && rec["kind"].get<std::string>().rfind("window_", 0) == 0)
      windows.push_back(rec["kind"].get<std::string>() + " " + rec["name"].get<std::string>());
  }
  EXPECT_EQ(windows, (std::vector<std::string>{"window_open edge temp/power", "window_close edge temp/power",
                                               "window_open hotspot temp", "window_close hotspot temp"}));
}

}  // namespace
}  // namespace amd_soak_module_test
}  // namespace xk
