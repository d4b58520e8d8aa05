#include "modules/stage_catalog.h"

#include <gtest/gtest.h>

namespace xk::stage_catalog_test {
namespace {

TEST(StageCatalog, KindsAndNames) {
  struct Case {
    const char* step;
    StageKind kind;
    bool measuring;
  } cases[] = {{"discover", StageKind::detect, false}, {"perf", StageKind::performance, true},
               {"vram-cold", StageKind::performance, true}, {"burnin", StageKind::stress, true},
               {"pulse", StageKind::stress, true},      {"consistency", StageKind::health, true},
               {"gfx-verify", StageKind::health, true}, {"report", StageKind::report, false},
               {"sm-check", StageKind::health, true}};
  for (const Case& c : cases) {
    EXPECT_EQ(stageKind(c.step), c.kind) << c.step;
    EXPECT_EQ(isMeasuringStage(c.step), c.measuring) << c.step;
  }
  // A name no step or stage command holds has no kind, rather than passing for a performance step.
  for (const char* name : {"bogus", "Perf", ""}) {
    EXPECT_EQ(stageKind(name), std::nullopt) << name;
    EXPECT_FALSE(isMeasuringStage(name)) << name;
  }
  EXPECT_STREQ(stageKindName(StageKind::health), "health");
  EXPECT_STREQ(stageKindName(StageKind::detect), "detect");
  EXPECT_STREQ(stageKindName(static_cast<StageKind>(7)), "performance");
}

TEST(StageCatalog, WhetherAStepExercisedTheCard) {
  using Metrics = std::map<std::string, Measurement>;
  EXPECT_TRUE(stageRan("sm-check", {}));
  EXPECT_FALSE(stageRan("pulse", {{"verify_device_wide_flag", 1}}));
  EXPECT_FALSE(stageRan("perf", {}));
  EXPECT_FALSE(stageRan("unknown", {}));
  struct Case {
    Metrics metrics;
    bool ran;
  } burnin[] = {
      {{{"verify_skipped_flag", 0}, {"verify_device_wide_flag", 1}}, true},
      {{{"compute_unit_total_count", 132}}, true},
      {{{"verify_skipped_flag", 1}, {"compute_unit_total_count", 132}}, false},
      {{{"verify_device_wide_flag", 0.5}}, false},
      {{}, false},
  };
  for (const Case& c : burnin) {
    EXPECT_EQ(stageRan("burnin", c.metrics), c.ran);
    EXPECT_EQ(verifyRan(c.metrics), c.ran);
  }
}

}  // namespace
}  // namespace xk::stage_catalog_test
