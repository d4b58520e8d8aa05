// Headlines of the part classes: compute, thermal, power, fan, memory, graphics, block and Xid.
#include <gtest/gtest.h>

#include "judge/run/fault_class_builders.h"

namespace xk::compute_memory_headlines_test {
namespace {
using nlohmann::json;
using Names = std::vector<std::string>;

AssessmentSummary run(void (*explain)(const JudgeFacts&, AssessmentSummary&), const JudgeFacts& f) {
  AssessmentSummary s;
  explain(f, s);
  return s;
}

bool holds(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(ComputeHeadlines, FanInTheSingularAndThePlural) {
  JudgeFacts f;
  f.fan_stalled_gpus = {1};
  const AssessmentSummary one = run(explainFan, f);
  EXPECT_EQ(one.rationale,
            "the fan of GPU 1 was commanded to spin but its tachometer never read above zero for the whole loaded run "
            "-- the fan or its tachometer is dead. Fix the fan first: if it really did not turn, any heat-provoked "
            "result from this run describes a card that was not being cooled.");
  EXPECT_EQ(one.components, Names{"fan"});
  EXPECT_EQ(one.disposition, static_cast<int32_t>(Disposition::repairable));
  f.fan_stalled_gpus = {0, 1, 3};
  const std::string three = run(explainFan, f).rationale;
  EXPECT_TRUE(holds(three, "the fans of GPU 0, GPU 1 and GPU 3 were commanded to spin but their tachometers never"));
  EXPECT_TRUE(holds(three, "Fix the fans first: if they really did not turn, "));
}

TEST(ComputeHeadlines, ThermalThrottleOnOneOrMoreCards) {
  JudgeFacts f;
  f.throttled_failing_gpus = {0, 2};
  EXPECT_EQ(run(explainThermalThrottle, f).rationale,
            "thermal throttling under load on GPU 0 and GPU 2, each beside a wrong answer from the same card -- "
            "re-paste / re-pad and re-test.");
  f.throttled_failing_gpus = {3};
  EXPECT_EQ(run(explainThermalThrottle, f).rationale,
            "thermal throttling under load on GPU 3, beside a wrong answer from the same card -- re-paste / re-pad and "
            "re-test.");
}

TEST(ComputeHeadlines, ColdComputeBySocAndLocalization) {
  struct Case {
    bool soc, localized;
    Names components;
    const char* confidence;
    const char* opening;
  };
  const Case cases[] = {
      {true, true, {"gpu_core", "sm_compute"}, "high", "compute fails COLD -- a likely defect of the GPU itself"},
      {false, true, {"gpu_core", "sm_compute"}, "high", "specific SM(s) miscompute COLD"},
      {false, false, {"gpu_core"}, "medium", "compute fails COLD -- a likely die/core defect"},
  };
  for (const Case& c : cases) {
    JudgeFacts f;
    f.soc_only = c.soc;
    f.compute_localized = c.localized;
    const AssessmentSummary s = run(explainComputeCold, f);
    EXPECT_EQ(s.components, c.components);
    EXPECT_EQ(s.confidence, c.confidence);
    EXPECT_EQ(s.rationale.rfind(c.opening, 0), 0u) << s.rationale;
    EXPECT_EQ(s.disposition, static_cast<int32_t>(Disposition::non_repairable));
  }
}

TEST(ComputeHeadlines, HeatProvokedOnAnSoc) {
  JudgeFacts f;
  f.soc_only = true;
  const AssessmentSummary dependent = run(explainThermalDependent, f);
  EXPECT_EQ(dependent.components, Names{"sm_compute"});
  EXPECT_EQ(dependent.disposition, static_cast<int32_t>(Disposition::repairable));
  AssessmentSummary untested;
  untested.candidates.push_back({"fan", "earlier"});
  explainHotUntestedCold(f, untested);
  EXPECT_EQ(untested.candidates.size(), 1u);
  f.soc_only = false;
  explainHotUntestedCold(f, untested);
  ASSERT_EQ(untested.candidates.size(), 2u);
  EXPECT_EQ(untested.candidates[1].fault_class, "bga_solder");
}

TEST(MemoryHeadlines, VramTextsByWhatTheSweepLocalized) {
  struct Case {
    const char* what;
    bool soc, aliased, marginal, cold_fault, cold_measured, not_credible;
    int code;
    Names components;
    const char* confidence;
    const char* piece;
    Names candidates;
  };
  const Case cases[] = {
      {"soc wins over aliasing", true, true, false, false, false, false, 0, {"vram_cell"}, "high",
       "sits in one package with the GPU", {}},
      {"aliased", false, true, false, false, true, false, 3, {"vram_channel"}, "medium", "VRAM addresses repeat",
       {"sku_misrepresented"}},
      {"all partitions, even when marginal", false, false, true, false, false, false, 3, {"vram_controller"}, "high",
       "span ALL/most memory partitions", {}},
      {"hot only", false, false, true, false, false, false, 1, {"vram_channel"}, "high",
       "VRAM miscompares only when HOT (passed cold)", {}},
      {"cold sweep measured", false, false, false, true, true, false, 2, {"vram_channel"}, "high",
       "VRAM miscompare -- a memory fault on a replaceable part.", {}},
      {"cold sweep not credible", false, false, false, false, false, true, 0, {"vram_channel", "vram_cell"}, "medium",
       "The cold memory sweep produced no credible result, so this run cannot separate", {}},
      {"no cold sweep", false, false, false, false, false, false, 7, {"vram_channel", "vram_cell"}, "medium",
       "This profile did not run the cold memory sweep", {}},
  };
  for (const Case& c : cases) {
    JudgeFacts f;
    f.soc_only = c.soc;
    f.vram_aliased = c.aliased;
    f.vram_marginal = c.marginal;
    f.vram_cold_fault = c.cold_fault;
    f.vram_cold_measured = c.cold_measured;
    f.vram_cold_not_credible = c.not_credible;
    f.vram_fault_class_code = c.code;
    const AssessmentSummary s = run(explainVram, f);
    EXPECT_EQ(s.components, c.components) << c.what;
    EXPECT_EQ(s.confidence, c.confidence) << c.what;
    EXPECT_TRUE(holds(s.rationale, c.piece)) << c.what << ": " << s.rationale;
    Names candidates;
    for (const FaultCandidate& k : s.candidates) candidates.push_back(k.fault_class);
    EXPECT_EQ(candidates, c.candidates) << c.what;
    EXPECT_EQ(s.disposition, static_cast<int32_t>(Disposition::repairable)) << c.what;
  }
}

TEST(MemoryHeadlines, RasterKinds) {
  struct Case {
    const char* what;
    bool mismatch, tiles, tile_injected, compute_only, reproduced;
    const char* candidate;
    const char* opening;
    const char* confidence;
  };
  const Case cases[] = {
      {"tiles only", false, true, false, false, false, "raster_artifact", "every frame-to-frame comparison passed",
       "low"},
      {"tiles beside a frame mismatch", true, true, false, false, false, "raster_artifact",
       "the same scene rendered DIFFERENTLY", "low"},
      {"compute fold only", true, false, false, true, true, "sm_compute", "the scene rendered IDENTICALLY", "medium"},
      {"injected tiles", true, true, true, false, true, "raster_artifact", "the same scene rendered DIFFERENTLY",
       "medium"},
  };
  for (const Case& c : cases) {
    JudgeFacts f;
    f.graphics_mismatch = c.mismatch;
    f.tiles_disagree = c.tiles;
    f.tile_injected = c.tile_injected;
    f.graphics_compute_only = c.compute_only;
    f.graphics_reproduced = c.reproduced;
    const AssessmentSummary s = run(explainRaster, f);
    ASSERT_EQ(s.candidates.size(), 1u) << c.what;
    EXPECT_EQ(s.candidates[0].fault_class, c.candidate) << c.what;
    EXPECT_EQ(s.rationale.rfind(c.opening, 0), 0u) << c.what;
    EXPECT_EQ(s.confidence, c.confidence) << c.what;
    const std::string tail = " An automatic re-scan reproduced it, so it is not a one-off event.";
    EXPECT_EQ(s.rationale.size() > tail.size() && s.rationale.substr(s.rationale.size() - tail.size()) == tail,
              c.reproduced)
        << c.what;
  }
}

TEST(MemoryHeadlines, BlocksInTheirFixedOrder) {
  JudgeFacts f;
  f.block_bandwidth = f.block_codec = true;
  const AssessmentSummary s = run(explainBlockFault, f);
  EXPECT_EQ(s.rationale.rfind("this run measured a fault in the video encode/decode engine, the copy path (host "
                              "memory, link, card memory), while the general-purpose compute paths passed.",
                              0),
            0u);
  ASSERT_EQ(s.candidates.size(), 2u);
  EXPECT_EQ(s.candidates[0].fault_class, "media_engine");
  EXPECT_EQ(s.candidates[1].fault_class, "pcie_link");
}

TEST(MemoryHeadlines, XidUnderLoad) {
  const json amd = {{"host", {{"vendor", "AMD"}}}};
  const RunView amd_read = readRunView(amd);
  JudgeFacts f;
  f.run = &amd_read;
  f.xid_critical_peak = 2;
  f.stall_xid = 171;
  AssessmentSummary s = run(explainXidUnderLoad, f);
  EXPECT_TRUE(holds(s.rationale, "at least 2 distinct hardware-class Xid code(s) for this card while our load ran"));
  EXPECT_TRUE(holds(s.rationale, "escalate to AMD's field diagnostics with this report."));
  ASSERT_EQ(s.candidates.size(), 1u);
  EXPECT_EQ(s.candidates[0].fault_class, "vram_cell");
  EXPECT_EQ(s.candidates[0].basis,
            "Xid 171 (a memory ECC fault) was reported in the same stress window as a load stall");
  struct Stall {
    int code;
    const char* candidate;
  };
  for (const Stall& stall : {Stall{79, "pcie_link"}, Stall{74, "fabric_link"}, Stall{93, ""}, Stall{0, ""}}) {
    f.stall_xid = stall.code;
    f.xid_gpus = {0, 1};
    s = run(explainXidUnderLoad, f);
    EXPECT_TRUE(holds(s.rationale, "for GPU 0 and GPU 1 while")) << stall.code;
    EXPECT_EQ(s.candidates.empty() ? "" : s.candidates[0].fault_class, stall.candidate) << stall.code;
  }
}

}  // namespace
}  // namespace xk::compute_memory_headlines_test
