/*
 * Decides from the progress journal whether a worker has outrun an allowance, and which planned
 * steps it leaves. watchdogKillReason is meant to be polled: it takes the time from workerNowMs,
 * checks the total, counts the step events and holds the time since that count last grew against
 * currentAllowanceS. stepInFlight and remainingPlanSteps use none of that state and read the
 * journal afresh.
 */
#include "runner/step_watchdog.h"

#include <algorithm>

#include "core/clock.h"
#include "core/json_fields.h"
#include "records/integrity/record_log.h"
#include "records/progress_journal.h"
#include "runner/worker_clock.h"

namespace xk {

namespace {

// Records that mark no step: a step's crumbs, and the operator's stop, which the collecting process
// journals beside the worker's records and which is no progress of the worker's.
bool isCrumb(const std::string& event) {
  return event == "sweep_pass" || event == "didt_rung" || event == kOperatorStopEvent;
}

std::string field(const nlohmann::json& record, const char* key) { return jsonString(record, key).value_or(""); }

}  // namespace

int64_t steadyClockMs() { return clock().nowMs(); }

StepWatchdog::StepWatchdog(WorkerPlan plan, std::string journal_path, std::function<int64_t()> clock,
                           int32_t total_ms)
    : m_plan(std::move(plan)),
      m_journal_path(std::move(journal_path)),
      m_clock(std::move(clock)),
      m_total_ms(total_ms),
      m_worker_clock_path(workerClockPath(m_journal_path)) {
  if (!m_clock) m_clock = steadyClockMs;
  // All three times start together, so a worker that never writes a step event is timed from
  // construction.
  m_start_ms = m_last_progress_ms = m_last_read_ms = m_clock();
}

int64_t StepWatchdog::workerNowMs(int64_t now) {
  if (const std::optional<int64_t> worker = readWorkerClockMs(m_worker_clock_path)) {
    if (!m_on_worker_clock) {
      // The worker's clock has its own origin: its allowances count from its first beat.
      m_on_worker_clock = true;
      m_start_ms = m_last_progress_ms = *worker;
    }
    // The maximum keeps time from running backwards when a read gives an earlier value.
    m_worker_ms = std::max(m_worker_ms, *worker);
  }
  // After the switch a failed read yields the last worker time, never the host's, whose origin
  // differs.
  return m_on_worker_clock ? m_worker_ms : now;
}

// Only a started step has its own allowance; between steps and before the first the idle one
// holds. A started step that the plan does not name gets the largest: with 60 s idle and steps of
// 120 and 300 s, that is 300.
int32_t StepWatchdog::currentAllowanceS() const {
  if (m_last_event != "module_start") return m_plan.idle_allowance_s;
  for (const PlannedStep& s : m_plan.steps) {
    if (s.step == m_last_module) return s.allowance_s;
  }
  int32_t largest = m_plan.idle_allowance_s;
  for (const PlannedStep& s : m_plan.steps) largest = std::max(largest, s.allowance_s);
  return largest;
}

std::string StepWatchdog::watchdogKillReason() {
  const int64_t read_at = m_clock();
  const int64_t now = workerNowMs(read_at);
  if (m_total_ms > 0 && now - m_start_ms >= m_total_ms) return "killed: watchdog " + std::to_string(m_total_ms) + "ms";
  if (m_plan.idle_allowance_s <= 0) return "";
  // The read interval counts in this watchdog's own clock, since the worker's may run at another
  // pace.
  if (read_at - m_last_read_ms >= kReadIntervalMs || m_events_seen == 0) {
    m_last_read_ms = read_at;
    uint64_t count = 0;
    const nlohmann::json* last = nullptr;
    // last points into this vector, so the records must outlive the loop.
    std::vector<nlohmann::json> records = readRecordLog(m_journal_path);
    for (const nlohmann::json& record : records) {
      if (!record.is_object() || isCrumb(field(record, "event"))) continue;
      ++count;
      last = &record;
    }
    if (count > m_events_seen) {
      m_events_seen = count;
      // Progress is dated at the read, not by the record, so an event found late starts its
      // allowance late.
      m_last_progress_ms = now;
      m_last_event = field(*last, "event");
      m_last_module = field(*last, "module");
    }
  }
  int32_t allowance = currentAllowanceS();
  // An allowance must be exceeded, while the total need only be reached: with 30 s, 30000 ms still
  // passes and 30001 does not. The cast keeps the product from overflowing 32 bits.
  if (now - m_last_progress_ms <= static_cast<int64_t>(allowance) * 1000) return "";
  std::string b = std::to_string(allowance);
  if (m_last_event == "module_start") {
    return "killed: step '" + m_last_module + "' did not end within its allowance of " + b + " s";
  }
  if (m_events_seen > 0) return "killed: no next step within " + b + " s after step '" + m_last_module + "'";
  return "killed: no step started within " + b + " s";
}

std::string StepWatchdog::stepInFlight() const {
  std::string event, module;
  for (const nlohmann::json& record : readRecordLog(m_journal_path)) {
    if (!record.is_object() || isCrumb(field(record, "event"))) continue;
    event = field(record, "event");
    module = field(record, "module");
  }
  return event == "module_start" ? module : std::string();
}

std::vector<std::string> StepWatchdog::remainingPlanSteps() const {
  std::vector<std::string> seen, finished;
  for (const nlohmann::json& record : readRecordLog(m_journal_path)) {
    std::string module = field(record, "module");
    if (module.empty()) continue;
    seen.push_back(module);
    std::string event = field(record, "event");
    if (event == "module_done" || event == "module_skipped") finished.push_back(module);
  }
  auto holds = [](const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
  };
  size_t from = 0;
  // The last planned step that the journal names decides, whatever came before it. For a plan A,
  // B, C with A done and B started, from is 1 and B, C remain; once B is done or skipped, only C
  // does. If the last step finished, from equals the plan's size and nothing is left.
  for (size_t i = 0; i < m_plan.steps.size(); ++i) {
    const std::string& name = m_plan.steps[i].step;
    if (holds(seen, name)) from = holds(finished, name) ? i + 1 : i;
  }
  std::vector<std::string> remaining;
  for (size_t i = from; i < m_plan.steps.size(); ++i) remaining.push_back(m_plan.steps[i].step);
  return remaining;
}

}  // namespace xk
