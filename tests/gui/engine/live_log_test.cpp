#include "gui/engine/live_log.h"

#include "core/texts.h"
#include "gui/engine/journal_lines.h"
#include "tests/support/build_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace xk::gui::live_log_test {
namespace {

using nlohmann::json;

constexpr int64_t kT0 = 1767225600000;  // 2026-01-01 00:00:00 UTC

GuiEvent event(GuiEvent::Kind kind, int64_t at, const std::string& text = "") {
  GuiEvent e;
  e.kind = kind;
  e.at_ms = at;
  e.step = kind == GuiEvent::StepStart || kind == GuiEvent::StepDone ? text : std::string();
  if (kind == GuiEvent::Log || kind == GuiEvent::Phase) e.text = text;
  return e;
}

void push(GuiRunState& state, GuiEvent e) { pushGuiEvent(state, std::move(e)); }

std::vector<std::string> texts(const GuiRunState& state) {
  std::vector<std::string> out;
  for (const LogLine& line : state.display.log) out.push_back(line.text);
  return out;
}

TEST(LiveLog, AHeatWindowIsWrittenWhenTheNextOneBeginsWithItsPeaks) {
  GuiRunState state;
  push(state, event(GuiEvent::StepStart, kT0, "burnin"));
  push(state, event(GuiEvent::Log, kT0 + 1000, "hotspot temp"));
  GuiEvent second = event(GuiEvent::Log, kT0 + 61000, "power + hotspot temp");
  second.peaks.has_hotspot = true;
  second.peaks.hotspot_peak = 83.0f;
  second.peaks.has_power = true;
  second.peaks.power_peak = 301;
  second.peaks.power_sum = 574;
  second.peaks.power_count = 2;
  push(state, std::move(second));
  drainGuiEvents(state);
  const auto& log = state.display.log;
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].style, 1);
  EXPECT_EQ(log[0].text.rfind("Starting BURNIN", 0), 0u) << log[0].text;
  const std::string& line = log[1].text;
  EXPECT_EQ(line.rfind("BURNIN / HOTSPOT TEMP (", 0), 0u) << line;
  EXPECT_NE(line.find(") = Hotspot temp 83.0 peak"), std::string::npos) << line;
  EXPECT_EQ(line.find("power"), std::string::npos) << line;  // the window's axes hold hotspot only
  EXPECT_EQ(log[1].at_ms, kT0 + 1000);                       // stamped with the first line's time
  EXPECT_EQ(log[1].style, 0);
  EXPECT_EQ(state.display.activity, "power + hotspot temp");
}

TEST(LiveLog, FinishLinesPhaseOutcomesAndRates) {
  GuiRunState state;
  push(state, event(GuiEvent::StepStart, kT0, "gemm"));
  GuiEvent label = event(GuiEvent::Log, kT0 + 100, "fp16");
  label.live_count = 3;
  push(state, std::move(label));
  GuiEvent measured = event(GuiEvent::Phase, kT0 + 5000);
  measured.outcome = 4;
  measured.live_count = 4;
  measured.live_value = 412.3;
  measured.live_unit = "TFLOP/s";
  push(state, std::move(measured));
  GuiEvent unsupported = event(GuiEvent::Phase, kT0 + 6000, "fp8");
  unsupported.outcome = 5;
  push(state, std::move(unsupported));
  GuiEvent done = event(GuiEvent::StepDone, kT0 + 125900, "gemm");
  done.step_status = Status::Pass;
  push(state, std::move(done));
  drainGuiEvents(state);
  const auto& log = state.display.log;
  ASSERT_EQ(log.size(), 4u) << ::testing::PrintToString(texts(state));
  EXPECT_EQ(log[1].text, "GEMM / FP16 (Half-Precision Floating-Point) = measured, no verdict yet (412 TFLOP/s)");
  EXPECT_EQ(log[1].style, 0);
  EXPECT_EQ(log[1].at_ms, kT0 + 100);
  EXPECT_EQ(log[2].text.rfind("GEMM / FP8", 0), 0u);
  EXPECT_NE(log[2].text.find(" = not supported on this card"), std::string::npos) << log[2].text;
  EXPECT_EQ(log[2].style, 2);
  EXPECT_EQ(log[3].text, "Finished GEMM in 02:05");
  EXPECT_EQ(state.display.steps.size(), 1u);
  EXPECT_DOUBLE_EQ(state.display.steps[0].seconds, 125.9);
}

