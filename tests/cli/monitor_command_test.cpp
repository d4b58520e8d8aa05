/*
 * Checks the exporter from its parts to the whole: its argument parser, its sampling loop and
 * diagnostics in process, then the built program. The loop cases run on mock cards with a manual
 * clock installed, so a sleep moves virtual time forward and the test doesn't wait. The program
 * cases run on a simulated machine in real or scaled time and read the metrics text from standard
 * output; some also pass it to promtool, which has to be on the PATH. Cards must be added to the
 * loop fixture before it runs, because discovery hands out what the fixture holds at that moment.
 */
#include "cli/monitor_command.h"

#include <gtest/gtest.h>

#include <cmath>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "hal/telemetry/mock_telemetry.h"
#include "hal/telemetry/pci_sysfs.h"
#include "tests/support/argv.h"
#include "tests/support/manual_clock.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::monitor_command_test {
namespace {

// The search resumes one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

// A file that can't be opened gives an empty string, not an error, so a caller sees a missing file
// as missing content.
std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// promtool's verdict on an exposition: everything it prints, and its exit status.
struct Promtool {
  std::string said;
  // Stays -1 when the pipe can't be opened, so that case can't pass for a clean verdict, which is
  // 0.
  int status = -1;
};

Promtool promtoolCheck(const test::TempDir& dir, const std::string& exposition) {
  const std::string file = dir.write("exposition.prom", exposition);
  Promtool result;
  // Standard error joins standard output, so an empty text means that promtool had no complaint on
  // either. If the tool is absent, the shell's own message lands here and the check fails.
  FILE* pipe = ::popen(("promtool check metrics < " + file + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buf[4096];
  // The buffer isn't terminated, so exactly the n bytes read are appended. A count of 0 means the
  // end of the output or an error, and both end the loop.
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, pipe)) > 0;) result.said.append(buf, n);
  result.status = ::pclose(pipe);
  return result;
}


TEST(MonitorOptions, RefusedArguments) {
  // The upper limit is the largest 32-bit signed integer; 2147483648, one above it, is among the
  // refused values.
  const char* kRange = "a whole number from 0 to 2147483647";
  struct Case {
    std::vector<std::string> args;
    Refusal refused;
  };
  // Two kinds of refusal: with an empty value and range, the option had no value or wasn't known;
  // with both filled in, the value was read but not accepted. What follows an option decides
  // which: "-1" after --samples is read as a number out of range, while "--nvml-only" or "-y"
  // counts as the next option, so the one before it lacks its value.
  for (const Case& c : {Case{{"--interval"}, {"--interval", "", "", ""}},
                        Case{{"--interval", "5s"}, {"--interval", "5s", kRange, ""}},
                        Case{{"--interval", "0.5"}, {"--interval", "0.5", kRange, ""}},
                        Case{{"--interval", "2147483648"}, {"--interval", "2147483648", kRange, ""}},
                        Case{{"--samples", "-1"}, {"--samples", "-1", kRange, ""}},
                        Case{{"--samples", "--nvml-only"}, {"--samples", "", "", ""}},
                        Case{{"--prometheus", "--nvml-only"}, {"--prometheus", "", "", ""}},
                        Case{{"--prometheus", "-y"}, {"--prometheus", "", "", ""}},
                        Case{{"--prometheus"}, {"--prometheus", "", "", ""}},
                        Case{{"--nvml-only", "extra"}, {"extra", "", "", ""}}}) {
    std::vector<std::string> args = c.args;
    // The parser expects the command's name at index 0, as in a real argument list. The first
    // argument of the case is then args[1], which the failure messages print.
    args.insert(args.begin(), "monitor");
    test::Argv argv(args);
    MonitorOptions options;
    const std::optional<Refusal> refused = parseMonitorOptions(argv.argc(), argv.argv(), options);
    ASSERT_TRUE(refused.has_value()) << args[1];
    EXPECT_EQ(refused->argument, c.refused.argument) << args[1];
    EXPECT_EQ(refused->value, c.refused.value) << args[1];
    EXPECT_EQ(refused->allowed, c.refused.allowed) << args[1];
  }
}

