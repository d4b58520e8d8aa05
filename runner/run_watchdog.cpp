/*
 * Polls a step watchdog on a separate thread and reports at most one end of the run. The
 * constructor starts loop, which asks for a kill reason, has watchdogOutcome build the end and
 * passes it to the callback. The mutex guards only m_stop, as the step watchdog is used by that
 * thread alone.
 */
#include "runner/run_watchdog.h"

#include <chrono>
#include <utility>

#include "records/stopped_run_narration.h"
#include "runner/worker_supervisor.h"

namespace xk {

// m_watchdog is declared first, so it copies journal_path before the next member moves it away.
RunWatchdog::RunWatchdog(WorkerPlan plan, std::string journal_path, int32_t total_ms, int32_t gpu_index,
                         double clock_scale, Expired expired, std::function<int64_t()> clock)
    : m_watchdog(plan, journal_path, std::move(clock), total_ms > 0 ? total_ms : plan.totalAllowanceMs()),
      m_journal_path(std::move(journal_path)),
      m_gpu_index(gpu_index),
      m_clock_scale(clock_scale),
      m_expired(std::move(expired)) {
  m_thread = std::thread([this] { loop(); });
}

RunWatchdog::~RunWatchdog() { stop(); }

void RunWatchdog::stop() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_stop = true;
  }
  m_cv.notify_all();
  if (m_thread.joinable()) m_thread.join();
}

void RunWatchdog::loop() {
  std::unique_lock<std::mutex> lock(m_mu);
  while (!m_stop) {
    // The journal is read unlocked so that stop() need not wait to set its flag; a stop set
    // meanwhile wins over the reason.
    lock.unlock();
    const std::string reason = m_watchdog.watchdogKillReason();
    lock.lock();
    if (!reason.empty() && !m_stop) {
      lock.unlock();
      if (m_expired) m_expired(watchdogOutcome(m_watchdog, reason, m_journal_path, m_gpu_index, m_clock_scale));
      return;
    }
    // The predicate ends the wait at once on a stop, also when the notification came before the
    // wait.
    m_cv.wait_for(lock, std::chrono::milliseconds(kPollMs), [this] { return m_stop; });
  }
}

WorkerOutcome watchdogOutcome(const StepWatchdog& watchdog, const std::string& reason, const std::string& journal_path,
                              int32_t gpu_index, double clock_scale) {
  WorkerOutcome outcome;
  outcome.gpu_index = gpu_index;
  outcome.kind = WorkerEnd::timeout;
  outcome.detail = reason + spedUpMachineText(clock_scale, reason);
  outcome.steps_left = watchdog.remainingPlanSteps();
  const std::string narration = narrateJournalFile(journal_path);
  if (!narration.empty()) outcome.detail += "; " + narration;
  return outcome;
}

}  // namespace xk
