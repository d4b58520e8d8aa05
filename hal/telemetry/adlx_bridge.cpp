#include "hal/telemetry/adlx_bridge.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>

#include "core/clock.h"

namespace xk {

namespace adlx {

DriverFactory& driverFactory() {
  // The driver's interface library exists only where the display driver ships it; not here.
  static DriverFactory factory = [] { return std::unique_ptr<Driver>(); };
  return factory;
}

}  // namespace adlx

namespace {

using adlx::Metric;

constexpr int64_t kPrimeDelayMs = 400;

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

template <typename T>
std::optional<T> parseHex(const std::string& text) {
  if (text.empty()) return std::nullopt;
  const char* begin = text.data();
  const char* end = text.data() + text.size();
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) begin += 2;
  uint64_t value = 0;
  auto [stop, ec] = std::from_chars(begin, end, value, 16);
  if (begin == end || ec != std::errc() || stop != end || value > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(value);
}

template <typename T>
void readHexId(adlx::Gpu& gpu, bool (adlx::Gpu::*query)(std::string&), std::optional<T>& out) {
  std::string text;
  if ((gpu.*query)(text) && !text.empty()) out = parseHex<T>(text);
}

// One metric when it is offered as supported, read and within its bound.
std::optional<double> metricValue(adlx::MetricsSupport& support, adlx::Metrics& metrics, Metric metric,
                                  bool zero_counts) {
  bool supported = false;
  double value = 0;
  if (!support.isSupported(metric, supported) || !supported || !metrics.value(metric, value)) return std::nullopt;
  if (!std::isfinite(value) || (zero_counts ? value < 0 : value <= 0)) return std::nullopt;
  return value;
}

std::optional<float> asFloat(std::optional<double> v) {
  return v ? std::optional<float>(static_cast<float>(*v)) : std::nullopt;
}

std::optional<uint32_t> asUint(std::optional<double> v) {
  if (!v || *v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

const char* yesNo(bool value) { return value ? "yes" : "no"; }

std::string format(const char* pattern, auto... args) {
  char line[1024];
  std::snprintf(line, sizeof line, pattern, args...);
  return line;
}

std::string noMatchLine(const std::string& name) { return "  (no GPU matched \"" + name + "\")\n"; }

}  // namespace

int32_t matchGpuName(const std::string& query, const std::vector<std::string>& names) {
  const std::string q = lower(query);
  int32_t exact = -1, partial = -1;
  int exact_count = 0, partial_count = 0;
  for (size_t i = 0; i < names.size(); ++i) {
    const std::string candidate = lower(names[i]);
    if (candidate.empty()) continue;
    if (candidate == q) {
      exact = static_cast<int32_t>(i);
      ++exact_count;
    } else if (candidate.find(q) != std::string::npos || q.find(candidate) != std::string::npos) {
      partial = static_cast<int32_t>(i);
      ++partial_count;
    }
  }
  if (exact_count == 1) return exact;
  if (exact_count > 1) return -1;
  if (partial_count == 1) return partial;
  if (partial_count > 1) return -1;
  return names.size() == 1 ? 0 : -1;
}

AdlxSession::AdlxSession(std::unique_ptr<adlx::Driver> driver) : m_driver(std::move(driver)) {
  if (!m_driver) return;
  uint64_t version = 0;
  if (!m_driver->queryFullVersion(version)) return;
  m_system = m_driver->initialize(version);
  if (!m_system || !m_system->openPerformanceServices()) return;
  if (!m_system->openGpuList()) return;
  m_has_list = true;
  // The first query of each GPU's metrics primes the driver's sampling.
  for (int32_t i = 0; i < m_system->gpuCount(); ++i) {
    if (std::shared_ptr<adlx::Gpu> gpu = m_system->gpuAt(i)) m_system->currentMetrics(*gpu);
  }
  m_start_ms = clock().nowMs();
  m_available = true;
}

int32_t AdlxSession::fetchableGpuCount() {
  if (!m_system || !m_has_list) return 0;
  int32_t count = 0;
  for (int32_t i = 0; i < m_system->gpuCount(); ++i) {
    if (m_system->gpuAt(i)) ++count;
  }
  return count;
}

std::shared_ptr<adlx::Gpu> AdlxSession::findGpu(const std::string& name) {
  if (!m_available) return nullptr;
  std::vector<std::shared_ptr<adlx::Gpu>> gpus;
  std::vector<std::string> names;
  for (int32_t i = 0; i < m_system->gpuCount(); ++i) {
    std::shared_ptr<adlx::Gpu> gpu = m_system->gpuAt(i);
    if (!gpu) continue;
    std::string gpu_name;
    if (!gpu->name(gpu_name)) gpu_name.clear();
    gpus.push_back(std::move(gpu));
    names.push_back(std::move(gpu_name));
  }
  const int32_t index = matchGpuName(name, names);
  return index < 0 ? nullptr : gpus[static_cast<size_t>(index)];
}

std::unique_ptr<adlx::GraphicsTuning> AdlxSession::graphicsTuning(adlx::Gpu& gpu) {
  std::unique_ptr<adlx::TuningServices> services = m_system->tuningServices();
  bool supported = false;
  if (!services || !services->isSupported(adlx::Tuning::manual_graphics, gpu, supported) || !supported) return nullptr;
  return services->manualGraphicsTuning(gpu);
}

std::unique_ptr<adlx::PowerTuning> AdlxSession::powerTuning(adlx::Gpu& gpu) {
  std::unique_ptr<adlx::TuningServices> services = m_system->tuningServices();
  bool supported = false;
  if (!services || !services->isSupported(adlx::Tuning::manual_power, gpu, supported) || !supported) return nullptr;
  return services->manualPowerTuning(gpu);
}

AdlxGpuIdentity AdlxSession::readIdentity(const std::string& name) {
  AdlxGpuIdentity id;
  std::lock_guard<std::mutex> hold(m_mutex);
  std::shared_ptr<adlx::Gpu> gpu = findGpu(name);
  if (!gpu) return id;
  readHexId(*gpu, &adlx::Gpu::vendorId, id.vendor_id);
  readHexId(*gpu, &adlx::Gpu::deviceId, id.device_id);
  readHexId(*gpu, &adlx::Gpu::subsystemVendorId, id.subsystem_vendor_id);
  readHexId(*gpu, &adlx::Gpu::subsystemId, id.subsystem_id);
  readHexId(*gpu, &adlx::Gpu::revisionId, id.revision_id);
  std::string text;
  if (gpu->vramType(text) && !text.empty()) id.vram_type = text;
  std::string part, version, date;
  if (gpu->biosInfo(part, version, date) && !version.empty()) id.vbios_version = version;
  if (gpu->offersGpu1()) {
    int32_t bus = 0;
    if (gpu->pciBusType(bus) && bus >= 3 && bus <= 7) id.pcie_gen = static_cast<uint32_t>(bus - 2);
    uint32_t width = 0;
    if (gpu->pciBusLaneWidth(width) && width != 0) id.pcie_width = width;
  }
  return id;
}

AdlxMetrics AdlxSession::readMetrics(const std::string& name) {
  AdlxMetrics m;
  std::lock_guard<std::mutex> hold(m_mutex);
  std::shared_ptr<adlx::Gpu> gpu = findGpu(name);
  if (!gpu) return m;
  const int64_t since_open = clock().nowMs() - m_start_ms;
  if (since_open < kPrimeDelayMs) clock().sleepMs(kPrimeDelayMs - since_open);
  std::unique_ptr<adlx::MetricsSupport> support = m_system->supportedMetrics(*gpu);
  std::unique_ptr<adlx::Metrics> metrics = m_system->currentMetrics(*gpu);
  if (!support || !metrics) return m;

  m.board_power_w = asFloat(metricValue(*support, *metrics, Metric::total_board_power, false));
  bool board_supported = false;
  int32_t range_min = 0, range_max = 0;
  if (support->isSupported(Metric::total_board_power, board_supported) && board_supported &&
      support->totalBoardPowerRange(range_min, range_max) && range_max > 0) {
    m.board_power_max_w = static_cast<float>(range_max);
  }
  m.gpu_power_w = asFloat(metricValue(*support, *metrics, Metric::power, false));
  m.edge_c = asFloat(metricValue(*support, *metrics, Metric::temperature, false));
  m.hotspot_c = asFloat(metricValue(*support, *metrics, Metric::hotspot_temperature, false));
  m.graphics_mhz = asUint(metricValue(*support, *metrics, Metric::gpu_clock, false));
  m.memory_mhz = asUint(metricValue(*support, *metrics, Metric::vram_clock, false));
  m.usage_pct = asFloat(metricValue(*support, *metrics, Metric::gpu_usage, true));
  m.fan_rpm = asUint(metricValue(*support, *metrics, Metric::fan_speed, true));
  if (support->offersVersion(3) && metrics->offersVersion(3)) {
    m.fan_duty_pct = asUint(metricValue(*support, *metrics, Metric::fan_duty, true));
  }
  m.voltage_mv = asUint(metricValue(*support, *metrics, Metric::voltage, false));
  if (support->offersVersion(1) && metrics->offersVersion(1)) {
    m.memory_c = asFloat(metricValue(*support, *metrics, Metric::memory_temperature, false));
  }
  return m;
}

AdlxPowerLimit AdlxSession::readPowerLimit(const std::string& name) {
  AdlxPowerLimit limit;
  std::lock_guard<std::mutex> hold(m_mutex);
  std::shared_ptr<adlx::Gpu> gpu = findGpu(name);
  if (!gpu) return limit;
  std::unique_ptr<adlx::PowerTuning> tuning = powerTuning(*gpu);
  if (!tuning) return limit;
  int32_t value = 0;
  if (tuning->powerLimit(value)) limit.current = value;
  if (tuning->offersDefault() && tuning->powerLimitDefault(value)) limit.default_limit = value;
  return limit;
}

AdlxTuningOutcome AdlxSession::capMaxClock(const std::string& name, int32_t mhz) {
  std::lock_guard<std::mutex> hold(m_mutex);
  std::shared_ptr<adlx::Gpu> gpu = findGpu(name);
  if (!gpu) return {};
  std::unique_ptr<adlx::GraphicsTuning> tuning = graphicsTuning(*gpu);
  if (!tuning) return {};
  int32_t low = 0, high = 0;
  if (!tuning->maxFrequencyRange(low, high)) {
    return {false, "adlx-tuning: " + name + " reports no maximum-clock range; nothing was changed"};
  }
  if (mhz < low || mhz > high) {
    return {false, format("adlx-tuning: %d MHz is outside the maximum-clock range [%d..%d] MHz of %s; nothing was changed",
                          mhz, low, high, name.c_str())};
  }
  return {tuning->setMaxFrequency(mhz), ""};
}

AdlxTuningOutcome AdlxSession::resetTuning(const std::string& name) {
  std::lock_guard<std::mutex> hold(m_mutex);
  std::shared_ptr<adlx::Gpu> gpu = findGpu(name);
  if (!gpu) return {};
  AdlxTuningOutcome outcome;
  if (std::unique_ptr<adlx::GraphicsTuning> tuning = graphicsTuning(*gpu)) {
    int32_t factory = 0;
    if (tuning->maxFrequencyDefault(factory)) {
      outcome.ok = tuning->setMaxFrequency(factory);
    } else {
      outcome.refusal = "adlx-tuning: " + name + " reports no factory maximum clock; the clock was left as it is";
    }
  }
  if (std::unique_ptr<adlx::PowerTuning> tuning = powerTuning(*gpu)) {
    int32_t factory = 0;
    if (tuning->offersDefault() && tuning->powerLimitDefault(factory)) tuning->setPowerLimit(factory);
  }
  return outcome;
}

std::string AdlxSession::metricsDump(const std::string& name) {
  std::lock_guard<std::mutex> hold(m_mutex);
  std::string text = format("adlx: dll=%s available=%s gpus=%d\n", libraryLoaded() ? "loaded" : "ABSENT",
                            yesNo(m_available), fetchableGpuCount());
  if (!m_available) return text;
  std::shared_ptr<adlx::Gpu> gpu = findGpu(name);
  if (!gpu) return text + noMatchLine(name);
  std::string gpu_name;
  if (!gpu->name(gpu_name) || gpu_name.empty()) gpu_name = "(unnamed)";
  text += "  match: " + gpu_name + "\n";
  std::unique_ptr<adlx::MetricsSupport> support = m_system->supportedMetrics(*gpu);
  std::unique_ptr<adlx::Metrics> metrics = m_system->currentMetrics(*gpu);
  if (!support || !metrics) return text + "  (metrics services unavailable)\n";

  auto line = [&](const char* label, Metric metric) -> std::optional<double> {
    bool supported = false;
    double value = 0;
    if (!support->isSupported(metric, supported) || !supported) {
      text += format("  %-34s supported=%-3s value=n/a\n", label, "no");
      return std::nullopt;
    }
    if (!metrics->value(metric, value)) {
      text += format("  %-34s supported=%-3s value=n/a\n", label, "yes");
      return std::nullopt;
    }
    text += format("  %-34s supported=yes value=%.2f C\n", label, value);
    return value;
  };
  std::optional<double> edge = line("GPUTemperature (edge)", Metric::temperature);
  std::optional<double> hotspot = line("GPUHotspotTemperature (junction)", Metric::hotspot_temperature);
  line("GPUIntakeTemperature (intake air)", Metric::intake_temperature);
  if (!support->offersVersion(1) || !metrics->offersVersion(1)) {
    text += "  GPUMemoryTemperature (VRAM)        [IADLXGPUMetrics1 QI: null on this driver]\n";
  } else {
    line("GPUMemoryTemperature (VRAM)", Metric::memory_temperature);
  }
  if (edge && hotspot) text += format("  concentration_index (junction-edge) = %.2f C\n", *hotspot - *edge);
  return text;
}

std::string AdlxSession::tuningDump(const std::string& name) {
  std::lock_guard<std::mutex> hold(m_mutex);
  std::string text =
      format("adlx-tuning: dll=%s available=%s\n", libraryLoaded() ? "loaded" : "ABSENT", yesNo(m_available));
  if (!m_available) return text;
  std::shared_ptr<adlx::Gpu> gpu = findGpu(name);
  if (!gpu) return text + noMatchLine(name);
  std::unique_ptr<adlx::TuningServices> services = m_system->tuningServices();
  if (!services) return text + "  (GPUTuningServices unavailable)\n";
  auto supported = [&](adlx::Tuning kind) {
    bool answer = false;
    return services->isSupported(kind, *gpu, answer) && answer;
  };
  const bool gfx = supported(adlx::Tuning::manual_graphics);
  const bool power = supported(adlx::Tuning::manual_power);
  text += format("  support: ManualGFX=%s ManualPower=%s Auto=%s Preset=%s\n", yesNo(gfx), yesNo(power),
                 yesNo(supported(adlx::Tuning::automatic)), yesNo(supported(adlx::Tuning::preset)));
  std::unique_ptr<adlx::GraphicsTuning> graphics = gfx ? services->manualGraphicsTuning(*gpu) : nullptr;
  if (!graphics) {
    text += "  GFX2: (ManualGFXTuning2 QI null -- SKU uses the v1 state-list shape, no direct max-freq slider)\n";
  } else {
    int32_t cur = 0, lo = 0, hi = 0, min_cur = 0, v_lo = 0, v_hi = 0;
    if (!graphics->maxFrequency(cur)) cur = 0;
    if (!graphics->maxFrequencyRange(lo, hi)) lo = hi = 0;
    if (!graphics->minFrequency(min_cur)) min_cur = 0;
    if (!graphics->voltageRange(v_lo, v_hi)) v_lo = v_hi = 0;
    text += format("  GFX2: maxFreq cur=%d MHz range=[%d..%d] | minFreq cur=%d | volt range=[%d..%d] mV\n", cur, lo,
                   hi, min_cur, v_lo, v_hi);
  }
  std::unique_ptr<adlx::PowerTuning> power_tuning = power ? services->manualPowerTuning(*gpu) : nullptr;
  if (power_tuning) {
    int32_t cur = 0, lo = 0, hi = 0, factory = 0;
    if (!power_tuning->powerLimit(cur)) cur = 0;
    if (!power_tuning->powerLimitRange(lo, hi)) lo = hi = 0;
    const std::string factory_text = power_tuning->offersDefault() && power_tuning->powerLimitDefault(factory)
                                         ? std::to_string(factory)
                                         : std::string("n/a");
    text += format("  Power: limit cur=%d %% default=%s range=[%d..%d] %%\n", cur, factory_text.c_str(), lo, hi);
  }
  return text;
}

AdlxSession& adlxSession() {
  // Opened once, on first use, and kept for the life of the process.
  static AdlxSession* session = new AdlxSession(adlx::driverFactory() ? adlx::driverFactory()() : nullptr);
  return *session;
}

AdlxGpuIdentity readAdlxIdentity(const std::string& name) { return adlxSession().readIdentity(name); }
AdlxMetrics readAdlxMetrics(const std::string& name) { return adlxSession().readMetrics(name); }
AdlxPowerLimit readAdlxPowerLimit(const std::string& name) { return adlxSession().readPowerLimit(name); }
AdlxTuningOutcome capAdlxMaxClock(const std::string& name, int32_t mhz) { return adlxSession().capMaxClock(name, mhz); }
AdlxTuningOutcome resetAdlxTuning(const std::string& name) { return adlxSession().resetTuning(name); }
std::string adlxMetricsDump(const std::string& name) { return adlxSession().metricsDump(name); }
std::string adlxTuningDump(const std::string& name) { return adlxSession().tuningDump(name); }

std::optional<int32_t> parseAdlxMaxClock(std::string_view text) {
  const size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return std::nullopt;
  const size_t end = text.find_last_not_of(" \t") + 1;
  const std::string_view digits = text.substr(begin, end - begin);
  int32_t value = 0;
  auto [stop, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 10);
  if (ec != std::errc() || stop != digits.data() + digits.size() || digits[0] == '-' || value <= 0) {
    return std::nullopt;
  }
  return value;
}

std::string adlxMaxClockSettingRefusal(std::string_view text) {
  return "adlx-tuning: XK_ADLX_SET_MAXCLK=\"" + std::string(text) +
         "\" is not a whole number of MHz; nothing was changed";
}

}  // namespace xk