TEST(MonitorOptions, TakenValues) {
  test::Argv argv({"monitor", "--interval", "0", "--samples", "3", "--prometheus", "out.prom", "--nvml-only",
                   "--samples", "7"});
  MonitorOptions options;
  EXPECT_EQ(parseMonitorOptions(argv.argc(), argv.argv(), options), std::nullopt);
  EXPECT_EQ(options.interval_s, 0);
  EXPECT_EQ(options.samples, 7) << "a repeated option keeps its last value";
  EXPECT_EQ(options.prometheus, "out.prom");
  EXPECT_TRUE(options.nvml_only);
  // Both ends of the range are accepted. The options object is used again with 0 and 7 in it from
  // the first parse, so the new values show that the second parse wrote both fields.
  test::Argv top({"monitor", "--interval", "2147483647", "--samples", "0"});
  EXPECT_EQ(parseMonitorOptions(top.argc(), top.argv(), options), std::nullopt);
  EXPECT_EQ(options.interval_s, 2147483647);
  EXPECT_EQ(options.samples, 0);
}

// Runs the loop in virtual time on mock cards.
class MonitorLoop : public ::testing::Test {
 protected:
  void addCard(AuxLibrary aux, const std::string& model) {
    // The number of contexts so far is the next index, so it is read before the push below: the
    // first card becomes 0 with the uuid GPU-0, the second 1.
    MockCard card = mockCard(Vendor::NVIDIA, static_cast<int32_t>(m_contexts.size()));
    card.aux_library = aux;
    m_devices->push_back(std::make_unique<MockTelemetry>(card));
    GpuContext ctx;
    ctx.index = static_cast<int32_t>(m_contexts.size());
    ctx.props.model = model;
    ctx.props.uuid = "GPU-" + std::to_string(ctx.index);
    // A plain pointer to a device that m_devices owns. Adding more cards may move the unique_ptrs
    // in the vector, but not the objects they own, so earlier pointers stay valid.
    ctx.telemetry = m_devices->back().get();
    m_contexts.push_back(ctx);
  }
  MonitorDiscovery discovery() {
    // Returns the shared device list with the contexts, so the devices outlive the contexts that
    // point into them. The lambda holds the fixture's address and reads it when called, so it must
    // not be kept beyond the test.
    return [this]() -> Result<MonitorCards> { return MonitorCards{m_devices, m_contexts}; };
  }
  int run(const MonitorOptions& options) {
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    int code = runMonitorLoop(options, discovery());
    m_out = testing::internal::GetCapturedStdout();
    m_err = testing::internal::GetCapturedStderr();
    return code;
  }

  // Declared before the guard that installs it: members are destroyed in reverse order, so the
  // guard goes first and never refers to a clock that is gone.
  test::ManualClock m_clock;
  test::ScopedClock m_installed{m_clock};
  std::shared_ptr<TelemetryDevices> m_devices = std::make_shared<TelemetryDevices>();
  std::vector<GpuContext> m_contexts;
  std::string m_out;
  std::string m_err;
};

TEST_F(MonitorLoop, ThreeSamplesSleepTwice) {
  addCard(AuxLibrary::none, "Card");
  MonitorOptions options;
  options.samples = 3;
  options.interval_s = 5;
  EXPECT_EQ(run(options), 0);
  // The clock starts at 1000 ms and three samples have two pauses between them: 1000 + 2 * 5000 =
  // 11000. A sleep after the last sample would give 16000.
  EXPECT_EQ(m_clock.nowMs(), 1000 + 2 * 5000);
  EXPECT_EQ(count(m_out, "# TYPE xk_gpu_temperature_celsius gauge\n"), 3u);
  EXPECT_EQ(m_err, "monitor: 1 GPU(s), every 5s -> stdout\n");
}

TEST_F(MonitorLoop, IntervalZeroRunsAtOneSecondIntoAFile) {
  addCard(AuxLibrary::none, "Card");
  test::TempDir dir;
  MonitorOptions options;
  options.samples = 2;
  options.interval_s = 0;
  options.prometheus = dir.path() + "/gpu.prom";
  EXPECT_EQ(run(options), 0);
  // An interval of 0 doesn't make a busy loop but counts as one second: two samples, one pause,
  // 2000 ms. The line on standard error states the interval in use, 1s, not the 0 given.
  EXPECT_EQ(m_clock.nowMs(), 1000 + 1000);
  EXPECT_EQ(m_out, "");
  EXPECT_EQ(m_err, "monitor: 1 GPU(s), every 1s -> " + options.prometheus + "\n");
  const std::string file = readFile(options.prometheus);
  EXPECT_EQ(count(file, "# TYPE xk_gpu_temperature_celsius gauge\n"), 1u) << "each sample replaces the file";
  EXPECT_NE(file.find("xk_gpu_temperature_celsius{gpu=\"0\",model=\"Card\",uuid=\"GPU-0\"} 45\n"), std::string::npos);
}

