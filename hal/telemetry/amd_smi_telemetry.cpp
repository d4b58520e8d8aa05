#include "hal/telemetry/amd_smi_telemetry.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/platform_utils.h"
#include "hal/telemetry/amdgpu_sysfs.h"
#include "hal/telemetry/pci_sysfs.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"

namespace xk {
namespace {

using amdsmi::kSuccess;

constexpr uint32_t kAmdVendorId = 0x1002;
constexpr uint64_t kAllOnes = ~uint64_t{0};

// Texts the library fills are not guaranteed to end in NUL.
template <size_t N>
std::string text(const char (&field)[N]) {
  return std::string(field, ::strnlen(field, N));
}

// The state of a failing call for the operations that tell its reasons apart.
ReadingState stateOfStatus(amdsmi::Status status) {
  if (status == amdsmi::kNotSupported) return ReadingState::not_supported;
  if (status == amdsmi::kNoPermission) return ReadingState::permission_denied;
  return ReadingState::unavailable;
}

std::string archOfDeviceId(uint32_t device_id) {
  static constexpr struct {
    uint32_t id;
    const char* arch;
  } kArchs[] = {{0x744C, "gfx1100"}, {0x747E, "gfx1101"}, {0x7480, "gfx1102"},
                {0x731F, "gfx1010"}, {0x73BF, "gfx1030"}, {0x73DF, "gfx1031"}};
  for (const auto& row : kArchs) {
    if (row.id == device_id) return row.arch;
  }
  return {};
}

int32_t vramTypeOf(int32_t amd_type) {
  switch (amd_type) {
    case amdsmi::kVramHbm2: return static_cast<int32_t>(VramType::HBM2);
    case amdsmi::kVramHbm2e: return static_cast<int32_t>(VramType::HBM2e);
    case amdsmi::kVramHbm3: return static_cast<int32_t>(VramType::HBM3);
    case amdsmi::kVramGddr6: return static_cast<int32_t>(VramType::GDDR6);
  }
  return static_cast<int32_t>(VramType::unknown);
}

// A power figure of the library: 0 and the "not available" patterns are absent; above 1,000,000
// it is microwatts.
std::optional<float> powerFigure(uint64_t value) {
  if (value == 0 || value == 0xFFFF || value == 0xFFFFFFFFu || value == kAllOnes) return std::nullopt;
  if (value > 1000000) return static_cast<float>(static_cast<double>(value) / 1e6);
  return static_cast<float>(value);
}

bool countsAsWatts(uint64_t value) { return value >= 1 && value <= 4000; }

RetiredPagesReading emptyRetiredPages(ReadingState state) {
  RetiredPagesReading r;
  r.retirement_counts = true;
  r.state = state;
  return r;
}

}  // namespace

std::string gfxNameOfVersion(uint64_t v) {
  if (v == 0 || v == kAllOnes) return {};
  char buf[48];
  if (v > 9999) {
    std::snprintf(buf, sizeof buf, "gfx%u%x%x", static_cast<unsigned>(v / 10000), static_cast<unsigned>((v / 100) % 100),
                  static_cast<unsigned>(v % 100));
  } else {
    std::snprintf(buf, sizeof buf, "gfx%llx", static_cast<unsigned long long>(v));
  }
  return buf;
}

std::string shortPciAddress(uint64_t bdf) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04x:%02x:%02x.%x", static_cast<unsigned>(bdf >> 32),
                static_cast<unsigned>((bdf >> 8) & 0xFF), static_cast<unsigned>((bdf >> 3) & 0x1F),
                static_cast<unsigned>(bdf & 0x7));
  return buf;
}

std::string longPciAddress(uint64_t bdf) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%08x:%02x:%02x.%x", static_cast<unsigned>(bdf >> 32),
                static_cast<unsigned>((bdf >> 8) & 0xFF), static_cast<unsigned>((bdf >> 3) & 0x1F),
                static_cast<unsigned>(bdf & 0x7));
  return buf;
}

std::string AmdSmiTelemetry::busId() {
  uint64_t bdf = 0;
  if (!m_api->amdsmi_get_gpu_bdf_id || m_api->amdsmi_get_gpu_bdf_id(m_handle, &bdf) != kSuccess) return {};
  return shortPciAddress(bdf);
}

