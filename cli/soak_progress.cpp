#include "cli/soak_progress.h"

#include <algorithm>
#include <cstdio>
#include <mutex>

#include "core/clock.h"
#include "report/console.h"

namespace xk {
namespace {

constexpr int kCells = 32;
constexpr int64_t kPeriodMs = 250;
constexpr int kClearWidth = 96;

struct StressLabel {
  std::mutex lock;
  std::string text;
};

StressLabel& stressLabel() {
  static StressLabel label;
  return label;
}

void setStressLabel(const std::string& text) {
  StressLabel& label = stressLabel();
  std::lock_guard<std::mutex> hold(label.lock);
  label.text = text;
}

// What the soak last published of its clock; `published` is false until it does.
struct SoakClockReading {
  std::mutex lock;
  bool published = false;
  double elapsed_s = 0, planned_s = 0;
};

SoakClockReading& soakClockReading() {
  static SoakClockReading reading;
  return reading;
}

void publishSoakClock(double elapsed_s, double planned_s) {
  SoakClockReading& r = soakClockReading();
  std::lock_guard<std::mutex> hold(r.lock);
  r.published = true;
  r.elapsed_s = elapsed_s;
  r.planned_s = planned_s;
}

void forgetSoakClock() {
  SoakClockReading& r = soakClockReading();
  std::lock_guard<std::mutex> hold(r.lock);
  r.published = false;
}

void writeStdout(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string currentStressLabel() {
  StressLabel& label = stressLabel();
  std::lock_guard<std::mutex> hold(label.lock);
  return label.text;
}

void hookStressLabel(TestConfig& config) { config.on_stress_label = setStressLabel; }

void hookSoakClock(TestConfig& config) { config.on_soak_clock = publishSoakClock; }

namespace cli {

std::string progressLine(double elapsed_s, double total_s, const std::string& label) {
  const double fraction = elapsed_s >= total_s ? 1.0 : elapsed_s / total_s;
  const int filled = static_cast<int>(fraction * kCells);
  std::string line = "\r  [";
  for (int i = 0; i < kCells; ++i) line += i < filled ? '#' : '.';
  char tail[96];
  std::snprintf(tail, sizeof tail, "] %3.0f%%  %.0fs / %.0fs", fraction * 100.0, elapsed_s, total_s);
  line += tail;
  if (!label.empty()) line += "  Stress: " + label;
  line += "      ";
  return line;
}

SoakProgress::SoakProgress(int32_t total_s, bool soak_clock)
    : SoakProgress(stdoutIsConsole() ? total_s : 0, writeStdout, soak_clock) {}

SoakProgress::SoakProgress(int32_t total_s, ProgressWriter writer, bool soak_clock)
    : m_total_s(total_s), m_write(std::move(writer)), m_soak_clock(soak_clock) {
  if (m_soak_clock) forgetSoakClock();
  if (m_total_s <= 0 || !m_write) {
    m_total_s = 0;
    return;
  }
  m_worker = std::thread([this] { draw(); });
}

SoakProgress::~SoakProgress() { stop(); }

void SoakProgress::draw() {
  Clock& c = clock();
  const int64_t start_ns = c.nowNs();
  if (m_stop.load()) return;
  for (;;) {
    double elapsed = static_cast<double>(c.nowNs() - start_ns) / 1e9;
    double total = m_total_s;
    if (m_soak_clock) {
      SoakClockReading& r = soakClockReading();
      std::lock_guard<std::mutex> hold(r.lock);
      elapsed = r.published ? r.elapsed_s : 0;
      if (r.published) total = r.planned_s;
    }
    m_write(progressLine(elapsed, total, currentStressLabel()));
    const int64_t deadline = c.nowMs() + kPeriodMs;
    for (int64_t now = c.nowMs(); now < deadline && !m_stop.load(); now = c.nowMs())
      c.sleepMs(std::min<int64_t>(deadline - now, kPeriodMs));
    if (m_stop.load()) return;
  }
}

void SoakProgress::stop() {
  if (m_stop.exchange(true) || !m_worker.joinable()) return;
  m_worker.join();
  m_worker = std::thread();
  m_write("\r" + std::string(kClearWidth, ' ') + "\r");
  setStressLabel("");
}

}  // namespace cli
}  // namespace xk
