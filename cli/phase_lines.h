// The console's lines of a step's phases: what a module tells the desktop through `on_phase` ("fp16",
// "march", "at start"...), printed while the step runs so that a long step shows it is working. At
// most one line every kPhaseLineGapMs of the process clock; the phases in between are counted into
// the next line. Plain text, no colour, whatever standard output is.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/test_config.h"

namespace xk {

inline constexpr int64_t kPhaseLineGapMs = 5000;

class PhaseLines {
 public:
  // Receives each whole line, its line feed included.
  using Writer = std::function<void(const std::string&)>;
  explicit PhaseLines(Writer writer);

  // One phase of a module: printed as "  - <phase>: <outcome>[ -- <detail>]" unless a line was
  // printed less than kPhaseLineGapMs ago; a printed line after skipped ones ends with
  // " (+<n> more)". Called from any thread.
  void onPhase(const std::string& phase, PhaseOutcome outcome, const std::string& detail);

 private:
  Writer m_write;
  std::mutex m_lock;
  bool m_printed = false;
  int64_t m_last_ms = 0;
  int32_t m_skipped = 0;
};

// The word of a module's phase outcome: 0 "ok", 1 "warning", 2 "FAIL", 3 "not measured", else
// "done".
const char* phaseOutcomeWord(PhaseOutcome outcome);

// Makes the configuration's phase hook print the phases on standard output (through one PhaseLines
// for the configuration), after calling the hook it already had.
void hookConsolePhases(TestConfig& config);

}  // namespace xk
