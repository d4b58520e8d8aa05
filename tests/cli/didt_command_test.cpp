// The internal `didt` command on simulated cards a hundred times faster than real time: its
// refusals, its table and verdicts, its trace, a card lost under a named rung, the simulated
// machine's share of its time and the operator's stop.
#include "cli/didt_command.h"

#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::didt_command_test {
namespace {

constexpr const char* kDidtCompleted =
    "\nThe card completed the sweep. That does NOT clear its power delivery -- it means this band and this amplitude "
    "did not provoke it.\n";

// One card with 48 MiB free (the 256 MiB streaming buffer halves to 32 MiB); `telemetry` its
// readings, `extra` more members of the card. The machine runs the sweep's whole time (work scale 1),
// `machine` more members of the machine.
std::string didtMachine(const test::TempDir& dir, const std::string& extra = "",
                        const std::string& telemetry = R"({"power_w": 40, "power_limit_w": 450})",
                        const std::string& machine = R"("clock_scale": 100, "work_scale": 1)") {
  return dir.write("didtMachine.json", "{" + machine + R"(, "cards": [{"vendor": "nvidia", "sm_count": 4,
      "free_bytes": 50331648, "telemetry": )" + telemetry + extra + "}]}");
}

test::ProgramRun runDidtCommand(const std::vector<std::string>& args, const std::string& sim_gpus) {
  std::vector<std::string> all = {"didt"};
  all.insert(all.end(), args.begin(), args.end());
  return test::runProgram(all, {{"XK_SIM_GPUS", sim_gpus}});
}

std::vector<std::string> outputLines(const std::string& text) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', from)) {
    out.push_back(text.substr(from, nl - from));
    from = nl + 1;
  }
  return out;
}

TEST(DidtCommand, RefusalsRunNothing) {
  test::TempDir dir;
  const std::string sim = didtMachine(dir);
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--didt-steps", "12x"}, "--didt-steps"},
      {{"--didt-duty", "-5"}, "--didt-duty"},
      {{"--didt-step-seconds", "2s"}, "--didt-step-seconds"},
      {{"--didt-gpu"}, "--didt-gpu"},
      {{"--didt-load", "-y"}, "--didt-load"},
      {{"--didt-seconds", "nan"}, "--didt-seconds"},
      {{"--didt-freq-hi", "inf"}, "--didt-freq-hi"},
      {{"--didt-steps", "100001"}, "--didt-steps"},
      {{"--help", "--bogus"}, "--bogus"},
  };
  for (const Case& c : cases) {
    const test::ProgramRun r = runDidtCommand(c.args, sim);
    EXPECT_EQ(r.exit_code, 3) << c.err;
    EXPECT_EQ(r.err, "didt: unknown option, or an option without its value: " + c.err + ". Nothing was run.\n")
        << c.args[0];
    EXPECT_EQ(r.out, "") << c.args[0];
  }
  const struct {
    std::vector<std::string> args;
    const char* err;
  } wrong[] = {
      {{"--didt-load", "TENSOR"}, "didt: unknown --didt-load 'TENSOR' (alu-mem|alu|mem|fp64|tensor)\n"},
      {{"--didt-freq-lo", "2000", "--didt-freq-hi", "1000"}, "didt: --didt-freq-lo must be >0 and <= --didt-freq-hi\n"},
      {{"--didt-gpu", "1"}, "didt: --didt-gpu 1 out of range (1 card(s))\n"},
  };
  for (const auto& c : wrong) {
    const test::ProgramRun r = runDidtCommand(c.args, sim);
    EXPECT_EQ(r.exit_code, 3) << c.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  const test::ProgramRun help = runDidtCommand({"--help"}, sim);
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("didt -- di/dt provocation sweep (internal).", 0), 0u) << help.out;
  EXPECT_NE(help.out.find("Defaults sweep 50 kHz down to 200 Hz at 50% duty, 4 s per point"), std::string::npos);
}

