/*
 * Wraps a configuration's phase hook so that phases also reach standard output at a limited rate.
 * A phase goes first to the earlier hook, then to a shared PhaseLines, which either counts it or
 * formats one line and passes it to its writer.
 */
#include "cli/phase_lines.h"

#include <cstdio>
#include <memory>

#include "core/clock.h"
#include "core/texts.h"
#include "report/evidence_words.h"
#include "report/console.h"

namespace xk {

namespace {

// A module's detail may run over lines and hundreds of characters; the console line holds its start.
constexpr size_t kPhaseDetailChars = 120;
constexpr int kPhaseClearWidth = 96;

std::string phaseDetailLine(const std::string& text) {
  std::string line;
  for (char c : text) line.push_back(c == '\n' || c == '\r' || c == '\t' ? ' ' : c);
  if (line.size() > kPhaseDetailChars) {
    // Example: a three-byte character at bytes 118 to 120 puts a continuation byte at 120, so the
    // cut steps back to 118 and the character is dropped whole. The result is at most 123 bytes.
    size_t cut = kPhaseDetailChars;
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;  // a whole UTF-8 character
    line = line.substr(0, cut) + "...";
  }
  return line;
}

}  // namespace

PhaseLines::PhaseLines(Writer writer) : m_write(std::move(writer)) {}

const char* phaseOutcomeWord(PhaseOutcome outcome) {
  switch (outcome) {
    case 0: return tr("cli.phase.ok");
    case 1: return tr("cli.phase.warning");
    case 2: return tr("cli.phase.fail");
    case 3: return tr("cli.phase.not_measured");
    default: return tr("cli.phase.done");
  }
}

void PhaseLines::onPhase(const std::string& phase, PhaseOutcome outcome, const std::string& detail) {
  std::string line;
  {
    std::lock_guard<std::mutex> hold(m_lock);
    const int64_t now = clock().nowMs();
    // After a line at 0 ms, phases at 2000 and 4999 are counted and one at 5000 prints with "(+2
    // more)". m_printed lets the first phase through whatever the clock reads.
    if (m_printed && now - m_last_ms < kPhaseLineGapMs) {
      ++m_skipped;
      return;
    }
    line = "  - " + phase + ": " + phaseOutcomeWord(outcome);
    if (!detail.empty()) line += " -- " + phaseDetailLine(localizedEvidence(detail));
    if (m_skipped > 0) line += " (+" + std::to_string(m_skipped) + " more)";
    line += "\n";
    m_printed = true;
    m_last_ms = now;
    m_skipped = 0;
  }
  // Written after the lock is released, so a slow console does not hold up other threads reporting
  // phases.
  if (m_write) m_write(line);
}

void hookConsolePhases(TestConfig& config) {
  // On a terminal a progress bar may hold the line: it is blanked first, and the bar redraws below.
  const std::string clear = stdoutIsConsole() ? "\r" + std::string(kPhaseClearWidth, ' ') + "\r" : std::string();
  // Shared because the hook is a copyable std::function while PhaseLines holds a mutex; copies of
  // the configuration thus share one time gap and one skip count.
  auto lines = std::make_shared<PhaseLines>([clear](const std::string& line) {
    const std::string text = clear + line;
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  });
  config.on_phase = [before = config.on_phase, lines](const std::string& phase, PhaseOutcome outcome,
                                                      const std::string& detail) {
    if (before) before(phase, outcome, detail);
    lines->onPhase(phase, outcome, detail);
  };
}

}  // namespace xk
