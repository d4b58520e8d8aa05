// The console line of a timed step: a bar of elapsed time against the planned seconds, redrawn by a
// thread of its own every 250 ms, with the label of the load a module says it applies. The soak's
// bar reads the soak's own clock (its windows' seconds against their plan), any other bar the
// process clock from its start.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "core/test_config.h"

namespace xk {
namespace cli {

// Receives each text the bar writes, already whole (a line, or the clearing blanks).
using ProgressWriter = std::function<void(const std::string&)>;

class SoakProgress {
 public:
  // Draws on standard output, and only when it is a terminal and total_s is above 0; otherwise
  // the bar is inert. A thread that cannot start raises std::system_error to the creator. With
  // `soak_clock` the bar shows what the soak last published through the hook of `hookSoakClock`
  // (0 s of total_s until it publishes), and forgets what an earlier soak published.
  explicit SoakProgress(int32_t total_s, bool soak_clock = false);
  // Draws through writer whatever standard output is (still nothing for total_s of 0 or less).
  SoakProgress(int32_t total_s, ProgressWriter writer, bool soak_clock = false);
  ~SoakProgress();
  SoakProgress(const SoakProgress&) = delete;
  SoakProgress& operator=(const SoakProgress&) = delete;

  // Ends the drawing, blanks the line and forgets the stress label; inert afterwards. Safe to call
  // twice and on an inert bar.
  void stop();

 private:
  void draw();

  int32_t m_total_s = 0;
  ProgressWriter m_write;
  bool m_soak_clock = false;
  std::atomic<bool> m_stop{false};
  std::thread m_worker;
};

// One drawing of the bar: "\r  [" 32 cells "] <percent>%  <elapsed>s / <total>s", then
// "  Stress: <label>" when the label is not empty, then six blanks.
std::string progressLine(double elapsed_s, double total_s, const std::string& label);

}  // namespace cli

// Points the configuration's stress-label hook at the label the bar shows.
void hookStressLabel(TestConfig& config);
// The label the bar shows now (empty when none).
std::string currentStressLabel();
// Points the configuration's soak-clock hook at the reading a soak's bar shows.
void hookSoakClock(TestConfig& config);

}  // namespace xk
