// The progress journal: a record log that says how far a run got. Every record is one CBOR map
// {"event", "module", further keys, "unix_ms"} (UTC milliseconds from the system clock):
//   module_start                       no further key
//   module_done                        "status": "Pass", "Warning", "Fail", "Inconclusive" ("Unknown")
//   module_skipped                     "status": "driver_reset" or "no_usable_card"
//   driver_reset, start_probe_failed   "status": the probe's failure text
//   context_lost                       "status": the probe's failure text, after a step whose own
//                                      error ended the card's context (an illegal address)
//   card_lost                          "status": the probe's failure text, for a card that stopped
//                                      answering while another card answered the same probe
//   sweep_pass   "gpu_index", "pattern", "pass", then "mismatches" (measured) or "not_measured": true
//   didt_rung    "gpu_index", "rung", "planned", "freq_hz", "duty_pct"
//   operator_stop                      no further key: the operator asked the run to stop (once)
// A "status" is written only when it is not empty. The writers return the record log's result; a
// journal that cannot be written never stops a run, so callers may ignore it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

namespace xk {

Result<Unit> journalStepEvent(const std::string& path, const std::string& event, const std::string& module,
                              const std::string& status, int64_t unix_ms);
Result<Unit> journalSweepPass(const std::string& path, const std::string& module, int32_t gpu_index,
                              const std::string& pattern, int32_t pass, uint64_t mismatches, bool measured,
                              int64_t unix_ms);
Result<Unit> journalDidtRung(const std::string& path, const std::string& module, int32_t gpu_index, int32_t rung,
                             int32_t planned, double freq_hz, int32_t duty_pct, int64_t unix_ms);

inline constexpr const char* kOperatorStopEvent = "operator_stop";

// Position of the last object record whose "event" is none of "sweep_pass", "didt_rung" and
// "operator_stop" (a record without "event" counts), searching from the end; none when there is no
// such record.
std::optional<std::size_t> lastStepEvent(const std::vector<nlohmann::json>& records);

// The most recently written "*.progress.cbor" regular file of a directory; empty path when none.
// On equal times the entry listed first wins.
struct NewestJournal {
  std::string path;
  std::filesystem::file_time_type written{};
};
NewestJournal findNewestJournal(const std::filesystem::path& dir);

// A run's journal as the run's threads share it: appends are serialised by one mutex, and clean
// sweep passes of a card are thinned to one per kThrottleMs (passes with mismatches and unmeasured
// passes are always written and do not restart the window). The window runs on the process clock.
// An empty path writes nothing.
class ProgressJournal {
 public:
  static constexpr int64_t kThrottleMs = 2000;

  explicit ProgressJournal(std::string path) : m_path(std::move(path)) {}

  const std::string& path() const { return m_path; }
  Result<Unit> stepEvent(const std::string& event, const std::string& module, const std::string& status);
  Result<Unit> sweepPass(const std::string& module, int32_t gpu_index, const std::string& pattern, int32_t pass,
                         uint64_t mismatches, bool measured);
  Result<Unit> didtRung(const std::string& module, int32_t gpu_index, int32_t rung, int32_t planned,
                        double freq_hz, int32_t duty_pct);

 private:
  std::string m_path;
  std::mutex m_mutex;
  std::map<int32_t, int64_t> m_last_clean_ms;  // per card: process-clock time of the last clean pass written
};

}  // namespace xk
