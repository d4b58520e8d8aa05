// The clock a worker process runs on, as its supervisor sees it. On simulated cards every process
// runs on its own machine clock, which the host's emulation of the cards' work holds back: the
// worker's clock can stand still for seconds while the supervisor's runs on (at a machine's
// clock_scale, a hundred times faster than real time). A worker on simulated cards therefore
// publishes its clock in a small file beside its journal, and the supervisor's watchdog counts the
// worker's allowances in it. A worker on real cards publishes nothing: both run on the host's
// steady clock.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace xk {

// "<journal>.clock": the worker's clock in milliseconds, as decimal text.
std::string workerClockPath(const std::string& journal_path);

// The milliseconds last published at `path`; nothing when the file is absent or not a number.
std::optional<int64_t> readWorkerClockMs(const std::string& path);

// Publishes the process clock (core/clock.h) at `path` every 100 ms of real time, from construction
// to destruction, which removes the file; an empty path publishes nothing. Each value replaces the last whole (written to a
// temporary file, then renamed), so a reader never sees a torn number.
class WorkerClockBeat {
 public:
  explicit WorkerClockBeat(std::string path);
  ~WorkerClockBeat();
  WorkerClockBeat(const WorkerClockBeat&) = delete;
  WorkerClockBeat& operator=(const WorkerClockBeat&) = delete;

 private:
  void publish() const;

  std::string m_path;
  std::atomic<bool> m_stop{false};
  std::thread m_thread;
};

}  // namespace xk