Result<DeviceProps> AmdSmiTelemetry::identity() {
  DeviceProps p;
  p.vendor = Vendor::AMD;
  const std::string address = busId();

  if (m_api->amdsmi_get_gpu_board_info) {
    amdsmi::BoardInfo board{};
    if (m_api->amdsmi_get_gpu_board_info(m_handle, &board) == kSuccess) {
      p.model = text(board.product_name);
      p.serial = text(board.product_serial);
    }
  }
  if (m_api->amdsmi_get_gpu_asic_info) {
    amdsmi::AsicInfo asic{};
    if (m_api->amdsmi_get_gpu_asic_info(m_handle, &asic) == kSuccess) {
      if (p.model.empty()) p.model = text(asic.market_name);
      p.pci_device_id = static_cast<uint32_t>((asic.device_id << 16) | kAmdVendorId);
      if ((asic.device_id & 0xFFFF) == 0 && !address.empty()) {
        std::optional<uint64_t> sysfs_id = readCardNumber(address, "device", 16);
        if (sysfs_id && (*sysfs_id & 0xFFFF) != 0) {
          p.pci_device_id = static_cast<uint32_t>((*sysfs_id << 16) | kAmdVendorId);
        }
      }
      p.arch = gfxNameOfVersion(asic.target_graphics_version);
      if (asic.num_of_compute_units != 0 && asic.num_of_compute_units != 0xFFFFFFFFu) {
        p.sm_count = static_cast<int32_t>(asic.num_of_compute_units);
      }
    }
  }
  if (p.arch.empty() && p.pci_device_id > 0xFFFF) p.arch = archOfDeviceId(p.pci_device_id >> 16);

  if (m_api->amdsmi_get_gpu_device_uuid) {
    char uuid[64] = {};
    uint32_t length = sizeof uuid;
    if (m_api->amdsmi_get_gpu_device_uuid(m_handle, &length, uuid) == kSuccess) p.uuid = text(uuid);
  }
  if (p.uuid.empty() && !address.empty()) {
    std::optional<std::string> unique_id = readCardFile(address, "unique_id");
    if (unique_id) {
      size_t begin = unique_id->find_first_not_of(" \t\r\n");
      std::string word;
      if (begin != std::string::npos) word = unique_id->substr(begin, unique_id->find_first_of(" \t\r\n", begin) - begin);
      if (word.find_first_not_of("0x") != std::string::npos) p.uuid = "efuse-" + word;
    }
  }
  uint64_t bdf = 0;
  if (m_api->amdsmi_get_gpu_bdf_id && m_api->amdsmi_get_gpu_bdf_id(m_handle, &bdf) == kSuccess) {
    p.pci_bus_id = longPciAddress(bdf);
  }
  return p;
}

Result<MemoryInfo> AmdSmiTelemetry::memory() {
  if (m_api->amdsmi_get_gpu_vram_info) {
    amdsmi::VramInfo vram{};
    if (m_api->amdsmi_get_gpu_vram_info(m_handle, &vram) == kSuccess && vram.vram_size > 0) {
      MemoryInfo info;
      info.total_bytes = vram.vram_size * 1048576ull;
      info.vram_type = vramTypeOf(vram.vram_type);
      return info;
    }
  }
  const std::string address = busId();
  if (!address.empty()) {
    std::optional<uint64_t> total = readCardNumber(address, "mem_info_vram_total", 10);
    if (total && *total > 0) {
      MemoryInfo info;
      info.total_bytes = *total;
      return info;
    }
  }
  return makeError(FailureKind::driver_error, "amdsmi vram info unavailable");
}

Reading AmdSmiTelemetry::sensor(int32_t which) {
  if (!m_api->amdsmi_get_temp_metric) return {0, ReadingState::not_supported};
  int64_t value = 0;
  if (m_api->amdsmi_get_temp_metric(m_handle, which, amdsmi::kTempCurrent, &value) != kSuccess || value <= 0) {
    return {0, ReadingState::unavailable};
  }
  return {static_cast<float>(value), ReadingState::collected};
}

