#include "hal/telemetry/vendor_sessions.h"

#include "hal/telemetry/board_vendor.h"
#include "core/vram_type_name.h"
#include "hal/telemetry/mock_telemetry.h"
#include "hal/telemetry/sim_telemetry.h"
#include "hal/sim/sim_card.h"
#include "hal/sim/sim_runtime.h"

namespace xk {
namespace {

constexpr const char* kSimulatedVersion = "simulated";

const char* archOfCapability(int major, int minor) {
  int key = major * 10 + minor;
  if (key == 75) return "Turing";
  if (key >= 80 && key <= 87) return "Ampere";
  if (key == 89) return "Ada";
  if (key == 90) return "Hopper";
  if (key >= 100) return "Blackwell";
  return "";
}

void readFloat(const nlohmann::json& t, const char* key, Reading& out) {
  auto it = t.find(key);
  if (it != t.end() && it->is_number()) out = Reading{it->get<float>(), ReadingState::collected};
}

uint32_t readUint(const nlohmann::json& t, const char* key, uint32_t fallback) {
  auto it = t.find(key);
  return it != t.end() && it->is_number_unsigned() ? it->get<uint32_t>() : fallback;
}

MockCard mockCardOf(const SimCardSpec& card, int position) {
  MockCard m = mockCard(card.vendor, position);
  DeviceProps& id = m.identity.value();
  id.vendor = card.vendor;
  id.model = card.name;
  id.uuid = card.uuid;
  id.serial = card.serial;
  id.pci_bus_id = card.pciBusIdText();
  id.pci_device_id = card.pci_device_id;
  id.pci_subsystem_id = card.pci_subsystem_id;
  id.board_subvendor = boardVendorName(card.pci_subsystem_id);
  id.vbios_version = card.vbios;
  id.arch = card.vendor == Vendor::AMD ? card.gfx : archOfCapability(card.cc_major, card.cc_minor);
  m.memory = MemoryInfo{card.vram_bytes, static_cast<int32_t>(parseVramType(card.vram_type)), std::nullopt};
  id.integrated = card.integrated;
  id.sm_count = card.sm_count;
  if (card.vendor != Vendor::AMD) {
    id.compute_capability = std::to_string(card.cc_major) + "." + std::to_string(card.cc_minor);
  }
  // NVML answers the SRAM ECC counters of a card with ECC and "not supported" on the others (a
  // GeForce card), whoever asks.
  if (card.vendor == Vendor::NVIDIA) m.sram_ecc.state = card.ecc ? ReadingState::collected : ReadingState::not_supported;
  m.ecc_mode.enabled = card.ecc;
  m.ecc_mode.pending_enabled = card.ecc;
  m.ecc_mode.state = ReadingState::collected;
  m.max_clocks.graphics_mhz = static_cast<uint32_t>(card.clock_mhz);
  m.max_clocks.sm_mhz = static_cast<uint32_t>(card.clock_mhz);
  m.max_clocks.memory_mhz = static_cast<uint32_t>(card.mem_clock_mhz);
  m.max_clocks.state = ReadingState::collected;
  const nlohmann::json& t = card.telemetry;
  // NVIDIA's Linux driver gives neither a hotspot temperature nor a core voltage: the card answers
  // them only when its description sets them.
  if (card.vendor == Vendor::NVIDIA) {
    m.hotspot_temperature = Reading{};
    m.core_voltage = UintReading{};
  }
  if (auto it = t.find("core_mv"); it != t.end() && it->is_number_unsigned()) {
    m.core_voltage = UintReading{it->get<uint32_t>(), ReadingState::collected};
  }
  readFloat(t, "temperature_c", m.temperature);
  readFloat(t, "hotspot_c", m.hotspot_temperature);
  readFloat(t, "memory_temp_c", m.memory_temperature);
  if (t.contains("power_w") && t["power_w"].is_number()) {
    m.power.power_w = t["power_w"].get<float>();
    m.power.state = ReadingState::collected;
  }
  if (t.contains("power_limit_w") && t["power_limit_w"].is_number()) {
    m.power.enforced_limit_w = t["power_limit_w"].get<float>();
    m.power.enforced_limit_state = ReadingState::collected;
  }
  m.utilization.gpu_pct = readUint(t, "util_pct", m.utilization.gpu_pct);
  m.fan_speed.percent = readUint(t, "fan_pct", m.fan_speed.percent);
  m.clocks.graphics_mhz = readUint(t, "graphics_mhz", m.clocks.graphics_mhz);
  m.clocks.memory_mhz = readUint(t, "memory_mhz", m.clocks.memory_mhz);
  // The PCIe link: current generation and width, their maxima the same unless given.
  if (t.contains("pcie_gen") || t.contains("pcie_width")) {
    PcieLinkReading& link = m.pcie_link;
    link.current_gen = readUint(t, "pcie_gen", 0);
    link.current_width = readUint(t, "pcie_width", 0);
    link.max_gen = readUint(t, "pcie_max_gen", link.current_gen);
    link.max_width = readUint(t, "pcie_max_width", link.current_width);
    if (t.contains("pcie_gen")) link.current_gen_state = ReadingState::collected;
    if (t.contains("pcie_width")) link.current_width_state = ReadingState::collected;
    link.link_state = ReadingState::collected;
    link.state = ReadingState::collected;
  }
  return m;
}

}  // namespace

TelemetryDevices simulatedTelemetry(const SimMachineSpec& machine, Vendor vendor) {
  TelemetryDevices devices;
  int position = 0;
  for (const SimCardSpec& card : machine.cards) {
    if (card.vendor == vendor) {
      devices.push_back(std::make_unique<SimTelemetry>(mockCardOf(card, position), card, nullptr, nullptr));
    }
    ++position;
  }
  return devices;
}

TelemetryDevices simulatedTelemetry(SimMachine& machine, Vendor vendor) {
  TelemetryDevices devices;
  for (size_t i = 0; i < machine.cardCount(); ++i) {
    SimCard& card = machine.card(i);
    if (card.spec().vendor != vendor) continue;
    devices.push_back(std::make_unique<SimTelemetry>(mockCardOf(card.spec(), static_cast<int>(i)), card.spec(), &card,
                                                     &machine.clock()));
  }
  return devices;
}

Result<NvmlSession> simulatedNvmlSession() {
  SimMachine* m = simMachine();
  if (!m) return makeError(FailureKind::unsupported, simMachineError());
  NvmlSession s;
  s.devices = simulatedTelemetry(*m, Vendor::NVIDIA);
  s.host.vendor = Vendor::NVIDIA;
  s.host.driver_version = kSimulatedVersion;
  s.host.nvml_version = kSimulatedVersion;
  return s;
}

Result<AmdSmiSession> simulatedAmdSmiSession() {
  SimMachine* m = simMachine();
  if (!m) return makeError(FailureKind::unsupported, simMachineError());
  AmdSmiSession s;
  s.devices = simulatedTelemetry(*m, Vendor::AMD);
  s.host.vendor = Vendor::AMD;
  s.host.driver_version = kSimulatedVersion;
  return s;
}

}  // namespace xk
