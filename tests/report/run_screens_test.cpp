#include "report/run_screens.h"

#include <gtest/gtest.h>

#include <pty.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include "hal/telemetry/mock_telemetry.h"

#include "cli/cli_suite_callbacks.h"
#include "report/test_banner.h"

namespace xk::run_screens_test {
namespace {

ModuleResult mod(const std::string& name, Status s) {
  ModuleResult m;
  m.module = name;
  m.status = s;
  return m;
}

TEST(ResultScreen, RowsBarsAndTheNotInBuildNote) {
  std::string screen = formatResultScreen(
      {mod("gemm", Status::Pass), mod("vram", Status::Fail), mod("perf", Status::Warning),
       mod("codec", Status::Inconclusive)},
      nlohmann::json::object(), {"raytrace", "codec"}, false, 100);
  EXPECT_EQ(screen,
            "\n==================== RESULT ====================\n"
            "          gemm\n"
            "  [FAIL]  vram\n"
            "  [WARN]  perf\n"
            "  [N/A ]  codec\n" +
                std::string(47, '-') +
                "\n"
                "  No conclusion recorded.\n"
                "  2 test(s) did not run -- this build has no module for them on this type of card: raytrace, "
                "codec.\n" +
                std::string(47, '=') + "\n");
}

TEST(ResultScreen, TheNoteWrapsWithAHangingIndentAfterABlankLine) {
  const auto doc = nlohmann::json::parse(R"({"assessment": {"cards": [
      {"gpu_index": 0, "tldr": [{"line": 1, "key": "tldr.word.no_faults_found"}]},
      {"gpu_index": 1, "tldr": [{"line": 1, "key": "tldr.word.no_faults_found"}]}]}})");
  const std::string screen = formatResultScreen({}, doc, {"raytrace", "codec"}, false, 40);
  EXPECT_NE(screen.find("    NO FAULTS FOUND\n\n  2 test(s) did not run -- this build\n      has no module for them on this\n"
                        "      type of card: raytrace, codec.\n===="),
            std::string::npos)
      << screen;
}

TEST(ExitCodeForStatus, OneCodePerStatus) {
  EXPECT_EQ(exitCodeForStatus(Status::Pass), 0);
  EXPECT_EQ(exitCodeForStatus(Status::Warning), 1);
  EXPECT_EQ(exitCodeForStatus(Status::Fail), 2);
  EXPECT_EQ(exitCodeForStatus(Status::Inconclusive), 3);
  EXPECT_EQ(exitCodeForStatus(static_cast<Status>(9)), 3);
}

TEST(AcceleratorLines, NameOrUnidentified) {
  Inventory inv;
  inv.gpus.resize(2);
  inv.gpus[0].ctx.index = 0;
  inv.gpus[0].ctx.props.model = "Simulated RTX";
  inv.gpus[1].ctx.index = 1;
  testing::internal::CaptureStdout();
  printAcceleratorLines(inv);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "\nAccelerator: GPU 0 - Simulated RTX\n\nAccelerator: GPU 1 - (unidentified)\n");
}

TEST(ConsoleCallbacks, BannerAtStartReportAtTheEnd) {
  std::vector<std::string> hooked;
  SuiteCallbacks cb = makeCliSuiteCallbacks(TestConfig{}, [&](const std::string& step, const ModuleResult&,
                                                              const Inventory&) { hooked.push_back(step); });
  SuiteStep pulse;
  pulse.name = "pulse";
  pulse.timed = true;
  SuiteStep soak;
  soak.name = "burnin";
  soak.timed = true;
  SuiteStep odd;
  odd.name = "perff";
  testing::internal::CaptureStdout();
  cb.on_start(pulse);
  cb.on_start(soak);
  cb.on_start(odd);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "\n\n== TEST: di/dt (a modulated current square wave swept across the kHz band)\n"
            "   asks whether the board's power delivery survives the current STEP, not the heat\n\n"
            "\n\n== TEST: burnin (sustained per-SM correctness while hot)\n"
            "   re-checks correctness while the GPU is hot under load, can take long time\n\n");
  cb.on_done(pulse, ModuleResult{}, Inventory{});
  EXPECT_EQ(hooked, std::vector<std::string>{"pulse"});
  EXPECT_FALSE(static_cast<bool>(cb.on_skipped));
}

TEST(ConfirmHeavyLoad, YesAndANonTerminalInputGoOnWithoutAsking) {
  CliOptions yes;
  yes.yes = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(confirmHeavyLoad(yes, Inventory{}, "collect"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.rfind("\nNOTE: 'collect' drives the GPU(s) to MAXIMUM power and heat", 0), 0u);
  EXPECT_EQ(out.find("Proceed?"), std::string::npos);
}

// Runs the confirmation with a terminal on standard input that holds the typed text.
bool confirmWithTyped(const std::string& typed, const Inventory& inventory, std::string& out) {
  int master = -1, slave = -1;
  if (::openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) throw std::runtime_error("openpty");
  if (!typed.empty()) {
    EXPECT_EQ(::write(master, typed.data(), typed.size()), static_cast<ssize_t>(typed.size()));
  }
  if (typed.find('\n') == std::string::npos) {
    char eof = 4;  // end of input at the prompt
    EXPECT_EQ(::write(master, &eof, 1), 1);
  }
  int saved = ::dup(STDIN_FILENO);
  ::dup2(slave, STDIN_FILENO);
  std::clearerr(stdin);
  testing::internal::CaptureStdout();
  bool answer = confirmHeavyLoad(CliOptions{}, inventory, "burnin");
  out = testing::internal::GetCapturedStdout();
  ::dup2(saved, STDIN_FILENO);
  std::clearerr(stdin);
  ::close(saved);
  ::close(slave);
  ::close(master);
  return answer;
}

TEST(ConfirmHeavyLoad, OnATerminalOnlyAnAnswerStartingWithYGoesOn) {
  struct Case {
    const char* typed;
    bool go;
  } cases[] = {{"Y\n", true}, {"yes\n", true}, {"\n", false}, {"n\n", false}, {" y\n", false}, {"", false}};
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(confirmWithTyped(c.typed, Inventory{}, out), c.go) << "[" << c.typed << "]";
    EXPECT_NE(out.find("Proceed? [y/N] "), std::string::npos);
  }
}

TEST(ConfirmHeavyLoad, ABusyCardIsWarnedAboutFrom30Percent) {
  std::vector<std::unique_ptr<MockTelemetry>> devices;
  Inventory inv;
  for (uint32_t pct : {29u, 30u, 95u}) {
    MockCard card;
    card.utilization.gpu_pct = pct;
    card.utilization.state = ReadingState::collected;
    devices.push_back(std::make_unique<MockTelemetry>(card));
    GpuInfo info;
    info.ctx.index = static_cast<int32_t>(inv.gpus.size());
    info.ctx.telemetry = devices.back().get();
    inv.gpus.push_back(info);
  }
  inv.gpus.emplace_back();  // no telemetry: passed over
  inv.gpus.back().ctx.index = 3;
  CliOptions yes;
  yes.yes = true;
  testing::internal::CaptureStdout();
  EXPECT_TRUE(confirmHeavyLoad(yes, inv, "burnin"));
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out.find("GPU 0 looks busy"), std::string::npos);
  EXPECT_NE(out.find("WARNING: GPU 1 looks busy (30% util) -- another workload may be running.\n"), std::string::npos);
  EXPECT_NE(out.find("WARNING: GPU 2 looks busy (95% util)"), std::string::npos);
  EXPECT_EQ(out.find("Proceed?"), std::string::npos);
}

}  // namespace
}  // namespace xk::run_screens_test
