#include "records/run_paths.h"

#include <gtest/gtest.h>

namespace xk {
namespace {

TEST(RunPaths, TelemetryPathPerCard) {
  const std::filesystem::path base = "/runs/20261215T043000Z_my-card_3fa0";
  EXPECT_EQ(telemetryPath(base, -1).string(), "/runs/20261215T043000Z_my-card_3fa0.telemetry.cbor");
  EXPECT_EQ(telemetryPath(base, 0).string(), "/runs/20261215T043000Z_my-card_3fa0.gpu0.telemetry.cbor");
  EXPECT_EQ(telemetryPath(base, 12).string(), "/runs/20261215T043000Z_my-card_3fa0.gpu12.telemetry.cbor");
}

}  // namespace
}  // namespace xk
