// The amdgpu driver's binary gpu_metrics files (one per card under <sysfs root>/class/drm) and a
// diagnostic text of them. No telemetry operation reads these files; the monitor command prints the
// text on request.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace xk {

// One parsed file. Values are the driver's, unscaled: temperatures in degrees C, activities in
// percent, power in W, clocks in MHz, voltages in mV, the PCIe speed in 0.1 GT/s.
struct GpuMetrics {
  uint16_t structure_size = 0;
  uint8_t format_revision = 0;
  uint8_t content_revision = 0;
  bool valid = false;  // the layout is one this parser knows; only then is anything past the header read
  std::optional<float> temp_edge, temp_hotspot, temp_mem, temp_vrgfx, temp_vrsoc, temp_vrmem;
  std::optional<float> average_gfx_activity, average_umc_activity, average_mm_activity;
  std::optional<float> average_socket_power;
  std::optional<float> average_gfxclk, average_socclk, average_uclk;
  std::optional<float> current_gfxclk, current_socclk, current_uclk;
  std::optional<uint32_t> throttle_status;
  std::optional<float> fan_speed;
  bool has_pcie_link = false;
  uint16_t pcie_link_width = 0;
  uint16_t pcie_link_speed = 0;
  std::optional<float> voltage_soc, voltage_gfx, voltage_mem;
  std::optional<uint64_t> indep_throttle_status;
};

// Reads the layouts of format revision 1, content revisions 1 to 3, little-endian; each field only
// when the bytes hold it.
GpuMetrics parseGpuMetrics(std::string_view bytes);

// One line per card whose gpu_metrics file is readable and not empty, with its six temperatures
// when the layout is known; a single explanatory line when there is no drm folder or no such file.
std::string gpuMetricsDump();

}  // namespace xk