TEST(DidtCommand, TheDefaultSweepCompletesWithItsTableAndTrace) {
  test::TempDir dir;
  const std::string trace = dir.path() + "/t.jsonl";
  const test::ProgramRun r = runDidtCommand({"--didt-trace", trace}, didtMachine(dir));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("didt: Simulated NVIDIA GPU -- load alu-mem, sweeping 200 Hz .. 50000 Hz, duty 50%, 4.0 "
                        "s/point (flat reference first)\n",
                        0),
            0u)
      << r.out;
  EXPECT_NE(r.out.find("\namplitude: FMA burst 24 (flat "), std::string::npos) << r.out;
  const std::vector<std::string> out = outputLines(r.out);
  const auto header = std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("point", 0) == 0; });
  ASSERT_NE(header, out.end()) << r.out;
  EXPECT_EQ(*header, "point          freq  duty   mean W  peak W   min W   %cap   SMmin    mV brake  state");
  ASSERT_GE(out.end() - header, 14);
  EXPECT_EQ(header[1].rfind("0              flat  100%  ", 0), 0u) << header[1];
  EXPECT_NE(header[4].find(" 18.3k   50%  "), std::string::npos) << header[4];
  EXPECT_NE(header[13].find("   200   50%  "), std::string::npos) << header[13];
  for (int i = 1; i <= 13; ++i) EXPECT_EQ(header[i].substr(header[i].size() - 4), "  ok") << header[i];
  EXPECT_NE(r.out.find(kDidtCompleted), std::string::npos) << r.out;

  std::ifstream in(trace);
  std::string line;
  size_t count = 0;
  std::set<int> steps;
  const std::vector<std::string> order = {"step", "period_ns", "duty", "t_ms", "power_w", "limit_w",
                                          "sm_mhz", "mv", "temp_c", "brake", "cap", "thermal"};
  while (std::getline(in, line)) {
    ++count;
    const nlohmann::ordered_json j = nlohmann::ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line;
    EXPECT_EQ(line.find(' '), std::string::npos) << line;
    size_t at = 0;
    for (auto it = j.begin(); it != j.end(); ++it) {
      const auto found = std::find(order.begin() + static_cast<long>(at), order.end(), it.key());
      ASSERT_NE(found, order.end()) << "out of order: " << line;
      at = static_cast<size_t>(found - order.begin()) + 1;
    }
    EXPECT_TRUE(j.contains("power_w") && j.contains("brake")) << line;
    steps.insert(j["step"].get<int>());
  }
  // Readings come every 100 ms of machine time; at a hundred times real time a loaded host's sampler
  // misses some, so the trace is held to readings of every rung, not to their number.
  EXPECT_GE(count, 13u);
  EXPECT_EQ(steps.size(), 13u);
}

TEST(DidtCommand, ABudgetLeavesTheLaterRungsNotRun) {
  test::TempDir dir;
  const test::ProgramRun r = runDidtCommand({"--didt-seconds", "6"}, didtMachine(dir));
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  // Six seconds of the machine's time at four a rung: the flat reference starts at the budget's
  // start and the first swept rung only if the reference ended within the budget, which a host
  // late by a few of the machine's seconds decides; no later rung can start.
  const std::vector<std::string> out = outputLines(r.out);
  const auto header = std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("point", 0) == 0; });
  ASSERT_GE(out.end() - header, 14) << r.out;
  int driven = 0;
  while (driven < 13 && header[driven + 1].size() >= 4 && header[driven + 1].substr(header[driven + 1].size() - 4) == "  ok") {
    ++driven;
  }
  EXPECT_GE(driven, 1) << r.out;
  EXPECT_LE(driven, 2) << r.out;
  for (int i = driven; i < 13; ++i) {
    const std::string& row = header[i + 1];
    EXPECT_EQ(row.substr(row.size() - std::strlen("  not run")), "  not run") << row;
  }
  EXPECT_NE(r.out.find("\n" + std::to_string(13 - driven) +
                       " of 13 rungs were NOT RUN -- the sweep ended before them. The card answered every rung "
                       "actually driven; the rest are untested, which is not the same as passed.\n"),
            std::string::npos)
      << r.out;
}

