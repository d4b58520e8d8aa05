#include "judge/card/run_state_routes.h"

#include <gtest/gtest.h>

#include "judge/card/route_actions.h"

namespace xk::run_state_routes_test {
namespace {

using nlohmann::json;

std::vector<std::string> lines(const std::vector<Finding>& list) {
  std::vector<std::string> out;
  for (const Finding& f : list) {
    std::string line = f.code + "/" + f.effect + "/" + f.reason_class + "@" + f.source;
    if (!f.module.empty()) line.append(" in ").append(f.module).append(f.stage.empty() ? "" : "/").append(f.stage);
    if (!isEmptyJsonValue(f.args)) line.append(" ").append(f.args.dump());
    // The words the summary lines phrase are the texts the arguments are written with.
    EXPECT_EQ(f.words.step, f.args.value("step", "")) << line;
    EXPECT_EQ(f.words.why, f.args.value("why", "")) << line;
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> findingsOf(const CardEvidence& ev, RouteFn fn) {
  CardFindings card;
  fn(ev, RunFacts{}, card);
  return lines(card.findings);
}

TEST(RunStateRoutes, WorkerFindings) {
  struct Case {
    std::vector<std::string> dispositions;
    bool measured;
    std::vector<std::string> findings;
  };
  const Case cases[] = {
      {{}, false, {"crash/not_tested/@route:crash"}},
      {{"crashed", "missing"}, false, {"crash/not_tested/@worker:crashed"}},
      {{"timeout"}, true, {R"(watchdog/incomplete/unconfirmed@worker:timeout {"step":"gemm"})"}},
      {{"timeout"}, false, {"hung/not_tested/@worker:timeout"}},
      {{"device_lost", "interrupted", "operator_stop", "spawn_failed", "zzz"},
       false,
       {"device_lost/not_tested/@worker:device_lost", "interrupted/not_tested/@worker:interrupted",
        "stopped/not_tested/@worker:operator_stop", "crash/not_tested/@worker:spawn_failed"}},
  };
  for (const Case& c : cases) {
    CardEvidence ev;
    ev.worker_dispositions = c.dispositions;
    ev.any_measured = c.measured;
    ev.last_step = "gemm";
    EXPECT_EQ(findingsOf(ev, crashRoute), c.findings) << ::testing::PrintToString(c.dispositions);
  }
  CardEvidence ev;
  ev.worker_dispositions = {"timeout"};
  ev.any_measured = true;  // no last step reached: no argument
  EXPECT_EQ(findingsOf(ev, crashRoute), std::vector<std::string>{"watchdog/incomplete/unconfirmed@worker:timeout"});
}

json card(const char* vendor, json modules) { return {{"gpus", {{{"vendor", vendor}}}}, {"modules", std::move(modules)}}; }

json moduleWith(const char* step, json entry) { return {{"module", step}, {"per_gpu", {std::move(entry)}}}; }

TEST(RunStateRoutes, MarkerFindings) {
  struct Case {
    const char* vendor;
    json metrics;
    std::vector<std::string> findings;
  };
  const Case cases[] = {
      {"apple", {{"vram_undertested_flag", 1}, {"vram_free_frac", 0.95}},
       {"memory_in_use/incomplete/bench@marker:vram_undertested_flag in vram"}},
      {"nvidia", {{"vram_undertested_flag", 1}, {"vram_free_frac", 0.7}},
       {"memory_not_granted/incomplete/tool@marker:vram_undertested_flag in vram"}},
      {"nvidia", {{"vram_undertested_flag", 1}, {"vram_free_frac", 0.69}},
       {"memory_in_use/incomplete/bench@marker:vram_undertested_flag in vram"}},
      {"nvidia", {{"vram_undertested_flag", 1}}, {"memory_in_use/incomplete/bench@marker:vram_undertested_flag in vram"}},
      {"nvidia", {{"vram_memgetinfo_fallback_flag", 1}, {"vram_noexec_partial_flag", 1}},
       {"partial_memory/incomplete/tool@marker:vram_noexec_partial_flag in vram",
        "vram_coverage_second_hand/incomplete/tool@marker:vram_memgetinfo_fallback_flag in vram"}},
      {"nvidia", {{"power_cap_below_verdict_flag", 1}, {"power_limit_w", 200}, {"power_limit_default_w", 300}},
       {R"(power_cap_below_verdict_flag/incomplete/conditions@marker:power_cap_below_verdict_flag in vram {"cap_w":200.0,"default_w":300.0})"}},
      {"nvidia", {{"power_cap_below_verdict_flag", 1}, {"power_limit_w", 200}},
       {"power_cap_below_verdict_flag/incomplete/conditions@marker:power_cap_below_verdict_flag in vram"}},
      {"nvidia", {{"telemetry_sane_flag", 0}}, {"telemetry_sane_flag/incomplete/unconfirmed@marker:telemetry_sane_flag in vram"}},
  };
  for (const Case& c : cases) {
    const json view = card(c.vendor, {moduleWith("vram", {{"metrics", c.metrics}})});
    const CardEvidence ev = gatherCardEvidence(readRunView(view), 0, RunFacts{}, defaultProofTables(), {});
    EXPECT_EQ(findingsOf(ev, notCertifiableRoute), c.findings) << c.metrics.dump();
  }
}

TEST(RunStateRoutes, StepsThatCouldNotRun) {
  const auto failed = [](const char* kind, const char* context) {
    return json{{"gpu_index", 0}, {"status", "Inconclusive"}, {"failure", {{"kind", kind}, {"context", context}}}};
  };
  struct Case {
    const char* name;
    json modules;
    std::vector<FiredClass> fired;
    std::vector<std::string> findings;
  };
  const Case cases[] = {
      {"an unexplained collective timeout", {moduleWith("nccl", failed("timeout", "no answer"))}, {},
       {R"(collective_failed/incomplete/bench@route:could_not_run in nccl {"deadline_s":120.0,"step":"nccl","why":"timeout"})"}},
      {"a collective cuda_error has no deadline", {moduleWith("nccl", failed("cuda_error", "ncclAllReduce"))}, {},
       {R"(collective_failed/incomplete/bench@route:could_not_run in nccl {"step":"nccl","why":"cuda_error"})"}},
      {"a fabric class explains the collective", {moduleWith("nccl", failed("timeout", "no answer"))},
       {FiredClass{"fabric", {}}},
       {R"(step/not_tested/@route:could_not_run in nccl {"step":"nccl","why":"timeout"})"}},
      {"a lost device explains it too", {moduleWith("nccl", failed("cuda_error", "an illegal instruction"))}, {},
       {R"(step/not_tested/@route:could_not_run in nccl {"step":"nccl","why":"cuda_error"})"}},
      {"an undertested sweep", {moduleWith("vram", [&] {
                                  json e = failed("timeout", "slow");
                                  e["metrics"] = {{"vram_undertested_flag", 1}, {"vram_free_frac", 0.9}};
                                  return e;
                                }())},
       {}, {"memory_not_granted/incomplete/tool@route:could_not_run in vram"}},
  };
  for (const Case& c : cases) {
    const json view = card("nvidia", c.modules);
    const CardEvidence ev = gatherCardEvidence(readRunView(view), 0, RunFacts{}, defaultProofTables(), c.fired);
    EXPECT_EQ(findingsOf(ev, couldNotRunRoute), c.findings) << c.name;
  }
}

TEST(RunStateRoutes, UnmatchedStepsHaveNoEntryAndOneFindingPerCode) {
  CardEvidence ev;
  const json view = card("nvidia", json::array());
  const RunView read = readRunView(view);
  ev.view = &view;
  ev.run = &read;
  ev.unmeasured_steps = {{"gemm", 0, "lost", false, "crashed"}, {"sm-check", 0, "lost", false, "crashed"}};
  CardFindings out;
  couldNotRunRoute(ev, RunFacts{}, out);
  ASSERT_EQ(out.findings.size(), 1u);
  EXPECT_EQ(out.findings[0].entry, nullptr);
  EXPECT_EQ(lines(out.findings)[0], R"(step/not_tested/@route:could_not_run in gemm {"step":"gemm","why":"crashed"})");
}

TEST(RunStateRoutes, LinksAndXids) {
  const json quiet = card("nvidia", {moduleWith("gemm", {{"gpu_index", 0}, {"status", "Pass"}})});
  const json retrained = card("nvidia", {moduleWith("nccl", {{"gpu_index", 0}, {"metrics", {{"nvlink_fault_delta_count", 2}}}}),
                                         moduleWith("interconnect", {{"gpu_index", 0}, {"metrics", {{"p2p_nvlink_fault_delta_count", 1}, {"xid_critical_count_peak", 3}}}})});
  const RunView quiet_read = readRunView(quiet);
  const RunView retrained_read = readRunView(retrained);
  CardEvidence ev;
  ev.view = &quiet;
  ev.run = &quiet_read;
  EXPECT_EQ(findingsOf(ev, fabricRoute), std::vector<std::string>{"fabric_retrained/anomaly/unconfirmed@route:fabric"});
  EXPECT_EQ(findingsOf(ev, xidUnderLoadRoute), std::vector<std::string>{R"(xid_under_load/anomaly/unconfirmed@route:xid_under_load {"n":0.0})"});
  ev.view = &retrained;
  ev.run = &retrained_read;
  EXPECT_EQ(findingsOf(ev, fabricRoute), std::vector<std::string>{R"(fabric_retrained/anomaly/unconfirmed@route:fabric {"n":3.0})"});
  EXPECT_EQ(findingsOf(ev, xidUnderLoadRoute), std::vector<std::string>{R"(xid_under_load/anomaly/unconfirmed@route:xid_under_load {"n":3.0})"});
  EXPECT_EQ(findingsOf(ev, pcieRoute), std::vector<std::string>{"pcie_aer_history/incomplete/tool@route:pcie"});
  EXPECT_EQ(findingsOf(ev, driverResetRoute), std::vector<std::string>{"driver_reset/not_tested/@route:driver_reset"});
}

TEST(RunStateRoutes, FabricHistoryAndScopeFallbacks) {
  CardEvidence ev;
  ev.fired_classes = {FiredClass{"fabric_history", {}}};
  ev.fired_classes[0].summary.components = {"fabric_link"};
  CardFindings out;
  fabricHistoryRoute(ev, RunFacts{}, out);
  fabricHistoryFallback(ev, RunFacts{}, out);
  EXPECT_EQ(lines(out.findings), (std::vector<std::string>{"fabric_history_unmeasured/incomplete/tool@route:fabric_history",
                                                           "fabric_not_loaded/incomplete/scope@route:fabric_history"}));
  EXPECT_EQ(lines(out.observations), std::vector<std::string>{"fabric_history/observation/@route:fabric_history"});
  ASSERT_EQ(out.candidates.size(), 1u);
  EXPECT_EQ(out.candidates[0].class_name, "fabric_link");

  EXPECT_EQ(findingsOf(ev, inventoryOnlyFallback), std::vector<std::string>{"nothing_measured/not_tested/@route:inventory_only"});
  EXPECT_EQ(findingsOf(ev, capabilityOnlyFallback), std::vector<std::string>{"unchecked/incomplete/scope@route:capability_only"});
}

}  // namespace
}  // namespace xk::run_state_routes_test
