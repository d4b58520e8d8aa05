#include "hal/runtime/pci_bus_id.h"

#include <gtest/gtest.h>

namespace xk::pci_bus_id_test {
namespace {

TEST(PciBusId, ParsesThreeHexNumbersAndStopsAtTheFirstBadPart) {
  struct Case {
    const char* text;
    uint32_t domain, bus, device;
    bool ok;
  };
  const Case cases[] = {
      {"00000000:01:00.0", 0, 1, 0, true},
      {"0000:41:1f.3", 0, 0x41, 0x1f, true},
      {"0001:c1:00", 1, 0xc1, 0, true},
      {"00000000:01", 0, 1, 0, false},
      {"00000000-01:00.0", 0, 0, 0, false},
      {"", 0, 0, 0, false},
      {"0000:zz:00.0", 0, 0, 0, false},
  };
  for (const Case& c : cases) {
    PciBusId id = parsePciBusId(c.text);
    EXPECT_EQ(id.ok, c.ok) << c.text;
    EXPECT_EQ(id.domain, c.domain) << c.text;
    EXPECT_EQ(id.bus, c.bus) << c.text;
    EXPECT_EQ(id.device, c.device) << c.text;
  }
}

TEST(PciBusId, BindsCardsToRuntimeDevicesByNumbersNotByPosition) {
  struct Case {
    const char* name;
    std::vector<std::string> cards;
    std::vector<std::string> runtime;
    std::vector<int32_t> want;
  };
  const Case cases[] = {
      {"swapped order", {"00000000:01:00.0", "00000000:02:00.0"}, {"0000:02:00.0", "0000:01:00.0"}, {1, 0}},
      {"hidden card", {"00000000:01:00.0", "00000000:02:00.0"}, {"0000:02:00.0"}, {-2, 0}},
      // An unreadable runtime id: an unmatched card keeps -1 only where its position names a free device.
      {"unreadable id, free position", {"00000000:05:00.0", "00000000:02:00.0"}, {"", "0000:02:00.0"}, {-1, 1}},
      {"unreadable id, taken position", {"00000000:02:00.0", "00000000:05:00.0"}, {"", "0000:02:00.0"}, {1, -2}},
      {"card without id", {"", "00000000:02:00.0"}, {"0000:01:00.0", "0000:02:00.0"}, {-2, 1}},
      {"each device once", {"00000000:01:00.0", "00000000:01:00.0"}, {"0000:01:00.0"}, {0, -2}},
  };
  for (const Case& c : cases) EXPECT_EQ(matchPciBusIds(c.cards, c.runtime), c.want) << c.name;
}

}  // namespace
}  // namespace xk::pci_bus_id_test