TEST(DidtCommand, ACardLostUnderASweptRungIsTheFinding) {
  test::TempDir dir;
  // The 60th launch of the load: warm-up, calibration and the flat reference take at most 29
  // launches, so it falls in a swept rung. Which one depends on how many launches the host fits in
  // a rung (about twelve on an idle host, third rung); the machine runs at twenty times real time
  // so a loaded host's late wake-ups cannot take the whole sweep's launches below sixty.
  const std::string sim = dir.write("didtLost.json", R"({"clock_scale": 20, "work_scale": 1, "cards": [{"vendor": "nvidia",
      "sm_count": 4, "free_bytes": 50331648, "telemetry": {"power_w": 40, "power_limit_w": 450},
      "faults": [{"kind": "device_lost", "kernel": "didtModulated<0>", "nth": 60}]}]})");
  const test::ProgramRun r = runDidtCommand({}, sim);
  EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
  const std::string lead = "\nThe card stopped answering at point ";
  const size_t at = r.out.find(lead);
  ASSERT_NE(at, std::string::npos) << r.out;
  const int point = std::atoi(r.out.c_str() + at + lead.size());
  ASSERT_GE(point, 1) << r.out;
  const std::string why = ". device stopped answering during the di/dt sweep: ";
  EXPECT_EQ(r.out.compare(at + lead.size() + std::to_string(point).size(), why.size(), why), 0) << r.out;
  EXPECT_NE(r.out.find("That is a positive event under a NAMED load, not a clean run -- record the rung (frequency + "
                       "duty above) with the card.\n"),
            std::string::npos);
  // The rungs before it answered, it is the one named, and the ones after were never driven.
  const std::vector<std::string> out = outputLines(r.out);
  const auto header = std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("point", 0) == 0; });
  ASSERT_GE(out.end() - header, 14) << r.out;
  for (int i = 0; i < 13; ++i) {
    const std::string& row = header[i + 1];
    ASSERT_EQ(row.rfind(std::to_string(i) + " ", 0), 0u) << row;
    const char* state = i < point ? "  ok" : i == point ? "  STOPPED ANSWERING" : "  not run";
    EXPECT_EQ(row.substr(row.size() - std::strlen(state)), state) << row;
  }
}

TEST(DidtCommand, EqualBandEdgesAndASilentCard) {
  test::TempDir dir;
  const test::ProgramRun r =
      runDidtCommand({"--didt-freq-hi", "1000", "--didt-freq-lo", "1000", "--didt-steps", "2", "--didt-step-seconds", "0.5",
            "--didt-no-calibrate", "--didt-iters", "8", "--didt-buffer-mib", "4"},
           didtMachine(dir, "", R"({"power_w": null, "graphics_mhz": null, "temperature_c": null,
                                 "throttle_reasons": null, "core_mv": null})"));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("\namplitude: FMA burst 8  -- fixed, not calibrated (--didt-no-calibrate)\n"), std::string::npos)
      << r.out;
  const std::vector<std::string> out = outputLines(r.out);
  int swept = 0;
  for (const std::string& l : out) {
    if (l.find("    1.0k   50%        -       -       -      -       -     -     -  ok (no telemetry -- those numbers "
               "are absent, not low)") != std::string::npos) {
      ++swept;
    }
  }
  EXPECT_EQ(swept, 2) << r.out;
}