Reading AmdSmiTelemetry::temperature() {
  Reading edge = sensor(amdsmi::kTempEdge);
  if (edge.state == ReadingState::collected) return edge;
  Reading hotspot = sensor(amdsmi::kTempHotspot);
  if (hotspot.state == ReadingState::collected) return {hotspot.value, ReadingState::estimated};
  return edge;
}

Reading AmdSmiTelemetry::hotspotTemperature() { return sensor(amdsmi::kTempHotspot); }
Reading AmdSmiTelemetry::memoryTemperature() { return sensor(amdsmi::kTempMemory); }

PowerReading AmdSmiTelemetry::power() {
  PowerReading r;
  std::optional<float> power;
  if (m_api->amdsmi_get_power_info) {
    amdsmi::PowerInfo info{};
    if (m_api->amdsmi_get_power_info(m_handle, &info) == kSuccess) {
      const bool current = countsAsWatts(info.current_socket_power);
      const bool average = countsAsWatts(info.average_socket_power);
      if (current) {
        // A current reading far above the average is a transient spike, not the board's draw.
        const bool spike = average && info.current_socket_power > 2.0 * info.average_socket_power + 40;
        power = static_cast<float>(spike ? info.average_socket_power : info.current_socket_power);
      } else if (average) {
        power = static_cast<float>(info.average_socket_power);
      } else if (countsAsWatts(info.socket_power & 0xFFFFFFFFu)) {
        power = static_cast<float>(info.socket_power & 0xFFFFFFFFu);
      }
      if (std::optional<float> limit = powerFigure(info.power_limit)) {
        r.enforced_limit_w = *limit;
        r.enforced_limit_state = ReadingState::collected;
      }
    }
  }
  if (m_api->amdsmi_get_power_cap_info) {
    amdsmi::PowerCapInfo caps{};
    if (m_api->amdsmi_get_power_cap_info(m_handle, 0, &caps) == kSuccess) {
      if (std::optional<float> value = powerFigure(caps.default_power_cap)) {
        r.default_limit_w = *value;
        r.default_limit_state = ReadingState::collected;
      }
      if (std::optional<float> value = powerFigure(caps.max_power_cap)) {
        r.max_limit_w = *value;
        r.max_limit_state = ReadingState::collected;
      }
    }
  }
  const bool any_absent = !power || !isUsable(r.enforced_limit_state) || !isUsable(r.default_limit_state) ||
                          !isUsable(r.max_limit_state);
  if (any_absent) {
    const std::string address = busId();
    const HwmonPower hwmon = address.empty() ? HwmonPower{} : readHwmonPower(address);
    if (!power && hwmon.power_w > 0) power = hwmon.power_w;
    auto take = [](float fallback, float& value, ReadingState& state) {
      if (!isUsable(state) && fallback > 0) {
        value = fallback;
        state = ReadingState::collected;
      }
    };
    take(hwmon.cap_w, r.enforced_limit_w, r.enforced_limit_state);
    take(hwmon.default_cap_w, r.default_limit_w, r.default_limit_state);
    take(hwmon.max_cap_w, r.max_limit_w, r.max_limit_state);
  }
  if (!power) return PowerReading{};
  r.power_w = *power;
  r.state = ReadingState::collected;
  return r;
}

ClockReading AmdSmiTelemetry::clocks() {
  ClockReading r;
  if (!m_api->amdsmi_get_clock_info) return r;
  amdsmi::ClockInfo graphics{};
  if (m_api->amdsmi_get_clock_info(m_handle, amdsmi::kClockGraphics, &graphics) != kSuccess) {
    r.state = ReadingState::unavailable;
    return r;
  }
  r.graphics_mhz = graphics.clk;
  amdsmi::ClockInfo memory{};
  if (m_api->amdsmi_get_clock_info(m_handle, amdsmi::kClockMemory, &memory) == kSuccess) {
    r.memory_mhz = memory.clk;
    r.memory_state = ReadingState::collected;
  }
  r.state = ReadingState::collected;
  return r;
}

UtilizationReading AmdSmiTelemetry::utilization() {
  UtilizationReading r;
  if (!m_api->amdsmi_get_gpu_activity) return r;
  amdsmi::EngineUsage usage{};
  if (m_api->amdsmi_get_gpu_activity(m_handle, &usage) != kSuccess) {
    r.state = ReadingState::unavailable;
    return r;
  }
  r.gpu_pct = usage.gfx_activity;
  r.memory_pct = usage.umc_activity;
  r.codec_pct = usage.mm_activity;
  r.memory_state = r.codec_state = r.state = ReadingState::collected;
  return r;
}

