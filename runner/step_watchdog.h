// Follows a worker's progress journal from the supervisor's side and tells when the worker must be
// killed: a step ran past its allowance, or no step started within the idle allowance. After a
// worker ended early it also tells which planned steps are still to be done.
//
// Times count in the worker's clock when the worker publishes one beside its journal (simulated
// cards, see worker_clock.h), else in this process's clock.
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

  // Times count from construction, or from the worker's first published clock. An empty clock is
  // steadyClockMs. total_ms above 0 is the whole worker's allowance.
  StepWatchdog(WorkerPlan plan, std::string journal_path, std::function<int64_t()> clock = {}, int32_t total_ms = 0);

  // Empty while the worker is within its allowances, else why it must be killed: "killed: watchdog
  // <total_ms>ms" past the total, else a step or idle allowance. Reads the journal at most once per
  // kReadIntervalMs, except while no step event has been seen. A plan whose idle allowance is 0 or
  // less answers only the total.
  std::string watchdogKillReason();

  // The plan's step names from the last planned step the journal names (when it did not finish) or
  // from just after it (when it finished), to the end; every step when the journal names none.
  std::vector<std::string> remainingPlanSteps() const;

  // The step the journal's last step event started ("module_start"), empty when the last step event
  // ended its step or there is none.
  std::string stepInFlight() const;

  // Now in the clock the allowances count in: the worker's published clock once it publishes one,
  // else this watchdog's clock. The stop grace counts in it too, and in `hostNowMs`'s real time.
  int64_t nowMs() { return workerNowMs(m_clock()); }
  // Now in this watchdog's own clock (the supervisor's), whatever the worker publishes.
  int64_t hostNowMs() { return m_clock(); }

  const WorkerPlan& plan() const { return m_plan; }

 private:
  int32_t currentAllowanceS() const;
  // The worker's clock when it publishes one, else `now` (this process's clock).
  int64_t workerNowMs(int64_t now);

  WorkerPlan m_plan;
  std::string m_journal_path;
  std::function<int64_t()> m_clock;
  int32_t m_total_ms = 0;
  std::string m_worker_clock_path;
  bool m_on_worker_clock = false;
  int64_t m_worker_ms = 0;         // the worker's clock as last read
  int64_t m_start_ms = 0;          // in the clock the allowances count in
  int64_t m_last_progress_ms = 0;  // when the number of step events last grew, in the same clock
  int64_t m_last_read_ms = 0;
  uint64_t m_events_seen = 0;  // only grows
  std::string m_last_event;
  std::string m_last_module;
};

}  // namespace xk
