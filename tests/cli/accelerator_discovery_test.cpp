#include "cli/accelerator_discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace xk::accelerator_discovery_test {
namespace {

TEST(DiscoverAccelerators, AVendorFilterThatExcludesTheCardsNamesEveryBackendsStatus) {
  setenv("XK_SIM_GPUS", "nvidia:1", 1);
  setenv("XK_VENDOR", "amd", 1);
  Result<AcceleratorDiscovery> d = discoverAccelerators(false);
  ASSERT_FALSE(d.ok());
  EXPECT_EQ(d.error().kind, FailureKind::unsupported);
  const std::string& text = d.error().context;
  EXPECT_EQ(text.rfind("no supported accelerator found.\n  NVIDIA (NVML): skipped (vendor filter)\n  AMD (ROCm/amdsmi): ", 0),
            0u)
      << text;
  EXPECT_EQ(text.find("AMD (ROCm/amdsmi): skipped"), std::string::npos);
}

TEST(DiscoverAccelerators, NvidiaIsTriedFirstOnAMixedMachine) {
  setenv("XK_SIM_GPUS", "nvidia:1,amd:1", 1);
  unsetenv("XK_VENDOR");
  Result<AcceleratorDiscovery> d = discoverAccelerators(false);
  ASSERT_TRUE(d.ok()) << d.error().context;
  EXPECT_EQ(d->vendor, Vendor::NVIDIA);
  ASSERT_EQ(discoveredInventory(*d).gpus.size(), 1u);
  EXPECT_EQ(discoveredInventory(*d).gpus[0].ctx.props.vendor, Vendor::NVIDIA);
}

}  // namespace
}  // namespace xk::accelerator_discovery_test
