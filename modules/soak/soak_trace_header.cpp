/*
 * Builds the telemetry trace's header by first asking the cards what they can deliver. The survey
 * reads live telemetry and ORs the answers over the box; the header then turns the flags into
 * columns that are either plainly declared or marked not supported with a reason. A column is
 * declared as soon as one card delivers it, so in a mixed box another card may still lack it.
 */
#include "modules/soak/soak_trace_header.h"

#include "hal/telemetry/telemetry.h"
#include "modules/hotspot_read.h"
#include "modules/soak/soak_notes.h"

namespace xk {
namespace {

constexpr const char* kColumnNotReported = "no GPU in this box reports it -- asked at header time.";

// Stricter than the test in anyCardReports: an estimated value does not count as collected.
bool columnCollected(ReadingState s) { return s == ReadingState::collected; }

// What the cards of the machine can deliver, ORed over the cards.
struct TraceColumnSurvey {
  // The flags start false, so a box without telemetry devices declares all the surveyed columns
  // absent.
  bool hotspot = false, memory_temp = false;
  bool fan_pct = false, fan_rpm = false, sm_mhz = false, mem_mhz = false;
  bool vddc = false, edge_precise = false, video = false;
  bool throttle = false, throttle_extended = false;
};

TraceColumnSurvey surveyTraceColumns(const std::vector<GpuContext>& cards) {
  TraceColumnSurvey s;
  // The hotspot has a loop of its own because its read may be retried; the first card with a
  // usable answer ends it and spares the remaining cards the read.
  for (const GpuContext& card : cards) {
    if (card.telemetry && isUsable(readHotspotWithRetry(*card.telemetry).state)) {
      s.hotspot = true;
      break;
    }
  }
  s.memory_temp = anyCardReports(cards, [](IGpuTelemetry& t) { return t.memoryTemperature().state; });
  for (const GpuContext& card : cards) {
    if (!card.telemetry) continue;
    IGpuTelemetry& t = *card.telemetry;
    const FanReading fan = t.fanSpeed();
    // Two levels have to agree, the reading as a whole and then the single value: a fan that gives
    // its percentage but no speed sets fan_pct and leaves fan_rpm false.
    if (columnCollected(fan.state)) {
      s.fan_pct |= columnCollected(fan.percent_state);
      s.fan_rpm |= columnCollected(fan.rpm_state);
    }
    const ClockReading clocks = t.clocks();
    if (columnCollected(clocks.state)) {
      s.sm_mhz |= columnCollected(clocks.sm_state);
      s.mem_mhz |= columnCollected(clocks.memory_state);
    }
    s.vddc |= isUsable(t.coreVoltage().state);
    s.edge_precise |= isUsable(t.preciseEdgeTemperature().state);
    const UtilizationReading util = t.utilization();
    if (columnCollected(util.state)) s.video |= columnCollected(util.codec_state);
    const ThrottleReasons reasons = t.throttleReasons();
    if (columnCollected(reasons.state)) {
      // One collected answer is enough for the six basic reason columns. The reliability and
      // board-limit columns also need extended_known, since a driver that does not report those
      // reasons would otherwise look like one that reports them as clear.
      s.throttle = true;
      s.throttle_extended |= reasons.extended_known;
    }
  }
  return s;
}

}  // namespace

TelemetryField SampleColumn(const std::string& name, const std::string& unit, bool present, const std::string& reason) {
  TelemetryField f;
  f.name = name;
  f.unit = unit;
  // The reason is dropped for a present column, so callers can pass one unconditionally, as
  // soakTraceHeader does.
  if (!present) {
    f.availability = FieldAvailability::not_supported;
    f.note = reason;
  }
  return f;
}

TelemetryHeader soakTraceHeader(const std::vector<GpuContext>& cards, const std::string& module) {
  const TraceColumnSurvey s = surveyTraceColumns(cards);
  TelemetryHeader h;
  h.vendor = "nvidia";
  h.stage = "stress";
  h.module = module;
  h.cadence_ms = 200;
  // Columns made with this are declared without asking any card, so they need no reason for being
  // absent.
  const auto always = [](const char* name, const char* unit) { return SampleColumn(name, unit, true, ""); };
  const std::string reliability = "no driver in this box lists the reliability and board-limit reasons among those it reports.";
  h.fields = {
      always("temp_c", "C"),
      always("power_w", "W"),
      SampleColumn("hotspot_c", "C", s.hotspot,
                   "no GPU in this box reports a junction temperature -- asked at header time. NVML exposes none on "
                   "GeForce (the sensor is the Windows NVAPI slot-9 path), so on Linux this field would otherwise be "
                   "declared and never arrive."),
      SampleColumn("mem_temp_c", "C", s.memory_temp,
                   "no GPU in this box reports a memory temperature -- asked at header time."),
      always("util_pct", "pct"),
      always("memctrl_pct", "pct"),
      always("throttled_flag", "flag"),
      always("iteration", "count"),
      SampleColumn("fan_pct", "pct", s.fan_pct, kColumnNotReported),
      SampleColumn("fan_rpm", "rpm", s.fan_rpm, kColumnNotReported),
      SampleColumn("sm_mhz", "MHz", s.sm_mhz, kColumnNotReported),
      SampleColumn("mem_mhz", "MHz", s.mem_mhz, kColumnNotReported),
      SampleColumn("vddc_mv", "mV", s.vddc,
                   "no GPU in this box reports its core voltage -- on NVIDIA it is the Windows NVAPI path."),
      SampleColumn("edge_precise_c", "C", s.edge_precise,
                   "no GPU in this box reports a 0.1 C edge -- on NVIDIA it is the Windows NVAPI path; temp_c carries "
                   "the integer edge."),
      SampleColumn("video_pct", "pct", s.video, kColumnNotReported),
      SampleColumn("thr_thermal_flag", "flag", s.throttle, kColumnNotReported),
      SampleColumn("thr_hw_thermal_flag", "flag", s.throttle, kColumnNotReported),
      SampleColumn("thr_power_flag", "flag", s.throttle, kColumnNotReported),
      SampleColumn("thr_sw_power_cap_flag", "flag", s.throttle, kColumnNotReported),
      SampleColumn("thr_hw_power_brake_flag", "flag", s.throttle, kColumnNotReported),
      SampleColumn("thr_hw_slowdown_flag", "flag", s.throttle, kColumnNotReported),
      SampleColumn("thr_reliability_flag", "flag", s.throttle_extended, reliability),
      SampleColumn("thr_board_limit_flag", "flag", s.throttle_extended, reliability),
  };
  return h;
}

}  // namespace xk
