#include "records/host_block.h"

#include <gtest/gtest.h>

namespace xk::host_block_test {
namespace {

using nlohmann::json;

TEST(VersionCoarsening, Examples) {
  struct Case {
    std::string (*fn)(std::string_view);
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {versionMajorMinor, "555.85.01", "555.85"},
      {versionMajorMinor, "555.85", "555.85"},
      {versionMajorMinor, "555", "555"},
      {versionMajorMinor, "555.", "555."},
      {versionMajorMinor, "", ""},
      {stripBuildSuffix, "Debian GNU/Linux 12 (bookworm)", "Debian GNU/Linux 12 (bookworm)"},
      {stripBuildSuffix, "Windows 11 Pro 23H2  (build 22631)", "Windows 11 Pro 23H2"},
      {stripBuildSuffix, "Windows 11 (build 22631) extra", "Windows 11 (build 22631) extra"},
      {stripBuildSuffix, "x (b)", "x (b)"},
      {kernelRelease, "5.15.0-91-generic", "5.15"},
      {kernelRelease, "10.0.22631", "10.0"},
      {kernelRelease, "6.1.0+deb12", "6.1"},
      {kernelRelease, "6", "6"},
      {kernelRelease, "-rc1", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(c.fn(c.in), c.out) << c.in;
}

TEST(HostBlock, UnfilledHost) {
  EXPECT_EQ(hostToJson(HostInfo{}, false).dump(),
            R"({"container":{"status":"not_supported"},"driver_version":"","kernel_log":{"status":"not_supported"},)"
            R"("os":"linux","os_event_log":{"status":"not_supported"},"vendor":"UNKNOWN"})");
}

HostInfo filledHost() {
  HostInfo h;
  h.vendor = Vendor::NVIDIA;
  h.driver_version = "555.85.01";
  h.nvml_version = "12.555.85";
  h.os_version = "Debian GNU/Linux 12 (bookworm) (build 7)";
  h.kernel = "6.1.0-28-amd64";
  h.cpu_arch = "x86_64";
  h.container = {ReadingState::collected, "docker"};
  h.gpu_runtime = "cuda";
  h.gpu_runtime_version = "13.0.1";
  h.ambient = AmbientReading{24.5, "ipmi", ""};
  h.kernel_log.state = ReadingState::collected;
  h.kernel_log.source = "/dev/kmsg";
  return h;
}

TEST(HostBlock, ProductionCoarsensFourVersionsOnly) {
  json plain = hostToJson(filledHost(), false);
  EXPECT_EQ(plain["driver_version"], "555.85.01");
  EXPECT_EQ(plain["nvml_version"], "12.555.85");
  EXPECT_EQ(plain["kernel"], "6.1.0-28-amd64");
  EXPECT_EQ(plain["gpu_runtime_version"], "13.0.1");

  json prod = hostToJson(filledHost(), true);
  EXPECT_EQ(prod["driver_version"], "555.85");
  EXPECT_EQ(prod["nvml_version"], "12");
  EXPECT_EQ(prod["os_version"], "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(prod["kernel"], "6.1");
  EXPECT_EQ(prod["gpu_runtime_version"], "13.0");
  EXPECT_EQ(prod["vendor"], "NVIDIA");
  EXPECT_EQ(prod["container"], (json{{"status", "collected"}, {"kind", "docker"}}));
  EXPECT_EQ(prod["ambient_c"], 24.5);
  EXPECT_EQ(prod["ambient_source"], "ipmi");
  EXPECT_FALSE(prod.contains("ambient_sensor"));
  EXPECT_EQ(prod["kernel_log"], (json{{"status", "collected"}, {"source", "/dev/kmsg"}, {"driver_lines", 0}}));
}

TEST(HostBlock, RuntimeKeysGoTogether) {
  HostInfo h;
  h.gpu_runtime = "hip";
  json o = hostToJson(h, false);
  EXPECT_EQ(o["gpu_runtime"], "hip");
  EXPECT_EQ(o["gpu_runtime_version"], "");
  h.gpu_runtime.clear();
  h.gpu_runtime_version = "6.2";
  o = hostToJson(h, false);
  EXPECT_FALSE(o.contains("gpu_runtime"));
  EXPECT_FALSE(o.contains("gpu_runtime_version"));
}

TEST(HostBlock, EventCountsOnlyWhenCollectedAndOnlyRowsOfThisPlatform) {
  HostInfo h;
  h.os_event_log.recent.host_driver_reset_count = 2;
  h.os_event_log.recent.host_stop_error_count = 5;
  h.os_event_log.during_run.host_driver_reset_count = 1;
  h.os_event_log.state = ReadingState::unavailable;
  EXPECT_EQ(hostToJson(h, false)["os_event_log"], (json{{"status", "unavailable"}}));

  h.os_event_log.state = ReadingState::collected;
  EXPECT_EQ(hostToJson(h, false)["os_event_log"],
            (json{{"status", "collected"},
                  {"recent", {{"host_driver_reset_count", 2}}},
                  {"during_run", {{"host_driver_reset_count", 1}}}}));
}

TEST(HostBlock, KernelLogLinesAndTruncation) {
  HostInfo h;
  h.kernel_log.state = ReadingState::permission_denied;
  h.kernel_log.errno_text = "EPERM";
  h.kernel_log.reason = "needs CAP_SYSLOG";
  h.kernel_log.lines = {"a"};
  EXPECT_EQ(hostToJson(h, false)["kernel_log"],
            (json{{"status", "permission_denied"}, {"errno", "EPERM"}, {"reason", "needs CAP_SYSLOG"}}));
  h.kernel_log.state = ReadingState::collected;
  h.kernel_log.truncated = true;
  h.kernel_log.lines = {"a", "b"};
  json log = hostToJson(h, false)["kernel_log"];
  EXPECT_EQ(log["driver_lines"], 2);
  EXPECT_EQ(log["truncated"], true);
}

}  // namespace
}  // namespace xk::host_block_test
