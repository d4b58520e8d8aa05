// The process's one session with the AMD display driver's interface (ADLX): the live sensors, PCI
// identity details and power-limit tuning of a card found by its name, as plain records, plus two
// diagnostic texts and two tuning writes for the monitor command.
//
// ADLX has a single owner: every per-card operation holds the session's mutex from the GPU lookup
// to the release of the last object it obtained. The mutex is not recursive; no operation calls
// another while holding it. Nothing here raises an error or writes to standard error: an operation
// that cannot run answers its empty result.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hal/telemetry/adlx_api.h"

namespace xk {

struct AdlxGpuIdentity {
  std::optional<uint16_t> vendor_id;
  std::optional<uint16_t> device_id;
  std::optional<uint16_t> subsystem_vendor_id;
  std::optional<uint32_t> subsystem_id;
  std::optional<uint16_t> revision_id;
  std::optional<std::string> vram_type;      // the driver's text, e.g. "GDDR6"
  std::optional<std::string> vbios_version;  // the version text of the BIOS information
  std::optional<uint32_t> pcie_gen;          // 1..5
  std::optional<uint32_t> pcie_width;        // only a non-zero width
};

// One snapshot of a card's live values; each present only when the driver gave it within bounds.
struct AdlxMetrics {
  std::optional<float> board_power_w;  // total board power, > 0
  std::optional<float> gpu_power_w;    // the chip alone, > 0
  std::optional<float> edge_c;
  std::optional<float> hotspot_c;
  std::optional<float> memory_c;
  std::optional<uint32_t> graphics_mhz;
  std::optional<uint32_t> memory_mhz;
  std::optional<float> usage_pct;          // >= 0
  std::optional<float> board_power_max_w;  // top of the board power range
  std::optional<uint32_t> fan_rpm;         // >= 0
  std::optional<uint32_t> fan_duty_pct;    // >= 0
  std::optional<uint32_t> voltage_mv;
};

// The driver's power-limit setting as percent offsets from the board's nominal limit.
struct AdlxPowerLimit {
  std::optional<int32_t> current;
  std::optional<int32_t> default_limit;
};

// What a tuning write did: ok when the driver accepted it; refusal says why nothing was sent to
// the driver for a value or card that cannot be tuned safely (empty when the driver was asked or
// the card was not found).
struct AdlxTuningOutcome {
  bool ok = false;
  std::string refusal;
};

// Index of the GPU to take for a card name among the driver's GPU names, -1 for none. Compared
// case-insensitively: one exact match wins; two or more exact matches choose none; with no exact
// match one partial match (either name contains the other; an empty name never matches) wins and
// two or more choose none; with no match at all the only GPU is taken when there is exactly one.
int32_t matchGpuName(const std::string& query, const std::vector<std::string>& names);

class AdlxSession {
 public:
  // Opens the session over a driver (null: the library could not be loaded). Opening succeeds only
  // when every step does; otherwise the session stays unavailable for good.
  explicit AdlxSession(std::unique_ptr<adlx::Driver> driver);
  AdlxSession(const AdlxSession&) = delete;
  AdlxSession& operator=(const AdlxSession&) = delete;

  bool available() const { return m_available; }
  bool libraryLoaded() const { return m_driver != nullptr; }

  AdlxGpuIdentity readIdentity(const std::string& name);
  // The first snapshot waits until 400 ms after the session opened, so the driver's primed
  // metrics are valid; later ones do not wait.
  AdlxMetrics readMetrics(const std::string& name);
  AdlxPowerLimit readPowerLimit(const std::string& name);
  // Sets the maximum graphics clock, only to a value inside the range the card reports.
  AdlxTuningOutcome capMaxClock(const std::string& name, int32_t mhz);
  // Puts the maximum graphics clock and the power limit back to the factory values the driver
  // reports; ok tells about the clock.
  AdlxTuningOutcome resetTuning(const std::string& name);
  std::string metricsDump(const std::string& name);
  std::string tuningDump(const std::string& name);

 private:
  // The caller holds m_mutex.
  std::shared_ptr<adlx::Gpu> findGpu(const std::string& name);
  int32_t fetchableGpuCount();
  std::unique_ptr<adlx::GraphicsTuning> graphicsTuning(adlx::Gpu& gpu);
  std::unique_ptr<adlx::PowerTuning> powerTuning(adlx::Gpu& gpu);

  std::unique_ptr<adlx::Driver> m_driver;
  std::unique_ptr<adlx::System> m_system;
  bool m_has_list = false;
  bool m_available = false;
  int64_t m_start_ms = 0;
  std::mutex m_mutex;
};

// The process-wide session, opened on the first call over adlx::driverFactory() and never closed.
AdlxSession& adlxSession();

AdlxGpuIdentity readAdlxIdentity(const std::string& name);
AdlxMetrics readAdlxMetrics(const std::string& name);
AdlxPowerLimit readAdlxPowerLimit(const std::string& name);
AdlxTuningOutcome capAdlxMaxClock(const std::string& name, int32_t mhz);
AdlxTuningOutcome resetAdlxTuning(const std::string& name);
std::string adlxMetricsDump(const std::string& name);
std::string adlxTuningDump(const std::string& name);

// The value of the maximum-clock setting: a whole positive number of MHz, surrounding blanks
// allowed; absent for anything else (an empty text, a sign, a fraction, words, an overflow).
std::optional<int32_t> parseAdlxMaxClock(std::string_view text);
// The warning for a setting parseAdlxMaxClock refused.
std::string adlxMaxClockSettingRefusal(std::string_view text);

}  // namespace xk
