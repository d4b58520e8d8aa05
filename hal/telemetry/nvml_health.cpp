// Reliability counters of an NvmlTelemetry: ECC, row remapping, SRAM, retired pages, Xid events,
// recovery and repair, NVLink, PCIe and module power.
#include <algorithm>
#include <cstring>

#include "hal/telemetry/nvml_telemetry.h"

namespace xk {
namespace {

using nvml::stateOf;
constexpr ReadingState kCollected = ReadingState::collected;
constexpr ReadingState kNotSupported = ReadingState::not_supported;
constexpr ReadingState kUnavailable = ReadingState::unavailable;

bool isUnsignedType(int32_t type) {
  return type == nvml::kUnsigned32 || type == nvml::kUnsigned64 || type == nvml::kUnsigned16;
}

// The field's value when it lies in 0 to 4294967295 and its type is one of the accepted ones.
std::optional<uint32_t> fieldAsU32(const nvml::FieldValue& f, bool accept_unsigned_long) {
  constexpr uint64_t kMax = 0xFFFFFFFFu;
  switch (f.value_type) {
    case nvml::kDouble:
      if (f.value.d >= 0 && f.value.d <= static_cast<double>(kMax)) return static_cast<uint32_t>(f.value.d);
      return std::nullopt;
    case nvml::kUnsigned32: return f.value.u32;
    case nvml::kUnsigned16: return f.value.u16;
    case nvml::kUnsignedLong:
      if (accept_unsigned_long && f.value.ul <= kMax) return static_cast<uint32_t>(f.value.ul);
      return std::nullopt;
    case nvml::kUnsigned64:
      if (f.value.u64 <= kMax) return static_cast<uint32_t>(f.value.u64);
      return std::nullopt;
    case nvml::kSigned64:
      if (f.value.s64 >= 0 && static_cast<uint64_t>(f.value.s64) <= kMax) return static_cast<uint32_t>(f.value.s64);
      return std::nullopt;
    case nvml::kSigned32:
      if (f.value.s32 >= 0) return static_cast<uint32_t>(f.value.s32);
      return std::nullopt;
    default: return std::nullopt;
  }
}

nvml::FieldValue fieldRequest(uint32_t id, uint32_t scope) {
  nvml::FieldValue f{};
  f.field_id = id;
  f.scope_id = scope;
  return f;
}

}  // namespace

ModulePowerReading NvmlTelemetry::modulePower() {
  if (m_module_power_latched || m_lib.nvmlDeviceGetFieldValues == nullptr) return {};
  constexpr uint32_t kModuleScope = 1;
  // Average power, the limit in force and the default limit, in mW.
  nvml::FieldValue fields[] = {fieldRequest(185, kModuleScope), fieldRequest(190, kModuleScope),
                               fieldRequest(189, kModuleScope)};
  const nvml::Return status = m_lib.nvmlDeviceGetFieldValues(m_device, 3, fields);
  if (status != nvml::kSuccess) return nvml::stateOnly<ModulePowerReading>(stateOf(status));

  ModulePowerReading r;
  Reading* readings[] = {&r.average_w, &r.current_limit_w, &r.default_limit_w};
  int refused = 0;
  for (size_t i = 0; i < 3; ++i) {
    const nvml::FieldValue& f = fields[i];
    Reading& out = *readings[i];
    if (f.status == 2 || f.status == nvml::kNotSupported) {
      out.state = kNotSupported;
      ++refused;
    } else if (f.status != nvml::kSuccess) {
      out.state = stateOf(f.status);
    } else if (auto mw = fieldAsU32(f, false)) {
      out = {static_cast<float>(*mw) / 1000.0f, kCollected};
    } else {
      out.state = kUnavailable;
    }
  }
  if (refused == 3) {
    m_module_power_latched = true;  // a card without module scope never gains it
    return {};
  }
  r.state = r.average_w.state;
  if (r.state != kCollected) return nvml::stateOnly<ModulePowerReading>(r.state);
  return r;
}

EccCounters NvmlTelemetry::eccCounters() {
  auto fn = m_lib.nvmlDeviceGetTotalEccErrors;
  if (fn == nullptr) return {};
  constexpr int32_t kCorrected = 0, kUncorrected = 1, kVolatile = 0, kAggregate = 1;
  EccCounters r;
  const nvml::Return status = fn(m_device, kCorrected, kVolatile, &r.volatile_corrected);
  if (status != nvml::kSuccess) return nvml::stateOnly<EccCounters>(stateOf(status));
  r.state = kCollected;
  uint64_t value = 0;
  nvml::Return s = fn(m_device, kUncorrected, kVolatile, &value);
  if (s == nvml::kSuccess) r.volatile_uncorrected = value;
  r.volatile_uncorrected_state = stateOf(s);

  uint64_t corrected = 0, uncorrected = 0;
  const nvml::Return sc = fn(m_device, kCorrected, kAggregate, &corrected);
  const nvml::Return su = fn(m_device, kUncorrected, kAggregate, &uncorrected);
  if (sc == nvml::kSuccess) r.aggregate_corrected = corrected;
  if (su == nvml::kSuccess) r.aggregate_uncorrected = uncorrected;
  r.aggregate_state = sc != nvml::kSuccess ? stateOf(sc) : stateOf(su);
  return r;
}

RowRemapReading NvmlTelemetry::rowRemap() {
  if (m_lib.nvmlDeviceGetRemappedRows == nullptr) return {};
  RowRemapReading r;
  uint32_t pending = 0, failure = 0;
  const nvml::Return status =
      m_lib.nvmlDeviceGetRemappedRows(m_device, &r.correctable_rows, &r.uncorrectable_rows, &pending, &failure);
  if (status != nvml::kSuccess) return nvml::stateOnly<RowRemapReading>(stateOf(status));
  r.pending = pending != 0;
  r.failure_occurred = failure != 0;
  r.state = kCollected;
  if (m_lib.nvmlDeviceGetRowRemapperHistogram) {
    nvml::RowRemapperHistogram h{};
    const nvml::Return s = m_lib.nvmlDeviceGetRowRemapperHistogram(m_device, &h);
    if (s == nvml::kSuccess) r.histogram = {h.max, h.high, h.partial, h.low, h.none};
    r.histogram_state = stateOf(s);
  }
  return r;
}

SramEccReading NvmlTelemetry::sramEcc() {
  if (m_lib.nvmlDeviceGetSramEccErrorStatus == nullptr) return {};
  nvml::SramEccStatus status{};
  status.version = nvml::kSramEccStatusVersion;
  const nvml::Return s = m_lib.nvmlDeviceGetSramEccErrorStatus(m_device, &status);
  if (s != nvml::kSuccess) return nvml::stateOnly<SramEccReading>(stateOf(s));
  SramEccReading r;
  r.volatile_uncorrectable = status.volatile_uncorrectable_parity + status.volatile_uncorrectable_sec_ded;
  r.aggregate_uncorrectable = status.aggregate_uncorrectable_parity + status.aggregate_uncorrectable_sec_ded;
  r.threshold_exceeded = status.threshold_exceeded != 0;
  r.state = kCollected;
  return r;
}

RetiredPagesReading NvmlTelemetry::retiredPages() {
  RetiredPagesReading r;
  r.retirement_counts = true;
  auto fn = m_lib.nvmlDeviceGetRetiredPages;
  if (fn == nullptr) return r;
  constexpr uint32_t kRoom = 512;
  std::vector<uint64_t> addresses(kRoom);
  uint32_t count = kRoom;
  const nvml::Return status = fn(m_device, 0 /* multiple single-bit errors */, &count, addresses.data());
  r.state = stateOf(status);
  if (status != nvml::kSuccess) return r;
  r.single_bit = count;
  count = kRoom;
  const nvml::Return s = fn(m_device, 1 /* double-bit error */, &count, addresses.data());
  if (s == nvml::kSuccess) r.double_bit = count;
  r.double_bit_state = stateOf(s);
  if (m_lib.nvmlDeviceGetRetiredPagesPendingStatus) {
    int32_t pending = 0;
    const nvml::Return p = m_lib.nvmlDeviceGetRetiredPagesPendingStatus(m_device, &pending);
    if (p == nvml::kSuccess) r.pending = pending == 1;
    r.pending_state = stateOf(p);
  }
  return r;
}

XidEvents NvmlTelemetry::xidEvents() {
  if (m_xid_latched || !m_lib.nvmlEventSetCreate || !m_lib.nvmlDeviceRegisterEvents || !m_lib.nvmlEventSetWait_v2 ||
      !m_lib.nvmlEventSetFree) {
    m_xid_latched = true;
    return {};
  }
  if (m_event_set == nullptr) {
    nvml::EventSet set = nullptr;
    if (m_lib.nvmlEventSetCreate(&set) != nvml::kSuccess || set == nullptr) {
      m_xid_latched = true;
      return XidEvents{{}, kUnavailable};
    }
    const nvml::Return status = m_lib.nvmlDeviceRegisterEvents(m_device, nvml::kEventXidCritical, set);
    if (status != nvml::kSuccess) {
      m_lib.nvmlEventSetFree(set);
      m_xid_latched = true;
      return XidEvents{{}, stateOf(status)};
    }
    m_event_set = set;
  }
  // Events beyond this many stay queued in the set for the next call.
  constexpr int kMaxEventsPerCall = 4096;
  XidEvents r;
  for (int i = 0; i < kMaxEventsPerCall; ++i) {
    nvml::EventData data{};
    const nvml::Return status = m_lib.nvmlEventSetWait_v2(m_event_set, &data, 0);
    if (status == nvml::kTimeout) break;
    if (status != nvml::kSuccess) {
      if (r.events.empty()) return XidEvents{{}, stateOf(status)};
      break;
    }
    if (data.event_type & nvml::kEventXidCritical) {
      r.events.push_back(XidEvent{static_cast<int32_t>(data.event_data), 0});
    }
  }
  r.state = kCollected;
  return r;
}

UintReading NvmlTelemetry::recoveryAction() {
  if (m_lib.nvmlDeviceGetFieldValues == nullptr) return {};
  nvml::FieldValue field = fieldRequest(230, 0);
  const nvml::Return status = m_lib.nvmlDeviceGetFieldValues(m_device, 1, &field);
  if (status != nvml::kSuccess) return {0, stateOf(status)};
  if (field.status == 2) return {0, kNotSupported};
  if (field.status != nvml::kSuccess) return {0, stateOf(field.status)};
  if (auto action = fieldAsU32(field, true)) return {*action, kCollected};
  return {0, kUnavailable};
}

RepairStatus NvmlTelemetry::repairStatus() {
  if (m_lib.nvmlDeviceGetRepairStatus == nullptr) return {};
  nvml::RepairStatusRequest request{};
  request.version = nvml::kRepairStatusVersion;
  const nvml::Return status = m_lib.nvmlDeviceGetRepairStatus(m_device, &request);
  if (status != nvml::kSuccess) return nvml::stateOnly<RepairStatus>(stateOf(status));
  return RepairStatus{request.channel_repair_pending != 0, request.tpc_repair_pending != 0, kCollected};
}

NvLinkReading NvmlTelemetry::nvlink() {
  if (m_lib.nvmlDeviceGetNvLinkState == nullptr) return {};
  NvLinkReading r;
  auto counter = [&](uint32_t link, int32_t which, uint64_t& value) {
    if (m_lib.nvmlDeviceGetNvLinkErrorCounter == nullptr) return false;
    uint64_t v = 0;
    if (m_lib.nvmlDeviceGetNvLinkErrorCounter(m_device, link, which, &v) != nvml::kSuccess) return false;
    value = v;
    return true;
  };
  constexpr uint32_t kMaxLinks = 32;
  for (uint32_t link = 0; link < kMaxLinks; ++link) {
    int32_t state = 0;
    if (m_lib.nvmlDeviceGetNvLinkState(m_device, link, &state) != nvml::kSuccess) break;
    NvLinkEntry e;
    e.link = link;
    e.active = state == 1;
    if (e.active && r.version == 0 && m_lib.nvmlDeviceGetNvLinkVersion) {
      uint32_t version = 0;
      if (m_lib.nvmlDeviceGetNvLinkVersion(m_device, link, &version) == nvml::kSuccess) r.version = version;
    }
    const bool replay = counter(link, 0, e.replay);
    bool recovery = counter(link, 1, e.recovery);
    uint64_t crc_flit = 0, crc_data = 0;
    const bool flit = counter(link, 2, crc_flit);
    const bool data = counter(link, 3, crc_data);
    const bool crc = flit || data;
    e.crc = crc_flit + crc_data;
    const bool ecc = counter(link, 4, e.ecc);
    if (!recovery && m_lib.nvmlDeviceGetFieldValues) {
      nvml::FieldValue f = fieldRequest(215, link);
      if (m_lib.nvmlDeviceGetFieldValues(m_device, 1, &f) == nvml::kSuccess && f.status == nvml::kSuccess &&
          isUnsignedType(f.value_type)) {
        e.recovery = nvml::decodeField(f);
        recovery = true;
      }
    }
    e.replay_state = replay ? kCollected : kNotSupported;
    e.recovery_state = recovery ? kCollected : kNotSupported;
    e.crc_state = crc ? kCollected : kNotSupported;
    e.ecc_state = ecc ? kCollected : kNotSupported;

    if (m_lib.nvmlDeviceGetNvLinkRemotePciInfo_v2) {
      nvml::PciInfo pci{};
      if (m_lib.nvmlDeviceGetNvLinkRemotePciInfo_v2(m_device, link, &pci) == nvml::kSuccess) {
        e.remote_bus_id.assign(pci.bus_id, ::strnlen(pci.bus_id, sizeof pci.bus_id));
      }
    }
    if (m_lib.nvmlDeviceGetNvLinkRemoteDeviceType) {
      int32_t type = 0;
      if (m_lib.nvmlDeviceGetNvLinkRemoteDeviceType(m_device, link, &type) == nvml::kSuccess) {
        e.remote_type = type == 0 ? 1 : type == 2 ? 2 : 3;
      }
    }

    ++r.link_count;
    if (e.active) ++r.active_links;
    if (replay) r.replay_total += e.replay, ++r.replay_links;
    if (recovery) r.recovery_total += e.recovery, ++r.recovery_links;
    if (crc) r.crc_total += e.crc, ++r.crc_links;
    if (ecc) r.ecc_total += e.ecc, ++r.ecc_links;
    r.links.push_back(std::move(e));
  }
  if (r.link_count == 0) return {};
  r.replay_state = r.replay_links > 0 ? kCollected : kNotSupported;
  r.recovery_state = r.recovery_links > 0 ? kCollected : kNotSupported;
  r.crc_state = r.crc_links > 0 ? kCollected : kNotSupported;
  r.ecc_state = r.ecc_links > 0 ? kCollected : kNotSupported;
  const bool any_counter = r.replay_links + r.recovery_links + r.crc_links + r.ecc_links > 0;
  r.counters_state = any_counter ? kCollected : kNotSupported;
  r.state = kCollected;
  return r;
}

PcieLinkReading NvmlTelemetry::pcieLink() {
  PcieLinkReading r;
  auto ask = [&](nvml::FnDeviceU32 fn, uint32_t& value) {
    uint32_t v = 0;
    if (fn == nullptr || fn(m_device, &v) != nvml::kSuccess) return false;
    value = v;
    return true;
  };
  const bool gen = ask(m_lib.nvmlDeviceGetCurrPcieLinkGeneration, r.current_gen);
  const bool width = ask(m_lib.nvmlDeviceGetCurrPcieLinkWidth, r.current_width);
  r.current_gen_state = gen ? kCollected : kNotSupported;
  r.current_width_state = width ? kCollected : kNotSupported;
  r.link_state = gen || width ? kCollected : kNotSupported;
  ask(m_lib.nvmlDeviceGetMaxPcieLinkGeneration, r.max_gen);
  ask(m_lib.nvmlDeviceGetMaxPcieLinkWidth, r.max_width);

  if (m_lib.nvmlDeviceGetFieldValues) {
    // In the order of kPcieCounterNames.
    constexpr uint32_t kCounterFields[kPcieCounterCount] = {94, 95, 169, 175, 176, 178, 177, 174, 173, 179, 180};
    nvml::FieldValue fields[kPcieCounterCount];
    for (size_t i = 0; i < kPcieCounterCount; ++i) fields[i] = fieldRequest(kCounterFields[i], 0);
    if (m_lib.nvmlDeviceGetFieldValues(m_device, static_cast<int32_t>(kPcieCounterCount), fields) == nvml::kSuccess) {
      for (size_t i = 0; i < kPcieCounterCount; ++i) {
        if (fields[i].status != nvml::kSuccess) continue;
        r.counters[i] = nvml::decodeField(fields[i]);
        r.counter_mask |= 1u << i;
      }
    }
    constexpr uint32_t kAllCounters = (1u << kPcieCounterCount) - 1;
    if ((r.counter_mask & kAllCounters) == kAllCounters) r.counters_state = kCollected;

    // Unsupported requests, LCRC errors, then one error count per lane.
    std::vector<nvml::FieldValue> more = {fieldRequest(181, 0), fieldRequest(182, 0)};
    const uint32_t lanes = r.max_width >= 1 && r.max_width <= 32 ? r.max_width : 0;
    for (uint32_t lane = 0; lane < lanes; ++lane) more.push_back(fieldRequest(183, lane));
    if (m_lib.nvmlDeviceGetFieldValues(m_device, static_cast<int32_t>(more.size()), more.data()) == nvml::kSuccess) {
      auto usable = [](const nvml::FieldValue& f) { return f.status == nvml::kSuccess && isUnsignedType(f.value_type); };
      if (usable(more[0])) {
        r.unsupported_requests = nvml::decodeField(more[0]);
        r.counter_mask |= kPcieUnsupportedRequestsBit;
      }
      if (usable(more[1])) {
        r.lcrc_errors = nvml::decodeField(more[1]);
        r.counter_mask |= kPcieLcrcErrorsBit;
      }
      if (lanes > 0 && std::all_of(more.begin() + 2, more.end(), usable)) {
        for (auto it = more.begin() + 2; it != more.end(); ++it) r.lane_errors.push_back(nvml::decodeField(*it));
      }
    }
  }
  if (r.link_state != kCollected && r.counter_mask == 0) return {};
  r.state = kCollected;
  return r;
}

}  // namespace xk
