// The watchdog of a suite that runs in this process (collect on one card, or on AMD's cards). A
// worker that hangs in a call is killed by its supervisor; this process cannot kill a call of its
// own that never returns, nor wait for it. So a thread of its own follows the run's journal with a
// step watchdog (step_watchdog.h: the same allowances, the same overall time-out, the same kill
// texts) and, once that names a reason, hands the run's end to `expired`, which writes the record
// in the suite's stead and ends the process.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "records/run_document.h"
#include "runner/step_watchdog.h"
#include "runner/worker_plan.h"

namespace xk {

class RunWatchdog {
 public:
  // Called once, on the watchdog's thread, with how the run ended: kind "timeout", the kill reason
  // (and, past a step's allowance on a sped-up simulated machine, what that allowance counted), the
  // journal's narration, and the plan's steps left from the step in flight.
  using Expired = std::function<void(const WorkerOutcome& end)>;

  // Starts watching at once. total_ms above 0 is the run's overall time-out, else the plan's total
  // allowance. gpu_index goes into the outcome. An empty clock is the process clock (on simulated
  // cards the machine's, in which the allowances count).
  RunWatchdog(WorkerPlan plan, std::string journal_path, int32_t total_ms, int32_t gpu_index, double clock_scale,
              Expired expired, std::function<int64_t()> clock = {});
  ~RunWatchdog();
  RunWatchdog(const RunWatchdog&) = delete;
  RunWatchdog& operator=(const RunWatchdog&) = delete;

  // Ends the watch and joins the thread. Once `expired` was called this returns only when it does
  // (collect's never does: the process ends there). A second call does nothing.
  void stop();

  // How often the thread asks the step watchdog, in real time.
  static constexpr int64_t kPollMs = 100;

 private:
  void loop();

  StepWatchdog m_watchdog;
  std::string m_journal_path;
  int32_t m_gpu_index;
  double m_clock_scale;
  Expired m_expired;
  std::mutex m_mu;
  std::condition_variable m_cv;
  bool m_stop = false;
  std::thread m_thread;
};

// The watchdog's end of a run at `reason`: kind "timeout", the reason with the sped-up machine's note
// and the journal's narration, and the plan's steps left.
WorkerOutcome watchdogOutcome(const StepWatchdog& watchdog, const std::string& reason, const std::string& journal_path,
                              int32_t gpu_index, double clock_scale);

}  // namespace xk
