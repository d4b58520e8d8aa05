#include "runner/worker_clock.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <system_error>

#include "core/clock.h"

namespace xk {

std::string workerClockPath(const std::string& journal_path) { return journal_path + ".clock"; }

std::optional<int64_t> readWorkerClockMs(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  char buf[32] = {};
  in.read(buf, sizeof buf - 1);
  const char* end = buf + in.gcount();
  int64_t ms = 0;
  auto [ptr, ec] = std::from_chars(buf, end, ms);
  if (ec != std::errc() || ptr == buf || ms < 0) return std::nullopt;
  return ms;
}

WorkerClockBeat::WorkerClockBeat(std::string path) : m_path(std::move(path)) {
  if (m_path.empty()) return;
  publish();
  // The beat is a sampling cadence of real time, not a schedule of the run: it must go on while the
  // machine's clock is held, so it sleeps on the host's clock, not the process clock.
  m_thread = std::thread([this] {
    while (!m_stop.load()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      publish();
    }
  });
}

WorkerClockBeat::~WorkerClockBeat() {
  m_stop.store(true);
  if (m_thread.joinable()) m_thread.join();
  if (!m_path.empty()) std::remove(m_path.c_str());
}

void WorkerClockBeat::publish() const {
  const std::string text = std::to_string(clock().nowMs());
  const std::string temp = m_path + ".tmp";
  {
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (!out) return;
    out << text;
    if (!out) return;
  }
  std::rename(temp.c_str(), m_path.c_str());
}

}  // namespace xk
