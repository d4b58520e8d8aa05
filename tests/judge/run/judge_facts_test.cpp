/*
 * Drives deriveFaultClass with hand-built run documents and checks the facts it derives, from the
 * verdict and the faulty blocks to memory, PCIe and NVLink state. The documents are put together
 * from entry, step and doc, one nesting level each, and several hold members of the wrong type to
 * show how those are read. Two smaller questions, runStoppedBy and allCardsApple, are asked
 * through readRunView instead.
 */
#include "judge/run/judge_facts.h"

#include <gtest/gtest.h>

namespace xk::judge_facts_test {
namespace {
using nlohmann::json;
using Cards = std::vector<int32_t>;

// A null gpu leaves gpu_index out, and such an entry is then counted under card -1. By default the
// failure member is present but null, which is not the same as carrying a failure kind.
json entry(json gpu, const std::string& status, json metrics = json::object(), json failure = nullptr) {
  json e = {{"status", status}, {"metrics", std::move(metrics)}, {"failure", std::move(failure)}};
  if (!gpu.is_null()) e["gpu_index"] = gpu;
  return e;
}
json step(const std::string& name, const std::string& stage, std::vector<json> entries) {
  return {{"module", name}, {"stage", stage}, {"per_gpu", std::move(entries)}};
}
// Some tests pass {} for run, which makes a null and not an empty object, so a null section must
// read as one without data.
json doc(std::vector<json> modules, json run = json::object(), json gpus = json::array()) {
  return {{"run", std::move(run)}, {"modules", std::move(modules)}, {"gpus", std::move(gpus)}};
}
// Together with empty metrics this marks a step that could not execute and so measured nothing.
// With metrics beside it, the failure still counts as measured.
const json kDriverError = {{"kind", "driver_error"}, {"context", "no device"}};

TEST(JudgeFacts, FailVerdictWithoutAnyMeasurementBecomesInconclusive) {
  struct Case {
    const char* what;
    json document;
    std::string verdict;
    bool fault_seen;
  };
  const json unmeasured = entry(0, "Fail", json::object(), kDriverError);
  const json measured = entry(1, "Fail", {{"gemm_tflops_best_of_fp32", 20}}, kDriverError);
  // A Fail verdict becomes Inconclusive when there are failing entries and none of them measured
  // anything. One measured failure keeps it, and so does a document where no entry failed, since
  // nothing there explains the verdict away. In these cases fault_seen follows the resulting
  // verdict: true for Fail, false otherwise.
  const Case cases[] = {
      {"every failure measured nothing", doc({step("gemm", "stress", {unmeasured, unmeasured})}, {{"verdict", "Fail"}}),
       "Inconclusive", false},
      {"one failure measured something", doc({step("gemm", "stress", {unmeasured, measured})}, {{"verdict", "Fail"}}),
       "Fail", true},
      {"no entry failed", doc({step("gemm", "stress", {entry(0, "Pass")})}, {{"verdict", "Fail"}}), "Fail", true},
      {"a pass stays a pass", doc({step("gemm", "stress", {entry(0, "Pass")})}, {{"verdict", "Pass"}}), "Pass", false},
      {"a verdict of another type reads as absent", doc({}, {{"verdict", 2}}), "", false},
  };
  for (const Case& c : cases) {
    const JudgeFacts f = deriveFaultClass(c.document);
    EXPECT_EQ(f.verdict, c.verdict) << c.what;
    EXPECT_EQ(f.fault_seen, c.fault_seen) << c.what;
  }
}

TEST(JudgeFacts, EntryWalk) {
  // Status alone does not settle a block fault. codec passes but reports one through its flag,
  // raytrace fails without having executed and is no block fault, and sparse fails with no failure
  // kind and is one.
  const json d = doc(
      {step("burnin", "stress",
            {entry(0, "Pass", {{"xid_critical_count_peak", 3}, {"soak_stall_fault_xid_code", 79}}),
             entry(1, "Fail", {{"xid_critical_count_peak", 7.9}, {"soak_stall_fault_xid_code", 48},
                               {"throttled_thermal_flag", 1}, {"verify_threads_failed_count", 2}}),
             entry(nullptr, "Pass", {{"throttled_thermal_flag", 1}}), "not an entry",
             entry(2, "Inconclusive", {{"fan_pct_peak", 40}, {"fan_rpm_peak", 0}})}),
       step("codec", "stress", {entry(2, "Pass", {{"codec_hot_fail_flag", 1}, {"fan_pct_peak", 40}, {"fan_rpm_peak", 0}})}),
       step("raytrace", "stress", {entry(0, "Fail", json::object(), kDriverError)}),
       step("sparse", "stress", {entry(0, "Fail")}),
       step("gemm", "performance", {entry(3, "Fail", {{"gemm_exact_mismatches_count", 1}}, nullptr)}),
       step("sm-check", "stress", {{{"gpu_index", 3}, {"status", "Fail"}, {"fault_units", {5}}}})});
  const JudgeFacts f = deriveFaultClass(d);
  // The plain string in burnin is counted too: five items there and one in each of the five other
  // steps.
  EXPECT_EQ(f.entry_count, 10);
  EXPECT_EQ(f.nothing_to_test_count, 1);
  // The peak is cut to a whole number, 7.9 to 7. The stall code expected below is the 48 of card
  // 1, which holds this peak, and not the 79 of card 0.
  EXPECT_EQ(f.xid_critical_peak, 7);
  EXPECT_EQ(f.xid_gpus, (std::set<int32_t>{0, 1}));
  EXPECT_EQ(f.stall_xid, 48);
  // The entry without a card index throttled as well, hence the -1. It passed, so card 1 alone is
  // both throttled and failing.
  EXPECT_EQ(f.throttled_gpus, (std::set<int32_t>{-1, 1}));
  EXPECT_EQ(f.failing_gpus, (std::set<int32_t>{1, 3, 0}));
  EXPECT_EQ(f.throttled_failing_gpus, Cards{1});
  // A fan percentage of 40 with 0 rpm counts as a stalled fan. Card 2 shows it in two steps and is
  // listed once.
  EXPECT_EQ(f.fan_stalled_gpus, Cards{2});
  EXPECT_TRUE(f.block_codec);
  EXPECT_FALSE(f.block_raytrace);  // an execution failure is no block fault
  EXPECT_TRUE(f.block_sparse);
  EXPECT_TRUE(f.compute_cold_fault);
  EXPECT_TRUE(f.compute_localized);  // a hot sm-check failure that names its units
  // raytrace has both a failure kind and empty metrics. sparse has empty metrics too, but without
  // a failure kind it stays a real failure.
  EXPECT_EQ(f.unmeasured.size(), 1u);
  EXPECT_EQ(f.unmeasured[0].module, "raytrace");
}

TEST(JudgeFacts, ColdMemorySweepCredibility) {
  struct Case {
    const char* what;
    json entry;
    bool fault, cold_fault, measured, not_credible, aliased;
  };
  // Tested bytes make a sweep measured. An unproven residency makes it not credible and not
  // measured, and an Inconclusive entry without metrics sets none of the flags. The aliased
  // failure has no byte count and still counts as measured.
  const Case cases[] = {
      {"clean and measured", entry(0, "Pass", {{"vram_tested_bytes_sum", 1e9}}), false, false, true, false, false},
      {"residency unproven", entry(0, "Pass", {{"vram_residency_unproven_flag", 1}}), false, false, false, true, false},
      {"nothing to test", entry(0, "Inconclusive"), false, false, false, false, false},
      {"aliased miscompare", entry(0, "Fail", {{"vram_alias_offset_bytes", 4096}}), true, true, true, false, true},
  };
  for (const Case& c : cases) {
    const json d = doc({step("vram-cold", "performance", {c.entry})});
    const JudgeFacts f = deriveFaultClass(d);
    EXPECT_EQ(f.vram_fault, c.fault) << c.what;
    EXPECT_EQ(f.vram_cold_fault, c.cold_fault) << c.what;
    EXPECT_EQ(f.vram_cold_measured, c.measured) << c.what;
    EXPECT_EQ(f.vram_cold_not_credible, c.not_credible) << c.what;
    EXPECT_EQ(f.vram_aliased, c.aliased) << c.what;
  }
}

TEST(JudgeFacts, PcieErrorsCountOffNvlinkC2cOnly) {
  struct Case {
    json card;
    bool aer;
  };
  const json errors = {{"fatal", 2}};
  // Errors are ignored for NVIDIA cards with coherent memory, and for unified memory at compute
  // capability 12.1 but not at 9.0. Vendor and topology are compared without regard to case. The
  // same coherent topology on an AMD card does count. A count given as the text "1" is read as a
  // number, while 0 and -4 are no errors.
  const Case cases[] = {
      {{{"vendor", "NVIDIA"}, {"memory_topology", "coherent"}, {"pcie", errors}}, false},
      {{{"vendor", "NVIDIA"}, {"memory_topology", "unified"}, {"compute_capability", "9.0"}, {"pcie", errors}}, true},
      {{{"vendor", "nvidia"}, {"memory_topology", "Unified"}, {"compute_capability", "12.1"}, {"pcie", errors}}, false},
      {{{"vendor", "AMD"}, {"memory_topology", "coherent"}, {"pcie", errors}}, true},
      {{{"vendor", "NVIDIA"}, {"memory_topology", "dedicated"}, {"pcie", {{"non_fatal", "1"}}}}, true},
      {{{"vendor", "NVIDIA"}, {"pcie", {{"non_fatal", 0}, {"fatal", -4}}}}, false},
  };
  for (const Case& c : cases) {
    const json d = doc({}, {}, {c.card});
    EXPECT_EQ(deriveFaultClass(d).pcie_aer, c.aer) << c.card.dump();
  }
}

TEST(JudgeFacts, NvlinkTallies) {
  const json step_faults = step("interconnect", "stress",
                                {entry(0, "Pass", {{"nvlink_links_with_faults_count", 2},
                                                   {"nvlink_worst_link_faults_count_peak", 9},
                                                   {"nvlink_worst_link_code", 3}})});
  // The four cards take their tally from different places: card 0 from step metrics although it
  // also has a link row, card 1 from link rows, card 2 from a whole-card count, and card 3 from a
  // whole-card count of zero.
  const json gpus = {
      {{"index", 0}, {"nvlink", {{"links", {{{"index", 1}, {"recovery_errors", 50}}}}}}},
      {{"index", 1},
       {"nvlink", {{"links", {{{"index", 0}, {"recovery_errors", 0}}, {{"index", 4}, {"recovery_errors", 6}},
                              {{"index", 5}}}}}}},
      {{"index", 2},
       {"nvlink", {{"recovery_errors", 5}, {"links_total", 18}, {"counted_links", {{"recovery", 12}}}}}},
      {{"index", 3}, {"nvlink", {{"recovery_errors", 0}, {"links_total", 4}}}},
  };
  const json d = doc({step_faults}, {}, gpus);
  const JudgeFacts f = deriveFaultClass(d);
  // Card 3 has an element although it has no history, so finding a card in the map proves nothing;
  // has_record must be asked.
  ASSERT_EQ(f.nvlink_lifetime.size(), 4u);
  // Card 0 keeps only its step-metric tally.
  const NvlinkLifetime& c0 = f.nvlink_lifetime.at(0);
  EXPECT_EQ(c0.faulted_links, 2);
  // The 50 recoveries in its link row are not taken over, and -1 says that no total was counted.
  EXPECT_EQ(c0.recoveries, -1);
  EXPECT_EQ(c0.worst_link, 3);
  EXPECT_EQ(c0.worst_count, 9);
  const NvlinkLifetime& c1 = f.nvlink_lifetime.at(1);
  // Of the three link rows, link 0 counted 0, link 4 counted 6 and link 5 has no counter. That
  // gives 1 faulted link, 2 counted and 3 in total.
  EXPECT_EQ(c1.faulted_links, 1);
  EXPECT_EQ(c1.recoveries, 6);
  EXPECT_EQ(c1.counted_links, 2);
  EXPECT_EQ(c1.total_links, 3);
  EXPECT_EQ(c1.worst_link, 4);
  const NvlinkLifetime& c2 = f.nvlink_lifetime.at(2);
  EXPECT_EQ(c2.recoveries, 5);
  EXPECT_EQ(c2.counted_links, 12);
  EXPECT_EQ(c2.total_links, 18);
  // A whole-card count cannot tell which links were hit, so this stays 0 while has_record is true.
  EXPECT_EQ(c2.faulted_links, 0);
  EXPECT_TRUE(c2.has_record);
  EXPECT_FALSE(f.nvlink_lifetime.at(3).has_record);
  EXPECT_EQ(f.lifetime_gpus, (Cards{0, 1, 2}));
  // Card 1 has a faulted link as well, but it is known from link rows; this set takes card 0,
  // whose step metrics reported the faults.
  EXPECT_EQ(f.links_faulted_gpus, std::set<int32_t>{0});
}

TEST(JudgeFacts, FabricReadingsSplitTheLifetimeCards) {
  // A delta of -1 means the step ran on the card without getting a reading, and 0 means it
  // measured no retrain. So card 2 goes to the unmeasured list, card 3 leaves the lifetime-only
  // list, and card 4, which has no nccl entry, goes to the not-run list.
  const json modules = {step("nccl", "stress",
                             {entry(2, "Pass", {{"nvlink_fault_delta_count", -1}}),
                              entry(3, "Pass", {{"nvlink_fault_delta_count", 0}})})};
  json gpus = json::array();
  for (int card : {2, 3, 4}) gpus.push_back({{"index", card}, {"nvlink", {{"recovery_errors", 4}}}});
  const json d = doc(modules, {}, gpus);
  const JudgeFacts f = deriveFaultClass(d);
  // The 0 from card 3 is a real reading. Without any reading the peak is -1, as the last check of
  // this test shows.
  EXPECT_EQ(f.retrain_peak, 0);
  EXPECT_EQ(f.retrain_card_count, 0);
  EXPECT_EQ(f.lifetime_only_gpus, (Cards{2, 4}));
  EXPECT_EQ(f.lifetime_unmeasured_gpus, Cards{2});
  EXPECT_EQ(f.lifetime_not_run_gpus, Cards{4});
  EXPECT_TRUE(f.collective_ran);

  // Cards 1 and 0 tie at 2 and card 1 stands first in the document, so it becomes the peak card,
  // while retrain_gpus comes out in index order. The rise of 1 on card 5 in the collective is
  // below the peak, so the peak is not marked as one with the collective.
  const json rising = doc({step("interconnect", "stress",
                                {entry(1, "Pass", {{"p2p_nvlink_fault_delta_count", 2}}),
                                 entry(0, "Pass", {{"p2p_nvlink_fault_delta_count", 2}})}),
                           step("nccl", "stress", {entry(5, "Pass", {{"nvlink_fault_delta_count", 1}})})});
  const JudgeFacts rose = deriveFaultClass(rising);
  EXPECT_EQ(rose.retrain_peak, 2);
  EXPECT_EQ(rose.retrain_peak_gpu, 1);  // the first card wins a tie
  EXPECT_FALSE(rose.retrain_peak_with_collective);
  EXPECT_EQ(rose.retrain_gpus, (Cards{0, 1, 5}));
  const json none = doc({});
  EXPECT_EQ(deriveFaultClass(none).retrain_peak, -1);
}

TEST(JudgeFacts, StopReasonWord) {
  auto stopped = [](std::vector<json> dispositions) {
    json workers = json::array();
    for (json& d : dispositions) workers.push_back({{"gpu_index", 0}, {"disposition", d}});
    const json document = {{"run", {{"partial", {{"workers", workers}}}}}};
    return runStoppedBy(readRunView(document));
  };
  // The word is chosen by rank and not by position: timeout beats missing, device_lost beats
  // timeout, and write_failed beats operator_stop. The unranked words zeta and alpha are settled
  // by alphabet. A worker with ok, an empty text or a number gives no reason.
  EXPECT_EQ(stopped({"ok", "missing", "timeout"}), "timeout");
  EXPECT_EQ(stopped({"timeout", "device_lost"}), "device_lost");
  EXPECT_EQ(stopped({"write_failed", "operator_stop"}), "write_failed");
  EXPECT_EQ(stopped({"ok", "zeta", "alpha"}), "alpha");
  EXPECT_EQ(stopped({"ok", ""}), "");
  EXPECT_EQ(stopped({3, "ok"}), "");
  EXPECT_EQ(runStoppedBy(readRunView({{"run", {{"partial", "none"}}}})), "");
}

TEST(JudgeFacts, AppleOnlyRuns) {
  // No cards must mean no, which a bare all-of test over an empty list would get wrong. One
  // element that is not an object is also enough for a no.
  EXPECT_FALSE(allCardsApple(readRunView(doc({}))));
  EXPECT_TRUE(allCardsApple(readRunView(doc({}, {}, {{{"vendor", "Apple"}}, {{"vendor", "APPLE"}}}))));
  EXPECT_FALSE(allCardsApple(readRunView(doc({}, {}, {{{"vendor", "apple"}}, "apple"}))));
  EXPECT_FALSE(allCardsApple(readRunView(doc({}, {}, {{{"vendor", "apple"}}, {{"vendor", "nvidia"}}}))));
}

TEST(JudgeFacts, MembersOfAnotherTypeReadAsAbsent) {
  const json d = {{"run", "not an object"},
                  {"modules", {{{"module", 7}, {"stage", true}, {"per_gpu", {{{"gpu_index", "0"}, {"status", 2}}}}},
                               {{"module", "raytrace"}, {"per_gpu", {{{"gpu_index", 1}, {"status", "Fail"}}}}}}},
                  {"gpus", {{{"index", 0}, {"rma", {{"status", 2}}}}, {{"index", 1}, {"rma", "rma_eligible"}}}}};
  // The first entry is counted, but its numeric status is no failure. The raytrace entry has no
  // failure member, so it is a block fault and not an execution failure. The text "rma_eligible"
  // stands directly in rma and not under its status, so it has no effect.
  const JudgeFacts f = deriveFaultClass(d);
  EXPECT_EQ(f.entry_count, 2);
  EXPECT_TRUE(f.verdict.empty());
  EXPECT_FALSE(f.rma_eligible);
  EXPECT_EQ(f.failing_gpus, std::set<int32_t>{1});
  EXPECT_TRUE(f.block_raytrace);
}

TEST(JudgeFacts, NothingSetForAnEmptyRun) {
  const json empty = json::object();
  const JudgeFacts f = deriveFaultClass(empty);
  EXPECT_EQ(f.entry_count, 0);
  EXPECT_TRUE(f.verdict.empty());
  EXPECT_TRUE(f.not_certifiable.empty());
  EXPECT_FALSE(f.fault_seen);
  // The value must be -1 and not 0, because 0 would claim a fabric reading without a retrain.
  EXPECT_EQ(f.retrain_peak, -1);
  EXPECT_EQ(f.retrain_peak_gpu, -1);
}

}  // namespace
}  // namespace xk::judge_facts_test
