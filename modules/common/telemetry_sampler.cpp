#include "modules/common/telemetry_sampler.h"

#include <algorithm>
#include <utility>

#include "core/clock.h"

namespace xk {

namespace sampler {
namespace {

constexpr int64_t kTickMs = 100;
constexpr double kStallCountsS = 3;
constexpr double kCounterIdleS = 2;
constexpr double kPowerIdleBelowW = 25;
constexpr double kPowerIdleShare = 0.4;

bool collected(ReadingState s) { return s == ReadingState::collected; }

}  // namespace
}  // namespace sampler


double monotonicSeconds() { return static_cast<double>(clock().nowNs()) / 1e9; }

TelemetrySampler::TelemetrySampler(IGpuTelemetry* telemetry, double warmup_s, const std::atomic<uint64_t>* iterations,
                                   double stall_watch_from_s, std::function<void(const LiveTelemetry&)> on_sample,
                                   TelemetryWriter* writer, int32_t gpu_index)
    : m_telemetry(telemetry),
      m_warmup_s(warmup_s),
      m_iterations(iterations),
      m_stall_watch_from_s(stall_watch_from_s),
      m_on_sample(std::move(on_sample)),
      m_writer(writer),
      m_gpu_index(gpu_index) {
  if (m_telemetry != nullptr) m_thread = std::thread([this] { sampleLoop(); });
}

TelemetrySampler::~TelemetrySampler() { stop(); }

void TelemetrySampler::stop() {
  m_stop.store(true);
  if (m_thread.joinable()) m_thread.join();
  if (stall_start_s >= 0 && last_sample_s - stall_start_s >= sampler::kStallCountsS) {
    longest_stall_s = std::max(longest_stall_s, last_sample_s - stall_start_s);
    ++stall_count;
  }
  stall_start_s = -1;
}

void TelemetrySampler::sampleLoop() {
  const double start = monotonicSeconds();
  double last_power = 0;
  while (!m_stop.load()) {
    tick(start, last_power);
    clock().sleepMs(sampler::kTickMs);
  }
}

void TelemetrySampler::tick(double start_s, double& last_power) {
  IGpuTelemetry& dev = *m_telemetry;
  const PowerReading power = dev.power();
  const Reading edge = dev.temperature();
  const Reading hotspot = dev.hotspotTemperature();
  const Reading memory = dev.memoryTemperature();
  const ClockReading clocks = dev.clocks();
  const FanReading fan = dev.fanSpeed();
  const UintReading core = dev.coreVoltage();
  const bool has_power = sampler::collected(power.state);
  const bool has_edge = sampler::collected(edge.state);
  const bool has_hotspot = sampler::collected(hotspot.state);
  const bool has_memory = sampler::collected(memory.state);
  const bool has_clocks = sampler::collected(clocks.state);
  const bool has_mem_clock = has_clocks && sampler::collected(clocks.memory_state);
  const bool has_fan = sampler::collected(fan.state);
  const bool has_rpm = has_fan && sampler::collected(fan.rpm_state);
  const bool has_pct = has_fan && sampler::collected(fan.percent_state);
  const bool has_core = sampler::collected(core.state);

  double elapsed = monotonicSeconds() - start_s;
  if (has_power) {
    const double w = power.power_w;
    power_peak_w = std::max(power_peak_w, w);
    if (elapsed >= m_warmup_s) {
      power_sum_w += w;
      ++power_count;
      power_samples.push_back(w);
    }
    if (sampler::collected(power.enforced_limit_state)) power_limit_w = std::max(power_limit_w, double(power.enforced_limit_w));
    if (sampler::collected(power.default_limit_state))
      power_limit_default_w = std::max(power_limit_default_w, double(power.default_limit_w));
    if (sampler::collected(power.max_limit_state)) power_limit_max_w = std::max(power_limit_max_w, double(power.max_limit_w));
    if (sampler::collected(power.limit_ratio_state)) power_cap_frac = power.limit_ratio;
    last_power = w;
  }
  if (has_edge) edge_peak_c = std::max(edge_peak_c, double(edge.value));
  if (has_hotspot && hotspot.value > hotspot_peak_c) {
    hotspot_peak_c = hotspot.value;
    edge_at_hotspot_peak_known = has_edge;
    if (has_edge) edge_at_hotspot_peak_c = edge.value;
  }
  if (has_memory) memory_peak_c = std::max(memory_peak_c, double(memory.value));
  die_peak_c = hotspot_peak_c > 0 ? hotspot_peak_c : edge_peak_c;
  if (has_hotspot)
    die_now_c.store(hotspot.value);
  else if (has_edge)
    die_now_c.store(edge.value);

  elapsed = monotonicSeconds() - start_s;
  if (elapsed >= m_warmup_s) {
    if (has_edge) edge_sum_c += edge.value, ++edge_count;
    if (has_hotspot) hotspot_sum_c += hotspot.value, ++hotspot_count;
    if (has_memory) memory_sum_c += memory.value, ++memory_count;
  }
  if (!edge_plateau_seen && has_edge && m_edge_plateau.add(elapsed, edge.value)) {
    edge_plateau_s = elapsed;
    edge_plateau_seen = true;
  }
  if (!hotspot_plateau_seen && has_hotspot && m_hotspot_plateau.add(elapsed, hotspot.value)) {
    hotspot_plateau_s = elapsed;
    hotspot_plateau_seen = true;
  }
  if (has_clocks) sm_clock_peak_mhz = std::max(sm_clock_peak_mhz, clocks.sm_mhz);
  if (has_rpm) fan_rpm_peak = std::max(fan_rpm_peak.value_or(fan.rpm), fan.rpm);
  if (has_pct) fan_pct_peak = std::max(fan_pct_peak.value_or(fan.percent), fan.percent);
  if (fan.rpm_fans != 0 && fan.rpm_fans >= fan_rpm_read_count) {
    if (fan.rpm_fans > fan_rpm_read_count) {
      fan_rpm_read_count = fan.rpm_fans;
      fan_rpm_slowest_peak = fan.min_rpm;
    } else {
      fan_rpm_slowest_peak = std::max(fan_rpm_slowest_peak, fan.min_rpm);
    }
  }
  if (has_core) {
    core_mv_peak = std::max(core_mv_peak, core.value);
    if (core_mv_floor == 0 || core.value < core_mv_floor) core_mv_floor = core.value;
  }

  if (m_on_sample) {
    LiveTelemetry live;
    live.hotspot_c = has_hotspot ? hotspot.value : 0;
    live.has_hotspot = has_hotspot;
    live.memory_c = has_memory ? memory.value : 0;
    live.has_memory_temp = has_memory;
    live.core_mv = has_core ? core.value : 0;
    live.has_core_mv = has_core;
    live.precise_edge_c = live.edge_c = has_edge ? edge.value : 0;
    live.has_precise_edge = live.has_edge = has_edge;
    live.power_w = has_power ? power.power_w : 0;
    live.has_power = has_power;
    live.sm_mhz = has_clocks ? static_cast<float>(clocks.sm_mhz) : 0;
    live.has_sm = has_clocks;
    live.fan_rpm = has_rpm ? fan.rpm : 0;
    live.has_fan_rpm = has_rpm;
    m_on_sample(live);
  }
  if (m_writer != nullptr && m_writer->isOpen()) {
    SampleValues values;
    setSampleField(values, "temp_c", has_edge, edge.value);
    setSampleField(values, "power_w", has_power, power.power_w);
    setSampleField(values, "hotspot_c", has_hotspot, hotspot.value);
    setSampleField(values, "mem_temp_c", has_memory, memory.value);
    setSampleField(values, "fan_pct", has_pct, fan.percent);
    setSampleField(values, "fan_rpm", has_rpm, fan.rpm);
    setSampleField(values, "sm_mhz", has_clocks, clocks.sm_mhz);
    setSampleField(values, "mem_mhz", has_mem_clock, clocks.memory_mhz);
    setSampleField(values, "vddc_mv", has_core, core.value);
    setSampleField(values, "iteration", m_iterations != nullptr,
                   m_iterations != nullptr ? static_cast<double>(m_iterations->load()) : 0);
    m_writer->writeSample(m_gpu_index, monotonicSeconds() - start_s, values);
  }
  if (m_iterations != nullptr) watchStall(monotonicSeconds() - start_s, last_power);
}

void TelemetrySampler::watchStall(double t, double last_power) {
  const double step = t - last_sample_s;
  last_sample_s = t;
  const auto count = static_cast<int64_t>(m_iterations->load());
  if (count > iterations_peak) {
    iterations_peak = count;
    iterations_advanced_s = t;
  }
  if (t < m_stall_watch_from_s) return;
  watched_s += step;
  const bool counting = t - iterations_advanced_s < sampler::kCounterIdleS || iterations_peak <= 0;
  const bool drawing = power_peak_w < sampler::kPowerIdleBelowW || last_power >= sampler::kPowerIdleShare * power_peak_w;
  if (counting && drawing) {
    busy_s += step;
    if (stall_start_s >= 0) {
      const double length = t - stall_start_s;
      if (length >= sampler::kStallCountsS) {
        longest_stall_s = std::max(longest_stall_s, length);
        ++stall_count;
      }
      stall_start_s = -1;
    }
  } else if (stall_start_s < 0) {
    stall_start_s = t;
  }
}

}  // namespace xk
