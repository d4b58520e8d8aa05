// The verdict of a VRAM sweep from its tally and sizes: credibility, coverage, stop, locked clock,
// residency and aliasing, each shown on one small tally.
#include "modules/memory/sweep_verdict.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace xk::sweep_verdict_test {
namespace {

constexpr uint64_t kWords = 1000;

// A clean sweep of one pass that covered 0.95 of a card with all of it free.
SweepSizes cleanSizes() {
  SweepSizes s;
  s.total_bytes = 100000;
  s.free_bytes = 100000;
  s.requested_bytes = 95000;
  s.tested_bytes = 95000;
  s.tested_words = kWords;
  s.chunks = 1;
  return s;
}

SweepTally onePass() {
  SweepTally t;
  t.pass = 1;
  t.credible_passes = 8;
  return t;
}

void failWith(SweepTally& t, uint64_t count, const char* pattern = "random") {
  t.mismatches += count;
  t.credible_mismatches += count;
  t.pattern_bad[pattern] += count;
}

struct Case {
  const char* name;
  std::function<void(SweepTally&, SweepSizes&)> set;
  Status status;
  const char* text;          // expected inside the evidence or the failure ("" = none)
  const char* flag;          // a metric expected at 1 ("" = none)
};

TEST(SweepVerdict, Cases) {
  const Case cases[] = {
      {"clean", [](SweepTally&, SweepSizes&) {}, Status::Pass, "", ""},
      {"count equal to the ceiling is believed",
       [](SweepTally& t, SweepSizes&) { failWith(t, 8 * kWords); }, Status::Fail, "", ""},
      {"one above the ceiling is not",
       [](SweepTally& t, SweepSizes&) { failWith(t, 8 * kWords + 1); }, Status::Inconclusive,
       "produced no credible result on this card", "vram_noexec_flag"},
      {"a non-credible fail stays fail",
       [](SweepTally& t, SweepSizes&) {
         failWith(t, 3);
         t.not_credible = true;
       },
       Status::Fail, "part of the sweep returned a non-credible readback", "vram_noexec_partial_flag"},
      {"free share 0.69", [](SweepTally&, SweepSizes& s) { s.free_bytes = 69000; s.tested_bytes = 60000; s.requested_bytes = 67000; },
       Status::Inconclusive, "only 69% of VRAM was free to test", "vram_undertested_flag"},
      {"granted 0.88 of 0.98 asked",
       [](SweepTally&, SweepSizes& s) {
         s.free_bytes = 95000;
         s.requested_bytes = 93100;
         s.tested_bytes = 83600;
       },
       Status::Inconclusive, "the driver granted only 88% of the 98% of free VRAM", "vram_undertested_flag"},
      {"granted 0.89 of 0.98 asked",
       [](SweepTally&, SweepSizes& s) {
         s.free_bytes = 95000;
         s.requested_bytes = 93100;
         s.tested_bytes = 84550;
       },
       Status::Pass, "", ""},
      {"miscompares at a locked clock only",
       [](SweepTally& t, SweepSizes&) { t.locked_clock_mismatches = 5; }, Status::Warning,
       "5 miscompare(s) appeared ONLY at a LOCKED memory clock", ""},
      {"locked clock text not added to a fail",
       [](SweepTally& t, SweepSizes&) {
         failWith(t, 2);
         t.locked_clock_mismatches = 5;
       },
       Status::Fail, "", ""},
      {"a stop after miscompares", [](SweepTally& t, SweepSizes&) {
         failWith(t, 2);
         t.stop_error = Error{FailureKind::cuda_error, "cudaMemcpy(...): invalid argument"};
         t.stop_pattern = "walking-bit";
       },
       Status::Fail, "the sweep stopped in pattern walking-bit on an error (cudaMemcpy(...): invalid argument): the miscompares here come from", ""},
      {"a device loss after miscompares", [](SweepTally& t, SweepSizes&) {
         failWith(t, 2);
         t.stop_error = Error{FailureKind::cuda_error, "cudaDeviceSynchronize(): unspecified launch failure"};
         t.stop_pattern = "random";
       },
       Status::Inconclusive, "were measured before the device was lost", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SweepTally t = onePass();
    SweepSizes s = cleanSizes();
    c.set(t, s);
    GpuModuleResult r;
    writeSweepResult(r, t, s, std::nullopt, "", false, false);
    EXPECT_EQ(r.status, c.status);
    const std::string all = r.evidence + " | " + (r.failure ? r.failure->context : "");
    if (*c.text) {
      EXPECT_NE(all.find(c.text), std::string::npos) << all;
    }
    if (*c.flag) {
      EXPECT_EQ(metricValueOrZero(r, c.flag), 1.0) << c.flag;
    }
    EXPECT_EQ(metricValueOrZero(r, "vram_patterns_run_count"), 8.0);
  }
}

TEST(SweepVerdict, ResidencyUnprovenTurnsAFailInconclusive) {
  SweepTally t = onePass();
  failWith(t, 5000, "address");
  t.address_samples.push_back(BadWord{0, 65536, 0});
  GpuModuleResult r;
  writeSweepResult(r, t, cleanSizes(), std::string("residency screen did not run "), "", false, true);
  EXPECT_EQ(r.status, Status::Inconclusive);
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->context.rfind("the memory sweep could not show that what it tested was the card's own", 0), 0u);
  EXPECT_EQ(metricValueOrZero(r, "vram_residency_unproven_flag"), 1.0);
  EXPECT_EQ(r.evidence.find("The memory repeats its addresses"), std::string::npos);
}

// Address miscompares at one distance, with the solid and walking-bit patterns clean.
TEST(SweepVerdict, Aliasing) {
  struct AliasCase {
    uint64_t address_count;
    std::vector<uint64_t> distances;
    const char* size;  // null: no aliasing text
  } cases[] = {
      {5000, {65536, 65536}, "512 KiB"},
      {5000, {131072}, "1 MiB"},
      {5000, {65536, 131072}, nullptr},
      {4095, {65536}, nullptr},
  };
  for (const AliasCase& c : cases) {
    SweepTally t = onePass();
    SweepSizes s = cleanSizes();
    s.tested_words = 1 << 20;
    failWith(t, c.address_count, "address");
    for (uint64_t d : c.distances) t.address_samples.push_back(BadWord{100, 100 + d, 100});
    GpuModuleResult r;
    writeSweepResult(r, t, s, std::nullopt, "", false, false);
    EXPECT_EQ(r.status, Status::Fail);
    const size_t at = r.evidence.find("The memory repeats its addresses");
    if (c.size == nullptr) {
      EXPECT_EQ(at, std::string::npos) << r.evidence;
      continue;
    }
    EXPECT_NE(r.evidence.find(std::string("the index of a word ") + c.size + " away"), std::string::npos) << r.evidence;
    EXPECT_EQ(metricValueOrZero(r, "vram_alias_offset_bytes"), static_cast<double>(c.distances[0] * 8));
  }
}

TEST(SweepVerdict, TheSelfTestBannerComesFirst) {
  SweepTally t = onePass();
  t.evidence = "pattern random: [word 1] ";
  failWith(t, 1);
  GpuModuleResult r;
  writeSweepResult(r, t, cleanSizes(), std::string("host note "), "static note ", true, false);
  EXPECT_EQ(r.evidence,
            "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: pattern random: [word 1] host note static note ");
  EXPECT_EQ(metricValueOrZero(r, "vram_verify_injected_flag"), 1.0);
  EXPECT_EQ(metricValueOrZero(r, "vram_bad_pattern_count_random"), 1.0);
}

TEST(SweepVerdict, CoverageTexts) {
  CoverageVerdict free = coverageVerdict(2, 0.35, 0.98, 0.82, 2.9);
  EXPECT_EQ(free.status, Status::Inconclusive);
  ASSERT_TRUE(free.failure);
  EXPECT_EQ(free.failure->kind, FailureKind::cuda_error);
  EXPECT_EQ(free.failure->context,
            "only 35% of VRAM was free to test, so 2.9 GiB was never checked -- close other GPU apps (or run headless) "
            "and re-run");
  EXPECT_EQ(coverageVerdict(0, 1, 1, 1, 0).status, Status::Pass);
}

}  // namespace
}  // namespace xk::sweep_verdict_test
