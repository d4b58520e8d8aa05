#include "records/progress_journal.h"

#include <system_error>

#include "core/clock.h"
#include "records/integrity/record_log.h"
#include "records/run_paths.h"

namespace xk {
namespace fs = std::filesystem;
using nlohmann::json;

Result<Unit> journalStepEvent(const std::string& path, const std::string& event, const std::string& module,
                              const std::string& status, int64_t unix_ms) {
  json record = {{"event", event}, {"module", module}, {"unix_ms", unix_ms}};
  if (!status.empty()) record["status"] = status;
  return appendRecordLog(path, record);
}

Result<Unit> journalSweepPass(const std::string& path, const std::string& module, int32_t gpu_index,
                              const std::string& pattern, int32_t pass, uint64_t mismatches, bool measured,
                              int64_t unix_ms) {
  json record = {{"event", "sweep_pass"}, {"module", module},  {"gpu_index", gpu_index},
                 {"pattern", pattern},    {"pass", pass},      {"unix_ms", unix_ms}};
  if (measured) {
    record["mismatches"] = mismatches;
  } else {
    record["not_measured"] = true;
  }
  return appendRecordLog(path, record);
}

Result<Unit> journalDidtRung(const std::string& path, const std::string& module, int32_t gpu_index, int32_t rung,
                             int32_t planned, double freq_hz, int32_t duty_pct, int64_t unix_ms) {
  const json record = {{"event", "didt_rung"}, {"module", module}, {"gpu_index", gpu_index},
                       {"rung", rung},         {"planned", planned}, {"freq_hz", freq_hz},
                       {"duty_pct", duty_pct}, {"unix_ms", unix_ms}};
  return appendRecordLog(path, record);
}

std::optional<std::size_t> lastStepEvent(const std::vector<json>& records) {
  for (std::size_t i = records.size(); i-- > 0;) {
    const json& record = records[i];
    if (!record.is_object()) continue;
    const auto event = record.find("event");
    if (event != record.end() && event->is_string() &&
        (*event == "sweep_pass" || *event == "didt_rung" || *event == kOperatorStopEvent))
      continue;
    return i;
  }
  return std::nullopt;
}

NewestJournal findNewestJournal(const fs::path& dir) {
  NewestJournal newest;
  bool found = false;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    const std::string path = it->path().string();
    if (path.empty() || !endsWith(it->path().filename().string(), kJournalSuffix)) continue;
    std::error_code time_ec;
    fs::file_time_type written = it->last_write_time(time_ec);
    if (time_ec) written = fs::file_time_type::min();
    if (!found || written > newest.written) {
      newest = NewestJournal{path, written};
      found = true;
    }
  }
  return newest;
}

Result<Unit> ProgressJournal::stepEvent(const std::string& event, const std::string& module,
                                        const std::string& status) {
  if (m_path.empty()) return Unit{};
  std::lock_guard<std::mutex> hold(m_mutex);
  return journalStepEvent(m_path, event, module, status, unixMsNow());
}

Result<Unit> ProgressJournal::sweepPass(const std::string& module, int32_t gpu_index, const std::string& pattern,
                                        int32_t pass, uint64_t mismatches, bool measured) {
  if (m_path.empty()) return Unit{};
  std::lock_guard<std::mutex> hold(m_mutex);
  if (measured && mismatches == 0) {
    const int64_t now = clock().nowMs();
    const auto last = m_last_clean_ms.find(gpu_index);
    if (last != m_last_clean_ms.end() && now - last->second < kThrottleMs) return Unit{};
    m_last_clean_ms[gpu_index] = now;
  }
  return journalSweepPass(m_path, module, gpu_index, pattern, pass, mismatches, measured, unixMsNow());
}

Result<Unit> ProgressJournal::didtRung(const std::string& module, int32_t gpu_index, int32_t rung, int32_t planned,
                                       double freq_hz, int32_t duty_pct) {
  if (m_path.empty()) return Unit{};
  std::lock_guard<std::mutex> hold(m_mutex);
  return journalDidtRung(m_path, module, gpu_index, rung, planned, freq_hz, duty_pct, unixMsNow());
}

}  // namespace xk
