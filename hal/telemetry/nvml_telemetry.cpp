// Identity, sensors, limits and clocks of an NvmlTelemetry. The reliability counters are in
// nvml_health.cpp, the session in nvml_session.cpp.
#include "hal/telemetry/nvml_telemetry.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "hal/telemetry/board_vendor.h"
#include "hal/telemetry/declared_memory.h"

namespace xk {

namespace nvml {

ReadingState stateOf(Return status) {
  switch (status) {
    case kSuccess: return ReadingState::collected;
    case kNotSupported: return ReadingState::not_supported;
    case kNoPermission: return ReadingState::permission_denied;
    default: return ReadingState::unavailable;
  }
}

FailureKind failureKindOf(Return status) {
  switch (status) {
    case kNotSupported: return FailureKind::unsupported;
    case kNoPermission: return FailureKind::permission_denied;
    default: return FailureKind::driver_error;
  }
}

uint64_t decodeField(const FieldValue& field) {
  switch (field.value_type) {
    case kDouble: {
      const double d = field.value.d;
      if (!(d > 0)) return 0;  // negative, zero and NaN
      if (d >= 18446744073709551615.0) return ~uint64_t{0};
      return static_cast<uint64_t>(d);
    }
    case kUnsigned32: return field.value.u32;
    case kUnsignedLong: return field.value.ul;
    case kUnsigned64: return field.value.u64;
    case kSigned64: return static_cast<uint64_t>(field.value.s64);
    case kSigned32: return static_cast<uint64_t>(static_cast<int64_t>(field.value.s32));
    case kUnsigned16: return field.value.u16;
    default: return 0;
  }
}

}  // namespace nvml

namespace {

using nvml::stateOf;
constexpr ReadingState kCollected = ReadingState::collected;
constexpr ReadingState kNotSupported = ReadingState::not_supported;

// Reads a text query into a zeroed buffer of the given size; empty when absent or failing.
std::string deviceText(nvml::FnDeviceText fn, nvml::Device device, size_t size) {
  if (fn == nullptr) return {};
  std::string buffer(size, '\0');
  if (fn(device, buffer.data(), static_cast<uint32_t>(size)) != nvml::kSuccess) return {};
  buffer.resize(::strnlen(buffer.data(), size));
  return buffer;
}

const char* archName(uint32_t arch) {
  switch (arch) {
    case 2: return "Kepler";
    case 3: return "Maxwell";
    case 4: return "Pascal";
    case 5: return "Volta";
    case 6: return "Turing";
    case 7: return "Ampere";
    case 8: return "Ada";
    case 9: return "Hopper";
    case 10: return "Blackwell";
    default: return "Unknown";
  }
}

const char* brandName(int32_t brand) {
  switch (brand) {
    case 1: return "Quadro";
    case 2: return "Tesla";
    case 3: return "NVS";
    case 5: return "GeForce";
    case 6: return "TITAN";
    case 12: return "Quadro RTX";
    case 13: return "NVIDIA RTX";
    case 14: return "NVIDIA";
    case 15: return "GeForce RTX";
    case 16: return "TITAN RTX";
    default: return "";
  }
}

// Milliwatts from a one-value query, as watts with their state.
ReadingState readWatts(nvml::FnDeviceU32 fn, nvml::Device device, float& watts) {
  if (fn == nullptr) return kNotSupported;
  uint32_t mw = 0;
  const nvml::Return status = fn(device, &mw);
  if (status == nvml::kSuccess) watts = static_cast<float>(mw) / 1000.0f;
  return stateOf(status);
}

}  // namespace

NvmlTelemetry::NvmlTelemetry(NvmlLibrary& library, nvml::Device device, NvapiLibrary* nvapi, uint32_t bus)
    : m_lib(library), m_device(device), m_nvapi(nvapi), m_bus(bus) {}

NvmlTelemetry::~NvmlTelemetry() {
  if (m_event_set != nullptr && m_lib.nvmlEventSetFree != nullptr) m_lib.nvmlEventSetFree(m_event_set);
}

AuxLibrary NvmlTelemetry::auxLibrary() { return m_nvapi != nullptr ? AuxLibrary::nvapi : AuxLibrary::none; }

Result<DeviceProps> NvmlTelemetry::identity() {
  DeviceProps p;
  p.vendor = Vendor::NVIDIA;
  {
    char name[128] = {};
    const nvml::Return status = m_lib.nvmlDeviceGetName(m_device, name, sizeof name);
    if (status != nvml::kSuccess) {
      return makeError(FailureKind::driver_error, "nvmlDeviceGetName: " + nvmlErrorText(m_lib, status));
    }
    p.model.assign(name, ::strnlen(name, sizeof name));
  }
  p.uuid = deviceText(m_lib.nvmlDeviceGetUUID, m_device, 128);
  p.serial = deviceText(m_lib.nvmlDeviceGetSerial, m_device, 128);

  nvml::PciInfo pci{};
  if (m_lib.nvmlDeviceGetPciInfo_v3 && m_lib.nvmlDeviceGetPciInfo_v3(m_device, &pci) == nvml::kSuccess) {
    p.pci_bus_id.assign(pci.bus_id, ::strnlen(pci.bus_id, sizeof pci.bus_id));
    p.pci_device_id = pci.pci_device_id;
    p.pci_subsystem_id = pci.pci_subsystem_id;
    p.board_subvendor = boardVendorName(pci.pci_subsystem_id);
    const auto device_id = static_cast<uint16_t>(pci.pci_device_id >> 16);
    p.die = nvmlChipName(device_id);
    p.rop_count = nvmlRopCount(device_id);
  }

  uint32_t arch = 0;
  if (m_lib.nvmlDeviceGetArchitecture && m_lib.nvmlDeviceGetArchitecture(m_device, &arch) == nvml::kSuccess) {
    p.arch = archName(arch);
  }
  p.board_part_number = deviceText(m_lib.nvmlDeviceGetBoardPartNumber, m_device, 80);
  if (m_lib.nvmlDeviceGetInforomVersion) {
    char text[80] = {};
    if (m_lib.nvmlDeviceGetInforomVersion(m_device, 0 /* OEM object */, text, sizeof text) == nvml::kSuccess) {
      p.inforom_version.assign(text, ::strnlen(text, sizeof text));
    }
  }
  int32_t brand = 0;
  if (m_lib.nvmlDeviceGetBrand && m_lib.nvmlDeviceGetBrand(m_device, &brand) == nvml::kSuccess) {
    p.brand = brandName(brand);
  }
  nvml::Bar1Memory bar1{};
  if (m_lib.nvmlDeviceGetBAR1MemoryInfo && m_lib.nvmlDeviceGetBAR1MemoryInfo(m_device, &bar1) == nvml::kSuccess) {
    p.bar1_bytes = bar1.total;
  }
  p.vbios_version = deviceText(m_lib.nvmlDeviceGetVbiosVersion, m_device, 64);
  int32_t current_model = 0, pending_model = 0;
  if (m_lib.driverModel && m_lib.driverModel(m_device, &current_model, &pending_model) == nvml::kSuccess) {
    p.wddm = current_model == 0;  // the display driver model
  }
  int32_t display = 0;
  if (m_lib.nvmlDeviceGetDisplayActive && m_lib.nvmlDeviceGetDisplayActive(m_device, &display) == nvml::kSuccess) {
    p.display_active = display == 1;
  }
  return p;
}

Result<MemoryInfo> NvmlTelemetry::memory() {
  if (m_lib.nvmlDeviceGetMemoryInfo == nullptr) {
    return makeError(FailureKind::unsupported, "nvmlDeviceGetMemoryInfo symbol missing");
  }
  nvml::MemoryAmounts amounts{};
  const nvml::Return status = m_lib.nvmlDeviceGetMemoryInfo(m_device, &amounts);
  if (status != nvml::kSuccess) {
    return makeError(nvml::failureKindOf(status), "nvmlDeviceGetMemoryInfo: " + nvmlErrorText(m_lib, status));
  }
  MemoryInfo info;
  info.total_bytes = amounts.total;
  info.vram_type = 0;
  info.free_bytes = amounts.free;
  return info;
}

Reading NvmlTelemetry::temperature() {
  if (m_lib.nvmlDeviceGetTemperatureV == nullptr) return {};
  nvml::TemperatureRequest request{};
  request.version = nvml::kTemperatureRequestVersion;
  request.sensor = 0;
  const nvml::Return status = m_lib.nvmlDeviceGetTemperatureV(m_device, &request);
  if (status != nvml::kSuccess) return {0, stateOf(status)};
  return {static_cast<float>(request.temperature), kCollected};
}

PowerReading NvmlTelemetry::power() {
  PowerReading r;
  r.state = readWatts(m_lib.nvmlDeviceGetPowerUsage, m_device, r.power_w);
  if (r.state != kCollected) return nvml::stateOnly<PowerReading>(r.state);
  r.enforced_limit_state = readWatts(m_lib.nvmlDeviceGetEnforcedPowerLimit, m_device, r.enforced_limit_w);
  r.default_limit_state = readWatts(m_lib.nvmlDeviceGetPowerManagementDefaultLimit, m_device, r.default_limit_w);
  if (m_lib.nvmlDeviceGetPowerManagementLimitConstraints) {
    uint32_t min_mw = 0, max_mw = 0;
    const nvml::Return status = m_lib.nvmlDeviceGetPowerManagementLimitConstraints(m_device, &min_mw, &max_mw);
    if (status == nvml::kSuccess) r.max_limit_w = static_cast<float>(max_mw) / 1000.0f;
    r.max_limit_state = stateOf(status);
  }
  return r;
}

ClockReading NvmlTelemetry::readClocks(nvml::FnClockInfo fn) {
  if (fn == nullptr) return {};
  ClockReading r;
  const nvml::Return status = fn(m_device, 0 /* graphics */, &r.graphics_mhz);
  if (status != nvml::kSuccess) return nvml::stateOnly<ClockReading>(stateOf(status));
  r.state = kCollected;
  // The current clocks are asked SM, video, memory; the maxima SM, memory, video.
  const bool max_order = fn == m_lib.nvmlDeviceGetMaxClockInfo;
  auto ask = [&](int32_t type, uint32_t& mhz, ReadingState& state) {
    uint32_t value = 0;
    const nvml::Return s = fn(m_device, type, &value);
    if (s == nvml::kSuccess) mhz = value;
    state = stateOf(s);
  };
  ask(1, r.sm_mhz, r.sm_state);
  if (max_order) {
    ask(2, r.memory_mhz, r.memory_state);
    ask(3, r.video_mhz, r.video_state);
  } else {
    ask(3, r.video_mhz, r.video_state);
    ask(2, r.memory_mhz, r.memory_state);
  }
  return r;
}

ClockReading NvmlTelemetry::clocks() { return readClocks(m_lib.nvmlDeviceGetClockInfo); }

ClockReading NvmlTelemetry::maxClocks() { return readClocks(m_lib.nvmlDeviceGetMaxClockInfo); }

UtilizationReading NvmlTelemetry::utilization() {
  if (m_lib.nvmlDeviceGetUtilizationRates == nullptr) return {};
  nvml::Utilization rates{};
  const nvml::Return status = m_lib.nvmlDeviceGetUtilizationRates(m_device, &rates);
  if (status != nvml::kSuccess) return nvml::stateOnly<UtilizationReading>(stateOf(status));
  UtilizationReading r;
  r.gpu_pct = rates.gpu;
  r.memory_pct = rates.memory;
  r.memory_state = kCollected;
  r.state = kCollected;
  bool any = false;
  for (auto fn : {m_lib.nvmlDeviceGetEncoderUtilization, m_lib.nvmlDeviceGetDecoderUtilization}) {
    uint32_t pct = 0, period_us = 0;
    if (fn == nullptr || fn(m_device, &pct, &period_us) != nvml::kSuccess) continue;
    r.codec_pct = any ? std::max(r.codec_pct, pct) : pct;
    any = true;
  }
  r.codec_state = any ? kCollected : kNotSupported;
  return r;
}

ThrottleReasons NvmlTelemetry::throttleReasons() {
  if (!m_supported_reasons && m_lib.supportedClockEventReasons) {
    uint64_t supported = 0;
    if (m_lib.supportedClockEventReasons(m_device, &supported) == nvml::kSuccess) m_supported_reasons = supported;
  }
  ThrottleReasons failed;
  failed.known = true;
  if (m_lib.currentClockEventReasons == nullptr) return failed;
  uint64_t reasons = 0;
  const nvml::Return status = m_lib.currentClockEventReasons(m_device, &reasons);
  if (status != nvml::kSuccess) {
    failed.state = stateOf(status);
    return failed;
  }
  return throttleReasonsFromMask(reasons, m_supported_reasons.value_or(0));
}

ViolationTimes NvmlTelemetry::violationTimes() {
  ViolationTimes r;
  ViolationTime* entries[] = {&r.power,       &r.thermal,          &r.sync_boost,      &r.board_limit,
                              &r.low_utilization, &r.reliability, &r.total_app_clocks, &r.total_base_clocks};
  if (m_lib.nvmlDeviceGetViolationStatus) {
    constexpr int32_t kPolicies[] = {0, 1, 2, 3, 4, 5, 10, 11};
    for (size_t i = 0; i < std::size(kPolicies); ++i) {
      nvml::ViolationTime time{};
      const nvml::Return status = m_lib.nvmlDeviceGetViolationStatus(m_device, kPolicies[i], &time);
      if (status == nvml::kSuccess) {
        entries[i]->violation_ns = time.violation_time;
        entries[i]->reference_time = time.reference_time;
      }
      entries[i]->state = stateOf(status);
    }
  } else if (m_lib.nvmlDeviceGetFieldValues) {
    // Fields of the policies in order, without the total application clocks (index 6).
    constexpr uint32_t kFields[] = {74, 269, 76, 77, 78, 79, 81};
    constexpr size_t kEntryOf[] = {0, 1, 2, 3, 4, 5, 7};
    nvml::FieldValue fields[std::size(kFields)] = {};
    for (size_t i = 0; i < std::size(kFields); ++i) fields[i].field_id = kFields[i];
    const nvml::Return status = m_lib.nvmlDeviceGetFieldValues(m_device, static_cast<int32_t>(std::size(kFields)), fields);
    for (size_t i = 0; i < std::size(kFields); ++i) {
      ViolationTime& e = *entries[kEntryOf[i]];
      const nvml::FieldValue& f = fields[i];
      if (status != nvml::kSuccess) {
        e.state = stateOf(status);
      } else if (f.status == 2 || f.status == nvml::kNotSupported) {
        e.state = kNotSupported;
      } else if (f.status != nvml::kSuccess) {
        e.state = stateOf(f.status);
      } else if (f.value_type == nvml::kUnsigned32 || f.value_type == nvml::kUnsigned64 ||
                 f.value_type == nvml::kUnsigned16) {
        if (f.timestamp < 1) {
          e.state = ReadingState::unavailable;
        } else {
          e.violation_ns = nvml::decodeField(f);
          e.reference_time = static_cast<uint64_t>(f.timestamp);
          e.state = kCollected;
        }
      } else {
        e.state = ReadingState::unavailable;
      }
    }
  } else {
    return r;
  }
  for (ViolationTime* e : entries) {
    if (e->state == kCollected) {
      r.reference_time = e->reference_time;
      r.reference_state = kCollected;
      r.state = kCollected;
      return r;
    }
  }
  return nvml::stateOnly<ViolationTimes>(r.power.state);
}

RunningProcesses NvmlTelemetry::runningProcesses() {
  RunningProcesses r;
  r.compute_state = nvmlRunningProcesses(m_lib.computeRunningProcesses, m_device, r.compute);
  r.graphics_state = nvmlRunningProcesses(m_lib.graphicsRunningProcesses, m_device, r.graphics);
  if (r.compute_state == kCollected || r.graphics_state == kCollected) {
    r.state = kCollected;
    return r;
  }
  return nvml::stateOnly<RunningProcesses>(r.compute_state);
}

ReadingState nvmlRunningProcesses(nvml::FnRunningProcesses fn, nvml::Device device, std::vector<ProcessEntry>& out) {
  if (fn == nullptr) return kNotSupported;
  uint32_t count = 0;
  nvml::Return status = fn(device, &count, nullptr);
  if (status != nvml::kSuccess && status != nvml::kInsufficientSize) return stateOf(status);
  // Room for processes that start between the two calls.
  std::vector<nvml::ProcessInfo> infos(size_t{count} + 16);
  std::memset(infos.data(), 0, infos.size() * sizeof(nvml::ProcessInfo));
  uint32_t capacity = static_cast<uint32_t>(infos.size());
  status = fn(device, &capacity, infos.data());
  if (status != nvml::kSuccess) return stateOf(status);
  for (uint32_t i = 0; i < capacity && i < infos.size(); ++i) {
    ProcessEntry entry;
    entry.pid = infos[i].pid;
    if (infos[i].used_gpu_memory != nvml::kValueNotAvailable) entry.used_memory_bytes = infos[i].used_gpu_memory;
    out.push_back(entry);
  }
  return kCollected;
}

GpuModes NvmlTelemetry::modes() {
  GpuModes r;
  ReadingState compute_state = kNotSupported;
  if (m_lib.nvmlDeviceGetComputeMode) {
    int32_t mode = 0;
    const nvml::Return status = m_lib.nvmlDeviceGetComputeMode(m_device, &mode);
    compute_state = stateOf(status);
    if (status == nvml::kSuccess && mode >= 0 && mode <= 3) {
      r.compute_mode = mode;
      r.has_compute_mode = true;
    } else if (status == nvml::kSuccess) {
      compute_state = ReadingState::unavailable;  // a value outside the known modes counts as unread
    }
  }
  int32_t persistence = 0;
  if (m_lib.nvmlDeviceGetPersistenceMode &&
      m_lib.nvmlDeviceGetPersistenceMode(m_device, &persistence) == nvml::kSuccess) {
    r.persistence = persistence == 1;
    r.has_persistence = true;
  }
  uint32_t mig = 0, mig_pending = 0;
  if (m_lib.nvmlDeviceGetMigMode && m_lib.nvmlDeviceGetMigMode(m_device, &mig, &mig_pending) == nvml::kSuccess) {
    r.mig = mig == 1;
    r.has_mig = true;
    r.mig_pending = mig_pending == 1;
    r.has_mig_pending = true;
  }
  r.state = r.hasAny() ? kCollected : compute_state;
  return r;
}

DeclaredMemory NvmlTelemetry::declaredMemory() {
  nvml::PciInfo pci{};
  if (m_lib.nvmlDeviceGetPciInfo_v3 == nullptr || m_lib.nvmlDeviceGetPciInfo_v3(m_device, &pci) != nvml::kSuccess) {
    return DeclaredMemory{0, -1, ReadingState::unavailable};
  }
  return declaredMemoryFromBusId(std::string(pci.bus_id, ::strnlen(pci.bus_id, sizeof pci.bus_id)));
}

FanReading NvmlTelemetry::fanSpeed() {
  if (m_fan_latched || m_lib.nvmlDeviceGetFanSpeed == nullptr) return {};
  FanReading r;
  const nvml::Return status = m_lib.nvmlDeviceGetFanSpeed(m_device, &r.percent);
  if (status != nvml::kSuccess) {
    if (status == nvml::kNotSupported) m_fan_latched = true;
    return nvml::stateOnly<FanReading>(stateOf(status));
  }
  if (m_lib.nvmlDeviceGetNumFans && m_lib.nvmlDeviceGetNumFans(m_device, &r.fan_count) != nvml::kSuccess) {
    r.fan_count = 0;
  }
  if (m_lib.nvmlDeviceGetFanSpeedRPM) {
    constexpr uint32_t kMaxPlausibleRpm = 60000;
    const uint32_t fans = std::max<uint32_t>(r.fan_count, 1);
    for (uint32_t fan = 0; fan < fans; ++fan) {
      nvml::FanSpeedRequest request{};
      request.version = nvml::kFanSpeedRequestVersion;
      request.fan = fan;
      const nvml::Return s = m_lib.nvmlDeviceGetFanSpeedRPM(m_device, &request);
      const bool valid = s == nvml::kSuccess && request.speed <= kMaxPlausibleRpm;
      if (fan == 0) {
        r.rpm = valid ? request.speed : 0;
        r.rpm_state = valid ? kCollected : (s == nvml::kSuccess ? ReadingState::unavailable : stateOf(s));
      }
      if (valid) {
        r.min_rpm = r.rpm_fans == 0 ? request.speed : std::min(r.min_rpm, request.speed);
        ++r.rpm_fans;
      }
    }
  }
  r.percent_state = kCollected;
  r.state = kCollected;
  return r;
}

TemperatureThresholds NvmlTelemetry::temperatureThresholds() {
  auto fn = m_lib.nvmlDeviceGetTemperatureThreshold;
  if (fn == nullptr) return {};
  TemperatureThresholds r;
  const nvml::Return status = fn(m_device, 1 /* slowdown */, &r.slowdown_c);
  if (status != nvml::kSuccess) return nvml::stateOnly<TemperatureThresholds>(stateOf(status));
  r.state = kCollected;
  auto ask = [&](int32_t type, uint32_t& value) {
    uint32_t v = 0;
    const nvml::Return s = fn(m_device, type, &v);
    if (s == nvml::kSuccess) value = v;
    return stateOf(s);
  };
  r.shutdown_state = ask(0, r.shutdown_c);
  r.gpu_max_state = ask(3, r.gpu_max_c);
  r.memory_max_state = ask(2, r.memory_max_c);
  r.acoustic_state = ask(4, r.acoustic_min_c);
  ask(5, r.acoustic_current_c);
  ask(6, r.acoustic_max_c);
  return r;
}

EccMode NvmlTelemetry::eccMode() {
  if (m_lib.nvmlDeviceGetEccMode == nullptr) return {};
  int32_t current = 0, pending = 0;
  const nvml::Return status = m_lib.nvmlDeviceGetEccMode(m_device, &current, &pending);
  if (status != nvml::kSuccess) return nvml::stateOnly<EccMode>(stateOf(status));
  EccMode r;
  r.enabled = current == 1;
  r.pending_enabled = pending == 1;
  r.change_pending = current != pending;
  r.state = kCollected;
  return r;
}

Reading NvmlTelemetry::hotspotTemperature() {
  if (m_nvapi == nullptr) return {};
  const Reading hotspot = nvapiHotspot(*m_nvapi, m_bus);
  if (!isUsable(hotspot.state)) return hotspot;
  switch (m_hotspot) {
    case Hotspot::rejected: return {};
    case Hotspot::accepted: return hotspot;
    case Hotspot::undecided: break;
  }
  // A sensor that reads barely above the edge is not a hotspot sensor; three readings in a row
  // decide either way, and only the deciding plausible one is answered.
  constexpr float kMargin = 2.0f;
  constexpr int kDecidingRun = 3;
  const Reading edge = temperature();
  if (edge.state != kCollected) return {};
  if (hotspot.value < edge.value + kMargin) {
    m_hotspot_high = 0;
    if (++m_hotspot_low >= kDecidingRun) m_hotspot = Hotspot::rejected;
    return {};
  }
  m_hotspot_low = 0;
  if (++m_hotspot_high >= kDecidingRun) {
    m_hotspot = Hotspot::accepted;
    return hotspot;
  }
  return {};
}

Reading NvmlTelemetry::memoryTemperature() {
  if (m_lib.nvmlDeviceGetFieldValues) {
    nvml::FieldValue field{};
    field.field_id = 82;
    if (m_lib.nvmlDeviceGetFieldValues(m_device, 1, &field) == nvml::kSuccess && field.status == nvml::kSuccess) {
      const uint64_t degrees = nvml::decodeField(field);
      if (degrees > 0) return {static_cast<float>(degrees), kCollected};
    }
  }
  if (m_nvapi != nullptr) return nvapiMemoryTemperature(*m_nvapi, m_bus);
  return {};
}

ReadingState NvmlTelemetry::auxLibraryState() {
  return m_nvapi != nullptr ? nvapiState(*m_nvapi) : kNotSupported;
}

Reading NvmlTelemetry::preciseEdgeTemperature() {
  if (m_nvapi == nullptr) return {};
  const Reading edge = temperature();
  if (edge.state != kCollected) return {};
  return nvapiPreciseEdge(*m_nvapi, m_bus, edge.value, 2.0f);
}

UintReading NvmlTelemetry::coreVoltage() {
  if (m_nvapi == nullptr) return {};
  return nvapiCoreVoltage(*m_nvapi, m_bus);
}

SupportedClocks NvmlTelemetry::supportedMemoryClocks() {
  auto fn = m_lib.nvmlDeviceGetSupportedMemoryClocks;
  if (fn == nullptr) return {};
  uint32_t count = 0;
  nvml::Return status = fn(m_device, &count, nullptr);
  if (status != nvml::kSuccess && status != nvml::kInsufficientSize) return SupportedClocks{{}, stateOf(status)};
  if (count == 0) return {};
  std::vector<uint32_t> mhz(count, 0);
  uint32_t filled = count;
  status = fn(m_device, &filled, mhz.data());
  if (status != nvml::kSuccess) return SupportedClocks{{}, stateOf(status)};
  mhz.resize(std::min(filled, count));
  return SupportedClocks{std::move(mhz), kCollected};
}

ReadingState NvmlTelemetry::lockMemoryClocks(uint32_t mhz) {
  if (m_lib.nvmlDeviceSetMemoryLockedClocks == nullptr) return kNotSupported;
  return stateOf(m_lib.nvmlDeviceSetMemoryLockedClocks(m_device, mhz, mhz));
}

void NvmlTelemetry::resetMemoryClocks() {
  if (m_lib.nvmlDeviceResetMemoryLockedClocks) m_lib.nvmlDeviceResetMemoryLockedClocks(m_device);
}

}  // namespace xk
