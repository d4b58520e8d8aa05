#include "records/run_paths.h"

#include <gtest/gtest.h>

namespace xk::run_paths_test {
namespace {

TEST(RunPaths, TelemetryPathPerCard) {
  const std::filesystem::path base = "/runs/20261215T043000Z_my-card_3fa0";
  EXPECT_EQ(telemetryPath(base, -1).string(), "/runs/20261215T043000Z_my-card_3fa0.telemetry.cbor");
  EXPECT_EQ(telemetryPath(base, 0).string(), "/runs/20261215T043000Z_my-card_3fa0.gpu0.telemetry.cbor");
  EXPECT_EQ(telemetryPath(base, 12).string(), "/runs/20261215T043000Z_my-card_3fa0.gpu12.telemetry.cbor");
}

TEST(RunPaths, SanitizeLabel) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"My Card_#1 (test)", "my-card-1-test"},
      {"", "run"},
      {"\xc3\xbc\xc3\xa9", "run"},            // only non-ASCII letters
      {"caf\xc3\xa9 GPU", "caf-gpu"},         // non-ASCII bytes dropped, nothing merged
      {"a  b--c", "a--b--c"},                 // runs of "-" stay
      {"../..", "run"},                       // dots and slashes never reach a file name
      {"RTX 4090", "rtx-4090"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeLabel(c.in), c.out) << c.in;
  EXPECT_EQ(sanitizeLabel(std::string(500, 'x')), std::string(kMaxLabelLength, 'x'));
}

TEST(RunPaths, AutomaticNames) {
  const int64_t start = 1797309000123;  // 2026-12-15 04:30:00.123 UTC
  const RunPaths p = automaticRunPaths(start, "/out", "My Card_#1 (test)", 0x3fa0);
  EXPECT_EQ(p.start_ms, start);
  EXPECT_EQ(p.run_id, "20261215T043000Z-my-card-1-test-3fa0");
  EXPECT_EQ(p.run_label, "my-card-1-test");
  EXPECT_EQ(p.file_stem, "20261215T043000Z_my-card-1-test_3fa0");
  EXPECT_EQ(p.run_file_name, "20261215T043000Z_my-card-1-test_3fa0.run.cbor");
  EXPECT_EQ(p.run_file.string(), "/out/20261215T043000Z_my-card-1-test_3fa0.run.cbor");
  EXPECT_EQ(p.runs_index.string(), "/out/runs.index.cbor");
  EXPECT_EQ(p.parts_dir.string(), "/out/20261215T043000Z_my-card-1-test_3fa0.run.cbor.parts");
  EXPECT_EQ(p.group_part.string(), "/out/20261215T043000Z_my-card-1-test_3fa0.run.cbor.parts/part-group.cbor");
  EXPECT_EQ(p.journal, "/out/20261215T043000Z_my-card-1-test_3fa0.progress.cbor");
  EXPECT_EQ(p.telemetry.string(), "/out/20261215T043000Z_my-card-1-test_3fa0.telemetry.cbor");
  EXPECT_EQ(automaticRunPaths(start, "", "x", 0x0007).run_file.string(), "20261215T043000Z_x_0007.run.cbor");
}

TEST(RunPaths, ExplicitNames) {
  const RunPaths p = explicitRunPaths(5, "/data/bench/visit-3");
  EXPECT_EQ(p.run_id, "");
  EXPECT_EQ(p.run_label, "");
  EXPECT_EQ(p.file_stem, "visit-3");
  EXPECT_EQ(p.output_dir.string(), "/data/bench");
  EXPECT_EQ(p.run_file.string(), "/data/bench/visit-3.run.cbor");
  for (const char* bad : {"/data/bench/..", "/data/bench/.", "/data/bench/"}) {
    EXPECT_EQ(explicitRunPaths(5, bad).file_stem, "run") << bad;
  }
}

TEST(RunPaths, EndsWith) {
  EXPECT_TRUE(endsWith("a.run.cbor.parts", ".run.cbor.parts"));
  EXPECT_FALSE(endsWith(".run.cbor.parts", ".run.cbor.parts"));  // the text must be longer
  EXPECT_FALSE(endsWith("a.RUN.cbor.parts", ".run.cbor.parts"));
}

}  // namespace
}  // namespace xk::run_paths_test
