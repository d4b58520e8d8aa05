#include "hal/inventory/accel_discovery.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "hal/telemetry/pci_sysfs.h"
#include "tests/support/temp_dir.h"

namespace xk::accel_discovery_test {
namespace {

TEST(AccelDiscovery, VendorFilterFromTheEnvironment) {
  struct Case {
    const char* value;  // null: unset
    bool nvidia, amd;
  };
  const Case cases[] = {
      {nullptr, true, true}, {"AMD", false, true}, {"Nv", true, false},
      {"nvidia", true, false}, {"apple", true, true}, {"", true, true},
  };
  for (const Case& c : cases) {
    if (c.value) setenv("XK_VENDOR", c.value, 1);
    else unsetenv("XK_VENDOR");
    VendorFilter f = vendorFilterFromEnv();
    EXPECT_EQ(f.nvidia, c.nvidia) << (c.value ? c.value : "unset");
    EXPECT_EQ(f.amd, c.amd) << (c.value ? c.value : "unset");
    EXPECT_FALSE(f.apple);
  }
  unsetenv("XK_VENDOR");
}

TEST(AccelDiscovery, FindsTheFirstAmdDisplayAdapterInTheDeviceTree) {
  test::TempDir root;
  auto device = [&](const std::string& addr, const char* klass, const char* vendor, const char* id) {
    root.write("bus/pci/devices/" + addr + "/class", std::string(klass) + "\n");
    root.write("bus/pci/devices/" + addr + "/vendor", std::string(vendor) + "\n");
    root.write("bus/pci/devices/" + addr + "/device", std::string(id) + "\n");
  };
  device("0000:00:02.0", "0x030000", "0x8086", "0x4680");  // another maker's display
  device("0000:03:00.1", "0x040300", "0x1002", "0xab28");  // the AMD card's audio function
  device("0000:03:00.0", "0x030000", "0x1002", "0x73BF");
  setSysfsRoot(root.path());
  EXPECT_EQ(findAmdDisplayAdapter(), "1002:73bf");
  test::TempDir empty;
  setSysfsRoot(empty.path());
  EXPECT_EQ(findAmdDisplayAdapter(), "");
  setSysfsRoot("/sys");
}

}  // namespace
}  // namespace xk::accel_discovery_test
