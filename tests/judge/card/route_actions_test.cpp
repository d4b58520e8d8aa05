/*
 * Checks what the routes of the card judge add through their main action or their fallback, and
 * the helpers that pick a finding code. run() lets a table row fill in the evidence and a JSON
 * view, looks the route up by name, calls one of its two functions and compares the resulting
 * findings and candidates as short text lines. Later tests check the code choice alone, several
 * routes writing to one card, and metric values that are not usable numbers.
 */
#include "judge/card/route_actions.h"

#include <gtest/gtest.h>

#include <functional>

namespace xk::route_actions_test {
namespace {

using nlohmann::json;

// "code/effect/reason@source", then " [components]" and " {args}" when present.
std::vector<std::string> lines(const std::vector<Finding>& list) {
  std::vector<std::string> out;
  for (const Finding& f : list) {
    // An empty reason class leaves the slash directly before the @, as in vram/fault/@route:vram.
    std::string line = f.code + "/" + f.effect + "/" + f.reason_class + "@" + f.source;
    if (!f.components.empty()) {
      line += " [";
      for (std::size_t i = 0; i < f.components.size(); ++i) {
        if (i > 0) line += ",";
        line += f.components[i];
      }
      line += "]";
    }
    // Json objects keep their keys sorted and whole doubles are written with a decimal point, so
    // the expected text reads {"brake_share":0.75,"clock_mhz":900.0,"max_mhz":2100.0} in whatever
    // order the action adds them.
    if (!isEmptyJsonValue(f.args)) line.append(" ").append(f.args.dump());
    out.push_back(line);
  }
  return out;
}

// "class@source" or "subject:S@source".
std::vector<std::string> candidateLines(const std::vector<CandidateEntry>& list) {
  std::vector<std::string> out;
  for (const CandidateEntry& c : list) out.push_back((c.class_name.empty() ? "subject:" + c.subject : c.class_name) + "@" + c.source);
  return out;
}

FiredClass fired(const char* name, std::vector<std::string> components, std::vector<std::string> candidates) {
  FiredClass c{name, {}};
  c.summary.components = std::move(components);
  for (std::string& k : candidates) c.summary.candidates.push_back({std::move(k), "basis"});
  return c;
}

struct Case {
  const char* name;
  const char* route;
  bool fallback;
  std::function<void(CardEvidence&, json&)> setup;  // the evidence and the view it points at
  std::vector<std::string> findings;
  std::vector<std::string> candidates;
};

void run(const Case& c) {
  json view = {{"modules", json::array()}};
  CardEvidence ev;
  ev.vendor = Vendor::NVIDIA;
  // Setup comes first because it may replace parts of view and keep pointers to entries inside it.
  // Changing view after this point could leave those pointers dangling, so the RunView is built
  // only once the view is complete.
  c.setup(ev, view);
  ev.view = &view;
  const RunView read = readRunView(view);
  ev.run = &read;
  const RouteActions* row = findRouteActions(c.route);
  // A failed ASSERT leaves run() but not the calling test, so the other rows still run, and no
  // call is made through a null pointer.
  ASSERT_NE(row, nullptr) << c.name;
  const RouteFn fn = c.fallback ? row->fallback : row->action;
  ASSERT_NE(fn, nullptr) << c.name;
  CardFindings card;
  fn(ev, RunFacts{}, card);
  EXPECT_EQ(lines(card.findings), c.findings) << c.name;
  EXPECT_EQ(candidateLines(card.candidates), c.candidates) << c.name;
}

json burnin(json metrics) { return {{"module", "burnin"}, {"stage", "stress"}, {"per_gpu", {{{"gpu_index", 0}, {"metrics", std::move(metrics)}}}}}; }

TEST(RouteActions, ComputeMemoryThermalAndPowerRoutes) {
  const auto none = [](CardEvidence&, json&) {};
  // thermal_dependent turns the fired class's components and then its candidates into card
  // candidates: the empty name is skipped and gpu_core, present in both lists, is kept once. It
  // adds its finding even when its class has not fired. The vram and compute_cold actions put the
  // components on the finding itself and add no candidates.
  const Case cases[] = {
      {"thermal_dependent copies the class's components, then its candidates", "thermal_dependent", false,
       [](CardEvidence& ev, json&) { ev.fired_classes = {fired("thermal_dependent", {"gpu_core", ""}, {"thermal_pad", "gpu_core"})}; },
       {"compute_hot_only/fault/@route:thermal_dependent"},
       {"gpu_core@route:thermal_dependent", "thermal_pad@route:thermal_dependent"}},
      {"thermal_dependent without its class still adds the finding", "thermal_dependent", false, none,
       {"compute_hot_only/fault/@route:thermal_dependent"}, {}},
      {"thermal_dependent fallback suspects the thermal pad", "thermal_dependent", true,
       [](CardEvidence& ev, json&) { ev.hot_miss_exact = true; },
       {"compute_hot_exact/incomplete/unconfirmed@route:thermal_dependent"}, {"thermal_pad@route:thermal_dependent"}},
      {"but not on an Apple card", "thermal_dependent", true, [](CardEvidence& ev, json&) { ev.vendor = Vendor::APPLE; },
       {"compute_hot_tolerance/incomplete/unconfirmed@route:thermal_dependent"}, {}},
      {"hot_untested_cold fallback with exact-stack misses only", "hot_untested_cold", true,
       [](CardEvidence& ev, json&) {
         ev.stack_miss = true;
         // With no vendor the thermal pad is still suspected; it is the Apple row above that
         // leaves it out.
         ev.vendor = kNoVendor;
       },
       {"compute_exact_stack/incomplete/unconfirmed@route:hot_untested_cold"}, {"thermal_pad@route:hot_untested_cold"}},
      {"hot_untested_cold fallback otherwise", "hot_untested_cold", true,
       [](CardEvidence& ev, json&) { ev.stack_miss = ev.non_stack_miss = true; },
       {"compute_hot_no_cold/incomplete/unconfirmed@route:hot_untested_cold"}, {"thermal_pad@route:hot_untested_cold"}},
      {"vram blames the class's components", "vram", false,
       [](CardEvidence& ev, json&) { ev.fired_classes = {fired("vram", {"vram_cell"}, {"memory_controller"})}; },
       {"vram/fault/@route:vram [vram_cell]"}, {}},
      {"compute_unvalidated", "compute_unvalidated", false, none, {"noexec/not_tested/@route:compute_unvalidated"}, {}},
      {"compute_cold", "compute_cold", false,
       [](CardEvidence& ev, json&) { ev.fired_classes = {fired("compute_cold", {"gpu_core"}, {})}; },
       {"compute_cold/fault/@route:compute_cold [gpu_core]"}, {}},
      {"block keeps the candidates that failed, repeats included", "block_fault", false,
       [](CardEvidence& ev, json&) {
         ev.block_fault_classes = {"rt_core"};
         // Only candidates that are also in block_fault_classes reach the finding. media_engine is
         // not and drops out, while rt_core stays twice because the filter does not remove
         // repeats.
         ev.fired_classes = {fired("block_fault", {}, {"rt_core", "media_engine", "rt_core"})};
       },
       {"block/fault/@route:block_fault [rt_core,rt_core]"}, {}},
      {"block with no failed class among the candidates", "block_fault", false,
       [](CardEvidence& ev, json&) {
         ev.block_fault_classes = {"pcie_link"};
         ev.fired_classes = {fired("block_fault", {}, {"rt_core"})};
       },
       {"block/fault/@route:block_fault"}, {}},
      {"block_fault fallback", "block_fault", true,
       [](CardEvidence& ev, json&) { ev.fired_classes = {fired("block_fault", {}, {"rt_core"})}; },
       {"block_fault/incomplete/unconfirmed@route:block_fault"}, {"rt_core@route:block_fault"}},
      {"vrm through the idle pulse brake", "vrm", false,
       [](CardEvidence& ev, json& view) {
         view["modules"] = {{{"module", "pulse"}, {"per_gpu", {{{"metrics", {{"pulse_idle_power_brake_flag", 1}}}}}}}};
         // The fired class names vrm_power, yet the expected candidates are the host and the power
         // connector: once the brake is seen, the class's own component is not used. It comes
         // through in the fallback row further down.
         ev.fired_classes = {fired("vrm", {"vrm_power"}, {})};
       },
       {R"(power_brake_held/incomplete/unconfirmed@route:vrm {"at_idle":1.0})"},
       {"subject:host@route:vrm", "power_connector@route:vrm"}},
      {"vrm through the held brake after a heat window", "vrm", false,
       [](CardEvidence& ev, json& view) {
         // The 30 in edge_window_s provides the heat window, and the mean clock of 900 is then
         // left out of the arguments although it is present.
         view["modules"] = {burnin({{"throttle_hardware_brake_frac", 0.5}, {"edge_window_s", 30}, {"soak_core_clock_mhz_mean", 900}})};
         ev.burnin_entry = &view["modules"][0]["per_gpu"][0];
       },
       {R"(power_brake_held/incomplete/unconfirmed@route:vrm {"brake_share":0.5})"},
       {"subject:host@route:vrm", "power_connector@route:vrm"}},
      {"vrm through the held brake with no heat window names the clocks", "vrm", false,
       [](CardEvidence& ev, json& view) {
         view["modules"] = {burnin({{"throttle_hardware_brake_frac", 0.75}, {"soak_core_clock_mhz_mean", 900}})};
         // The highest clock comes from the inventory entry and the measured one from the burn-in
         // metrics. Without a heat window both join the brake share in the arguments.
         view["gpus"] = {{{"max_sm_mhz", 2100}}};
         ev.burnin_entry = &view["modules"][0]["per_gpu"][0];
         ev.inventory_entry = &view["gpus"][0];
       },
       {R"(power_brake_held/incomplete/unconfirmed@route:vrm {"brake_share":0.75,"clock_mhz":900.0,"max_mhz":2100.0})"},
       {"subject:host@route:vrm", "power_connector@route:vrm"}},
      {"vrm fallback", "vrm", true, [](CardEvidence& ev, json&) { ev.fired_classes = {fired("vrm", {"vrm_power"}, {})}; },
       {"vrm_marginal/incomplete/unconfirmed@route:vrm"}, {"vrm_power@route:vrm"}},
      {"thermal_throttle", "thermal_throttle", false, none, {"compute_wrong_hot/fault/@route:thermal_throttle"}, {}},
      {"thermal_throttle fallback on a card whose own checks passed adds nothing", "thermal_throttle", true,
       [](CardEvidence& ev, json&) { ev.fired_classes = {fired("thermal_throttle", {"gpu_core"}, {})}; }, {}, {}},
      {"thermal_throttle fallback after an on-card failure", "thermal_throttle", true,
       [](CardEvidence& ev, json&) {
         // This flag is what lets the fallback add a finding; the row above, without it, adds
         // nothing. With exact and tolerance misses together, the tolerance code is chosen.
         ev.on_card_check_failed = true;
         ev.hot_miss_exact = ev.hot_miss_tolerance = true;
       },
       {"compute_hot_tolerance/incomplete/unconfirmed@route:thermal_throttle"}, {}},
      {"fan names the commanded speed of the stalled entry", "fan", false,
       [](CardEvidence& ev, json& view) {
         // The fan speed of 80 percent is copied into the arguments although the tachometer shows
         // 0. In the next row, without a stalled entry, the finding carries no speed.
         view["modules"] = {burnin({{"fan_pct_peak", 80}, {"fan_rpm_peak", 0}})};
         ev.fan_stall_entry = &view["modules"][0]["per_gpu"][0];
         ev.fired_classes = {fired("fan", {"fan"}, {})};
       },
       {R"(fan_tach_zero/incomplete/unconfirmed@route:fan {"fan_pct":80.0})"}, {"fan@route:fan"}},
      {"fan without a stalled entry", "fan", false, none, {"fan_tach_zero/incomplete/unconfirmed@route:fan"}, {}},
      {"raster", "raster", false, none, {"raster/incomplete/unconfirmed@route:raster"}, {}},
      {"unclear with exact-stack misses only", "unclear", false, [](CardEvidence& ev, json&) { ev.stack_miss = true; },
       {"compute_exact_stack/incomplete/unconfirmed@route:unclear"}, {}},
      {"unclear", "unclear", false, none, {"unclear/incomplete/unconfirmed@route:unclear"}, {}},
  };
  for (const Case& c : cases) run(c);
}

TEST(RouteActions, ExactnessAndRasterCodes) {
  struct Exact {
    bool stack, non_stack, hot_exact, hot_tolerance;
    const char* code;
  };
  // Exact-stack misses decide the code only when there are no other misses. Otherwise
  // compute_hot_exact needs exact hot misses and no tolerance misses; a mixture of the two, or
  // neither, falls to compute_hot_tolerance.
  const Exact exact[] = {
      {true, false, false, false, "compute_exact_stack"},   {true, true, true, false, "compute_hot_exact"},
      {false, false, true, true, "compute_hot_tolerance"},  {false, false, false, false, "compute_hot_tolerance"},
  };
  for (const Exact& e : exact) {
    CardEvidence ev;
    ev.stack_miss = e.stack;
    ev.non_stack_miss = e.non_stack;
    ev.hot_miss_exact = e.hot_exact;
    ev.hot_miss_tolerance = e.hot_tolerance;
    EXPECT_EQ(exactnessCode(ev), e.code);
  }
  struct Raster {
    json metrics;
    const char* code;
  };
  // Disagreeing tiles give raster_tiles only while no mismatch is counted: 2 tiles with 1 mismatch
  // is plain raster, or raster_compute_only when the compute-only flag is 1. A flag that holds
  // text counts as not set.
  const Raster raster[] = {
      {json::object(), "raster"},
      {{{"graphics_verify_tiles_disagree_count", 2}}, "raster_tiles"},
      {{{"graphics_verify_tiles_disagree_count", 2}, {"graphics_verify_mismatches_count", 1}, {"graphics_verify_compute_only_flag", 1}},
       "raster_compute_only"},
      {{{"graphics_verify_tiles_disagree_count", 2}, {"graphics_verify_mismatches_count", 1}}, "raster"},
      {{{"graphics_verify_compute_only_flag", "junk"}}, "raster"},
  };
  for (const Raster& r : raster) {
    const json view = {{"modules", {{{"module", "gfx-verify"}, {"per_gpu", {{{"metrics", r.metrics}}}}}}}};
    const RunView read = readRunView(view);
    CardEvidence ev;
    ev.view = &view;
    ev.run = &read;
    EXPECT_EQ(rasterFindingCode(ev), r.code) << r.metrics.dump();
  }
}

TEST(RouteActions, TheFirstFindingAndTheFirstCandidateStay) {
  json view = {{"modules", json::array()}};
  const RunView read = readRunView(view);
  CardEvidence ev;
  ev.view = &view;
  ev.run = &read;
  ev.stack_miss = true;
  ev.fired_classes = {fired("vrm", {"thermal_pad"}, {}), fired("hot_untested_cold", {}, {})};
  CardFindings card;
  // The three calls share one card. The vrm fallback adds thermal_pad from its class, then unclear
  // adds compute_exact_stack because of the stack misses. The hot_untested_cold fallback would add
  // that same code and that same candidate under its own source, and both are dropped. The order
  // of the calls therefore decides which source remains in the expected text.
  findRouteActions("vrm")->fallback(ev, RunFacts{}, card);
  findRouteActions("unclear")->action(ev, RunFacts{}, card);
  findRouteActions("hot_untested_cold")->fallback(ev, RunFacts{}, card);
  EXPECT_EQ(lines(card.findings), (std::vector<std::string>{"vrm_marginal/incomplete/unconfirmed@route:vrm",
                                                            "compute_exact_stack/incomplete/unconfirmed@route:unclear"}));
  EXPECT_EQ(candidateLines(card.candidates), (std::vector<std::string>{"thermal_pad@route:vrm"}));
}

TEST(RouteActions, NegativeOrTextMetricsCountAsZero) {
  // Two entries carry the same metric, one as -1 and one as text. Neither may pull the maximum
  // below 0 or stop the search, so the result is the same as for a flag that was not set.
  const json view = {{"modules",
                      {{{"module", "pulse"}, {"per_gpu", {{{"metrics", {{"pulse_idle_power_brake_flag", -1}}}}}}},
                       {{"module", "pulse"}, {"per_gpu", {{{"metrics", {{"pulse_idle_power_brake_flag", "x"}}}}}}}}}};
  const RunView read = readRunView(view);
  CardEvidence ev;
  ev.view = &view;
  ev.run = &read;
  EXPECT_EQ(maxMetricOnCard(ev, metric::pulse_idle_power_brake_flag), 0);
}

}  // namespace
}  // namespace xk::route_actions_test
