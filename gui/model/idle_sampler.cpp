/*
 * Keeps a card's latest readings and their averaged histories up to date on a background thread.
 * Each pass reads the telemetry device or, while m_paused is set, lays the posted readings over
 * the last set; the result becomes m_latest and feeds the histories. One mutex guards the device
 * pointer, both reading sets and the histories with their sums. m_stop is never reset, so after
 * stop() a later attach() switches the device but starts no thread.
 */
#include "gui/model/idle_sampler.h"

#include "core/clock.h"
#include "hal/telemetry/telemetry.h"

#include <system_error>

namespace xk::gui {

IdleSample readIdleSample(IGpuTelemetry& device) {
  IdleSample s;
  const Reading edge = device.temperature();
  if (readingUsable(edge)) {
    s.edge_c = edge.value;
    s.has_edge = true;
  }
  const PowerReading power = device.power();
  if (readingUsable(power.state)) {
    s.power_w = power.power_w;
    s.has_power = true;
  }
  const ClockReading clocks = device.clocks();
  if (readingUsable(clocks.state)) {
    // Each clock stands in for the other when it is missing: with no usable SM clock and graphics
    // at 2400 both fields get 2400, with SM at 2100 and graphics at 0 both get 2100.
    const uint32_t sm = readingUsable(clocks.sm_state) ? clocks.sm_mhz : 0;
    const uint32_t core = sm != 0 ? sm : clocks.graphics_mhz;
    const uint32_t graphics = clocks.graphics_mhz != 0 ? clocks.graphics_mhz : sm;
    s.core_mhz = static_cast<float>(core);
    s.has_core_mhz = core > 0;
    s.graphics_mhz = static_cast<float>(graphics);
    s.has_graphics_mhz = graphics != 0;
    if (readingUsable(clocks.memory_state)) {
      s.memory_mhz = static_cast<float>(clocks.memory_mhz);
      s.has_memory_mhz = clocks.memory_mhz != 0;
    }
  }
  const FanReading fan = device.fanSpeed();
  if (readingUsable(fan.state) && readingUsable(fan.rpm_state)) {
    s.fan = fan.rpm;
    s.has_fan = true;
  }
  const UintReading mv = device.coreVoltage();
  if (readingUsable(mv)) {
    s.core_mv = mv.value;
    s.has_core_mv = true;
  }
  const Reading hotspot = device.hotspotTemperature();
  if (readingUsable(hotspot)) {
    s.hotspot_c = hotspot.value;
    s.has_hotspot = true;
  }
  const Reading memory = device.memoryTemperature();
  if (readingUsable(memory)) {
    s.memory_c = memory.value;
    s.has_memory_c = true;
  }
  const Reading aux = device.preciseEdgeTemperature();
  if (readingUsable(aux)) {
    s.aux_edge_c = aux.value;
    s.has_aux_edge = true;
  }
  return s;
}

// Only flagged readings overwrite the last sample, so one the check does not post keeps its old
// value. The memory clock is not merged here and stays as it was for the whole pause.
IdleSample mergePosted(IdleSample s, const LiveTelemetry& p) {
  if (p.has_hotspot) {
    s.hotspot_c = p.hotspot_c;
    s.has_hotspot = true;
  }
  if (p.has_memory_temp) {
    s.memory_c = p.memory_c;
    s.has_memory_c = true;
  }
  if (p.has_core_mv) {
    s.core_mv = p.core_mv;
    s.has_core_mv = true;
  }
  if (p.has_precise_edge) {
    s.aux_edge_c = p.precise_edge_c;
    s.has_aux_edge = true;
  }
  if (p.has_power) {
    s.power_w = p.power_w;
    s.has_power = true;
  }
  if (p.has_edge) {
    s.edge_c = p.edge_c;
    s.has_edge = true;
  }
  if (p.has_sm) {
    s.core_mhz = p.sm_mhz;
    s.graphics_mhz = p.sm_mhz;
    s.has_core_mhz = true;
    s.has_graphics_mhz = true;
  }
  if (p.has_fan_rpm) {
    s.fan = p.fan_rpm;
    s.has_fan = true;
  }
  return s;
}

IdleSampler::~IdleSampler() { stop(); }

void IdleSampler::select(IGpuTelemetry* device) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_device = device;
}

