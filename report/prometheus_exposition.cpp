/*
 * Renders card telemetry in the Prometheus text format. renderExposition walks the table of metric
 * families, and writeGaugeFamily writes each family's header followed by one sample per card. A
 * reader returns an empty optional when its reading does not count, which drops that card's sample
 * instead of exporting a false zero. Families form the outer loop because the format wants all
 * samples of one metric together.
 */
#include "report/prometheus_exposition.h"

#include <cmath>
#include <cstdio>

namespace xk {

namespace {

constexpr ReadingState kCollected = ReadingState::collected;

// The value is computed by the caller even when it does not count, so the expression passed in
// must be harmless for an uncollected reading.
std::optional<double> when(bool counts, double value) {
  return counts ? std::optional<double>(value) : std::nullopt;
}

// Readings that pass only range checks are exported as they are; the hotspot, memory temperature
// and voltage families accept them.
template <typename T>
std::optional<double> usable(const BasicReading<T>& reading) {
  return when(readingUsable(reading), static_cast<double>(reading.value));
}

// Exports 1 if at least one of the four flags is set and 0 if none is. A failed reading gives no
// sample, so that it cannot pass for an unthrottled card.
std::optional<double> anyThrottle(IGpuTelemetry& t) {
  ThrottleReasons r = t.throttleReasons();
  return when(r.state == kCollected, r.hw_slowdown || r.sw_thermal || r.hw_thermal || r.hw_power_brake ? 1 : 0);
}

template <size_t Row>
std::optional<double> throttleRow(IGpuTelemetry& t) {
  const ThrottleGauge& gauge = kThrottleGauges[Row];
  ThrottleReasons r = t.throttleReasons();
  bool counts = r.state == kCollected && (!gauge.needs_known || r.known);
  return when(counts, r.*gauge.flag ? 1 : 0);
}

struct Family {
  const char* metric;
  const char* help;
  bool single_owner;
  GaugeRead read;
  // The ECC totals count up from the driver's load, so they are counters; every other family is a
  // gauge.
  const char* type = "gauge";
};

// The order here is the order of the output. Where a part of a reading has its own state, the
// reader checks that too, because the whole can be collected while the part is not: a card may
// report its power draw but no enforced limit.
constexpr Family kFamilies[] = {
    {"xk_gpu_temperature_celsius", "GPU die temperature", false,
     [](IGpuTelemetry& t) {
       Reading r = t.temperature();
       return when(r.state == kCollected, r.value);
     }},
    {"xk_gpu_power_watts", "board power draw", false,
     [](IGpuTelemetry& t) {
       PowerReading p = t.power();
       return when(p.state == kCollected, p.power_w);
     }},
    {"xk_gpu_power_limit_watts", "enforced power limit", false,
     [](IGpuTelemetry& t) {
       PowerReading p = t.power();
       return when(p.state == kCollected && p.enforced_limit_state == kCollected, p.enforced_limit_w);
     }},
    {"xk_gpu_clock_sm_mhz", "SM clock", false,
     [](IGpuTelemetry& t) {
       ClockReading c = t.clocks();
       return when(c.state == kCollected && c.sm_state == kCollected, c.sm_mhz);
     }},
    {"xk_gpu_clock_mem_mhz", "memory clock", false,
     [](IGpuTelemetry& t) {
       ClockReading c = t.clocks();
       return when(c.state == kCollected && c.memory_state == kCollected, c.memory_mhz);
     }},
    {"xk_gpu_utilization_gpu_ratio", "GPU busy fraction", false,
     [](IGpuTelemetry& t) {
       UtilizationReading u = t.utilization();
       // Ratios run from 0 to 1, so 37 percent is exported as 0.37.
       return when(u.state == kCollected, u.gpu_pct / 100.0);
     }},
    {"xk_gpu_utilization_mem_ratio", "memory-controller busy fraction", false,
     [](IGpuTelemetry& t) {
       UtilizationReading u = t.utilization();
       return when(u.state == kCollected && u.memory_state == kCollected, u.memory_pct / 100.0);
     }},
    {"xk_gpu_hotspot_celsius", "GPU hotspot/junction temperature", true,
     [](IGpuTelemetry& t) { return usable(t.hotspotTemperature()); }},
    {"xk_gpu_memory_celsius", "VRAM temperature", true,
     [](IGpuTelemetry& t) { return usable(t.memoryTemperature()); }},
    {"xk_gpu_core_voltage_mv", "live core voltage (VDDC)", true,
     [](IGpuTelemetry& t) { return usable(t.coreVoltage()); }},
    {"xk_gpu_fan_percent",
     "fan speed, percent (NVIDIA: the driver's intended duty; AMD: the fan speed AMD SMI reports, as a share of its "
     "maximum)",
     false,
     [](IGpuTelemetry& t) {
       FanReading f = t.fanSpeed();
       return when(f.state == kCollected && f.percent_state == kCollected, f.percent);
     }},
    {"xk_gpu_fan_rpm", "fan speed (RPM)", false,
     [](IGpuTelemetry& t) {
       FanReading f = t.fanSpeed();
       return when(f.state == kCollected && f.rpm_state == kCollected, f.rpm);
     }},
    {"xk_gpu_ecc_corrected_total", "volatile corrected ECC errors", false,
     [](IGpuTelemetry& t) {
       EccCounters e = t.eccCounters();
       return when(e.state == kCollected, static_cast<double>(e.volatile_corrected));
     },
     "counter"},
    {"xk_gpu_ecc_uncorrected_total", "volatile uncorrected ECC errors", false,
     [](IGpuTelemetry& t) {
       EccCounters e = t.eccCounters();
       // The uncorrected count goes by its own state, not by the state the corrected count uses,
       // so one can be exported without the other.
       return when(e.volatile_uncorrected_state == kCollected, static_cast<double>(e.volatile_uncorrected));
     },
     "counter"},
    {"xk_gpu_throttled", "1 if HW slowdown/thermal/power-brake capping clocks", false, anyThrottle},
    {kThrottleGauges[0].metric, kThrottleGauges[0].help, false, throttleRow<0>},
    {kThrottleGauges[1].metric, kThrottleGauges[1].help, false, throttleRow<1>},
    {kThrottleGauges[2].metric, kThrottleGauges[2].help, false, throttleRow<2>},
    {kThrottleGauges[3].metric, kThrottleGauges[3].help, false, throttleRow<3>},
    {kThrottleGauges[4].metric, kThrottleGauges[4].help, false, throttleRow<4>},
};
// The table above names the throttle rows by hand. A row added to kThrottleGauges stops the build
// here until it has an entry there as well.
static_assert(std::size(kThrottleGauges) == 5);

// Formats twice: once to learn the length, once into the grown string. The extra byte holds the
// terminator and is cut off again at the end. If the first pass reports an error or no text, out
// stays as it was. The format must take its arguments in the order metric, index, model, uuid,
// value.
void appendFormatted(std::string& out, const char* format, const char* metric, int index, const std::string& model,
                     const std::string& uuid, double value) {
  int length = std::snprintf(nullptr, 0, format, metric, index, model.c_str(), uuid.c_str(), value);
  if (length <= 0) return;
  size_t start = out.size();
  out.resize(start + static_cast<size_t>(length) + 1);
  std::snprintf(out.data() + start, static_cast<size_t>(length) + 1, format, metric, index, model.c_str(),
                uuid.c_str(), value);
  out.resize(start + static_cast<size_t>(length));
}

}  // namespace

// Escapes the three characters the format reserves inside a quoted label value. A model named A"B
// becomes A\"B, and a line break becomes a backslash and an n, so a sample stays on one line.
std::string escapeLabelValue(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '"') {
      out.push_back('\\');
      out.push_back(c);
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// The header lines are written even when no card has a value. The help text goes out unescaped, so
// it must contain no line break or backslash.
void writeGaugeFamily(std::string& out, const std::vector<GpuContext>& cards, bool nvml_only, const char* metric,
                      const char* help, bool single_owner, GaugeRead read, const char* type) {
  out += "# HELP ";
  out += metric;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += metric;
  out += ' ';
  out += type;
  out += '\n';
  for (const GpuContext& card : cards) {
    if (card.telemetry == nullptr) continue;
    // In this mode a card whose auxiliary library is ADLX is left out of every family, while one
    // using NVAPI loses only the single-owner families. The test comes before the read, so a
    // skipped card is not queried for that family.
    if (nvml_only) {
      AuxLibrary aux = card.telemetry->auxLibrary();
      if (aux == AuxLibrary::adlx || (single_owner && aux == AuxLibrary::nvapi)) continue;
    }
    // Each family queries the card again, so two families drawn from the same kind of reading,
    // such as power and its limit, may come from slightly different moments.
    std::optional<double> value = read(*card.telemetry);
    // A value that is not finite is no measurement; the card has no line rather than a NaN.
    if (!value || !std::isfinite(*value)) continue;
    // Seventeen significant digits let a double be read back exactly, at the price of output such
    // as 0.10000000000000001 for 0.1.
    appendFormatted(out, "%s{gpu=\"%d\",model=\"%s\",uuid=\"%s\"} %.17g\n", metric, card.index,
                    escapeLabelValue(card.props.model), escapeLabelValue(card.props.uuid), *value);
  }
}

std::string renderExposition(const std::vector<GpuContext>& cards, bool nvml_only) {
  std::string out;
  for (const Family& family : kFamilies) {
    writeGaugeFamily(out, cards, nvml_only, family.metric, family.help, family.single_owner, family.read,
                     family.type);
  }
  return out;
}

}  // namespace xk