TEST_F(MonitorLoop, SharedReadersOnlyOnAMix) {
  // Card 0 has no reader that may be shared, so it is withheld whole. Card 1 stays, but without
  // the readings that allow a single owner: its power is exported, its hotspot isn't.
  addCard(AuxLibrary::adlx, "Radeon");
  addCard(AuxLibrary::nvapi, "GeForce");
  MonitorOptions options;
  options.samples = 1;
  options.nvml_only = true;
  EXPECT_EQ(run(options), 0);
  EXPECT_EQ(m_err,
            "monitor: --nvml-only is exporting 1 of 2 GPU(s) -- the rest declare their whole live path single-owner "
            "and are withheld.\n"
            "monitor: 2 GPU(s), every 5s -> stdout [shared readers only: single-owner axes NOT exported]\n");
  EXPECT_EQ(count(m_out, "{gpu=\"0\""), 0u);
  EXPECT_NE(m_out.find("xk_gpu_power_watts{gpu=\"1\""), std::string::npos);
  // The brace limits the search to sample lines; the metric's name alone could also match a HELP
  // or TYPE line, which has no labels.
  EXPECT_EQ(m_out.find("xk_gpu_hotspot_celsius{"), std::string::npos);
}

TEST_F(MonitorLoop, SharedReadersOnlyWithNothingToExport) {
  addCard(AuxLibrary::adlx, "Radeon");
  MonitorOptions options;
  options.nvml_only = true;
  // With no card left to export, the loop is refused before its usual start line and before the
  // first sample, instead of running on without data.
  EXPECT_EQ(run(options), 3);
  // The start and the advice at the end are compared; the reason between them isn't, so its
  // wording can change freely.
  EXPECT_EQ(m_err.rfind("monitor: --nvml-only cannot export anything on this hardware -- ", 0), 0u) << m_err;
  EXPECT_NE(m_err.find("\n  Use a Linux host (amd_smi / rocm-smi are shared readers) or take the measurement from "
                       "the run's own telemetry instead.\n"),
            std::string::npos);
  EXPECT_EQ(m_out, "");
}

TEST_F(MonitorLoop, DiscoveryFailures) {
  testing::internal::CaptureStderr();
  // A failed discovery passes its own message on, while one that succeeds with no cards gets a
  // message from the loop. Both end with 3, and one capture spans the two calls, so the order of
  // the lines is checked too.
  EXPECT_EQ(runMonitorLoop({}, [] { return Result<MonitorCards>(makeError(FailureKind::unsupported, "no NVML")); }),
            3);
  EXPECT_EQ(runMonitorLoop({}, [] { return Result<MonitorCards>(MonitorCards{}); }), 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "monitor: no NVML\nmonitor: no accelerators found\n");
}

// The switches in their order, on an NVIDIA and an AMD card; this machine has neither sensor
// library nor amdgpu files.
TEST_F(MonitorLoop, DiagnosticSwitchesInOrder) {
  addCard(AuxLibrary::nvapi, "GeForce");
  addCard(AuxLibrary::adlx, "Radeon");
  // addCard leaves the vendor unset in the context, and the tuning switches go by it: the expected
  // errors name the Radeon and not the GeForce.
  m_contexts[1].props.vendor = Vendor::AMD;
  test::TempDir sysfs;
  // An empty folder takes the place of /sys, so the result is the same on a host that does have
  // amdgpu files. The expected text still says /sys because the message isn't built from the root
  // set here.
  setSysfsRoot(sysfs.path());
  const std::vector<std::pair<const char*, const char*>> switches = {
      {"XK_NVAPI_DUMP", "1"},      {"XK_ADLX_DUMP", "1"},         {"XK_ADLX_TUNING_DUMP", "0"},
      {"XK_ADLX_SET_MAXCLK", "1500"}, {"XK_ADLX_RESET_TUNING", "1"}, {"XK_GPU_METRICS_DUMP", "1"}};
  for (const auto& [name, value] : switches) ::setenv(name, value, 1);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  runMonitorDiagnostics(discovery());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // The environment and the sysfs root belong to the whole process, so both are put back before
  // the comparisons and later cases start without them.
  for (const auto& [name, value] : switches) ::unsetenv(name);
  setSysfsRoot("/sys");

  EXPECT_EQ(out,
            "nvapi: lib=ABSENT getThermals=no ready=no gpus=0\n"
            "  backend gpu=0 hotspot status=0 value=55.00\n"
            "  backend gpu=1 hotspot status=0 value=56.00\n"
            "adlx: dll=ABSENT available=no gpus=0\n"
            "gpu_metrics: /sys/class/drm not present (Linux amdgpu only)\n");
  // The cap comes before the reset, in the order of the switches. Both report failure, as there is
  // no library to carry them out, and the diagnostics go on to the next switch after it.
  EXPECT_EQ(err,
            "adlx-tuning: cap maxclock 1500 MHz on Radeon -> FAILED\n"
            "adlx-tuning: reset Radeon -> FAILED\n");
}

