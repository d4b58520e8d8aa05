#include "judge/card/card_evidence.h"

#include <gtest/gtest.h>

namespace xk::card_evidence_test {
namespace {

using nlohmann::json;

json entry(const char* status, json metrics) { return {{"gpu_index", 0}, {"status", status}, {"metrics", std::move(metrics)}}; }

json module(const char* step, const char* stage, json entries) {
  json m = {{"module", step}, {"per_gpu", std::move(entries)}};
  if (stage[0] != '\0') m["stage"] = stage;
  return m;
}

json view(const char* vendor, json modules) {
  json gpus = vendor[0] != '\0' ? json::array({{{"index", 0}, {"vendor", vendor}}}) : json::array();
  return {{"gpus", std::move(gpus)}, {"modules", std::move(modules)}};
}

CardEvidence gather(const json& v) { return gatherCardEvidence(readRunView(v), 0, RunFacts{}, defaultProofTables(), {}); }

// The fault marks of one failed entry, compared as a word list so a failing case names them all.
std::string marks(const CardEvidence& ev) {
  std::string out;
  const std::pair<const char*, bool> all[] = {
      {"hot_miss_exact", ev.hot_miss_exact},     {"hot_miss_tolerance", ev.hot_miss_tolerance},
      {"stack_miss", ev.stack_miss},             {"non_stack_miss", ev.non_stack_miss},
      {"thermal_dependent", ev.thermal_dependent}, {"on_card_check_failed", ev.on_card_check_failed},
      {"thermal_throttle", ev.thermal_throttle}, {"heat_provoked", ev.heat_provoked},
      {"block_fault", ev.block_fault}};
  for (const auto& [name, set] : all) {
    if (set) out += std::string(out.empty() ? "" : " ") + name;
  }
  return out;
}

TEST(CardEvidence, FaultMarksOfOneFailedEntry) {
  struct Case {
    const char* name;
    json view;
    const char* row;  // the failed entry's proof row, "" for none
    const char* marks;
    std::set<std::string> block_classes;
  };
  const json fp32 = module("gemm", "stress", {entry("Fail", {{"gemm_mismatches_count_fp32", 2}})});
  const json exact_stack = module(
      "gemm", "stress",
      {entry("Fail", {{"gemm_exact_mismatches_count", 1}, {"gemm_exact_class_sm_code", 86}, {"gemm_exact_stack_excluded_flag", 0}})});
  const Case cases[] = {
      {"hot fp32 miss on NVIDIA", view("nvidia", {fp32}), "gemm.fp32",
       "hot_miss_exact non_stack_miss thermal_dependent on_card_check_failed thermal_throttle heat_provoked", {}},
      {"hot fp32 miss on AMD: the proof does not cover it", view("amd", {fp32}), "gemm.fp32",
       "hot_miss_exact non_stack_miss on_card_check_failed", {}},
      {"exact-kernel miss with the stack in force", view("nvidia", {exact_stack}), "gemm.exact",
       "hot_miss_exact stack_miss on_card_check_failed", {}},
      {"raytrace fails on its own row", view("amd", {module("raytrace", "", {entry("Fail", {{"raytrace_mismatches_count", 3}})})}),
       "raytrace", "on_card_check_failed", {}},
      {"sparse miss on NVIDIA is a block fault",
       view("nvidia", {module("sparse", "", {entry("Fail", {{"sparsity_mismatches_count", 1}})})}), "sparse",
       "on_card_check_failed thermal_throttle heat_provoked block_fault", {"sm_compute"}},
      {"a failed collective never judges the card",
       view("nvidia", {module("nccl", "", {entry("Fail", {{"allreduce_mismatches_count", 4}})})}), "nccl", "", {}},
      {"codec hot failure under a Pass status",
       view("nvidia", {module("burnin", "stress", {entry("Pass", {{"codec_hot_fail_flag", 1}})})}), "codec",
       "on_card_check_failed", {}},
  };
  for (const Case& c : cases) {
    const CardEvidence ev = gather(c.view);
    ASSERT_EQ(ev.failed_entries.size(), 1u) << c.name;
    EXPECT_STREQ(ev.failed_entries[0].row ? ev.failed_entries[0].row->id : "", c.row) << c.name;
    EXPECT_EQ(marks(ev), c.marks) << c.name;
    EXPECT_EQ(ev.block_fault_classes, c.block_classes) << c.name;
  }
}

TEST(CardEvidence, DeviceLossNeedsACudaErrorNamingIt) {
  const auto failed = [](const char* kind) {
    return view("nvidia", {module("vram", "", {{{"gpu_index", 0},
                                               {"status", "Fail"},
                                               {"failure", {{"kind", kind}, {"context", "cudaMemcpy: an illegal memory access was encountered"}}}}})});
  };
  EXPECT_TRUE(gather(failed("cuda_error")).device_lost);
  EXPECT_FALSE(gather(failed("timeout")).device_lost);
}

TEST(CardEvidence, WorkersInTheirFixedOrder) {
  json v = view("nvidia", json::array());
  v["run"] = {{"partial",
               {{"workers",
                 {{{"disposition", "ok"}}, {{"disposition", "timeout"}}, {{"disposition", ""}}, {{"disposition", "zeta"}},
                  {{"disposition", "alpha"}}, {{"disposition", "device_lost"}}, {{"disposition", "timeout"}}}}}}};
  const CardEvidence ev = gather(v);
  EXPECT_TRUE(ev.worker_trouble);
  EXPECT_EQ(ev.worker_dispositions, (std::vector<std::string>{"device_lost", "timeout", "alpha", "zeta"}));
  EXPECT_TRUE(ev.device_lost);

  json quiet = view("nvidia", json::array());
  quiet["run"] = {{"partial", {{"workers", {{{"gpu_index", 0}}}}}}};  // no disposition at all
  EXPECT_TRUE(gather(quiet).worker_trouble);
  EXPECT_TRUE(gather(quiet).worker_dispositions.empty());
}

TEST(CardEvidence, EntriesInventoryAndMarkers) {
  json v = {{"gpus", {7, {{"index", 0}, {"vendor", "AMD"}, {"max_sm_mhz", 2100}}}},
            {"modules",
             {module("vram", "", {entry("Pass", {{"vram_undertested_flag", 1}, {"fan_pct_peak", 60}, {"fan_rpm_peak", 0}})}),
              module("burnin", "health", {entry("Pass", json::object())}),
              module("burnin", "stress", {entry("Pass", {{"telemetry_sane_flag", 0}})}),
              module("vram", "", {entry("Warning", {{"vram_undertested_flag", 2}})}),
              module("codec", "", json::array())}}};
  const json& second_gpu = v["gpus"][1];
  RunFacts facts;
  facts.loaded_gpus = {0};
  const CardEvidence ev = gatherCardEvidence(readRunView(v), 0, facts, defaultProofTables(), {});
  EXPECT_EQ(ev.inventory_entry, &second_gpu);
  EXPECT_EQ(ev.vendor, Vendor::AMD);
  EXPECT_TRUE(ev.loaded);
  EXPECT_TRUE(ev.any_measured);
  EXPECT_EQ(ev.last_step, "vram");  // the codec module holds no entry
  EXPECT_EQ(ev.burnin_entry, &v["modules"][2]["per_gpu"][0]);
  EXPECT_EQ(ev.burnin_stage, "stress");
  EXPECT_EQ(ev.fan_stall_entry, &v["modules"][0]["per_gpu"][0]);
  ASSERT_EQ(ev.raised_markers.size(), 2u);
  EXPECT_STREQ(ev.raised_markers[0].rule->flag, "vram_undertested_flag");
  EXPECT_EQ(ev.raised_markers[0].entry, &v["modules"][0]["per_gpu"][0]);  // the first raising entry only
  EXPECT_STREQ(ev.raised_markers[1].rule->flag, "telemetry_sane_flag");
  EXPECT_EQ(ev.raised_markers[1].stage, "stress");

  const CardEvidence bare = gather(json::object());
  EXPECT_EQ(bare.inventory_entry, nullptr);
  EXPECT_EQ(bare.vendor, kNoVendor);
  EXPECT_FALSE(bare.any_measured);
}

}  // namespace
}  // namespace xk::card_evidence_test
