/*
 * Builds the inventory at discovery and takes its readings again around a run. probeInventory
 * completes the host facts first, because probeCard matches each card's Xid lines against the
 * kernel log held there, then probes the devices in order. Each probe records a capability state
 * and keeps the value only if its state allows it. The capture methods go back through the
 * telemetry pointer kept in each card's context, so the devices must still be alive. What was
 * present at discovery decides what they read again.
 */
#include "hal/inventory/inventory_probe.h"

#include "core/platform_utils.h"
#include "hal/inventory/ambient.h"
#include "hal/inventory/kernel_log.h"
#include "hal/inventory/os_info.h"
#include "hal/telemetry/pci_sysfs.h"
#include "hal/inventory/xid_log.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

namespace {

constexpr ReadingState kCollected = ReadingState::collected;

// Gives a Result the same kind of state that plain readings carry, so both can be listed as
// capabilities.
template <typename T>
ReadingState resultState(const Result<T>& result) {
  return result.ok() ? kCollected : readingStateOf(result.error().kind);
}

// Stores the value only when it was read, or also when estimated where the sensor allows it.
LiveValue liveValue(double value, ReadingState state, bool estimate_ok = false) {
  if (state == kCollected || (estimate_ok && state == ReadingState::estimated)) return value;
  return std::nullopt;
}

// Drops the whole reading unless its overall state is collected, so a present optional in the
// record means a successful read.
template <typename T>
std::optional<T> whenCollected(const T& reading) {
  if (reading.state == kCollected) return reading;
  return std::nullopt;
}

void completeHost(HostInfo& host) {
  // An ambient reading already supplied by the caller is kept. A mock host gets none of this
  // machine's own facts, neither ambient, kernel log nor OS data.
  if (!host.ambient && !host.mock_host) {
    AmbientAnswer ambient = readAmbient();
    if (ambient.state == kCollected) host.ambient = ambient.reading;
  }
  host.kernel_log = host.mock_host ? KernelLog{} : readKernelLog(kKernelLogLineLimit);
  if (!host.mock_host) {
    OsInfo os = readOsInfo();
    host.os_version = os.version;
    host.kernel = os.build;
    host.cpu_arch = os.cpu_arch;
    host.container = os.container;
  }
}

// Probes one card in a fixed order, which is also the order of its capabilities. A failed reading
// never ends the probe: it leaves its field empty or at its default, and the card is still
// returned with the state recorded.
GpuInfo probeCard(IGpuTelemetry& device, int32_t index, const HostInfo& host) {
  GpuInfo card;
  card.ctx.index = index;
  card.ctx.runtime_index = kRuntimeIndexSameAsIndex;
  card.ctx.telemetry = &device;
  DeviceProps& props = card.ctx.props;
  GpuHealth& health = card.health;
  auto capability = [&card](const char* name, ReadingState state) { card.capabilities.push_back({name, state}); };

  Result<DeviceProps> identity = device.identity();
  capability("identity", resultState(identity));
  if (identity.ok()) {
    props = identity.value();
  } else {
    // The vendor must be set even without an identity, since the runtime below is chosen by it;
    // the host's vendor stands in.
    props.vendor = host.vendor;
    card.ctx.identity_error = identity.error().context;
  }
  // Discovery hands the card its vendor's runtime; the checks reach the card through it.
  card.ctx.runtime = &gpuRuntime(props.vendor);
  // Either a UUID or a serial number is enough to tell the unit apart.
  capability("unit_id", identity.ok() && (!props.uuid.empty() || !props.serial.empty()) ? kCollected
                                                                                       : ReadingState::not_supported);

  ClockReading max_clocks = device.maxClocks();
  capability("max_clocks", max_clocks.state);
  if (max_clocks.state == kCollected) {
    props.max_graphics_mhz = max_clocks.graphics_mhz;
    props.max_sm_mhz = max_clocks.sm_mhz;
    props.max_mem_mhz = max_clocks.memory_mhz;
  }

  Result<MemoryInfo> memory = device.memory();
  capability("memory", resultState(memory));
  if (memory.ok()) card.ctx.memory = memory.value();

  DeclaredMemory declared = device.declaredMemory();
  capability("declared_memory", declared.state);
  card.vram_declared = whenCollected(declared);

  GpuModes modes = device.modes();
  capability("modes", modes.state);
  card.modes = whenCollected(modes);

  if (memory.ok()) {
    // The type comes with the memory reading. A successful read with type 0 counts as not
    // supported, while a failed read passes on its own failure state.
    capability("vram_type", memory.value().vram_type != 0 ? kCollected : ReadingState::not_supported);
  } else {
    capability("vram_type", resultState(memory));
  }

  Reading temperature = device.temperature();
  capability("temperature", temperature.state);
  card.temp_c = liveValue(temperature.value, temperature.state);

  PowerReading power = device.power();
  capability("power", power.state);
  applyPowerReading(card, power);

  ClockReading clocks = device.clocks();
  capability("clocks", clocks.state);
  // The SM clock has its own state. When it was not collected, the graphics clock takes its place,
  // provided the reading as a whole was collected.
  if (clocks.sm_state == kCollected) {
    card.sm_mhz = clocks.sm_mhz;
  } else {
    card.sm_mhz = liveValue(clocks.graphics_mhz, clocks.state);
  }
  card.mem_mhz = liveValue(clocks.memory_mhz, clocks.memory_state);

  UtilizationReading utilization = device.utilization();
  capability("utilization", utilization.state);
  card.util_pct = liveValue(utilization.gpu_pct, utilization.state);

  capability("throttle", device.throttleReasons().state);
  capability("ecc", device.eccCounters().state);
  capability("ecc_mode", device.eccMode().state);

  RowRemapReading remap = device.rowRemap();
  capability("row_remap", remap.state);
  health.remap = whenCollected(remap);

  SramEccReading sram = device.sramEcc();
  capability("sram_ecc", sram.state);
  health.sram_ecc = whenCollected(sram);

  RetiredPagesReading retired = device.retiredPages();
  capability("retired_pages", retired.state);
  health.retired_pages = whenCollected(retired);

  XidEvents xids = device.xidEvents();
  capability("recent_xids", xids.state);
  if (xids.state == kCollected) health.recent_xids = std::move(xids.events);

  capability("xid_log", host.kernel_log.state);
  // An empty list here means the log was read and no line matched; an absent one means the log was
  // not read.
  if (host.kernel_log.state == kCollected) health.xid_log = xidEventsForCard(host.kernel_log.lines, props.pci_bus_id);

  PcieLinkReading pcie = device.pcieLink();
  capability("pcie_link", pcie.state);
  health.pcie = whenCollected(pcie);

  // The counters are looked up by PCI address on the real machine, so a mock host or a card
  // without an address has none.
  if (!host.mock_host && !props.pci_bus_id.empty()) {
    health.kernel_aer = readKernelAer(props.pci_bus_id, hypervisorPresent());
  }

  NvLinkReading nvlink = device.nvlink();
  health.nvlink = whenCollected(nvlink);
  health.ecc_mode = whenCollected(device.eccMode());
  health.ecc = whenCollected(device.eccCounters());
  UintReading recovery = device.recoveryAction();
  // Code 0 is stored too: its presence is what lets captureHealthAfterRun ask for the code again.
  if (recovery.state == kCollected) health.recovery_action = static_cast<int32_t>(recovery.value);
  health.repair_pending = whenCollected(device.repairStatus());
  capability("nvlink", nvlink.state);

  FanReading fan = device.fanSpeed();
  capability("fan_speed", fan.state);
  // Percent and RPM carry separate states, so a card may have one without the other.
  card.fan_pct = liveValue(fan.percent, fan.percent_state);
  card.fan_rpm = liveValue(fan.rpm, fan.rpm_state);

  capability("temp_thresholds", device.temperatureThresholds().state);
  capability("sensor_library", device.auxLibraryState());

  Reading hotspot = device.hotspotTemperature();
  // The first read is already done, so the loop starts at 1 and makes at most kHotspotReads reads
  // in total. Only not_supported is tried again; any other state, such as permission_denied, ends
  // it at once.
  for (int reads = 1; reads < kHotspotReads && hotspot.state == ReadingState::not_supported; ++reads) {
    hotspot = device.hotspotTemperature();
  }
  capability("hotspot_temp", hotspot.state);
  // Estimates are accepted for the hotspot, memory temperature and core voltage, but not for the
  // main temperature above.
  card.hotspot_c = liveValue(hotspot.value, hotspot.state, true);

  Reading memory_temperature = device.memoryTemperature();
  capability("memory_temp", memory_temperature.state);
  card.mem_temp_c = liveValue(memory_temperature.value, memory_temperature.state, true);

  UintReading voltage = device.coreVoltage();
  card.vddc_mv = liveValue(voltage.value, voltage.state, true);
  return card;
}

}  // namespace

