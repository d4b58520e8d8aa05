#include "hal/telemetry/mock_telemetry.h"

#include <cstdio>
#include <string>
#include <utility>

namespace xk {
namespace {

constexpr ReadingState kCollected = ReadingState::collected;

// Bus number in two hex digits, so every index gives a well-formed address.
std::string mockBusId(int32_t index) {
  char text[32];
  std::snprintf(text, sizeof text, "00000000:%02x:00.0", static_cast<unsigned>(index) & 0xffu);
  return text;
}

// Answers the NVIDIA-like and AMD modes share.
void fillDiscreteCommon(MockCard& c, int32_t index) {
  c.power.power_w = 60;
  c.power.enforced_limit_w = 170;
  c.power.enforced_limit_state = kCollected;
  c.power.default_limit_w = 180;
  c.power.default_limit_state = kCollected;
  c.power.max_limit_w = 200;
  c.power.max_limit_state = kCollected;
  c.power.state = kCollected;

  c.clocks.graphics_mhz = 1320;
  c.clocks.sm_mhz = 1320;
  c.clocks.sm_state = kCollected;
  c.clocks.memory_mhz = 7500;
  c.clocks.memory_state = kCollected;
  c.clocks.state = kCollected;

  c.utilization.memory_state = kCollected;
  c.utilization.codec_state = kCollected;
  c.utilization.state = kCollected;

  c.throttle_reasons.gpu_idle = true;
  c.throttle_reasons.known = true;
  c.throttle_reasons.state = kCollected;

  c.ecc_counters.volatile_uncorrected_state = kCollected;
  c.ecc_counters.state = kCollected;

  c.temperature_thresholds.slowdown_c = 90;
  c.temperature_thresholds.shutdown_c = 95;
  c.temperature_thresholds.shutdown_state = kCollected;
  c.temperature_thresholds.gpu_max_c = 88;
  c.temperature_thresholds.gpu_max_state = kCollected;
  c.temperature_thresholds.state = kCollected;

  DeviceProps& id = c.identity.value();
  id.pci_bus_id = mockBusId(index);
}

void fillNvidiaLike(MockCard& c, int32_t index, const std::string& ordinal) {
  fillDiscreteCommon(c, index);
  DeviceProps& id = c.identity.value();
  id.vendor = Vendor::NVIDIA;
  id.model = "Mock Accelerator";
  id.uuid = "GPU-MOCK-0000-0000-0000-" + ordinal;
  id.pci_device_id = 0x250220DE;
  id.arch = "Ampere";
  id.compute_capability = "8.6";
  c.memory = MemoryInfo{8ull << 30, static_cast<int32_t>(VramType::GDDR6), std::nullopt};

  c.hotspot_temperature = {55.0f + static_cast<float>(index), kCollected};
  c.memory_temperature = {50.0f + static_cast<float>(index), kCollected};
  c.core_voltage = {800, kCollected};

  c.row_remap.histogram_state = kCollected;
  c.row_remap.state = kCollected;
  c.sram_ecc.state = ReadingState::permission_denied;
  c.retired_pages.retirement_counts = true;
  c.xid_events.state = kCollected;

  c.temperature_thresholds.acoustic_min_c = 60;
  c.temperature_thresholds.acoustic_current_c = 83;
  c.temperature_thresholds.acoustic_max_c = 90;
  c.temperature_thresholds.acoustic_state = kCollected;
}

void fillAmd(MockCard& c, int32_t index, const std::string& ordinal) {
  fillDiscreteCommon(c, index);
  DeviceProps& id = c.identity.value();
  id.vendor = Vendor::AMD;
  id.model = "AMD Instinct (mock)";
  id.uuid = "GPU-AMDMOCK-0000-0000-" + ordinal;
  id.pci_device_id = 0x74001002;
  id.arch = "CDNA";
  c.memory = MemoryInfo{64ull << 30, static_cast<int32_t>(VramType::HBM3), std::nullopt};

  c.retired_pages.pending_state = kCollected;
  c.retired_pages.state = kCollected;
}

void fillApple(MockCard& c, int32_t index, const std::string& ordinal) {
  DeviceProps& id = c.identity.value();
  id.vendor = Vendor::APPLE;
  id.model = "Apple M2 (mock)";
  id.uuid = "AGX-MOCK-" + ordinal;
  id.arch = "AGX G14";
  id.die = "G14G";
  id.sm_count = 8;
  id.integrated = true;
  c.memory = makeError(FailureKind::unsupported, "unified memory: the GPU has no memory of its own");

  c.hotspot_temperature = {55.0f + static_cast<float>(index), kCollected};
  c.power.power_w = 7.4f;
  c.power.state = kCollected;
  c.clocks.graphics_mhz = 1398;
  c.clocks.state = kCollected;
  c.utilization.state = kCollected;
  c.throttle_reasons.state = kCollected;
  c.retired_pages.retirement_counts = true;
}

}  // namespace

MockCard mockCard(Vendor mode, int32_t index) {
  MockCard c;
  const std::string ordinal = std::to_string(static_cast<int64_t>(index) + 1000);
  c.temperature = {45.0f + static_cast<float>(index), kCollected};
  switch (mode) {
    case Vendor::AMD: fillAmd(c, index, ordinal); break;
    case Vendor::APPLE: fillApple(c, index, ordinal); break;
    default: fillNvidiaLike(c, index, ordinal); break;
  }
  return c;
}

MockTelemetry::MockTelemetry(MockCard card) : m_card(std::move(card)), m_pending_xids(m_card.xid_events.events) {}

XidEvents MockTelemetry::xidEvents() {
  XidEvents answer;
  answer.state = m_card.xid_events.state;
  std::lock_guard<std::mutex> lock(m_xid_mutex);
  answer.events.swap(m_pending_xids);
  return answer;
}

TelemetryDevices createMockTelemetry(int32_t count, Vendor mode) {
  TelemetryDevices devices;
  for (int32_t i = 0; i < count; ++i) devices.push_back(std::make_unique<MockTelemetry>(mockCard(mode, i)));
  return devices;
}

}  // namespace xk