// A simulated machine's work scale shortens the warm-up, the calibration and every point, to one
// launch of the wave at least; the band keeps its rungs, and each is driven and read.
TEST(DidtCommand, TheSweepRunsTheSimulatedMachinesShareOfItsTime) {
  test::TempDir dir;
  const test::ProgramRun r = runDidtCommand({}, didtMachine(dir, "", R"({"power_w": 40, "power_limit_w": 450})",
                                                            R"("clock_scale": 100, "work_scale": 0.0001)"));
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(r.out.rfind("didt: Simulated NVIDIA GPU -- load alu-mem, sweeping 200 Hz .. 50000 Hz, duty 50%, 0.35 "
                        "s/point (flat reference first)\nsimulated machine: repeated work scaled to 1/10000 (the "
                        "warm-up, the calibration and each point's time)\n",
                        0),
            0u)
      << r.out;
  const std::vector<std::string> out = outputLines(r.out);
  const auto header = std::find_if(out.begin(), out.end(), [](const std::string& l) { return l.rfind("point", 0) == 0; });
  ASSERT_GE(out.end() - header, 14) << r.out;
  // Every rung driven and answered. A point is 3.5 ms of the host's time here: a host late by that
  // much after a launch reads no sample of its rung, which the row then says.
  for (int i = 1; i <= 13; ++i) {
    const std::string& row = header[i];
    const bool ok = row.size() >= 4 && row.substr(row.size() - 4) == "  ok";
    const bool unread = row.find("  ok (no telemetry -- those numbers are absent, not low)") != std::string::npos;
    EXPECT_TRUE(ok || unread) << row;
  }
  EXPECT_NE(r.out.find(kDidtCompleted), std::string::npos) << r.out;
}

// The operator's first stop ends the sweep after the launch in flight: the table of what it drove,
// the rungs it did not reach named NOT RUN, no word of a completed sweep, exit 3.
TEST(DidtCommand, TheFirstStopEndsTheSweep) {
  test::TempDir dir;
  // In real time, so the sweep (about a minute) is still running when the stop comes.
  const std::string sim = didtMachine(dir, "", R"({"power_w": 40, "power_limit_w": 450})", R"("work_scale": 1)");
  test::StartedProgram didt({"didt"}, {{"XK_SIM_GPUS", sim}});
  ASSERT_TRUE(didt.waitUntil([&] { return didt.out().find(" s/point (flat reference first)\n") != std::string::npos; }))
      << didt.out();
  ::kill(didt.pid(), SIGINT);
  const test::ProgramRun r = didt.finish();
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("stopping -- finishing the step in flight"), std::string::npos) << r.err;
  EXPECT_NE(r.out.find(" of 13 rungs were NOT RUN -- the sweep ended before them."), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(kDidtCompleted), std::string::npos) << r.out;
}

// A second stop while the first still waits for the launch in flight ends the program at once with
// 130; the first alone lets that launch end and prints the table of what the sweep drove, exit 3.
// Every launch here lasts ten times its modelled length, so the first stop's wait outlasts the
// second stop's coming; the stops come once the trace shows the sweep's launches under way (no
// calibration before them).
TEST(DidtCommand, TheSecondStopEndsTheProgramAtOnce) {
  const struct {
    std::string what;
    int stops;
    int exit_code;
  } cases[] = {{"one stop", 1, 3}, {"two stops", 2, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    const std::string sim = didtMachine(dir, R"(, "faults": [{"kind": "slow_kernel", "factor": 10}])",
                                        R"({"power_w": 40, "power_limit_w": 450})", R"("work_scale": 1)");
    const std::string trace = dir.path() + "/t.jsonl";
    test::StartedProgram didt({"didt", "--didt-no-calibrate", "--didt-trace", trace}, {{"XK_SIM_GPUS", sim}});
    // The trace's first reading: the sweep's launches are under way.
    ASSERT_TRUE(didt.waitUntil([&] {
      std::error_code error;
      return std::filesystem::file_size(trace, error) > 0 && !error;
    })) << didt.out();
    ::kill(didt.pid(), SIGINT);
    ASSERT_TRUE(didt.waitUntil([&] { return didt.err().find("stopping -- finishing the step in flight") != std::string::npos; }))
        << didt.err();
    if (c.stops == 2) ::kill(didt.pid(), SIGINT);
    const test::ProgramRun r = didt.finish();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    const bool table = r.out.find(" of 13 rungs were NOT RUN -- the sweep ended before them.") != std::string::npos;
    EXPECT_EQ(table, c.stops == 1) << r.out;
    EXPECT_EQ(r.out.find(kDidtCompleted), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace xk::didt_command_test
