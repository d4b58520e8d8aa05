// The selected card's idle readings: a thread reads its telemetry device five times a second while no
// check runs and keeps the latest reading set and short histories for the views' charts. While a
// check runs the device is left alone and the readings the check posts stand in for it.
#pragma once

#include "hal/telemetry/live_sample.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace xk {
class IGpuTelemetry;
}

namespace xk::gui {

struct IdleSample {
  float edge_c = 0;
  float power_w = 0;
  float core_mhz = 0;      // the SM clock, else the graphics clock
  float graphics_mhz = 0;  // the graphics clock, else the SM clock
  float memory_mhz = 0;
  bool has_edge = false;
  bool has_power = false;
  bool has_core_mhz = false;
  bool has_graphics_mhz = false;
  bool has_memory_mhz = false;
  uint32_t fan = 0;  // RPM
  bool has_fan = false;
  uint32_t core_mv = 0;
  bool has_core_mv = false;
  float hotspot_c = 0;
  float memory_c = 0;
  bool has_hotspot = false;
  bool has_memory_c = false;
  float aux_edge_c = 0;  // the auxiliary edge sensor
  bool has_aux_edge = false;
};

enum class IdleSeries : int32_t {
  Edge = 0,
  Power = 1,
  CoreClock = 2,
  GraphicsClock = 3,
  MemoryClock = 4,
  Hotspot = 5,
  MemoryTemp = 6
};

inline constexpr size_t kIdleSeriesCount = 7;
inline constexpr int kIdleSampleMs = 200;
inline constexpr int kSamplesPerPoint = 4;
inline constexpr size_t kSeriesPoints = 120;

// One reading set of the device (flags clear for readings it does not give).
IdleSample readIdleSample(IGpuTelemetry& device);
// The paused sample: the last one with every reading the check posted put in.
IdleSample mergePosted(IdleSample last, const LiveTelemetry& posted);

class IdleSampler {
 public:
  IdleSampler() = default;
  ~IdleSampler();
  IdleSampler(const IdleSampler&) = delete;
  IdleSampler& operator=(const IdleSampler&) = delete;

  // Switches to the card's device (may be null); the first call starts the thread.
  void attach(IGpuTelemetry* device);
  // Switches the device without starting the thread.
  void select(IGpuTelemetry* device);
  IdleSample latest();
  // A copy of one history; an index outside Edge..Hotspot gives MemoryTemp.
  std::vector<float> series(IdleSeries which);
  // Empties the histories (not the latest reading); a check start calls it.
  void clear();
  // The check's latest reading, standing in for the device while paused.
  void postLive(const LiveTelemetry& reading);
  // Joins the thread (not from the thread itself).
  void stop();
  // One pass of the thread's body without its wait: read (unless paused), merge, store, average.
  void sampleOnce();

  std::atomic<bool> m_paused{false};  // a check is running

 private:
  void run();

  std::thread m_thread;
  std::atomic<bool> m_stop{false};
  std::mutex m_mutex;
  IGpuTelemetry* m_device = nullptr;
  IdleSample m_latest;
  std::array<std::vector<float>, kIdleSeriesCount> m_series;
  std::array<double, kIdleSeriesCount> m_sums{};
  std::array<int32_t, kIdleSeriesCount> m_counts{};
  LiveTelemetry m_posted;
};

}  // namespace xk::gui