ThrottleReasons AmdSmiTelemetry::throttleReasons() {
  ThrottleReasons r;
  r.known = true;
  return r;
}

EccCounters AmdSmiTelemetry::eccCounters() {
  EccCounters r;
  if (!m_api->amdsmi_get_gpu_total_ecc_count) return r;
  amdsmi::ErrorCount counts{};
  if (m_api->amdsmi_get_gpu_total_ecc_count(m_handle, &counts) != kSuccess) {
    r.state = ReadingState::unavailable;
    return r;
  }
  r.volatile_corrected = counts.correctable_count;
  r.volatile_uncorrected = counts.uncorrectable_count;
  r.volatile_uncorrected_state = ReadingState::collected;
  r.state = ReadingState::collected;
  return r;
}

RowRemapReading AmdSmiTelemetry::rowRemap() { return {}; }
SramEccReading AmdSmiTelemetry::sramEcc() { return {}; }
XidEvents AmdSmiTelemetry::xidEvents() { return {}; }
NvLinkReading AmdSmiTelemetry::nvlink() { return {}; }

EccMode AmdSmiTelemetry::eccMode() {
  EccMode r;
  if (!m_api->amdsmi_get_gpu_ecc_enabled) return r;
  uint64_t mask = 0;
  amdsmi::Status status = m_api->amdsmi_get_gpu_ecc_enabled(m_handle, &mask);
  if (status != kSuccess) {
    r.state = stateOfStatus(status);
    return r;
  }
  r.enabled = r.pending_enabled = mask != 0;
  r.state = ReadingState::collected;
  return r;
}

FanReading AmdSmiTelemetry::fanSpeed() {
  FanReading r;
  if (!m_api->amdsmi_get_gpu_fan_rpms) return r;
  uint32_t read = 0;
  uint32_t lowest = 0;
  uint32_t first = 0;
  amdsmi::Status first_status = kSuccess;
  for (uint32_t fan = 0; fan < 4; ++fan) {
    int64_t speed = 0;
    amdsmi::Status status = m_api->amdsmi_get_gpu_fan_rpms(m_handle, fan, &speed);
    if (fan == 0) first_status = status;
    if (status != kSuccess || speed < 0) break;
    const uint32_t rpm = static_cast<uint32_t>(std::min<int64_t>(speed, UINT32_MAX));
    if (read == 0) first = lowest = rpm;
    lowest = std::min(lowest, rpm);
    ++read;
  }
  if (read == 0) {
    r.state = first_status == kSuccess ? ReadingState::unavailable : stateOfStatus(first_status);
    return r;
  }
  r.fan_count = read;
  r.rpm = first;
  r.rpm_state = ReadingState::collected;
  r.min_rpm = lowest;
  r.rpm_fans = read;
  r.state = ReadingState::collected;
  return r;
}

