#include "hal/telemetry/gpu_metrics_dump.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hal/telemetry/pci_sysfs.h"
#include "tests/support/temp_dir.h"

namespace xk::gpu_metrics_dump_test {
namespace {

// A gpu_metrics file of the given length (format revision 1) with little-endian fields poked in.
class MetricsBytes {
 public:
  MetricsBytes(uint8_t content_revision, size_t size) : m_bytes(size, '\0') {
    put(0, static_cast<uint16_t>(size));
    m_bytes[2] = 1;
    m_bytes[3] = static_cast<char>(content_revision);
  }
  MetricsBytes& put(size_t offset, uint64_t value, size_t width = 2) {
    for (size_t i = 0; i < width; ++i) m_bytes[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
    return *this;
  }
  const std::string& bytes() const { return m_bytes; }

 private:
  std::string m_bytes;
};

TEST(GpuMetrics, ReadsTheKnownLayoutFieldByField) {
  MetricsBytes file(3, 120);
  file.put(4, 45).put(6, 61).put(8, 0).put(10, 0xFFFF).put(16, 0).put(18, 0xFFFF).put(22, 231);
  file.put(40, 2100).put(58, 1249).put(68, 0x80000001u, 4).put(72, 1650).put(74, 16).put(76, 160);
  file.put(106, 1050).put(112, 0x0123456789abcdefull, 8);
  const GpuMetrics m = parseGpuMetrics(file.bytes());
  EXPECT_TRUE(m.valid);
  EXPECT_EQ(m.structure_size, 120);
  EXPECT_EQ(m.temp_edge, 45.0f);
  EXPECT_EQ(m.temp_hotspot, 61.0f);
  EXPECT_FALSE(m.temp_mem);    // 0
  EXPECT_FALSE(m.temp_vrgfx);  // 0xFFFF
  EXPECT_EQ(m.average_gfx_activity, 0.0f);  // an idle 0 % is a reading
  EXPECT_FALSE(m.average_umc_activity);
  EXPECT_EQ(m.average_socket_power, 231.0f);
  EXPECT_EQ(m.average_gfxclk, 2100.0f);
  EXPECT_EQ(m.current_uclk, 1249.0f);
  EXPECT_EQ(m.throttle_status, 0x80000001u);
  EXPECT_EQ(m.fan_speed, 1650.0f);
  EXPECT_TRUE(m.has_pcie_link);
  EXPECT_EQ(m.pcie_link_width, 16);
  EXPECT_EQ(m.pcie_link_speed, 160);
  EXPECT_EQ(m.voltage_gfx, 1050.0f);
  EXPECT_EQ(m.indep_throttle_status, 0x0123456789abcdefull);
}

TEST(GpuMetrics, ShortFilesAndOtherRevisionsKeepOnlyWhatTheyHold) {
  struct Case {
    uint8_t content;
    size_t size;
    bool valid;
    bool fan;
    bool voltage;
  };
  const Case cases[] = {
      {1, 16, true, false, false},   // temperatures only
      {2, 74, true, true, false},    // fan speed, no link pair
      {2, 120, true, true, false},   // voltages only in content revision 3
      {4, 120, false, false, false}, // a layout not claimed
      {0, 120, false, false, false},
      {3, 15, false, false, false},
  };
  for (const Case& c : cases) {
    MetricsBytes file(c.content, c.size);
    file.put(4, 50);
    if (c.size >= 74) file.put(72, 900);
    if (c.size >= 110) file.put(104, 800);
    const GpuMetrics m = parseGpuMetrics(file.bytes());
    SCOPED_TRACE(testing::Message() << int{c.content} << "/" << c.size);
    EXPECT_EQ(m.valid, c.valid);
    EXPECT_EQ(m.content_revision, c.content);
    EXPECT_EQ(m.temp_edge.has_value(), c.valid);
    EXPECT_EQ(m.fan_speed.has_value(), c.fan);
    EXPECT_EQ(m.voltage_soc.has_value(), c.voltage);
    EXPECT_FALSE(m.has_pcie_link && c.size < 78);
  }
  EXPECT_FALSE(parseGpuMetrics("\x01\x02").valid);
}

class GpuMetricsTree : public ::testing::Test {
 protected:
  void SetUp() override { setSysfsRoot(m_dir.path()); }
  void TearDown() override { setSysfsRoot("/sys"); }
  std::string device(const std::string& card) { return m_dir.path() + "/class/drm/" + card + "/device"; }

  test::TempDir m_dir;
};

TEST_F(GpuMetricsTree, WithoutTheDrmFolderOneLineSaysSo) {
  EXPECT_EQ(gpuMetricsDump(), "gpu_metrics: /sys/class/drm not present (Linux amdgpu only)\n");
}

TEST_F(GpuMetricsTree, OneLinePerCardWithTheTemperaturesOfKnownLayouts) {
  MetricsBytes known(1, 96);
  known.put(4, 52).put(6, 71).put(8, 64);
  MetricsBytes no_edge(2, 96);
  no_edge.put(6, 70);
  m_dir.write("class/drm/card0/device/gpu_metrics", known.bytes());
  m_dir.write("class/drm/card0-DP-1/device/gpu_metrics", known.bytes());  // a connector, not a card
  m_dir.write("class/drm/renderD128/device/gpu_metrics", known.bytes());
  m_dir.write("class/drm/card1/device/gpu_metrics", "");                   // empty: skipped
  m_dir.write("class/drm/card2/device/gpu_metrics", no_edge.bytes());
  m_dir.write("class/drm/card3/device/gpu_metrics", MetricsBytes(4, 96).bytes());

  const std::string dump = gpuMetricsDump();
  const std::string card0 = "gpu_metrics: " + device("card0") + "  bytes=96 revision=1.1 valid=yes\n"
                            "  edge=52 C hotspot=71 C mem=64 C vrgfx=n/a vrsoc=n/a vrmem=n/a "
                            "concentration(junction-edge)=19 C\n";
  const std::string card2 = "gpu_metrics: " + device("card2") + "  bytes=96 revision=1.2 valid=yes\n"
                            "  edge=n/a hotspot=70 C mem=n/a vrgfx=n/a vrsoc=n/a vrmem=n/a \n";
  const std::string card3 = "gpu_metrics: " + device("card3") + "  bytes=96 revision=1.4 valid=no (unclaimed layout)\n";
  EXPECT_NE(dump.find(card0), std::string::npos) << dump;
  EXPECT_NE(dump.find(card2), std::string::npos) << dump;
  EXPECT_NE(dump.find(card3), std::string::npos) << dump;
  EXPECT_EQ(dump.size(), card0.size() + card2.size() + card3.size()) << dump;
}

TEST_F(GpuMetricsTree, NoReadableNodeIsSaid) {
  m_dir.write("class/drm/card0/device/vendor", "0x1002\n");
  m_dir.write("class/drm/card1/device/gpu_metrics", "");
  EXPECT_EQ(gpuMetricsDump(), "gpu_metrics: no card*/device/gpu_metrics node found (Linux amdgpu only)\n");
}

}  // namespace
}  // namespace xk::gpu_metrics_dump_test
