#include "hal/telemetry/gpu_metrics_dump.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "hal/telemetry/pci_sysfs.h"

namespace xk {

namespace fs = std::filesystem;

namespace {

// gpu_metrics files are a few hundred bytes; a larger read is cut here.
constexpr size_t kMaxMetricsBytes = 64 * 1024;
constexpr uint16_t kAbsent16 = 0xFFFF;

uint64_t readLe(std::string_view bytes, size_t offset, size_t width) {
  uint64_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= uint64_t{static_cast<unsigned char>(bytes[offset + i])} << (8 * i);
  }
  return value;
}

// A u16 field as a float when the bytes hold it and it is not the "absent" pattern.
std::optional<float> field16(std::string_view bytes, size_t offset) {
  if (bytes.size() < offset + 2) return std::nullopt;
  const uint64_t value = readLe(bytes, offset, 2);
  if (value == kAbsent16) return std::nullopt;
  return static_cast<float>(value);
}

std::optional<float> temperature(std::string_view bytes, size_t offset) {
  std::optional<float> value = field16(bytes, offset);
  if (value && *value == 0) return std::nullopt;
  return value;
}

bool isCardName(const std::string& name) {
  if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
  for (size_t i = 4; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9') return false;
  }
  return true;
}

std::string readBytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes(kMaxMetricsBytes, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(kMaxMetricsBytes));
  bytes.resize(static_cast<size_t>(in.gcount()));
  return bytes;
}

std::string temperatureItem(const char* name, const std::optional<float>& value) {
  char item[64];
  if (value) {
    std::snprintf(item, sizeof item, "%s=%.0f C ", name, static_cast<double>(*value));
  } else {
    std::snprintf(item, sizeof item, "%s=n/a ", name);
  }
  return item;
}

}  // namespace

GpuMetrics parseGpuMetrics(std::string_view bytes) {
  GpuMetrics m;
  if (bytes.size() < 4) return m;
  m.structure_size = static_cast<uint16_t>(readLe(bytes, 0, 2));
  m.format_revision = static_cast<uint8_t>(bytes[2]);
  m.content_revision = static_cast<uint8_t>(bytes[3]);
  if (m.format_revision != 1 || m.content_revision < 1 || m.content_revision > 3 || bytes.size() < 16) return m;
  m.valid = true;

  m.temp_edge = temperature(bytes, 4);
  m.temp_hotspot = temperature(bytes, 6);
  m.temp_mem = temperature(bytes, 8);
  m.temp_vrgfx = temperature(bytes, 10);
  m.temp_vrsoc = temperature(bytes, 12);
  m.temp_vrmem = temperature(bytes, 14);
  m.average_gfx_activity = field16(bytes, 16);
  m.average_umc_activity = field16(bytes, 18);
  m.average_mm_activity = field16(bytes, 20);
  m.average_socket_power = field16(bytes, 22);
  m.average_gfxclk = field16(bytes, 40);
  m.average_socclk = field16(bytes, 42);
  m.average_uclk = field16(bytes, 44);
  m.current_gfxclk = field16(bytes, 54);
  m.current_socclk = field16(bytes, 56);
  m.current_uclk = field16(bytes, 58);
  if (bytes.size() >= 72) m.throttle_status = static_cast<uint32_t>(readLe(bytes, 68, 4));
  m.fan_speed = field16(bytes, 72);
  if (bytes.size() >= 78) {
    m.pcie_link_width = static_cast<uint16_t>(readLe(bytes, 74, 2));
    m.pcie_link_speed = static_cast<uint16_t>(readLe(bytes, 76, 2));
    m.has_pcie_link = m.pcie_link_width != kAbsent16 && m.pcie_link_speed != kAbsent16;
  }
  if (m.content_revision == 3) {
    m.voltage_soc = field16(bytes, 104);
    m.voltage_gfx = field16(bytes, 106);
    m.voltage_mem = field16(bytes, 108);
    if (bytes.size() >= 120) m.indep_throttle_status = readLe(bytes, 112, 8);
  }
  return m;
}

std::string gpuMetricsDump() {
  const fs::path drm = fs::path(sysfsRoot()) / "class" / "drm";
  std::error_code ec;
  if (!fs::is_directory(drm, ec)) return "gpu_metrics: /sys/class/drm not present (Linux amdgpu only)\n";

  std::string text;
  bool any = false;
  fs::directory_iterator it(drm, ec);
  // A failed step ends the walk; the cards listed so far stay in the text.
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (!isCardName(it->path().filename().string())) continue;
    const fs::path device = it->path() / "device";
    const std::string bytes = readBytes(device / "gpu_metrics");
    if (bytes.empty()) continue;
    any = true;
    const GpuMetrics m = parseGpuMetrics(bytes);
    char line[4096];
    std::snprintf(line, sizeof line, "gpu_metrics: %s  bytes=%zu revision=%u.%u valid=%s\n", device.string().c_str(),
                  bytes.size(), unsigned{m.format_revision}, unsigned{m.content_revision},
                  m.valid ? "yes" : "no (unclaimed layout)");
    text += line;
    if (!m.valid) continue;
    text += "  " + temperatureItem("edge", m.temp_edge) + temperatureItem("hotspot", m.temp_hotspot) +
            temperatureItem("mem", m.temp_mem) + temperatureItem("vrgfx", m.temp_vrgfx) +
            temperatureItem("vrsoc", m.temp_vrsoc) + temperatureItem("vrmem", m.temp_vrmem);
    if (m.temp_edge && m.temp_hotspot) {
      std::snprintf(line, sizeof line, "concentration(junction-edge)=%.0f C",
                    static_cast<double>(*m.temp_hotspot - *m.temp_edge));
      text += line;
    }
    text += "\n";
  }
  if (!any) text += "gpu_metrics: no card*/device/gpu_metrics node found (Linux amdgpu only)\n";
  return text;
}

}  // namespace xk
