#include "hal/telemetry/hip_telemetry.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "core/clock.h"
#include "core/platform_utils.h"
#include "core/vram_type_name.h"
#include "hal/telemetry/board_vendor.h"
#include "hal/runtime/hip_device.h"

namespace xk {
namespace {

constexpr const char* kPropertiesFailed = "hipGetDeviceProperties failed";

Reading present(const std::optional<float>& value) {
  return value ? Reading{*value, ReadingState::collected} : Reading{};
}

bool countsUnits(const std::string& arch) {
  return arch.size() > 4 && (arch.rfind("gfx11", 0) == 0 || arch.rfind("gfx12", 0) == 0);
}

}  // namespace

std::string hipUuidText(const uint8_t (&b)[16]) {
  if (std::set<uint8_t>(b, b + 16).size() < 8) return {};
  char text[40];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
  return text;
}

const char* amdDieName(uint16_t device_id) {
  switch (device_id) {
    case 0x731F: return "Navi 10";
    case 0x73BF: return "Navi 21";
    case 0x73DF: return "Navi 22";
    case 0x744C: return "Navi 31";
    case 0x747E: return "Navi 32";
    case 0x7480: return "Navi 33";
  }
  return "";
}

HipTelemetry::HipTelemetry(HipPropertiesFn properties, int32_t device, AdlxSession& adlx)
    : m_properties(std::move(properties)), m_device(device), m_adlx(adlx) {}

HipTelemetry::HipTelemetry(GpuRuntime& rt, int32_t device)
    : HipTelemetry([&rt](int32_t d, DeviceProperties& out) { return rt.getDeviceProperties(&out, d); }, device,
                   adlxSession()) {}

HipTelemetry::HipTelemetry(int32_t device) : HipTelemetry(gpuRuntime(Vendor::AMD), device) {}

std::string HipTelemetry::deviceName() {
  std::lock_guard<std::mutex> hold(m_fill_mutex);
  if (m_name.empty()) {
    DeviceProperties p;
    if (m_properties(m_device, p) == 0) m_name = std::string(p.name, ::strnlen(p.name, sizeof p.name));
  }
  return m_name;
}

AdlxGpuIdentity HipTelemetry::adlxIdentity() {
  const std::string name = deviceName();
  std::lock_guard<std::mutex> hold(m_fill_mutex);
  if (!m_identity_read) {
    m_identity = m_adlx.readIdentity(name);
    m_identity_read = true;
  }
  return m_identity;
}

AdlxMetrics HipTelemetry::snapshot() { return m_adlx.readMetrics(deviceName()); }

AuxLibrary HipTelemetry::auxLibrary() { return m_adlx.available() ? AuxLibrary::adlx : AuxLibrary::none; }

ReadingState HipTelemetry::auxLibraryState() {
  return m_adlx.available() ? ReadingState::collected : ReadingState::not_supported;
}

Result<DeviceProps> HipTelemetry::identity() {
  DeviceProperties p;
  if (m_properties(m_device, p) != 0) return makeError(FailureKind::driver_error, kPropertiesFailed);
  DeviceProps id;
  id.vendor = Vendor::AMD;
  id.model = std::string(p.name, ::strnlen(p.name, sizeof p.name));
  id.arch = archFromGcnName(std::string(p.gcn_arch_name, ::strnlen(p.gcn_arch_name, sizeof p.gcn_arch_name)));
  char bus[40];
  std::snprintf(bus, sizeof bus, "%08x:%02x:%02x.0", static_cast<unsigned>(p.pci_domain_id),
                static_cast<unsigned>(p.pci_bus_id), static_cast<unsigned>(p.pci_device_id));
  id.pci_bus_id = bus;
  id.uuid = hipUuidText(p.uuid);
  id.sm_count = p.multi_processor_count;
  if (countsUnits(id.arch) && p.multi_processor_count > 0) {
    const auto count = static_cast<uint32_t>(p.multi_processor_count);
    id.cuda_cores = count * 128;
    id.tensor_cores = count * 4;
    id.rt_cores = count * 2;
    id.tmu_count = count * 8;
    id.unit_counts_known = true;
  }
  if (p.clock_rate_khz > 0) id.max_graphics_mhz = id.max_sm_mhz = static_cast<uint32_t>(p.clock_rate_khz / 1000);
  if (p.memory_clock_rate_khz > 0) id.max_mem_mhz = static_cast<uint32_t>(p.memory_clock_rate_khz / 1000);
  id.l2_cache_bytes = p.l2_cache_size > 0 ? static_cast<uint64_t>(p.l2_cache_size) : 0;
  id.mem_bus_bits = p.memory_bus_width > 0 ? static_cast<uint32_t>(p.memory_bus_width) : 0;
  id.resizable_bar = p.large_bar != 0;

  const AdlxGpuIdentity adlx = adlxIdentity();
  if (adlx.vendor_id && adlx.device_id) id.pci_device_id = *adlx.vendor_id | (uint32_t{*adlx.device_id} << 16);
  if (adlx.subsystem_id && adlx.subsystem_vendor_id) {
    id.pci_subsystem_id = *adlx.subsystem_id <= 0xFFFF ? (*adlx.subsystem_id << 16 | *adlx.subsystem_vendor_id)
                                                       : *adlx.subsystem_id;
  }
  if (adlx.subsystem_vendor_id) id.board_subvendor = boardVendorName(*adlx.subsystem_vendor_id);
  if (adlx.vbios_version) id.vbios_version = *adlx.vbios_version;
  if (adlx.device_id) id.die = amdDieName(*adlx.device_id);
  return id;
}

Result<MemoryInfo> HipTelemetry::memory() {
  DeviceProperties p;
  if (m_properties(m_device, p) != 0) return makeError(FailureKind::driver_error, kPropertiesFailed);
  if (p.integrated) {
    return makeError(FailureKind::unsupported,
                     "integrated GPU: no dedicated framebuffer -- totalGlobalMem is a share of host memory");
  }
  MemoryInfo info;
  info.total_bytes = p.total_global_mem;
  const AdlxGpuIdentity adlx = adlxIdentity();
  info.vram_type = adlx.vram_type ? static_cast<int32_t>(parseVramType(*adlx.vram_type)) : 0;
  return info;
}

Reading HipTelemetry::temperature() { return present(snapshot().edge_c); }
Reading HipTelemetry::hotspotTemperature() { return present(snapshot().hotspot_c); }
Reading HipTelemetry::memoryTemperature() { return present(snapshot().memory_c); }

UintReading HipTelemetry::coreVoltage() {
  const AdlxMetrics m = snapshot();
  return m.voltage_mv ? UintReading{*m.voltage_mv, ReadingState::collected} : UintReading{};
}

PowerReading HipTelemetry::power() {
  std::optional<float> ratio;
  {
    std::lock_guard<std::mutex> hold(m_ratio_mutex);
    const int64_t now = clock().nowMs();
    if (!m_ratio_computed || now - m_ratio_refreshed_ms >= kHipLimitRatioRefreshMs) {
      const AdlxPowerLimit limit = m_adlx.readPowerLimit(deviceName());
      m_ratio.reset();
      // Offsets in percent: -100 % would make the default limit zero.
      if (limit.current && limit.default_limit && *limit.default_limit >= -99) {
        m_ratio = static_cast<float>(*limit.current + 100) / static_cast<float>(*limit.default_limit + 100);
      }
      m_ratio_computed = true;
      m_ratio_refreshed_ms = now;
    }
    ratio = m_ratio;
  }
  const AdlxMetrics m = snapshot();
  PowerReading r;
  if (m.board_power_w) {
    r.power_w = *m.board_power_w;
    r.state = ReadingState::collected;
  } else if (m.gpu_power_w) {
    r.power_w = *m.gpu_power_w;  // the chip alone: less than the board draws
    r.state = ReadingState::estimated;
  } else {
    return r;
  }
  if (m.board_power_max_w) {
    r.enforced_limit_w = *m.board_power_max_w;
    r.enforced_limit_state = ReadingState::collected;
  }
  if (ratio && *ratio > 0) {
    r.limit_ratio = *ratio;
    r.limit_ratio_state = ReadingState::collected;
  }
  return r;
}

ClockReading HipTelemetry::clocks() {
  const AdlxMetrics m = snapshot();
  ClockReading r;
  if (m.graphics_mhz) {
    r.graphics_mhz = r.sm_mhz = *m.graphics_mhz;
    r.sm_state = ReadingState::collected;
    r.state = ReadingState::collected;
  }
  if (m.memory_mhz) {
    r.memory_mhz = *m.memory_mhz;
    r.memory_state = ReadingState::collected;
    r.state = ReadingState::collected;
  }
  return r;
}

UtilizationReading HipTelemetry::utilization() {
  const AdlxMetrics m = snapshot();
  UtilizationReading r;
  if (m.usage_pct) {
    r.gpu_pct = static_cast<uint32_t>(*m.usage_pct);
    r.state = ReadingState::collected;
  }
  return r;
}

ThrottleReasons HipTelemetry::throttleReasons() {
  ThrottleReasons r;
  r.known = true;
  return r;
}

EccCounters HipTelemetry::eccCounters() { return {}; }

RetiredPagesReading HipTelemetry::retiredPages() {
  RetiredPagesReading r;
  r.retirement_counts = true;
  r.state = ReadingState::unavailable;
  return r;
}

FanReading HipTelemetry::fanSpeed() {
  const AdlxMetrics m = snapshot();
  FanReading r;
  if (!m.fan_rpm && !m.fan_duty_pct) return r;
  r.fan_count = 1;
  if (m.fan_duty_pct) {
    r.percent = *m.fan_duty_pct;
    r.percent_state = ReadingState::collected;
  }
  if (m.fan_rpm) {
    r.rpm = r.min_rpm = *m.fan_rpm;
    r.rpm_state = ReadingState::collected;
    r.rpm_fans = 1;
  }
  r.state = ReadingState::collected;
  return r;
}

PcieLinkReading HipTelemetry::pcieLink() {
  const AdlxGpuIdentity adlx = adlxIdentity();
  PcieLinkReading r;
  if (!adlx.pcie_gen && !adlx.pcie_width) return r;
  r.current_gen = adlx.pcie_gen.value_or(0);
  r.current_width = adlx.pcie_width.value_or(0);
  r.current_gen_state = adlx.pcie_gen ? ReadingState::collected : ReadingState::not_supported;
  r.current_width_state = adlx.pcie_width ? ReadingState::collected : ReadingState::not_supported;
  r.link_state = ReadingState::collected;
  r.state = ReadingState::collected;
  return r;
}

AmdSmiSession openHipTelemetry(std::string* note, GpuRuntime& rt) {
  AmdSmiSession session;
  int count = 0;
  int st = rt.getDeviceCount(&count);
  const char* override_value = std::getenv(kHsaOverrideVariable);
  if (st != 0) {
    if (note) *note = "hipGetDeviceCount failed: " + rt.errorName(st) + " -- " + rt.errorString(st);
    return session;
  }
  if (count <= 0) {
    if (note) {
      *note = std::string("hipGetDeviceCount=0 (HIP runtime loaded, 0 AMD devices; HSA_OVERRIDE_GFX_VERSION=") +
              (override_value ? override_value : "<unset>") + ")";
    }
    return session;
  }
  if (note) *note = std::to_string(count) + " HIP device(s)";
  session.host.vendor = Vendor::AMD;
  session.host.driver_version = amdDriverVersion();
  if (session.host.driver_version.empty()) session.host.driver_version = "hip";
  for (int i = 0; i < count; ++i) session.devices.push_back(std::make_unique<HipTelemetry>(rt, i));
  return session;
}

AmdSmiSession openHipTelemetry(std::string* note) { return openHipTelemetry(note, gpuRuntime(Vendor::AMD)); }

}  // namespace xk
