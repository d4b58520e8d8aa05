// Follows a worker's progress journal from the supervisor's side and tells when the worker must be
// killed: a step ran past its allowance, or no step started within the idle allowance. After a
// worker ended early it also tells which planned steps are still to be done.
//
// Step events are the journal records whose "event" is neither "sweep_pass" nor "didt_rung" (those
// are written while a step runs and never count as progress); a record without "event" counts.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "runner/worker_plan.h"

namespace xk {

// Milliseconds of the process clock (core/clock.h).
int64_t steadyClockMs();

class StepWatchdog {
 public:
  static constexpr int64_t kReadIntervalMs = 1000;

  // Times count from construction. An empty clock is steadyClockMs.
  StepWatchdog(WorkerPlan plan, std::string journal_path, std::function<int64_t()> clock = {});

  // Empty while the worker is within its allowances, else why it must be killed. Reads the journal
  // at most once per kReadIntervalMs, except while no step event has been seen. A plan whose idle
  // allowance is 0 or less never answers a reason.
  std::string watchdogKillReason();

  // The plan's step names from the last planned step the journal names (when it did not finish) or
  // from just after it (when it finished), to the end; every step when the journal names none.
  std::vector<std::string> remainingPlanSteps() const;

  // The step the journal's last step event started ("module_start"), empty when the last step event
  // ended its step or there is none.
  std::string stepInFlight() const;

  const WorkerPlan& plan() const { return m_plan; }

 private:
  int32_t currentAllowanceS() const;

  WorkerPlan m_plan;
  std::string m_journal_path;
  std::function<int64_t()> m_clock;
  int64_t m_last_progress_ms = 0;  // when the number of step events last grew
  int64_t m_last_read_ms = 0;
  uint64_t m_events_seen = 0;  // only grows
  std::string m_last_event;
  std::string m_last_module;
};

}  // namespace xk
