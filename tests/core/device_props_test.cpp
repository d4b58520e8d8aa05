#include "core/device_props.h"

#include <gtest/gtest.h>

namespace xk::device_props_test {
namespace {

TEST(DeviceProps, DefaultsAreUnknown) {
  DeviceProps props;
  EXPECT_STREQ(vendorName(props.vendor), "UNKNOWN");
  EXPECT_EQ(props.sm_count, 0);
  EXPECT_EQ(props.cuda_cores, 0u);
  EXPECT_FALSE(props.integrated.has_value());
  MemoryInfo memory;
  EXPECT_EQ(memory.total_bytes, 0u);
  EXPECT_FALSE(memory.free_bytes.has_value());
}

TEST(DeviceProps, MemoryTopologyFromTheTwoFlags) {
  struct Case {
    std::optional<bool> integrated;
    std::optional<bool> pageable;
    MemoryTopology expected;
  };
  const Case cases[] = {
      {std::nullopt, true, MemoryTopology::none},
      {true, std::nullopt, MemoryTopology::unified},
      {false, std::nullopt, MemoryTopology::none},
      {false, false, MemoryTopology::dedicated},
      {false, true, MemoryTopology::coherent},
  };
  for (const Case& c : cases) {
    DeviceProps props;
    props.integrated = c.integrated;
    props.pageable_host_page_tables = c.pageable;
    EXPECT_EQ(memoryTopologyOf(props), c.expected);
  }
  EXPECT_STREQ(memoryTopologyName(MemoryTopology::none), "");
  EXPECT_STREQ(memoryTopologyName(MemoryTopology::coherent), "coherent");
  for (MemoryTopology t : {MemoryTopology::dedicated, MemoryTopology::coherent, MemoryTopology::unified}) {
    EXPECT_EQ(parseMemoryTopology(memoryTopologyName(t)), t);
  }
  EXPECT_EQ(parseMemoryTopology("UNIFIED"), MemoryTopology::unified);
  for (const char* other : {"", "none", "unified ", "shared"}) EXPECT_EQ(parseMemoryTopology(other), MemoryTopology::none) << other;
}

TEST(DeviceProps, NvlinkC2cRule) {
  struct Case {
    Vendor vendor;
    bool integrated;
    std::optional<bool> pageable;
    const char* cc;
    bool expected;
  };
  const Case cases[] = {
      {Vendor::NVIDIA, true, std::nullopt, "12.1", true},
      {Vendor::NVIDIA, true, std::nullopt, "11.0", false},
      {Vendor::NVIDIA, true, std::nullopt, "", false},
      {Vendor::NVIDIA, false, true, "8.0", true},
      {Vendor::NVIDIA, false, true, "", true},
      {Vendor::NVIDIA, false, false, "12.0", false},
      {Vendor::AMD, false, true, "", false},
      {Vendor::AMD, true, std::nullopt, "12.1", false},
  };
  for (const Case& c : cases) {
    DeviceProps props;
    props.vendor = c.vendor;
    props.integrated = c.integrated;
    props.pageable_host_page_tables = c.pageable;
    props.compute_capability = c.cc;
    EXPECT_EQ(attachedByNvlinkC2c(props), c.expected) << vendorName(c.vendor) << " cc " << c.cc;
  }
}

TEST(DeviceProps, RecordedResizableBarIsDerivedFromBar1WhenKnown) {
  DeviceProps props;
  props.resizable_bar = false;
  EXPECT_EQ(recordedResizableBar(props, 16ull << 30), std::optional<bool>(false));  // BAR1 unknown
  props.bar1_bytes = 8ull << 30;
  EXPECT_EQ(recordedResizableBar(props, 16ull << 30), std::optional<bool>(true));   // exactly half
  EXPECT_EQ(recordedResizableBar(props, (16ull << 30) + 2), std::optional<bool>(false));
  EXPECT_EQ(recordedResizableBar(props, 0), std::nullopt);
}

}  // namespace
}  // namespace xk::device_props_test
