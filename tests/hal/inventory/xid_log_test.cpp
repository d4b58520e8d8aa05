#include "hal/inventory/xid_log.h"

#include <gtest/gtest.h>

namespace xk::xid_log_test {
namespace {

TEST(XidLog, LineUptime) {
  struct Case {
    const char* line;
    double expected;
  };
  const Case cases[] = {
      {"[  5.250000] NVRM: Xid", 5.25},
      {"[12345.5] x", 12345.5},
      {"[7] x", 7.0},
      {"[5.25 ] x", -1.0},
      {"[1.2.3] x", -1.0},
      {"[] x", -1.0},
      {"[   ] x", -1.0},
      {"[.] x", -1.0},
      {"no bracket 5.25", -1.0},
      {"[5.25 no close", -1.0},
      {"[5a] x", -1.0},
  };
  for (const Case& c : cases) EXPECT_EQ(lineUptime(c.line), c.expected) << c.line;
  EXPECT_EQ(newestUptime({"[3.0] a", "plain", "[10.5] b", "[4] c"}), 10.5);
  EXPECT_EQ(newestUptime({"plain"}), -1.0);
}

TEST(XidLog, NormaliseBusId) {
  struct Case {
    const char* text;
    const char* expected;
  };
  const Case cases[] = {
      {"00000000:01:00.0", "0000:01:00"},
      {"PCI:0000:01:00", "0000:01:00"},
      {"0000:C1:00.0", "0000:c1:00"},
      {"0000A:1:0", "000a:1:0"},
      {"01:00.0", ""},
      {"0:3:0", "0000:3:0"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(normaliseXidBusId(c.text), c.expected) << c.text;
}

TEST(XidLog, NumberAfterKey) {
  EXPECT_EQ(numberAfterKey("Xid (PCI:0000:01:00): 79, pid", "): ", 0), 79);
  EXPECT_EQ(numberAfterKey("a key:, ,42", "key", 0), 42);
  EXPECT_EQ(numberAfterKey("key x1", "key", 0), -1);
  EXPECT_EQ(numberAfterKey("key", "key", 0), -1);
  EXPECT_EQ(numberAfterKey("key 5 key 6", "key", 1), 6);
  EXPECT_EQ(numberAfterKey("nothing", "key", 0), -1);
  EXPECT_EQ(numberAfterKey("key 99999999999999999999", "key", 0), 2147483647);
}

TEST(XidLog, FallenOffTheBus) {
  auto event = parseXidLine("NVRM: Xid (PCI:0000:01:00): 79, pid=1234, GPU has fallen off the bus.");
  ASSERT_TRUE(event);
  EXPECT_EQ(event->code, 79);
  EXPECT_EQ(event->pci_bus_id, "0000:01:00");
  EXPECT_EQ(event->uptime_s, -1.0);
  EXPECT_FALSE(event->dram);
}

TEST(XidLog, MemoryLocations) {
  struct Case {
    const char* line;
    int32_t partition;  // -1: no location
    int32_t subpartition;
    std::optional<uint64_t> phys;
  };
  const Case cases[] = {
      {"NVRM: Xid (PCI:0000:01:00): 48, DBE at partition 6, subpartition 0.", 6, 0, std::nullopt},
      {"NVRM: Xid (PCI:0000:01:00): 94, FBPA 2, physAddr 0x1A2b3c", 2, -1, 0x1a2b3c},
      {"NVRM: Xid (PCI:0000:01:00): 63, subpartition 1", -1, 0, std::nullopt},
      {"NVRM: Xid (PCI:0000:01:00): 64, subpartition 1, partition 3, physAddr 0xzz", 3, 1, std::nullopt},
      {"NVRM: Xid (PCI:0000:01:00): 48, partition 6, physAddr=0x10", 6, -1, 0x10},
  };
  for (const Case& c : cases) {
    auto event = parseXidLine(c.line);
    ASSERT_TRUE(event) << c.line;
    if (c.partition < 0) {
      EXPECT_FALSE(event->dram) << c.line;
      continue;
    }
    ASSERT_TRUE(event->dram) << c.line;
    EXPECT_EQ(event->dram->code, event->code);
    EXPECT_EQ(event->dram->partition, c.partition) << c.line;
    EXPECT_EQ(event->dram->subpartition, c.subpartition) << c.line;
    EXPECT_EQ(event->dram->phys_addr, c.phys) << c.line;
  }
}

TEST(XidLog, RejectsLinesThatAreNotXidEvents) {
  const char* lines[] = {
      "",
      "Xi",
      "NVRM: loading NVIDIA UNIX x86_64 Kernel Module",
      "NVRM: Xid 79 without address",
      "NVRM: Xid (PCI:0000:01:00 unclosed: 79",
      "NVRM: Xid (PCI:0000:01:00): GPU has fallen off the bus",
  };
  for (const char* line : lines) EXPECT_FALSE(parseXidLine(line)) << line;
}

TEST(XidLog, EventsForOneCard) {
  std::vector<std::string> lines = {
      "[  100.5] NVRM: Xid (PCI:0000:01:00): 13, Graphics Exception",
      "[  101.0] NVRM: Xid (PCI:0000:02:00): 79, pid=1, GPU has fallen off the bus.",
      "[  102.0] nvidia-modeset: unrelated",
      "[  103.25] NVRM: Xid (PCI:0000:01:00): 48, DBE at partition 6, subpartition 0.",
  };
  auto events = xidEventsForCard(lines, "00000000:01:00.0");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 2u);
  EXPECT_EQ((*events)[0].code, 13);
  EXPECT_EQ((*events)[0].uptime_s, 100.5);
  EXPECT_EQ((*events)[1].code, 48);
  EXPECT_EQ((*events)[1].uptime_s, 103.25);

  auto none = xidEventsForCard(lines, "0000:03:00.0");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  EXPECT_FALSE(xidEventsForCard(lines, "01:00.0"));
}

}  // namespace
}  // namespace xk::xid_log_test