TEST_F(MonitorLoop, MaxClockSettingThatIsNoNumberIsNeverSent) {
  addCard(AuxLibrary::adlx, "Radeon");
  m_contexts[0].props.vendor = Vendor::AMD;
  ::setenv("XK_ADLX_SET_MAXCLK", "fast", 1);
  testing::internal::CaptureStderr();
  runMonitorDiagnostics(discovery());
  ::unsetenv("XK_ADLX_SET_MAXCLK");
  // The whole error text is compared: an attempt to set the clock would have added a "cap
  // maxclock" line, as in the case above.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "adlx-tuning: XK_ADLX_SET_MAXCLK=\"fast\" is not a whole number of MHz; nothing was changed\n");
}

class MonitorCommand : public ::testing::Test {
 protected:
  // The second argument takes either a list of vendors and counts or the path of a machine file,
  // which the cases with their own readings or names use.
  test::ProgramRun run(const std::vector<std::string>& args, const std::string& sim_gpus = "nvidia:1") {
    std::vector<std::string> full = {"monitor"};
    full.insert(full.end(), args.begin(), args.end());
    return test::runProgram(full, {{"XK_DATA_DIR", m_dir.path()}, {"XK_SIM_GPUS", sim_gpus}});
  }
  test::TempDir m_dir;
};

TEST_F(MonitorCommand, OneSampleOnStandardOutputParsesInPromtool) {
  test::ProgramRun r = run({"--samples", "1"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.err, "monitor: 1 GPU(s), every 5s -> stdout\n");
  // One HELP and one TYPE line for each of 20 metrics; a metric added to the exporter changes both
  // counts here.
  EXPECT_EQ(count(r.out, "# HELP "), 20u);
  EXPECT_EQ(count(r.out, "# TYPE "), 20u);
  for (const char* metric : {"xk_gpu_temperature_celsius", "xk_gpu_power_watts", "xk_gpu_power_limit_watts"}) {
    // The newline ties the match to the start of a line, so a HELP or TYPE line, where the name
    // follows other words, doesn't count.
    EXPECT_NE(r.out.find(std::string("\n") + metric + "{gpu=\"0\",model=\"NVIDIA GeForce RTX 4090\""), std::string::npos)
        << metric;
  }
  // The ECC totals are counters: promtool finds nothing to lint.
  Promtool verdict = promtoolCheck(m_dir, r.out);
  EXPECT_EQ(verdict.said, "");
  EXPECT_EQ(verdict.status, 0);
}

// The values of one metric of GPU 0, sample by sample.
std::vector<double> series(const std::string& out, const std::string& metric) {
  std::vector<double> values;
  // The closing quote after 0 keeps other GPU numbers out. The leading newline means that a sample
  // on the very first line would be missed; comment lines come before the samples, so there is
  // none.
  const std::string head = "\n" + metric + "{gpu=\"0\"";
  for (size_t at = out.find(head); at != std::string::npos; at = out.find(head, at + 1)) {
    const size_t space = out.find("} ", at);
    // The value runs from two characters past the brace to the end of the line: for "} 45" that
    // leaves "45". Text that is no number makes stod throw, which fails the test.
    values.push_back(std::stod(out.substr(space + 2, out.find('\n', space) - space - 2)));
  }
  return values;
}

// A card another program loads for its first 100 s, sampled every 20 s in the machine's time: power
// and temperature rise and plateau under the load and fall after it. The machine's clock runs from
// the program's start, so the first sample comes as late as the host let the program start (at 20
// times real time, a second of start-up is 20 s): where the load's end falls among the samples is
// the host's, and the readings are held to the load's shape: the samples after the first read the
// load's power up to the load's end and then, past the one that may fall within the drop, the idle
// power; the loaded ones from 40 s on read the plateau, and the card cools after them.
TEST_F(MonitorCommand, ReadingsRiseAndPlateauUnderALoadAndFallAfterIt) {
  const std::string machine = m_dir.write("machine.json", R"({"clock_scale": 20, "cards": [{"vendor": "nvidia",
      "telemetry": {"temperature_c": 40, "plateau_c": 80, "thermal_tau_s": 8, "power_w": 50, "power_limit_w": 300,
                    "load_power_w": 250, "load": [{"at_s": 0, "for_s": 100}]}}]})");
  // Eight samples have seven pauses of 20 s, 140 s of the machine's time and about 7 s of real
  // time at this scale.
  test::ProgramRun r = run({"--interval", "20", "--samples", "8"}, machine);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const std::vector<double> power = series(r.out, "xk_gpu_power_watts");
  const std::vector<double> temp = series(r.out, "xk_gpu_temperature_celsius");
  ASSERT_EQ(power.size(), 8u) << r.out;
  ASSERT_EQ(temp.size(), 8u);
  // Samples 1 to `loaded` - 1 read the load; the rest read the idle card.
  size_t loaded = 1;
  while (loaded < power.size() && std::abs(power[loaded] - 250) <= 1) ++loaded;
  // With a first sample at 10 s the next ones fall at 30, 50, 70, 90 and 110 s, so the loop above
  // stops at 5. With one at 45 s they fall at 65, 85 and 105 s, and it stops at 3. A first sample
  // after about 60 s, 3 s of real start-up, would leave too few loaded ones.
  ASSERT_GE(loaded, 3u) << r.out;  // 20 and 40 s after the first sample, within the load's 100 s
  ASSERT_LT(loaded, power.size() - 1) << r.out;  // the last at 140 s or later, well past its end
  // The sample at index loaded is skipped because it may fall within the drop; from the next one
  // on the card must be idle.
  for (size_t i = loaded + 1; i < power.size(); ++i) EXPECT_NEAR(power[i], 50, 1) << i;
  EXPECT_GT(temp[1], temp[0]);
  // The rise is 40 degrees with a time constant of 8 s. After 40 s, e to the power -5 of it is
  // left, about 0.27 degrees, which is within the 0.5 allowed.
  for (size_t i = 2; i < loaded; ++i) EXPECT_NEAR(temp[i], 80, 0.5) << i;  // the plateau, five time constants on
  EXPECT_LT(temp[7], temp[loaded - 1] - 10);
}

