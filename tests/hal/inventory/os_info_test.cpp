#include "hal/inventory/os_info.h"

#include <gtest/gtest.h>

namespace xk::os_info_test {
namespace {

TEST(OsInfo, DistributionName) {
  EXPECT_EQ(osReleaseName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(osReleaseName("NAME=Fedora\nVERSION='40 (Workstation)'\n"), "Fedora 40 (Workstation)");
  EXPECT_EQ(osReleaseName("# comment\nID=x\n"), "");
  EXPECT_EQ(osReleaseName(""), "");
}

TEST(OsInfo, InstalledMemoryInWholeGiB) {
  EXPECT_EQ(memTotalGiB("MemFree: 1 kB\nMemTotal:       65777652 kB\n"), 62);
  EXPECT_EQ(memTotalGiB("MemTotal: 1048575 kB\n"), 0);
  EXPECT_EQ(memTotalGiB("MemTotal: 1048576 kB\n"), 1);
  EXPECT_EQ(memTotalGiB("MemTotal: lots\n"), 0);
  EXPECT_EQ(memTotalGiB(""), 0);
}

TEST(OsInfo, ThisHost) {
  OsInfo info = readOsInfo();
  EXPECT_EQ(info.os, "linux");
  EXPECT_FALSE(info.build.empty());
  EXPECT_FALSE(info.cpu_arch.empty());
  EXPECT_GT(info.ram_gb, 0);
  EXPECT_EQ(info.container.state, ReadingState::not_supported);
}

}  // namespace
}  // namespace xk::os_info_test