RetiredPagesReading AmdSmiTelemetry::retiredPages() {
  const std::string address = busId();
  if (address.empty()) return emptyRetiredPages(ReadingState::unavailable);

  std::optional<uint32_t> threshold;
  if (m_api->amdsmi_get_gpu_bad_page_threshold) {
    uint32_t value = 0;
    if (m_api->amdsmi_get_gpu_bad_page_threshold(m_handle, &value) == kSuccess) threshold = value;
  }
  bool virtualised = false;
  int32_t mode = amdsmi::kVirtUnknown;
  const bool mode_read = m_api->amdsmi_get_gpu_virtualization_mode &&
                         m_api->amdsmi_get_gpu_virtualization_mode(m_handle, &mode) == kSuccess;
  if (mode_read && (mode == amdsmi::kVirtBareMetal || mode == amdsmi::kVirtPassthrough)) {
    virtualised = false;
  } else if (mode_read && (mode == amdsmi::kVirtHost || mode == amdsmi::kVirtGuest)) {
    virtualised = true;
  } else {
    virtualised = hypervisorPresent().value_or(false);
  }
  EccMode ecc;
  ecc.state = ReadingState::unavailable;
  if (m_api->amdsmi_get_gpu_ecc_enabled) ecc = eccMode();

  const BadPagesFile file = readBadPagesFile(address);
  if (file.open_error != 0) {
    ReadingState state = ReadingState::unavailable;
    if (file.open_error == EACCES || file.open_error == EPERM) {
      state = ReadingState::permission_denied;
    } else if (file.open_error == ENOENT || file.open_error == ENOTDIR) {
      const bool ecc_off = ecc.state == ReadingState::collected && !ecc.enabled;
      const bool bare_unknown = ecc.state == ReadingState::not_supported && !virtualised;
      if (ecc_off || bare_unknown) state = ReadingState::not_supported;
    }
    return emptyRetiredPages(state);
  }
  if (file.read_failed) return emptyRetiredPages(ReadingState::unavailable);
  std::optional<BadPageCounts> counts = parseBadPages(file.text);
  if (!counts) return emptyRetiredPages(ReadingState::unavailable);

  RetiredPagesReading r;
  r.retirement_counts = false;
  r.reserved = counts->reserved;
  r.pending_pages = counts->pending;
  r.unreservable = counts->unreservable;
  r.pending = counts->pending > 0;
  r.pending_state = ReadingState::collected;
  r.threshold = threshold.value_or(0);
  r.has_threshold = threshold.has_value();
  r.state = ReadingState::collected;
  return r;
}

PcieLinkReading AmdSmiTelemetry::pcieLink() {
  const std::string address = busId();
  if (address.empty()) {
    PcieLinkReading r;
    r.state = ReadingState::unavailable;
    return r;
  }
  std::optional<std::string> dir = pciDeviceDirectory(address);
  const std::vector<SysfsPciDevice> records = dir ? readSysfsPciDevices(*dir) : std::vector<SysfsPciDevice>{};
  const PcieLinkReading link = pcieLinkFromSysfs(records);
  if (!m_api->amdsmi_get_pcie_info || records.empty() || countAmdInternalBridges(records) != 0) return link;

  amdsmi::PcieInfo info{};
  if (m_api->amdsmi_get_pcie_info(m_handle, &info) != kSuccess) return link;
  PcieLinkReading r = link.state == ReadingState::collected ? link : PcieLinkReading{};
  const struct {
    uint64_t value;
    size_t index;
  } counters[] = {{info.pcie_metric.pcie_replay_count, 0},
                  {info.pcie_metric.pcie_replay_roll_over_count, 1},
                  {info.pcie_metric.pcie_l0_to_recovery_count, 2},
                  {info.pcie_metric.pcie_nak_sent_count, 6},
                  {info.pcie_metric.pcie_nak_received_count, 7}};
  bool stored = false;
  for (const auto& c : counters) {
    if (c.value == kAllOnes) continue;
    r.counters[c.index] = c.value;
    r.counter_mask |= 1u << c.index;
    stored = true;
  }
  if (!stored) return link;
  r.counters_state = ReadingState::not_supported;
  r.state = ReadingState::collected;
  return r;
}

Result<AmdSmiSession> openAmdSmiTelemetry() {
  if (simGpusRequested()) return simulatedAmdSmiSession();  // simulated cards keep the mock backend
  Result<std::unique_ptr<AmdSmiLibrary>> loaded = loadAmdSmiLibrary();
  if (!loaded) return loaded.error();
  std::unique_ptr<AmdSmiLibrary> library = std::move(*loaded);

  AmdSmiSession session;
  for (amdsmi::Handle handle : library->processors) {
    session.devices.push_back(std::make_unique<AmdSmiTelemetry>(&library->api, handle));
  }
  session.host.vendor = Vendor::AMD;
  session.host.driver_version = "amdsmi";
  if (library->api.amdsmi_get_gpu_driver_info && !library->processors.empty()) {
    amdsmi::DriverInfo info{};
    if (library->api.amdsmi_get_gpu_driver_info(library->processors.front(), &info) == kSuccess) {
      std::string version = text(info.driver_version);
      if (!version.empty()) session.host.driver_version = version;
    }
  }
  session.library = std::shared_ptr<AmdSmiLibrary>(std::move(library));
  return session;
}

}  // namespace xk
