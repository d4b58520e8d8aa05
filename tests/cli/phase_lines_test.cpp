#include "cli/phase_lines.h"

#include <gtest/gtest.h>

#include "tests/support/manual_clock.h"

namespace xk::phase_lines_test {
namespace {

// Phases arriving faster than one line per gap: the first is printed, the ones within the gap are
// counted into the next printed line.
TEST(PhaseLines, AtMostOneLinePerGapTheRestCounted) {
  test::ManualClock manual;
  test::ScopedClock scoped(manual);
  std::string out;
  PhaseLines lines([&](const std::string& line) { out += line; });
  const struct {
    int64_t after_ms;
    const char* phase;
    PhaseOutcome outcome;
    const char* detail;
  } calls[] = {
      {0, "fp32", 0, ""},
      {1000, "fp16", 2, "3 of 4096 words differ"},
      {1000, "bf16", 0, ""},
      {kPhaseLineGapMs, "tf32", 3, "line one\nline two"},
      {kPhaseLineGapMs - 1, "fp64", 1, ""},
      {1, "int8", 0, ""},
  };
  for (const auto& c : calls) {
    manual.advance(c.after_ms);
    lines.onPhase(c.phase, c.outcome, c.detail);
  }
  EXPECT_EQ(out,
            "  - fp32: ok\n"
            "  - tf32: not measured -- line one line two (+2 more)\n"
            "  - int8: ok (+1 more)\n");
}

TEST(PhaseLines, ALongDetailIsCutOnACharacter) {
  std::string out;
  PhaseLines lines([&](const std::string& line) { out += line; });
  std::string detail(119, 'x');
  detail += "\xc3\xa9tail";  // a two-byte character straddles the cut
  lines.onPhase("march", 2, detail);
  EXPECT_EQ(out, "  - march: FAIL -- " + std::string(119, 'x') + "...\n");
}

TEST(PhaseLines, TheHookKeepsTheHookItHad) {
  TestConfig config;
  std::vector<std::string> seen;
  config.on_phase = [&](const std::string& phase, PhaseOutcome, const std::string&) { seen.push_back(phase); };
  hookConsolePhases(config);
  testing::internal::CaptureStdout();
  config.on_phase("at start", 1, "the card was warm");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(seen, std::vector<std::string>{"at start"});
  EXPECT_EQ(out, "  - at start: warning -- the card was warm\n");
}

}  // namespace
}  // namespace xk::phase_lines_test
