// The bad-page list and the PCIe link of AMD cards: the library's facts combined with the amdgpu
// driver's sysfs files.
#include <gtest/gtest.h>

#include "hal/telemetry/amd_smi_telemetry.h"
#include "hal/telemetry/amdgpu_sysfs.h"
#include "tests/support/amd_sysfs_tree.h"
#include "tests/support/fake_amd_smi.h"

namespace xk::amd_smi_health_test {
namespace {

namespace fs = std::filesystem;
using test::AmdSysfsTree;
using test::FakeAmdSmi;

class AmdSmiHealth : public ::testing::Test {
 protected:
  IGpuTelemetry& open(const std::string& card_json) {
    m_fake.script(R"({"sockets": [[0]], "cards": {"0": null}})");
    m_fake.script(R"({"cards": {"0": )" + card_json + "}}");
    auto session = openAmdSmiTelemetry();
    EXPECT_TRUE(session) << session.error().context;
    m_session = std::move(*session);
    return *m_session.devices.at(0);
  }

  AmdSysfsTree m_tree;
  FakeAmdSmi m_fake;
  AmdSmiSession m_session;
};

TEST(BadPageList, CountsEachFlagAndRefusesAnyMalformedLine) {
  auto counts = parseBadPages("0x00000001 : 0x00001000 : R\n\n 0x2:0x1000:P\r\n0x3 : 0x1000 : P\n0xa:0x1000:F");
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->reserved, 1u);
  EXPECT_EQ(counts->pending, 2u);
  EXPECT_EQ(counts->unreservable, 1u);
  EXPECT_TRUE(parseBadPages(""));

