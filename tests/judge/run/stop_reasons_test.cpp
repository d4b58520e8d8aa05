/*
 * Pins down which parts a stopped run puts under suspicion and which sentence tells the user why
 * it stopped. Small builders make run documents holding just the workers' disposition and detail
 * and the modules' rows; each goes with a set of signals into stopReasonCandidates, and the result
 * is flattened to pairs so that whole lists compare in order. One table varies the evidence and
 * the place of the stop, with timed-out workers; the next keeps the place fixed and varies what
 * ended the run. Sentences are mostly matched by their opening words, which leaves the rest of
 * their text free to change.
 */
#include "judge/run/stop_reasons.h"

#include <gtest/gtest.h>

namespace xk::stop_reasons_test {
namespace {
using nlohmann::json;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// Keeps the order and any duplicates, so an expected list also fixes which suspect comes first.
Pairs pairs(const std::vector<FaultCandidate>& candidates) {
  Pairs out;
  for (const FaultCandidate& c : candidates) out.emplace_back(c.fault_class, c.basis);
  return out;
}

// Each detail becomes one worker, in the order given, and all of them timed out, a disposition
// that lets the place of the stop count. Without details the workers array is present but empty.
json doc(std::vector<json> modules, std::vector<std::string> details = {}) {
  json workers = json::array();
  for (const std::string& d : details) workers.push_back({{"disposition", "timeout"}, {"detail", d}});
  return {{"run", {{"partial", {{"workers", workers}}}}}, {"modules", std::move(modules)}};
}
// The extra braces around the row make per_gpu an array with one object; one pair fewer would turn
// the row itself into the value.
json step(const char* name, const char* stage, json metrics = json::object()) {
  return {{"module", name}, {"stage", stage}, {"per_gpu", {{{"gpu_index", 0}, {"metrics", std::move(metrics)}}}}};
}

TEST(StopReasons, CandidatesFromTheEvidenceAndWhereTheRunStopped) {
  // A stop in the soak suspects two parts, the pad before the power stage.
  const std::pair<std::string, std::string> soak_heat{"thermal_pad", "stopped during the loaded soak"};
  const std::pair<std::string, std::string> soak_power{"vrm_power", "stopped during the loaded soak"};
  const std::pair<std::string, std::string> arithmetic{"gpu_core", "stopped during the arithmetic checks"};
  struct Case {
    const char* what;
    json document;
    std::set<std::string> signals;
    Pairs candidates;
  };
  // Signals come first and the place of the stop adds to them, but a fault class is listed once.
  // In the second row thermal_throttle already gives thermal_pad, so the soak stop adds just
  // vrm_power; in the third the miscompare's basis stands and the arithmetic one is not added.
  const Case cases[] = {
      {"nothing to go on", doc({}), {}, {}},
      {"throttling and a miscompare before a soak stop",
       doc({step("burnin", "stress")}),
       {"thermal_throttle", "miscompute"},
       {{"thermal_pad", "thermal throttling recorded before the stop"},
        {"gpu_core", "a miscompare recorded before the stop"},
        soak_power}},
      {"a miscompare during the arithmetic checks keeps its basis",
       doc({step("gemm", "stress")}),
       {"miscompute"},
       {{"gpu_core", "a miscompare recorded before the stop"}}},
      {"the worker names the step by its prefix", doc({step("burnin", "stress")}, {"sm-check-cold: no answer"}), {},
       {arithmetic}},
      {"vram-cold is the memory sweep", doc({}, {"vram-cold"}), {}, {{"vram_channel", "stopped during the memory sweep"}}},
      {"a pulse worker makes it a soak", doc({step("gemm", "performance")}, {"pulse 3"}), {}, {soak_heat, soak_power}},
      {"a later worker overrides an earlier one", doc({}, {"pulse", "vram"}), {},
       {{"vram_channel", "stopped during the memory sweep"}}},
      {"burn is not burnin", doc({step("perf", "performance")}, {"burn"}), {}, {}},
      {"the AMD high-water line without throttling",
       doc({step("perf", "performance", {{"hotspot_over_throttle_proxy_flag", 1}})}),
       {},
       {{"thermal_pad",
         "the junction reached our AMD high-water line before the stop (our own line -- AMD reports no throttle "
         "reason)"}}},
      {"the power brake", doc({}), {"vrm_marginal_flag"},
       {{"vrm_power", "a hardware power brake under the current steps before the stop, with no cap or heat reason "
                      "beside it"}}},
  };
  for (const Case& c : cases) EXPECT_EQ(pairs(stopReasonCandidates(c.document, c.signals)), c.candidates) << c.what;
}

// Where a run stopped points at a part of the card only when the program does not know what ended
// it: the operator's stop, a refused write and a kill while the computer kept running leave the
// evidence-based candidates alone.
TEST(StopReasons, AStopFromOutsideTheCardSuspectsNoStep) {
  // An empty host_boot leaves the member out of the worker altogether. The burnin row would
  // suggest a soak, so a memory suspect shows that the worker's detail outranks the modules.
  const auto stoppedIn = [](const char* disposition, const char* host_boot) {
    json worker = {{"disposition", disposition}, {"detail", "vram (module_start)"}};
    if (*host_boot) worker["host_boot"] = host_boot;
    return json{{"run", {{"partial", {{"workers", {worker}}}}}}, {"modules", {step("burnin", "stress")}}};
  };
  const Pairs memory = {{"vram_channel", "stopped during the memory sweep"}};
  // For an interrupted worker the host_boot value decides: "same" clears the suspicion, while
  // "restarted" or no value leaves the memory sweep suspect.
  const struct {
    const char* disposition;
    const char* host_boot;
    Pairs candidates;
  } cases[] = {
      {"interrupted", "same", {}},
      {"interrupted", "restarted", memory},
      {"interrupted", "", memory},
      {"operator_stop", "", {}},
      {"write_failed", "", {}},
      {"timeout", "", memory},
      {"device_lost", "", memory},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairs(stopReasonCandidates(stoppedIn(c.disposition, c.host_boot), {})), c.candidates)
        << c.disposition << " " << c.host_boot;
  }
  // The evidence stays a candidate whatever stopped the run.
  EXPECT_EQ(pairs(stopReasonCandidates(stoppedIn("interrupted", "same"), {"miscompute"})),
            (Pairs{{"gpu_core", "a miscompare recorded before the stop"}}));
  EXPECT_EQ(pairs(stopReasonCandidates(stoppedIn("operator_stop", ""), {"thermal_throttle"})),
            (Pairs{{"thermal_pad", "thermal throttling recorded before the stop"}}));
  // A card whose worker timed out beside the operator's stop of the others is judged by its timeout.
  json both = stoppedIn("timeout", "");
  // The operator's stop is appended last on purpose: a later worker's step wins in the first
  // table, yet this one must not displace the vram step of the worker that timed out.
  both["run"]["partial"]["workers"].push_back({{"disposition", "operator_stop"}, {"detail", "stopped by the operator"}});
  EXPECT_EQ(pairs(stopReasonCandidates(both, {})), memory);
  // Searching backwards from position 0 can match at the very start alone, so a result of 0 means
  // the sentence begins with these words.
  EXPECT_EQ(stopSentence("interrupted", "same").rfind("the program was ended before the run finished", 0), 0u);
  EXPECT_EQ(stopSentence("interrupted", "restarted").rfind("the computer restarted", 0), 0u);
  // With no host_boot value nothing is known about a restart, so the sentence may not mention one.
  EXPECT_EQ(stopSentence("interrupted").find("reboot"), std::string::npos);
}

TEST(StopReasons, SentencesByWord) {
  EXPECT_EQ(stopSentence("operator_stop").rfind("you stopped this run", 0), 0u);
  EXPECT_EQ(stopSentence("missing"), stopSentence("spawn_failed"));
  EXPECT_EQ(stopSentence("Timeout"), "the run did not finish -- re-run; escalate to vendor diagnostics if it recurs.");
  // An empty word still has to give the user a complete sentence.
  EXPECT_EQ(stopSentence(""), stopSentence("Timeout"));
  EXPECT_EQ(stopSentence("device_lost").rfind("the device stopped responding mid-run", 0), 0u);
  EXPECT_EQ(stopSentence("write_failed").rfind("this computer could not save the run's results", 0), 0u);
}

}  // namespace
}  // namespace xk::stop_reasons_test
