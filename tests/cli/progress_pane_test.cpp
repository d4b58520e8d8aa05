// The progress bar of a timed step on a real terminal: a run of the pulse step alone, and a burn-in,
// in a tmux pane.
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>
#include <string>

#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux_pane.h"

namespace xk::progress_pane_test {
namespace {

// The pulse step alone at its 30 s, on a card ten times faster than real time: about 3 s of bar,
// drawn against the 32 s its sweep runs (1.75 s of warm-up, four candidates of 1.05 s, thirteen
// rungs of 2 s).
constexpr const char* kPulseStepAlone = R"({"bandwidth": false, "selftest": false, "silicon": false, "sparsity": false,
    "topology": false, "nccl": false, "vram": false, "compute": false, "perf": false, "raytrace": false, "gfx_verify": false,
    "jpeg": false, "soak_s_sum": 0,
    "pulse_seconds": 30})";

TEST(ProgressPane, ATimedStepDrawsItsBarOnTheTerminalAndClearsItBeforeItsReport) {
  test::TempDir dir;
  dir.write("store/gui_custom_suite.json", kPulseStepAlone);
  const std::string machine = dir.write(
      "machine.json", R"({"clock_scale": 10, "work_scale": 1, "cards": [{"vendor": "nvidia", "sm_count": 4}]})");
  const std::string raw = test::paneOutput(
      dir.path(),
      "env -u XK_VENDOR XK_SIM_GPUS=" + machine + " XK_DATA_DIR=" + dir.path() + "/store " + XK_TEST_BINARY +
          " --yes --no-upload collect --profile custom --out-dir " + dir.path() + "/out",
      120);
  const size_t banner = raw.find("== TEST: di/dt");
  ASSERT_NE(banner, std::string::npos) << raw;
  const std::string clear = "\r" + std::string(96, ' ') + "\r";
  const size_t cleared = raw.find(clear, banner);
  ASSERT_NE(cleared, std::string::npos) << raw;
  // Every drawing between the banner and the clear is one bar line of 32 cells against 32 s.
  const std::string drawn = raw.substr(banner, cleared - banner);
  const std::regex line(R"(\r  \[[#.]{32}\] +\d+%  \d+s / 32s      )");
  const auto lines = std::distance(std::sregex_iterator(drawn.begin(), drawn.end(), line), std::sregex_iterator());
  EXPECT_GE(lines, 2) << drawn;
  EXPECT_NE(drawn.find("\r  [" + std::string(32, '.') + "]   0%  0s / 32s"), std::string::npos) << drawn;
  // The step's report comes after the clear, on a clean line.
  EXPECT_NE(raw.find("rungs driven", cleared), std::string::npos) << raw.substr(cleared);
}

// The burn-in's bar reads the soak's own clock: from 0 s when the window opens, against the
// window's plan, never past 100 % nor past its plan, and never past the seconds the report's "ran"
// line says the window ran. (On the process clock from the step's start it counted the probes, the
// preparation and the read-back too, and drew "100%  12s / 8s".) How close to the end its last
// drawing comes is how soon the host ran the bar's thread after the soak's last reading, which the
// bar does not decide, so only its moving on from 0 s is held. Each card has 1 GiB: at the
// default 4 GiB the burn-in held over 5 GiB of the host's memory, and a host running many tests at
// once ended it.
TEST(ProgressPane, TheBurninsBarReadsTheSoaksClockAndAgreesWithItsRanLine) {
  for (const char* vendor : {"nvidia", "amd"}) {
    SCOPED_TRACE(vendor);
    test::TempDir dir;
    const std::string machine = dir.write(
        "machine.json", std::string(R"({"cards": [{"vendor": ")") + vendor + R"(", "vram_bytes": 1073741824}]})");
    const std::string raw = test::paneOutput(
        dir.path(),
        "env -u XK_VENDOR XK_SIM_GPUS=" + machine + " XK_DATA_DIR=" + dir.path() + "/store " +
            XK_TEST_BINARY + " --yes --no-upload --json " + dir.path() + "/b.run.cbor burnin 10",
        120);
    const size_t banner = raw.find("== TEST: burnin");
    ASSERT_NE(banner, std::string::npos) << raw;
    const std::string clear = "\r" + std::string(96, ' ') + "\r";
    const size_t cleared = raw.find(clear, banner);
    ASSERT_NE(cleared, std::string::npos) << raw;
    const std::string drawn = raw.substr(banner, cleared - banner);
    const std::regex line(R"(\r  \[[#.]{32}\] +(\d+)%  (\d+)s / (\d+)s)");
    int lines = 0, last_elapsed = -1;
    for (auto it = std::sregex_iterator(drawn.begin(), drawn.end(), line); it != std::sregex_iterator();
         ++it, ++lines) {
      const int percent = std::stoi((*it)[1]), elapsed = std::stoi((*it)[2]), total = std::stoi((*it)[3]);
      EXPECT_LE(percent, 100) << it->str();
      EXPECT_LE(elapsed, total) << it->str();
      EXPECT_GE(elapsed, last_elapsed) << it->str();
      last_elapsed = elapsed;
    }
    EXPECT_GE(lines, 2) << drawn;
    EXPECT_NE(drawn.find("\r  [" + std::string(32, '.') + "]   0%  0s / 8s"), std::string::npos) << drawn;
    std::smatch ran;
    const std::string report = raw.substr(cleared);
    ASSERT_TRUE(std::regex_search(report, ran, std::regex(R"(ran +(\d+\.\d) s)"))) << report;
    // A drawing rounds to whole seconds, the ran line to tenths.
    EXPECT_LE(last_elapsed, std::stod(ran[1]) + 0.5) << drawn << report;
    EXPECT_GE(last_elapsed, 1) << drawn;
  }
}

}  // namespace
}  // namespace xk::progress_pane_test