// Only two kinds keep their meaning; every other failure, including kinds added later, reads as
// unavailable.
ReadingState readingStateOf(FailureKind kind) {
  switch (kind) {
    case FailureKind::unsupported: return ReadingState::not_supported;
    case FailureKind::permission_denied: return ReadingState::permission_denied;
    default: return ReadingState::unavailable;
  }
}

// Sorts a collected draw into either power_w or the rejected pair, never both. The limit is stored
// first, so it survives a draw that could not be read.
void applyPowerReading(GpuInfo& card, const PowerReading& power) {
  double limit = 0;
  if (power.enforced_limit_state == kCollected) {
    limit = power.enforced_limit_w;
    card.power_limit_w = limit;
  }
  if (power.state != kCollected) return;
  double draw = power.power_w;
  if (draw <= 0) {
    card.power_rejected_w = draw;
    card.power_rejected_reason = "non_positive";
  } else if (limit > 0 && draw > kPowerOverCapFactor * limit) {
    card.power_rejected_w = draw;
    card.power_rejected_reason = "over_cap";
  } else {
    card.power_w = draw;
  }
}

Inventory probeInventory(const TelemetryDevices& devices, const HostInfo& host) {
  Inventory inventory;
  inventory.host = host;
  // Works on the inventory's own copy, which is also the one handed to probeCard; the caller's
  // `host` stays as it was.
  completeHost(inventory.host);
  inventory.gpus.reserve(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    inventory.gpus.push_back(probeCard(*devices[i], static_cast<int32_t>(i), inventory.host));
  }
  return inventory;
}