TEST(LiveLog, TheRunFinishedEventWritesChangedStepsTheNoteAndTheOutcome) {
  GuiRunState state;
  state.m_local_only = true;
  push(state, event(GuiEvent::StepStart, kT0, "gemm"));
  GuiEvent done = event(GuiEvent::StepDone, kT0 + 2000, "gemm");
  done.step_status = Status::Pass;
  push(state, std::move(done));
  GuiEvent finished = event(GuiEvent::RunFinished, kT0 + 3000);
  StepRecord voided;
  voided.name = "gemm";
  voided.status = Status::Inconclusive;  // voided by a driver reset after the step
  finished.steps.push_back(voided);
  finished.run_file = "/tmp/r.run.cbor";
  finished.unavailable_steps = {"codec"};
  finished.assessment = json{{"gpu_index", 0},
                             {"tldr", {{{"line", 1}, {"key", "tldr.word.fault"}}, {{"line", 1}, {"key", "tldr.head.fault.vram"}}}}};
  finished.exit_class = 2;
  push(state, std::move(finished));
  drainGuiEvents(state);
  const std::vector<std::string> lines = texts(state);
  ASSERT_EQ(lines.size(), 6u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[2], "GEMM = [N/A ]");
  EXPECT_EQ(lines[3],
            "1 test(s) did not run -- this build has no module for them on this type of card: codec.");
  EXPECT_EQ(lines[4], "Results stay on this computer, nothing was sent: /tmp/r.run.cbor");
  EXPECT_EQ(lines[5], "FAULTY: video memory returns wrong data.");
  EXPECT_EQ(state.display.log[5].style, 4);
  EXPECT_EQ(state.display.phase, 2);
  EXPECT_EQ(state.display.exit_class, 2);
  EXPECT_DOUBLE_EQ(state.display.steps[0].seconds, 2.0);  // carried over from the step's own record

  // A stopped run whose record was not written: no note, no conclusion.
  GuiRunState stopped;
  stopped.m_local_only = true;
  GuiEvent nothing = event(GuiEvent::RunFinished, kT0);
  nothing.stopped = true;
  push(stopped, std::move(nothing));
  drainGuiEvents(stopped);
  ASSERT_EQ(texts(stopped), std::vector<std::string>{"No conclusion recorded."});
  EXPECT_EQ(stopped.display.log[0].style, 7);
}

TEST(LiveLog, QuietStepsTheLogLimitAndClearingTheResult) {
  GuiRunState state;
  // A quiet step: no start or phase lines; its text only changes the activity.
  push(state, event(GuiEvent::StepStart, kT0 + 10, "codec"));
  push(state, event(GuiEvent::Log, kT0 + 20, "decoding"));
  push(state, event(GuiEvent::Phase, kT0 + 30, "decoding"));
  GuiEvent done = event(GuiEvent::StepDone, kT0 + 900, "codec");
  done.step_status = Status::Fail;
  push(state, std::move(done));
  drainGuiEvents(state);
  ASSERT_EQ(state.display.log.size(), 1u) << ::testing::PrintToString(texts(state));
  EXPECT_EQ(state.display.log[0].at_ms, kT0 + 10);  // stamped with the step's start
  EXPECT_EQ(state.display.log[0].text.rfind("CODEC", 0), 0u);
  EXPECT_NE(state.display.log[0].text.find(" = [FAIL]"), std::string::npos);
  EXPECT_EQ(state.display.log[0].style, 4);
  for (int i = 0; i < 401; ++i) appendLogLine(state, kT0, "line " + std::to_string(i), 0);
  EXPECT_EQ(state.display.log.size(), 400u);
  EXPECT_EQ(state.display.log_dropped, 2u);
  EXPECT_EQ(state.display.log.back().text, "line 400");
  push(state, event(GuiEvent::RunFinished, kT0));
  drainGuiEvents(state);
  const size_t lines = state.display.log.size();
  clearRunResult(state);
  EXPECT_EQ(state.display.phase, 0);
  EXPECT_EQ(state.display.log.size(), lines);
  EXPECT_EQ(state.display.log_dropped, 3u);
}

