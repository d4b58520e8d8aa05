#include "judge/catalogs/marker_table.h"

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/metric_catalog.h"

namespace xk::marker_table_test {
namespace {

using nlohmann::json;
using Flags = std::vector<std::string>;

bool raised(const char* flag, const json& metrics) { return markerRaised(*findMarkerRule(flag), metrics); }

TEST(MarkerTable, ThirtyRowsInOrder) {
  ASSERT_EQ(markerTable().size(), 30u);
  EXPECT_STREQ(markerTable()[0].flag, "graphics_verify_injected_flag");
  EXPECT_STREQ(markerTable()[29].flag, "sparsity_kernel_uncovered_flag");
  EXPECT_STREQ(findMarkerRule("soak_exact_incomplete_flag")->companion, "soak_exact_class_sm_code");
}

TEST(MarkerTable, ClaimsFollowScopeAndFlagName) {
  EXPECT_EQ(markerClaim("row", "vram_residency_unproven_flag"), LoadClaim::noexec);
  EXPECT_EQ(markerClaim("row", "gemm_injected_flag"), LoadClaim::injected);
  EXPECT_EQ(markerClaim("load_claim", "heater_aborted_flag"), LoadClaim::load_failed);
  EXPECT_EQ(markerClaim("certificate", "gemm_injected_flag"), LoadClaim::none);
  EXPECT_EQ(markerClaim("row", "power_collapse_flag"), LoadClaim::none);
}

TEST(MarkerTable, RaisedByValueCompanionAndTelemetrySanity) {
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_FALSE(raised("telemetry_sane_flag", {{"telemetry_sane_flag", 1}}));
  EXPECT_TRUE(raised("telemetry_sane_flag", {{"telemetry_sane_flag", 0}}));
  EXPECT_FALSE(raised("telemetry_sane_flag", json::object()));
  EXPECT_TRUE(raised("soak_exact_incomplete_flag", {{"soak_exact_class_sm_code", 86}}));
  EXPECT_FALSE(raised("soak_exact_incomplete_flag", {{"soak_exact_incomplete_flag", 0}, {"soak_exact_class_sm_code", 86}}));
  EXPECT_FALSE(raised("gemm_injected_flag", {{"gemm_injected_flag", -3}}));
  EXPECT_FALSE(raised("gemm_injected_flag", {{"gemm_injected_flag", inf}}));
  EXPECT_TRUE(raised("gemm_injected_flag", {{"gemm_injected_flag", "1"}}));
  // The companion stands in only for the row that names it.
  EXPECT_FALSE(raised("gemm_exact_unseen_flag", {{"soak_exact_class_sm_code", 86}}));
}

TEST(MarkerTable, MarkersWithClaimListTableRowsThenExtraFlags) {
  const json entry = {{"metrics",
                       {{"gemm_injected_flag", 1},
                        {"vram_verify_injected_flag", 1},
                        {"check_noexec_flag", 2},
                        {"vram_residency_unproven_flag", 1},
                        {"power_collapse_flag", 1},
                        {"graphics_burn_child_failed_flag", 1},
                        {"compute_noexec_flag", 0}}}};
  EXPECT_EQ(markersWithClaim(entry, "injected"), (Flags{"vram_verify_injected_flag", "gemm_injected_flag"}));
  EXPECT_EQ(markersWithClaim(entry, "noexec"), (Flags{"vram_residency_unproven_flag", "check_noexec_flag"}));
  EXPECT_EQ(markersWithClaim(entry, "unproven"), Flags{});
  EXPECT_EQ(markersWithClaim(entry, "load_failed"), Flags{"graphics_burn_child_failed_flag"});
  EXPECT_EQ(markersWithClaim(entry, ""), Flags{});
  EXPECT_EQ(markersWithClaim(json::array(), "injected"), Flags{});
  EXPECT_EQ(markersWithClaim({{"metrics", "x"}}, "injected"), Flags{});
}

// A reader that weighs an entry's claim only when its metrics hold one of the metrics deciding it
// misses none: every metric of the catalog and every flag and companion of the table, alone in an
// entry, raises a claim only when it is one of them.
TEST(MarkerTable, OnlyTheMetricsDecidingAClaimRaiseIt) {
  std::vector<std::string> names;
  for (uint16_t id = 0; id < kMetricCount; ++id) names.emplace_back(metricName(id));
  for (const MarkerRule& row : markerTable()) {
    names.emplace_back(row.flag);
    if (row.companion[0] != '\0') names.emplace_back(row.companion);
  }
  names.insert(names.end(), {"check_noexec_flag", "compute_noexec_flag", "graphics_burn_child_failed_flag",
                             "performance_noexec_flag"});
  for (const LoadClaim claim : {LoadClaim::injected, LoadClaim::noexec, LoadClaim::load_failed}) {
    const std::vector<std::string> deciding = metricsDecidingClaim(claim);
    EXPECT_FALSE(deciding.empty()) << loadClaimName(claim);
    for (const std::string& name : names) {
      const bool raises = !markersWithClaim(json{{"metrics", {{name, 1}}}}, loadClaimName(claim)).empty();
      const bool listed = std::find(deciding.begin(), deciding.end(), name) != deciding.end();
      if (raises) {
        EXPECT_TRUE(listed) << loadClaimName(claim) << " " << name;
      }
    }
  }
  EXPECT_TRUE(metricsDecidingClaim(LoadClaim::none).empty());
}

}  // namespace
}  // namespace xk::marker_table_test
