#include "hal/inventory/os_info.h"

#include <gtest/gtest.h>

namespace xk {
namespace {

TEST(OsInfo, DistributionName) {
  EXPECT_EQ(osReleaseName("NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
            "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(osReleaseName("NAME=Fedora\nVERSION='40 (Workstation)'\n"), "Fedora 40 (Workstation)");
  EXPECT_EQ(osReleaseName("# comment\nID=x\n"), "");
  EXPECT_EQ(osReleaseName(""), "");
}

TEST(OsInfo, ThisHost) {
  OsInfo info = readOsInfo();
  EXPECT_EQ(info.os, "linux");
  EXPECT_FALSE(info.build.empty());
  EXPECT_FALSE(info.cpu_arch.empty());
  EXPECT_EQ(info.container.state, ReadingState::not_supported);
}

}  // namespace
}  // namespace xk