// A step's failing phases add up its errors as they come: a phase's count, or one when it names
// none; passing phases add nothing, and the next step starts again from none.
TEST(LiveLog, AStepsErrorsAddUpAsItsPhasesFail) {
  GuiRunState state;
  const auto push = [&](int32_t kind, const std::string& step, PhaseOutcome outcome = 0, const std::string& detail = "") {
    GuiEvent e;
    e.kind = kind;
    e.at_ms = kT0;
    e.step = step;
    e.text = "pattern";
    e.outcome = outcome;
    e.detail = detail;
    pushGuiEvent(state, std::move(e));
    drainGuiEvents(state);
  };
  push(GuiEvent::StepStart, "vram");
  EXPECT_EQ(state.display.step_errors, 0);
  push(GuiEvent::Phase, "vram", 2, "12 mismatches");
  push(GuiEvent::Phase, "vram", 0);
  push(GuiEvent::Phase, "vram", 2, "not measured");
  EXPECT_EQ(state.display.step_errors, 13);
  push(GuiEvent::StepStart, "gemm");
  EXPECT_EQ(state.display.step_errors, 0);
  EXPECT_EQ(phaseErrorCount("3 mismatches"), 3);
  EXPECT_EQ(phaseErrorCount(""), 1);
  EXPECT_EQ(phaseErrorCount("0 mismatches"), 1);
}

// A phase's detail is a check's English evidence, as its record keeps it; the log of a desktop in
// another language shows it in the reader's words, as the console does.
TEST(LiveLog, APhasesEvidenceReadsInTheDesktopsLanguage) {
  const std::string binary = XK_TEST_BINARY;
  ::setenv("XK_RESOURCE_DIR", (binary.substr(0, binary.find_last_of('/')) + "/resources").c_str(), 1);
  loadLanguage("ru");
  GuiRunState state;
  push(state, event(GuiEvent::StepStart, kT0, "gemm"));
  GuiEvent failed = event(GuiEvent::Phase, kT0 + 100, "fp16");
  failed.outcome = 2;
  failed.detail = "NOT bit-exact  (3 of 1048576 words differ)";
  push(state, std::move(failed));
  drainGuiEvents(state);
  const std::vector<std::string> lines = texts(state);
  loadLanguage("en");
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_NE(lines[1].find(" = НЕ побитово точно  (различаются 3 из 1048576 слов)"), std::string::npos) << lines[1];
  EXPECT_EQ(lines[1].find("words differ"), std::string::npos) << lines[1];
}

TEST(JournalLines, StylesOfTimeCapitalWordAndValue) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(journalLineText(kT0 + 3723000, "x"), "[01:02:03] x\n");
  struct Case {
    std::string text;
    int tone;
    std::string styles;
  } cases[] = {
      {"GEMM runs now", 0, "BBBBBBBBBBA" "CCCC" "AAAAAAAAAA"},
      {"a B c DE", 0, "BBBBBBBBBBA" "AAAAAA" "CC" "A"},
      {"VRAM = [FAIL]", 4, "BBBBBBBBBBA" "CCCCAAA" "EEEEEEE"},
      {"all red", 4, "BBBBBBBBBBA" "EEEEEEEE"},
      {"DIM LINE", 2, std::string(20, 'B')},
      // A folder's capitals are part of its path, never a mark; a mark stops before a path.
      {"Results stay on this computer: /tmp/QV_DATA/tmp.AbCD", 0, "BBBBBBBBBBA" + std::string(53, 'A')},
      {"kept in /home/ann/GPU/runs", 0, "BBBBBBBBBBA" + std::string(27, 'A')},
      {"SAVED /tmp/X", 0, "BBBBBBBBBBA" "CCCCC" "AAAAAAAA"},
      {"see QVs and GPU.", 0, "BBBBBBBBBBA" "AAAAAAAAAAAA" "CCC" "AA"},
  };
  for (const Case& c : cases) {
    const std::string line = journalLineText(kT0, c.text);
    EXPECT_EQ(journalLineStyles(line, c.tone), c.styles) << c.text;
  }
  const std::string line = "[00:00:00] A\n";
  EXPECT_EQ(ansiJournalLine(line, journalLineStyles(line, 0), false), line);
  EXPECT_EQ(ansiJournalLine("ab", "BC", true), "\x1b[90ma\x1b[96mb\x1b[0m");
}

}  // namespace
}  // namespace xk::gui::live_log_test
