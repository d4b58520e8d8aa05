#include "judge/catalogs/check_proof.h"

#include <gtest/gtest.h>

namespace xk::check_proof_test {
namespace {

using nlohmann::json;

const CheckProofRow& row(const char* id) {
  for (const CheckProofRow& r : checkProofTable()) {
    if (std::string(id) == r.id) return r;
  }
  throw std::runtime_error(id);
}

json withMetrics(json metrics, const char* status = "Fail") { return {{"status", status}, {"metrics", std::move(metrics)}}; }

TEST(CheckProof, TwentyRows) {
  ASSERT_EQ(checkProofTable().size(), 20u);
  EXPECT_STREQ(checkProofTable()[0].id, "bandwidth");
  EXPECT_STREQ(checkProofTable()[19].id, "vram-cold");
}

TEST(CheckProof, RowsFire) {
  struct Case {
    const char* row;
    json entry;
    bool fires;
  };
  const Case cases[] = {
      {"gemm.float", withMetrics({{"gemm_relative_error_ratio_peak_fp16", 0.2}, {"gemm_tolerance_ratio_fp16", 0.1}}), true},
      {"gemm.float", withMetrics({{"gemm_relative_error_ratio_peak_fp16", 0.1}, {"gemm_tolerance_ratio_fp16", 0.1}}), false},
      {"gemm.float", withMetrics({{"gemm_relative_error_ratio_peak_fp16", "n/a"}, {"gemm_tolerance_ratio_fp16", 0.1}}), true},
      {"gemm.float", withMetrics({{"gemm_relative_error_ratio_peak_fp16", 0.2}}), false},
      {"gemm.float", withMetrics({{"gemm_relative_error_ratio_peak_fp16", 0.2}, {"gemm_tolerance_ratio_bf16", 0.1}}), false},
      // A ratio left out as not finite is named in the evidence and still overshoots.
      {"gemm.float",
       {{"metrics", {{"gemm_tolerance_ratio_fp16", 0.1}}},
        {"evidence", "ran; could not be measured (not a finite value): gemm_flops, gemm_relative_error_ratio_peak_fp16"}},
       true},
      {"gemm.float",
       {{"metrics", {{"gemm_tolerance_ratio_fp16", 0.1}}},
        {"evidence", "could not be measured (not a finite value): gemm_relative_error_ratio_peak_bf16"}},
       false},
      {"vram", withMetrics({{"vram_march_mismatches_count", 1}}), true},
      {"vram", withMetrics({{"vram_sweep_mismatches_count", -2}, {"vram_march_mismatches_count", "-2"}}), false},
      {"vram", withMetrics({{"vram_retention_mismatches_count", "2"}}), true},
      {"codec", withMetrics(json::object()), true},
      {"codec", withMetrics({{"codec_absolute_error_levels_mean", 9}}, "Warning"), false},
  };
  for (const Case& c : cases) EXPECT_EQ(proofRowFires(row(c.row), readEntryView(c.entry)), c.fires) << c.row << " " << c.entry.dump();
}

TEST(CheckProof, PickProofRow) {
  const ProofTables tables = defaultProofTables();
  const json both = withMetrics({{"gemm_mismatches_count_fp32", 1},
                                 {"gemm_relative_error_ratio_peak_fp32", 0.5},
                                 {"gemm_tolerance_ratio_fp32", 0.1}});
  EXPECT_STREQ(pickProofRow("gemm", readEntryView(both), tables, Vendor::NVIDIA)->id, "gemm.fp32");
  EXPECT_STREQ(pickProofRow("gemm", readEntryView(both), tables, Vendor::AMD)->id, "gemm.fp32");
  const json first_ties = withMetrics({{"gemm_mismatches_count_fp64", 1}, {"gemm_mismatches_count_int8", 1}});
  EXPECT_STREQ(pickProofRow("gemm", readEntryView(first_ties), tables, Vendor::NVIDIA)->id, "gemm.fp64");
  // The exact row without proof loses to a proven exact row.
  const json exact = withMetrics({{"gemm_exact_mismatches_count", 1}, {"gemm_mismatches_count_int4", 1}});
  EXPECT_STREQ(pickProofRow("gemm", readEntryView(exact), tables, Vendor::NVIDIA)->id, "gemm.int4");
  EXPECT_STREQ(pickProofRow("gemm", readEntryView(exact), tables, Vendor::AMD)->id, "gemm.exact");
  EXPECT_EQ(pickProofRow("gemm", readEntryView(withMetrics(json::object())), tables, Vendor::NVIDIA), nullptr);
  EXPECT_STREQ(pickProofRow("raytrace", readEntryView(withMetrics(json::object())), tables, Vendor::NVIDIA)->id, "raytrace");
  EXPECT_EQ(pickProofRow("perf", readEntryView(withMetrics(json::object())), tables, Vendor::NVIDIA), nullptr);
  EXPECT_EQ(pickProofRow("burnin", readEntryView(withMetrics(json::object())), tables, Vendor::NVIDIA), nullptr);
}

TEST(CheckProof, VendorsPerProof) {
  const Vendor unknown = kNoVendor;
  EXPECT_TRUE(proofCoversVendor(&row("burnin.verify"), Vendor::NVIDIA));
  EXPECT_TRUE(proofCoversVendor(&row("burnin.verify"), Vendor::APPLE));
  EXPECT_FALSE(proofCoversVendor(&row("burnin.verify"), Vendor::AMD));
  EXPECT_FALSE(proofCoversVendor(&row("burnin.verify"), unknown));
  for (Vendor v : {Vendor::NVIDIA, Vendor::AMD, Vendor::APPLE, unknown}) {
    EXPECT_TRUE(proofCoversVendor(&row("vram"), v));
    EXPECT_FALSE(proofCoversVendor(&row("gemm.exact"), v));
  }
  EXPECT_TRUE(proofCoversVendor(&row("nccl"), Vendor::AMD));
  EXPECT_FALSE(proofCoversVendor(nullptr, Vendor::NVIDIA));
}

TEST(CheckProof, ExactProofNeedsAPassportWithFaultEvidence) {
  const ProofTables tables = defaultProofTables();
  const json reproduced = withMetrics({{"soak_exact_mismatches_count", 1},
                                       {"soak_exact_class_sm_code", 86},
                                       {"gemm_exact_stack_excluded_flag", 1},
                                       {"gemm_exact_ladder_fresh_reproduced_count", 1}});
  EXPECT_TRUE(exactProofHolds(&row("vram"), readEntryView(withMetrics(json::object())), Vendor::AMD, tables));
  EXPECT_FALSE(exactProofHolds(&row("burnin.exact"), readEntryView(reproduced), Vendor::NVIDIA, tables));

  // A table whose exact row carries a proof reads the passport of the SM code that ran.
  CheckProofRow proven = row("burnin.exact");
  proven.proof_text = "caught";
  const Fp16PassportRow seen[] = {{.arch = 80},
                                  {.arch = 86, .fault_seen = "a reproduced fault with the stack ruled out"}};
  const ProofTables with_passports{{&proven, 1}, seen};
  EXPECT_TRUE(exactProofHolds(&proven, readEntryView(reproduced), Vendor::NVIDIA, with_passports));
  EXPECT_FALSE(exactProofHolds(&proven, readEntryView(reproduced), Vendor::NVIDIA, ProofTables{{&proven, 1}, {}}));
  json other_arch = reproduced;
  other_arch["metrics"]["soak_exact_class_sm_code"] = 80;
  EXPECT_FALSE(exactProofHolds(&proven, readEntryView(other_arch), Vendor::NVIDIA, with_passports));
  json not_excluded = reproduced;
  not_excluded["metrics"].erase("gemm_exact_stack_excluded_flag");
  EXPECT_FALSE(exactProofHolds(&proven, readEntryView(not_excluded), Vendor::NVIDIA, with_passports));
  json not_reproduced = reproduced;
  not_reproduced["metrics"]["gemm_exact_ladder_fresh_reproduced_count"] = 0;
  EXPECT_FALSE(exactProofHolds(&proven, readEntryView(not_reproduced), Vendor::NVIDIA, with_passports));
}

TEST(CheckProof, BlockStepsAreExact) {
  EXPECT_TRUE(isBlockStep("codec"));
  EXPECT_FALSE(isBlockStep("Codec"));
  EXPECT_FALSE(isBlockStep("gemm"));
}

}  // namespace
}  // namespace xk::check_proof_test