void IdleSampler::attach(IGpuTelemetry* device) {
  select(device);
  if (!m_thread.joinable() && !m_stop.load()) m_thread = std::thread([this] { run(); });
}

IdleSample IdleSampler::latest() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_latest;
}

std::vector<float> IdleSampler::series(IdleSeries which) {
  int index = static_cast<int>(which);
  if (index < 0 || index > static_cast<int>(IdleSeries::Hotspot)) index = static_cast<int>(IdleSeries::MemoryTemp);
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_series[static_cast<size_t>(index)];
}

void IdleSampler::clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& points : m_series) points.clear();
  // Half-filled averages go too, or the first new point would mix samples from before and after
  // the clear.
  m_sums.fill(0);
  m_counts.fill(0);
}

void IdleSampler::postLive(const LiveTelemetry& reading) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_posted = reading;
}

void IdleSampler::stop() {
  m_stop = true;
  if (m_thread.joinable()) {
    if (m_thread.get_id() == std::this_thread::get_id()) {
      throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    // The mutex must not be held here: a pass under way needs it to finish, and the join would
    // never return.
    m_thread.join();
  }
  std::lock_guard<std::mutex> lock(m_mutex);
  for (auto& points : m_series) std::vector<float>().swap(points);
}

void IdleSampler::sampleOnce() {
  IGpuTelemetry* device = nullptr;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    // The pointer is used after the lock is released, so a device replaced by select() must
    // outlive the pass under way.
    device = m_device;
  }
  if (device == nullptr) return;
  // Tested again after the read: if the pause has ended by then, sample is still empty and must
  // not be stored as a reading.
  const bool pausedBefore = m_paused.load();
  IdleSample sample;
  if (!pausedBefore) sample = readIdleSample(*device);  // never under the lock
  std::lock_guard<std::mutex> lock(m_mutex);
  // A reading under way when a check started is discarded.
  if (pausedBefore || m_paused.load()) sample = mergePosted(m_latest, m_posted);
  m_latest = sample;
  // The rows follow the IdleSeries values, which series() uses as the index.
  const std::pair<bool, float> values[kIdleSeriesCount] = {
      {sample.has_edge, sample.edge_c},           {sample.has_power, sample.power_w},
      {sample.has_core_mhz, sample.core_mhz},     {sample.has_graphics_mhz, sample.graphics_mhz},
      {sample.has_memory_mhz, sample.memory_mhz}, {sample.has_hotspot, sample.hotspot_c},
      {sample.has_memory_c, sample.memory_c}};
  for (size_t i = 0; i < kIdleSeriesCount; ++i) {
    if (!values[i].first) continue;
    m_sums[i] += values[i].second;
    // A point is the mean of four available readings: 60, 61, 61 and 62 sum to 244 and give 61. A
    // missing reading leaves the sum as it is.
    if (++m_counts[i] < kSamplesPerPoint) continue;
    m_series[i].push_back(static_cast<float>(m_sums[i] / m_counts[i]));
    if (m_series[i].size() > kSeriesPoints) m_series[i].erase(m_series[i].begin());
    m_sums[i] = 0;
    m_counts[i] = 0;
  }
}

void IdleSampler::run() {
  while (!m_stop.load()) {
    sampleOnce();
    // Sleeping in 10 ms slices lets stop() end the wait early.
    for (int i = 0; i < kIdleSampleMs / 10 && !m_stop.load(); ++i) clock().sleepMs(10);
  }
}

}  // namespace xk::gui