void Inventory::captureEccAfterRun() {
  for (GpuInfo& card : gpus) {
    // Cards without counters from discovery are skipped, as there would be nothing to compare
    // with. A failed read leaves ecc_after as it was.
    if (!card.health.ecc || !card.ctx.telemetry) continue;
    EccCounters ecc = card.ctx.telemetry->eccCounters();
    if (ecc.state == kCollected) card.health.ecc_after = ecc;
  }
}

// Moves the baseline itself: ecc_after is later compared with these newer counts. On a failed read
// the old baseline stays.
void Inventory::refreshEccCounters() {
  for (GpuInfo& card : gpus) {
    if (!card.health.ecc || !card.ctx.telemetry) continue;
    EccCounters ecc = card.ctx.telemetry->eccCounters();
    if (ecc.state == kCollected) card.health.ecc = ecc;
  }
}

// Handles each health member by itself, so one failed read does not stop the others. ECC counters
// are left to captureEccAfterRun.
void Inventory::captureHealthAfterRun() {
  for (GpuInfo& card : gpus) {
    IGpuTelemetry* device = card.ctx.telemetry;
    if (!device) continue;
    GpuHealth& health = card.health;
    if (health.remap) {
      RowRemapReading after = device->rowRemap();
      if (after.state == kCollected) {
        // OR-ing keeps a flag raised at discovery even if the later read shows it cleared;
        // remap_after holds the later read unchanged.
        health.remap->pending = health.remap->pending || after.pending;
        health.remap->failure_occurred = health.remap->failure_occurred || after.failure_occurred;
        health.remap_after = after;
      }
    }
    if (health.sram_ecc) {
      SramEccReading after = device->sramEcc();
      if (after.state == kCollected) {
        health.sram_ecc->threshold_exceeded = health.sram_ecc->threshold_exceeded || after.threshold_exceeded;
        health.sram_ecc_after = after;
      }
    }
    if (health.retired_pages) {
      RetiredPagesReading after = device->retiredPages();
      if (after.state == kCollected) {
        // The pending flag has a state of its own. Once the later read has it, the discovery
        // record's flag is marked collected too, even if discovery could not read it.
        if (after.pending_state == kCollected) {
          health.retired_pages->pending = health.retired_pages->pending || after.pending;
          health.retired_pages->pending_state = kCollected;
        }
        health.retired_pages_after = after;
      }
    }
    // A failed read here empties the _after member, so it cannot hold a value from an earlier
    // capture.
    if (health.pcie) health.pcie_after = whenCollected(device->pcieLink());
    if (health.nvlink) health.nvlink_after = whenCollected(device->nvlink());
    if (health.kernel_aer) health.kernel_aer_after = readKernelAer(card.ctx.props.pci_bus_id, hypervisorPresent());
    if (health.recovery_action) {
      UintReading after = device->recoveryAction();
      // With 1 at discovery, a later 2 replaces it, but a later 0 leaves 1 standing.
      if (after.state == kCollected && after.value != 0) health.recovery_action = static_cast<int32_t>(after.value);
    }
    if (health.repair_pending) {
      RepairStatus after = device->repairStatus();
      if (after.state == kCollected) {
        health.repair_pending->channel_repair_pending =
            health.repair_pending->channel_repair_pending || after.channel_repair_pending;
        health.repair_pending->tpc_repair_pending = health.repair_pending->tpc_repair_pending || after.tpc_repair_pending;
      }
    }
  }
}

// Replaces the log and every card's events together, so they always come from the same read. If
// the new read fails, both keep their earlier contents.
void Inventory::captureKernelLog(const KernelLogReader& reader) {
  if (host.kernel_log.state != kCollected) return;
  KernelLog log = reader ? reader(kKernelLogLineLimit) : readKernelLog(kKernelLogLineLimit);
  if (log.state != kCollected) return;
  host.kernel_log = std::move(log);
  // Matches against the stored log, because `log` has been moved from.
  for (GpuInfo& card : gpus) card.health.xid_log = xidEventsForCard(host.kernel_log.lines, card.ctx.props.pci_bus_id);
}

}  // namespace xk
