#include "hal/telemetry/sim_telemetry.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_clock.h"

namespace xk {
namespace {

constexpr ReadingState kCollected = ReadingState::collected;
constexpr double kPowerTauS = 0.25;
constexpr size_t kMaxScriptSteps = 1024;

float tenths(double v) { return static_cast<float>(std::round(v * 10) / 10); }
uint32_t whole(double v) { return v <= 0 ? 0 : static_cast<uint32_t>(std::lround(std::min(v, 4e9))); }

// A reading whose key is null (in the description or from a script step on) does not answer.
constexpr ReadingState kSilent = ReadingState::unavailable;
bool silenced(const nlohmann::json& t, const char* key) {
  auto it = t.find(key);
  return it != t.end() && it->is_null();
}

}  // namespace

SimTelemetry::SimTelemetry(MockCard base, const SimCardSpec& spec, SimCard* card, const SimClock* clock)
    : m_base(std::move(base)), m_spec(spec), m_card(card), m_clock(clock) {
  // The card's heat-provoked faults read its temperature from this device's load model.
  if (m_card && readingUsable(m_base.temperature))
    m_card->setTemperatureReader(this, [this] { return temperatureOf(now()); });
}

SimTelemetry::~SimTelemetry() {
  if (m_card) m_card->clearTemperatureReader(this);
}

SimTelemetry::Now SimTelemetry::now() const { return nowAt(m_clock ? m_clock->nowNs() : 0); }

SimTelemetry::Now SimTelemetry::nowAt(uint64_t ns) const {
  Now n;
  n.seconds = static_cast<double>(ns) / 1e9;
  static const nlohmann::json kNoFigures = nlohmann::json::object();
  n.described = m_spec.telemetry.is_object() ? &m_spec.telemetry : &kNoFigures;
  auto script = m_spec.telemetry.find("script");
  if (script != m_spec.telemetry.end() && script->is_array()) {
    size_t steps = 0;
    for (const auto& step : *script) {
      if (++steps > kMaxScriptSteps) break;
      if (!step.is_object()) continue;
      auto at = step.find("at_s");
      if (at == step.end() || !at->is_number() || at->get<double>() > n.seconds) continue;
      if (!n.scripted) n.scripted = *n.described;
      for (auto it = step.begin(); it != step.end(); ++it) {
        if (it.key() != "at_s") (*n.scripted)[it.key()] = it.value();
      }
    }
  }
  if (m_card) {
    m_card->takeSharedLoad();
    n.card = m_card;
    n.ns = ns;
    n.heat_tau_s = std::max(0.01, number(n, "thermal_tau_s", 20));
  }
  return n;
}

double SimTelemetry::Now::util() const {
  if (!m_util) {
    m_util = 0.0;
    const uint64_t window = 1000000000;
    const uint64_t from = ns > window ? ns - window : 0;
    if (card && ns > from)
      m_util = std::clamp(static_cast<double>(card->busyNs(from, ns)) / static_cast<double>(ns - from), 0.0, 1.0);
  }
  return *m_util;
}

double SimTelemetry::Now::power() const {
  if (!m_power) m_power = card ? card->busyResponse(ns, kPowerTauS) : 0.0;
  return *m_power;
}

double SimTelemetry::Now::heat() const {
  if (!m_heat) m_heat = card ? card->busyResponse(ns, heat_tau_s) : 0.0;
  return *m_heat;
}

double SimTelemetry::number(const Now& n, const char* key, double fallback) const {
  auto it = n.t().find(key);
  if (it == n.t().end() || !it->is_number()) return fallback;
  const double v = it->get<double>();
  return std::isfinite(v) ? v : fallback;
}

double SimTelemetry::limitW(const Now& n) const {
  return number(n, "power_limit_w", m_base.power.enforced_limit_w > 0 ? m_base.power.enforced_limit_w : 170);
}

double SimTelemetry::demandW(const Now& n) const {
  const double idle = number(n, "power_w", m_base.power.power_w);
  const double load = number(n, "load_power_w", 1.05 * limitW(n));
  return idle + (load - idle) * n.power();
}

double SimTelemetry::temperatureOf(const Now& n) const {
  const double idle = number(n, "temperature_c", m_base.temperature.value);
  const double plateau = number(n, "plateau_c", idle + 35);
  return idle + (plateau - idle) * n.heat();
}

Reading SimTelemetry::temperature() {
  if (!readingUsable(m_base.temperature)) return m_base.temperature;
  const Now n = now();
  if (silenced(n.t(), "temperature_c")) return Reading{0, kSilent};
  return Reading{tenths(temperatureOf(n)), kCollected};
}

Reading SimTelemetry::hotspotTemperature() {
  if (!readingUsable(m_base.hotspot_temperature)) return m_base.hotspot_temperature;
  const Now n = now();
  if (silenced(n.t(), "hotspot_c")) return Reading{0, kSilent};
  const double edge_idle = number(n, "temperature_c", m_base.temperature.value);
  const double offset = number(n, "hotspot_c", m_base.hotspot_temperature.value) - edge_idle;
  return Reading{tenths(temperatureOf(n) + offset), kCollected};
}

Reading SimTelemetry::memoryTemperature() {
  if (!readingUsable(m_base.memory_temperature)) return m_base.memory_temperature;
  const Now n = now();
  if (silenced(n.t(), "memory_temp_c")) return Reading{0, kSilent};
  const double idle = number(n, "memory_temp_c", m_base.memory_temperature.value);
  const double plateau = number(n, "memory_plateau_c", idle + 30);
  return Reading{tenths(idle + (plateau - idle) * n.heat()), kCollected};
}

PowerReading SimTelemetry::power() {
  PowerReading p = m_base.power;
  if (!readingUsable(p.state)) return p;
  const Now n = now();
  if (silenced(n.t(), "power_w")) {
    p.state = kSilent;
    return p;
  }
  const double limit = limitW(n);
  p.power_w = tenths(std::min(demandW(n), limit));
  if (silenced(n.t(), "power_limit_w")) {
    p.enforced_limit_w = 0;
    p.enforced_limit_state = kSilent;
  } else {
    p.enforced_limit_w = static_cast<float>(limit);
    p.enforced_limit_state = kCollected;
  }
  if (readingUsable(p.default_limit_state)) {
    p.default_limit_w = static_cast<float>(number(n, "default_limit_w", p.default_limit_w));
    if (p.default_limit_w > 0 && readingUsable(p.limit_ratio_state)) p.limit_ratio = static_cast<float>(limit / p.default_limit_w);
  }
  if (readingUsable(p.max_limit_state)) p.max_limit_w = static_cast<float>(number(n, "max_limit_w", p.max_limit_w));
  return p;
}

UtilizationReading SimTelemetry::utilization() {
  UtilizationReading u = m_base.utilization;
  if (!readingUsable(u.state)) return u;
  const Now n = now();
  u.gpu_pct = m_card ? whole(n.util() * 100) : whole(number(n, "util_pct", u.gpu_pct));
  return u;
}

ClockReading SimTelemetry::clocks() {
  ClockReading c = m_base.clocks;
  if (!readingUsable(c.state)) return c;
  const Now n = now();
  if (silenced(n.t(), "graphics_mhz")) {
    c.state = kSilent;
    return c;
  }
  const double idle = number(n, "graphics_mhz", c.graphics_mhz);
  double mhz = idle;
  if (n.util() > 0) {
    mhz = m_spec.clock_mhz;
    const double demand = demandW(n);
    const double limit = limitW(n);
    if (demand > limit && demand > 0) mhz *= limit / demand;
    if (temperatureOf(n) >= number(n, "slowdown_c", m_base.temperature_thresholds.slowdown_c)) mhz *= 0.8;
  }
  c.graphics_mhz = whole(mhz);
  c.sm_mhz = c.graphics_mhz;
  c.memory_mhz = whole(number(n, "memory_mhz", m_spec.mem_clock_mhz > 0 ? m_spec.mem_clock_mhz : c.memory_mhz));
  if (const uint32_t locked = m_locked_mhz.load()) c.memory_mhz = locked;
  return c;
}

SupportedClocks SimTelemetry::supportedMemoryClocks() {
  if (m_spec.vendor == Vendor::AMD) return {};
  const Now n = now();
  auto it = n.t().find("memory_clocks");
  if (it == n.t().end()) return m_base.supported_memory_clocks;
  SupportedClocks answer;
  answer.state = kSilent;
  if (!it->is_array()) return answer;
  for (const auto& mhz : *it) {
    if (answer.mhz.size() >= kMaxScriptSteps) break;
    if (mhz.is_number_unsigned() && mhz.get<uint64_t>() <= 1000000) answer.mhz.push_back(mhz.get<uint32_t>());
  }
  answer.state = kCollected;
  return answer;
}

ReadingState SimTelemetry::lockMemoryClocks(uint32_t mhz) {
  if (m_spec.vendor == Vendor::AMD) return ReadingState::not_supported;
  const Now n = now();
  if (!n.t().contains("memory_clocks")) return IGpuTelemetry::lockMemoryClocks(mhz);
  auto said = n.t().find("memory_lock");
  const std::string answer = said == n.t().end() ? "collected" : said->is_string() ? said->get<std::string>() : "";
  if (answer == "permission_denied") return ReadingState::permission_denied;
  if (answer == "not_supported") return ReadingState::not_supported;
  if (answer != "collected") return ReadingState::unavailable;
  const double offset = number(n, "memory_lock_offset_mhz", 0);
  const uint32_t runs = whole(std::max(1.0, static_cast<double>(mhz) + offset));
  m_locked_mhz = runs;
  if (m_card) m_card->setLockedMemoryClock(runs);
  return kCollected;
}

void SimTelemetry::resetMemoryClocks() {
  m_locked_mhz = 0;
  if (m_card) m_card->setLockedMemoryClock(0);
}

ThrottleReasons SimTelemetry::throttleReasons() {
  if (!readingUsable(m_base.throttle_reasons.state)) return m_base.throttle_reasons;
  const Now n = now();
  if (silenced(n.t(), "throttle_reasons")) {
    ThrottleReasons silent = m_base.throttle_reasons;
    silent.state = kSilent;
    return silent;
  }
  uint64_t mask = 0;
  if (n.util() <= 0) mask |= kThrottleGpuIdle;
  // The board's power stage braking the clocks, an external signal the load model does not make.
  auto brake = n.t().find("power_brake");
  if (brake != n.t().end() && brake->is_boolean() && brake->get<bool>()) mask |= kThrottleHwPowerBrake;
  if (atPowerCap(n)) mask |= kThrottleSwPowerCap;
  if (atThermalSlowdown(n)) mask |= kThrottleSwThermal | kThrottleHwThermal;
  return throttleReasonsFromMask(mask, 0x7ff);
}

bool SimTelemetry::atPowerCap(const Now& n) const { return demandW(n) > limitW(n); }

bool SimTelemetry::atThermalSlowdown(const Now& n) const {
  return temperatureOf(n) >= number(n, "slowdown_c", m_base.temperature_thresholds.slowdown_c);
}

ViolationTimes SimTelemetry::violationTimes() {
  if (m_spec.vendor == Vendor::AMD || m_card == nullptr || m_clock == nullptr) return m_base.violation_times;
  // 100 ms steps, coarser when the counters were last read long ago (at most 2000 steps a read).
  constexpr uint64_t kStepNs = 100000000;
  constexpr uint64_t kMostSteps = 2000;
  const uint64_t end = m_clock->nowNs();
  std::lock_guard<std::mutex> lock(m_violation_mutex);
  if (!m_violations_read) {
    m_violations_read = true;
    m_violations_ns = end;
  }
  const uint64_t stride = end > m_violations_ns ? std::max(kStepNs, (end - m_violations_ns) / kMostSteps + 1) : kStepNs;
  while (m_violations_ns < end) {
    const uint64_t step = std::min(stride, end - m_violations_ns);
    const Now n = nowAt(m_violations_ns + step);
    const bool cap = atPowerCap(n), thermal = atThermalSlowdown(n);
    if (cap) m_power_cap_ns += step;
    if (thermal) m_thermal_ns += step;
    if (cap || thermal) m_either_ns += step;
    m_violations_ns += step;
  }
  ViolationTimes v;
  v.state = kCollected;
  v.reference_time = end / 1000;
  v.reference_state = kCollected;
  const auto entry = [&v](uint64_t ns) { return ViolationTime{ns, kCollected, v.reference_time}; };
  v.power = entry(m_power_cap_ns);
  v.thermal = entry(m_thermal_ns);
  v.total_app_clocks = entry(m_either_ns);
  return v;
}

UintReading SimTelemetry::coreVoltage() {
  if (!readingUsable(m_base.core_voltage)) return m_base.core_voltage;
  if (silenced(now().t(), "core_mv")) return UintReading{0, kSilent};
  return m_base.core_voltage;
}

TemperatureThresholds SimTelemetry::temperatureThresholds() {
  TemperatureThresholds t = m_base.temperature_thresholds;
  if (!readingUsable(t.state)) return t;
  const Now n = now();
  t.slowdown_c = whole(number(n, "slowdown_c", t.slowdown_c));
  t.shutdown_c = whole(number(n, "shutdown_c", t.shutdown_c));
  return t;
}

FanReading SimTelemetry::fanSpeed() {
  FanReading f = m_base.fan_speed;
  const Now n = now();
  if (!n.t().contains("fan_pct") && !readingUsable(f.state)) return f;
  const double idle = number(n, "fan_pct", 30);
  f.fan_count = whole(number(n, "fan_count", std::max<uint32_t>(1, f.fan_count)));
  f.percent = whole(idle + (std::max(idle, 80.0) - idle) * n.heat());
  f.percent_state = kCollected;
  if (n.t().contains("fan_rpm")) {
    f.rpm = whole(number(n, "fan_rpm", 0) * (0.5 + f.percent / 100.0 * 1.5));
    f.rpm_state = kCollected;
    f.min_rpm = f.rpm;
    f.rpm_fans = f.fan_count;
  }
  f.state = kCollected;
  return f;
}

EccCounters SimTelemetry::eccCounters() {
  EccCounters e = m_base.ecc_counters;
  const Now n = now();
  auto count = [&](const char* key, uint64_t fallback) {
    const double v = number(n, key, static_cast<double>(fallback));
    return v <= 0 ? uint64_t{0} : static_cast<uint64_t>(std::min(v, 1.8e19));
  };
  e.volatile_corrected = count("ecc_corrected", e.volatile_corrected);
  e.volatile_uncorrected = count("ecc_uncorrected", e.volatile_uncorrected);
  if (n.t().contains("ecc_aggregate_corrected") || n.t().contains("ecc_aggregate_uncorrected")) {
    e.aggregate_corrected = count("ecc_aggregate_corrected", e.aggregate_corrected);
    e.aggregate_uncorrected = count("ecc_aggregate_uncorrected", e.aggregate_uncorrected);
    e.aggregate_state = kCollected;
  }
  if (n.t().contains("ecc_corrected") || n.t().contains("ecc_uncorrected")) {
    e.state = kCollected;
    e.volatile_uncorrected_state = kCollected;
  }
  return e;
}

RowRemapReading SimTelemetry::rowRemap() {
  RowRemapReading r = m_base.row_remap;
  const Now n = now();
  static const char* const kKeys[] = {"remapped_rows_correctable", "remapped_rows_uncorrectable", "remap_pending",
                                      "remap_failure"};
  bool any = false;
  for (const char* k : kKeys) any = any || n.t().contains(k);
  if (!any) return r;
  r.correctable_rows = whole(number(n, "remapped_rows_correctable", r.correctable_rows));
  r.uncorrectable_rows = whole(number(n, "remapped_rows_uncorrectable", r.uncorrectable_rows));
  r.pending = n.t().value("remap_pending", r.pending);
  r.failure_occurred = n.t().value("remap_failure", r.failure_occurred);
  r.state = kCollected;
  return r;
}

RetiredPagesReading SimTelemetry::retiredPages() {
  RetiredPagesReading r = m_base.retired_pages;
  const Now n = now();
  if (!n.t().contains("retired_pages_sbe") && !n.t().contains("retired_pages_dbe") && !n.t().contains("retired_pending")) {
    return r;
  }
  r.retirement_counts = true;
  r.single_bit = whole(number(n, "retired_pages_sbe", r.single_bit));
  r.double_bit = whole(number(n, "retired_pages_dbe", r.double_bit));
  r.double_bit_state = kCollected;
  r.pending = n.t().value("retired_pending", r.pending);
  r.pending_state = kCollected;
  r.state = kCollected;
  return r;
}

NvLinkReading SimTelemetry::nvlink() {
  if (m_spec.nvlinks.empty()) return m_base.nvlink;
  NvLinkReading r;
  r.version = 4;
  for (const SimNvLink& l : m_spec.nvlinks) {
    for (int i = 0; i < l.count; ++i) {
      NvLinkEntry e;
      e.link = static_cast<uint32_t>(r.links.size());
      e.active = true;
      e.recovery = i == 0 && m_card ? m_card->linkRecoveries(l.peer_ordinal) : 0;
      e.replay_state = e.recovery_state = e.crc_state = e.ecc_state = kCollected;
      e.remote_bus_id = l.peer_bus_id;
      e.remote_type = 1;
      r.recovery_total += e.recovery;
      r.links.push_back(std::move(e));
    }
  }
  const auto n = static_cast<uint32_t>(r.links.size());
  r.link_count = r.active_links = n;
  r.replay_links = r.recovery_links = r.crc_links = r.ecc_links = n;
  r.replay_state = r.recovery_state = r.crc_state = r.ecc_state = kCollected;
  r.counters_state = kCollected;
  r.state = kCollected;
  return r;
}

XidEvents SimTelemetry::xidEvents() {
  XidEvents answer;
  answer.state = m_base.xid_events.state;
  const Now n = now();
  std::vector<std::pair<double, int32_t>> due;  // every described event, by time
  auto xids = n.t().find("xid");
  if (xids != n.t().end() && xids->is_array()) {
    for (const auto& x : *xids) {
      if (!x.is_object() || !x.contains("xid") || !x["xid"].is_number_integer()) continue;
      double at = x.contains("at_s") && x["at_s"].is_number() ? x["at_s"].get<double>() : 0;
      due.emplace_back(at, x["xid"].get<int32_t>());
      if (due.size() >= kMaxScriptSteps) break;
    }
    answer.state = kCollected;
  }
  std::stable_sort(due.begin(), due.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::lock_guard<std::mutex> lock(m_xid_mutex);
  if (!m_base_xids_given) {
    answer.events = m_base.xid_events.events;
    m_base_xids_given = true;
  }
  for (; m_xids_reported < due.size() && due[m_xids_reported].first <= n.seconds; ++m_xids_reported) {
    const auto& [at, xid] = due[m_xids_reported];
    answer.events.push_back(XidEvent{xid, static_cast<uint64_t>(std::max(0.0, at) * 1000)});
  }
  // A card whose driver reports no Xids (an AMD card) reports none raised either.
  if (answer.state == kCollected) answer.events.insert(answer.events.end(), m_raised_xids.begin(), m_raised_xids.end());
  m_raised_xids.clear();
  return answer;
}

void SimTelemetry::raiseXid(int32_t xid) {
  const uint64_t ms = (m_clock ? m_clock->nowNs() : 0) / 1000000;
  std::lock_guard<std::mutex> lock(m_xid_mutex);
  m_raised_xids.push_back(XidEvent{xid, ms});
}

}  // namespace xk