TEST_F(MonitorCommand, QuotedModelNameStaysParseable) {
  // In a raw string the backslashes reach the JSON parser as written, so the card's name becomes
  // Board "Q" C:\gpu, with plain quotes and one backslash.
  const std::string machine = m_dir.write(
      "machine.json",
      R"({"cards":[{"vendor":"nvidia","name":"Board \"Q\" C:\\gpu","uuid":"GPU-q",)"
      R"("telemetry":{"temperature_c":41,"power_w":35,"power_limit_w":450}}]})");
  test::ProgramRun r = run({"--samples", "1"}, machine);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // Prometheus label values need quotes and backslashes escaped, so the exporter has to put back
  // the escapes that the JSON parser took away. Left plain, the first inner quote would end the
  // label.
  EXPECT_NE(r.out.find("xk_gpu_power_watts{gpu=\"0\",model=\"Board \\\"Q\\\" C:\\\\gpu\",uuid=\"GPU-q\"} 35\n"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(promtoolCheck(m_dir, r.out).said, "");
}

TEST_F(MonitorCommand, RefusalNamesTheOption) {
  test::ProgramRun r = run({"--interval"});
  EXPECT_EQ(r.exit_code, 3);
  // The refused option is named in the single line printed, and the line that announces the cards
  // and the interval is absent, so no sampling began.
  EXPECT_EQ(r.err, "monitor: unknown option, or an option without its value: --interval. Nothing was run.\n");
  EXPECT_EQ(r.out, "");
}

TEST_F(MonitorCommand, UnwritableFolderStopsTheExporter) {
  // The folder isn't there and the exporter doesn't create it, so its first write fails.
  const std::string path = m_dir.path() + "/absent/gpu.prom";
  test::ProgramRun r = run({"--samples", "1", "--prometheus", path});
  EXPECT_EQ(r.exit_code, 3);
  // The start line comes first, as the file is opened only when a sample is written. The system's
  // reason after the path is left out of the comparison, and the check below picks up at the
  // closing words.
  EXPECT_EQ(r.err.rfind("monitor: 1 GPU(s), every 5s -> " + path + "\nmonitor: cannot write " + path + ": ", 0), 0u)
      << r.err;
  EXPECT_TRUE(r.err.ends_with(". The exporter stops.\n")) << r.err;
  EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace xk::monitor_command_test