  for (const char* bad : {"0x1 : 0x1000 : X", "0x1 : 0x1000", "1 : 0x1000 : R", "0x : 0x1000 : R",
                          "0x1 : 0x1g : R", "0x1 : 0x1000 : RR"}) {
    EXPECT_FALSE(parseBadPages(std::string("0x9 : 0x1000 : R\n") + bad)) << bad;
  }
}

TEST_F(AmdSmiHealth, BadPagesCountedWithTheThreshold) {
  fs::path dir = m_tree.addCard("0000:03:00.0");
  m_tree.write(dir / "ras", "gpu_vram_bad_pages", "0x00000001 : 0x00001000 : R\n0x2 : 0x1000 : P\n\n0x3 : 0x1000 : P\n");
  IGpuTelemetry& card = open(R"({"bdf": 768, "bad_page_threshold": 128, "ecc_enabled": 1})");
  RetiredPagesReading r = card.retiredPages();
  EXPECT_EQ(r.state, ReadingState::collected);
  EXPECT_FALSE(r.retirement_counts);
  EXPECT_EQ(r.reserved, 1u);
  EXPECT_EQ(r.pending_pages, 2u);
  EXPECT_TRUE(r.pending);
  EXPECT_EQ(r.pending_state, ReadingState::collected);
  EXPECT_EQ(r.double_bit_state, ReadingState::not_supported);
  EXPECT_TRUE(r.has_threshold);
  EXPECT_EQ(r.threshold, 128u);

  m_tree.write(dir / "ras", "gpu_vram_bad_pages", "0x1 : 0x1000 : R\n0x2 : 0x1000 : X\n");
  r = card.retiredPages();
  EXPECT_EQ(r.state, ReadingState::unavailable);
  EXPECT_TRUE(r.retirement_counts);
  EXPECT_EQ(r.reserved, 0u);
}

TEST_F(AmdSmiHealth, AMissingBadPageFileMeansNotSupportedOnlyWhereEccCannotRecordPages) {
  fs::path dir = m_tree.addCard("0000:03:00.0");
  struct Case {
    const char* card;
    ReadingState state;
  };
  const Case cases[] = {
      {R"({"ecc_enabled": 0, "virtualization": 3})", ReadingState::not_supported},  // ECC off
      {R"({"ecc_enabled": 1, "virtualization": 1})", ReadingState::unavailable},    // ECC on
      {R"({"status": {"amdsmi_get_gpu_ecc_enabled": 2}, "virtualization": 1})", ReadingState::not_supported},
      {R"({"status": {"amdsmi_get_gpu_ecc_enabled": 2}, "virtualization": 4})", ReadingState::not_supported},
      {R"({"status": {"amdsmi_get_gpu_ecc_enabled": 2}, "virtualization": 3})", ReadingState::unavailable},
      {R"({"status": {"amdsmi_get_gpu_ecc_enabled": 2}, "virtualization": 2})", ReadingState::unavailable},
      {R"({"status": {"amdsmi_get_gpu_ecc_enabled": 1}, "virtualization": 1})", ReadingState::unavailable},
  };
  for (const Case& c : cases) {
    std::string card = c.card;
    card.insert(1, R"("bdf": 768, )");
    EXPECT_EQ(open(card).retiredPages().state, c.state) << c.card;
  }

  // "ras" being a file makes the open fail with ENOTDIR, which reads like a missing file.
  m_tree.write(dir, "ras", "");
  EXPECT_EQ(open(R"({"bdf": 768, "ecc_enabled": 0})").retiredPages().state, ReadingState::not_supported);
}

TEST_F(AmdSmiHealth, AnUnreadableBadPageFileIsUnavailable) {
  fs::path dir = m_tree.addCard("0000:03:00.0");
  fs::create_directories(dir / "ras" / "gpu_vram_bad_pages");  // opens, but cannot be read
  EXPECT_EQ(open(R"({"bdf": 768, "ecc_enabled": 0})").retiredPages().state, ReadingState::unavailable);
}

TEST(PcieLinkText, GenerationsAndWidths) {
  const std::pair<const char*, uint32_t> speeds[] = {
      {"2.5 GT/s PCIe", 1}, {"5 GT/s", 2},  {"5.0 GT/s", 2}, {"8.0 GT/s PCIe", 3}, {"16 GT/s", 4},
      {"32.0 GT/s PCIe", 5}, {"64.0 GT/s PCIe", 0}, {"Unknown", 0}, {"", 0}};
  for (const auto& [text, gen] : speeds) EXPECT_EQ(pcieGenerationOfSpeed(text), gen) << text;
  const std::pair<const char*, uint32_t> widths[] = {{"16", 16}, {"12", 12}, {"1", 1}, {"3", 0}, {"16 ", 0}, {"x16", 0}};
  for (const auto& [text, width] : widths) EXPECT_EQ(pcieWidthOfText(text), width) << text;
}

// Root port 00:01.0 -> card switch upstream 01:00.0 -> downstream 02:00.0 -> GPU 03:00.0.
TEST_F(AmdSmiHealth, TheLinkOfACardWithItsOwnSwitchIsThePortsCappedByTheSlot) {
  AmdSysfsTree::Link root_port{"0x1022", "0x060400", "8.0 GT/s PCIe", "16", "8.0 GT/s PCIe", "16"};
  AmdSysfsTree::Link upstream{"0x1002", "0x060400", "16.0 GT/s PCIe", "16", "8.0 GT/s PCIe", "16"};
  AmdSysfsTree::Link downstream{"0x1002", "0x060400", "16.0 GT/s PCIe", "16", "16.0 GT/s PCIe", "16"};
  AmdSysfsTree::Link gpu{"0x1002", "0x030000", "16.0 GT/s PCIe", "16", "16.0 GT/s PCIe", "16"};
  m_tree.addDevice({"0000:00:01.0"}, root_port);
  m_tree.addDevice({"0000:00:01.0", "0000:01:00.0"}, upstream);
  m_tree.addDevice({"0000:00:01.0", "0000:01:00.0", "0000:02:00.0"}, downstream);
  m_tree.addDevice({"0000:00:01.0", "0000:01:00.0", "0000:02:00.0", "0000:03:00.0"}, gpu);
  IGpuTelemetry& card = open(R"({"bdf": 768, "pcie": {"replay": 5}})");

  PcieLinkReading r = card.pcieLink();
  EXPECT_EQ(r.state, ReadingState::collected);
  EXPECT_EQ(r.current_gen, 3u);  // the switch's upstream link, not the internal 16 GT/s one
  EXPECT_EQ(r.current_width, 16u);
  EXPECT_EQ(r.max_gen, 3u);  // the slot above tops out at 8 GT/s
  EXPECT_EQ(r.max_width, 16u);
  EXPECT_EQ(r.link_state, ReadingState::collected);
  EXPECT_EQ(r.counter_mask, 0u);  // the library's counters are those of the internal link
  EXPECT_EQ(m_fake.calls("amdsmi_get_pcie_info"), 0);
}

TEST_F(AmdSmiHealth, LinkCountersOfADirectlyAttachedCard) {
  AmdSysfsTree::Link root_port{"0x8086", "0x060400", "16.0 GT/s PCIe", "16", "16.0 GT/s PCIe", "16"};
  AmdSysfsTree::Link gpu{"0x1002", "0x030000", "16.0 GT/s PCIe", "16", "16.0 GT/s PCIe", "8"};
  m_tree.addDevice({"0000:00:01.0"}, root_port);
  m_tree.addDevice({"0000:00:01.0", "0000:03:00.0"}, gpu);
  IGpuTelemetry& card = open(R"({"bdf": 768, "pcie": {"replay": 3, "nak_sent": 1, "nak_received": 0}})");

  PcieLinkReading r = card.pcieLink();
  EXPECT_EQ(r.state, ReadingState::collected);
  EXPECT_EQ(r.current_gen, 4u);
  EXPECT_EQ(r.current_width, 8u);
  EXPECT_EQ(r.max_width, 16u);
  EXPECT_EQ(r.counter_mask, (1u << 0) | (1u << 6) | (1u << 7));
  EXPECT_EQ(r.counters[0], 3u);
  EXPECT_EQ(r.counters[6], 1u);
  EXPECT_EQ(r.counters_state, ReadingState::not_supported);

  m_fake.script(R"({"cards": {"0": {"pcie": {"replay": null, "nak_sent": null, "nak_received": null}}}})");
  r = card.pcieLink();
  EXPECT_EQ(r.counter_mask, 0u);
  EXPECT_EQ(r.current_width, 8u);
}

TEST_F(AmdSmiHealth, WithoutTheSysfsTreeTheLinkIsNotSupported) {
  IGpuTelemetry& card = open(R"({"bdf": 768, "pcie": {"replay": 3}})");
  EXPECT_EQ(card.pcieLink(), PcieLinkReading{});
  EXPECT_EQ(m_fake.calls("amdsmi_get_pcie_info"), 0);
}

}  // namespace
}  // namespace xk::amd_smi_health_test
