// The system's picture of the machine: host facts and one record per card with its context,
// probed capabilities, idle readings, reliability counters and RMA evaluation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <functional>

#include "core/gpu_context.h"
#include "hal/telemetry/host_info.h"
#include "hal/telemetry/pci_sysfs.h"
#include "hal/telemetry/reading_state.h"
#include "hal/telemetry/telemetry.h"

namespace xk {

// One probed telemetry capability.
struct Capability {
  std::string name;
  ReadingState state = ReadingState::not_supported;
};

// The memory location an Xid line names.
struct XidDramLocation {
  int32_t code = 0;
  int32_t partition = 0;
  int32_t subpartition = -1;  // -1 = not named
  std::optional<uint64_t> phys_addr;
};

// One Xid line of the host kernel log.
struct XidLogEvent {
  int32_t code = 0;
  double uptime_s = -1.0;  // seconds since boot; -1.0 = unknown
  std::string pci_bus_id;  // normalised: lower case, four-digit domain, bus and device
  std::optional<XidDramLocation> dram;
};

// Values are stored in run documents; never renumber.
enum class RmaStatus : int32_t { healthy = 0, monitor = 1, rma_eligible = 2 };
// "healthy", "monitor", "rma_eligible"; any other value reads "healthy".
const char* rmaStatusName(RmaStatus status);

struct RasFinding {
  std::string code;
  std::string detail;
  RmaStatus level = RmaStatus::healthy;
};

// "none", "gpu_reset", "node_reboot", "drain_p2p", "drain_and_reset", else "code_<n>".
std::string recoveryActionName(int32_t action);
// Names of the board's declared memory type and maker codes; "" for a code without a name.
const char* declaredMemoryTypeName(int32_t type_code);
const char* declaredMemoryVendorName(int32_t vendor_code);
// "default", "exclusive_thread", "prohibited", "exclusive_process"; any other value "default".
const char* computeModeName(int32_t mode);

// A reading taken at discovery; absent when it was not read or not believed.
using LiveValue = std::optional<double>;

// Reliability and link counters. Each member is present only when its reading was collected;
// the _after members are the same readings taken again after a run.
struct GpuHealth {
  std::optional<RowRemapReading> remap;
  std::optional<SramEccReading> sram_ecc;
  std::optional<RetiredPagesReading> retired_pages;
  std::optional<std::vector<XidEvent>> recent_xids;  // reported by the management library
  std::optional<std::vector<XidLogEvent>> xid_log;   // kernel-log Xid lines naming this card
  std::optional<PcieLinkReading> pcie;
  std::optional<KernelAerCounters> kernel_aer;
  std::optional<NvLinkReading> nvlink;
  std::optional<EccMode> ecc_mode;
  std::optional<EccCounters> ecc;
  std::optional<EccCounters> ecc_after;
  std::optional<RowRemapReading> remap_after;
  std::optional<SramEccReading> sram_ecc_after;
  std::optional<RetiredPagesReading> retired_pages_after;
  std::optional<PcieLinkReading> pcie_after;
  std::optional<KernelAerCounters> kernel_aer_after;
  std::optional<NvLinkReading> nvlink_after;
  std::optional<int32_t> recovery_action;  // the device's recommended recovery action code
  std::optional<RepairStatus> repair_pending;
};

struct GpuInfo {
  GpuContext ctx;
  std::vector<Capability> capabilities;  // in probe order
  LiveValue temp_c;
  LiveValue power_w;           // only a believed draw
  LiveValue util_pct;
  LiveValue fan_pct;
  LiveValue power_limit_w;
  LiveValue power_rejected_w;  // a draw that was read but not believed
  const char* power_rejected_reason = nullptr;  // "non_positive", "over_cap"; null when none
  LiveValue hotspot_c;
  LiveValue mem_temp_c;
  LiveValue sm_mhz;
  LiveValue mem_mhz;
  LiveValue vddc_mv;
  LiveValue fan_rpm;
  GpuHealth health;
  RmaStatus rma_status = RmaStatus::healthy;
  std::vector<RasFinding> rma_findings;
  bool needs_field_diag = false;
  std::optional<DeclaredMemory> vram_declared;  // memory type and maker declared by the board
  std::optional<GpuModes> modes;                // compute, persistence and MIG modes
};

// Reads the host's kernel log, keeping at most the given number of newest lines.
using KernelLogReader = std::function<KernelLog(int line_limit)>;

struct Inventory {
  HostInfo host;
  std::vector<GpuInfo> gpus;  // position i is the card's index

  // After a run: the ECC counters of every card that had them at discovery become ecc_after.
  void captureEccAfterRun();
  // Replaces the ECC counters of every card that had them at discovery.
  void refreshEccCounters();
  // After a run: re-reads every health member that was present at discovery into its _after
  // member; sticky flags (remap pending/failed, SRAM threshold, pending retirement, repairs) are
  // OR-ed into the discovery record, a later recovery action of 0 never replaces an earlier code.
  void captureHealthAfterRun();
  // When the kernel log was read at discovery, reads it again and re-matches every card's Xid lines.
  // Without a reader the platform's reader is used with the probe's line limit.
  void captureKernelLog(const KernelLogReader& reader = {});
};

}  // namespace xk
