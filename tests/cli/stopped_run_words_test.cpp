// What a collect says of a run that did not finish because of something that is not the card: the
// operator's stop in the loaded soak, and a kill of the program while the computer kept running,
// in the record, on the console and on the report.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "records/integrity/record_log.h"
#include "records/run_paths.h"
#include "tests/support/run_capture.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::stopped_run_words_test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// A one-card stress collect: its first step is the loaded soak.
struct SoakRun {
  test::TempDir dir;
  std::string out = dir.path() + "/out";
  std::map<std::string, std::optional<std::string>> env() const {
    return {{"XK_SIM_GPUS", "nvidia:1"}, {"XK_DATA_DIR", dir.path() + "/store"}, {"XK_VENDOR", std::nullopt},
            {"XK_SERVER_URL", std::nullopt}, {"NO_COLOR", "1"}};
  }
  std::unique_ptr<test::StartedProgram> start() const {
    return std::make_unique<test::StartedProgram>(
        std::vector<std::string>{"--yes", "--no-upload", "collect", "--profile", "stress", "--out-dir", out}, env());
  }
};

// Whether the run's journal in dir comes to say the step started while the program runs.
bool stepStarted(const test::StartedProgram& program, const std::string& dir, const std::string& step) {
  return program.waitUntil([&] {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      if (!endsWith(it->path().string(), kJournalSuffix)) continue;
      for (const json& record : readRecordLog(it->path().string()))
        if (record.value("event", "") == "module_start" && record.value("module", "") == step) return true;
    }
    return false;
  });
}

// The report beside the record, as pdftotext reads it, every run of blanks made one.
std::string reportText(const std::string& record) {
  const std::string pdf = record.substr(0, record.size() - std::string(".cbor").size()) + ".pdf";
  const std::string text = test::runCapture({"/usr/bin/pdftotext", pdf, "-"}).out;
  return std::regex_replace(text, std::regex("\\s+"), " ");
}

// Nothing in the record names a part of the card as a suspect.
void expectNoSuspects(const json& doc) {
  EXPECT_EQ(doc["assessment"].value("candidates", json::array()), json::array()) << doc["assessment"].dump();
  for (const json& card : doc["assessment"]["cards"])
    EXPECT_EQ(card.value("candidates", json::array()), json::array()) << card.dump();
}

TEST(StoppedRunWords, AnOperatorStopInTheSoakSuspectsNoPartAndFailsNoWorker) {
  SoakRun run;
  auto collect = run.start();
  ASSERT_TRUE(stepStarted(*collect, run.out, "burnin")) << collect->out();
  ::kill(collect->pid(), SIGINT);
  const test::ProgramRun r = collect->finish();
  EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
  EXPECT_NE(r.out.find("[-] NO RESULT: the check was stopped by hand"), std::string::npos) << r.out;

  const std::string record = test::runFileIn(run.out);
  ASSERT_FALSE(record.empty()) << r.out;
  const json doc = parseJsonBounded(loadRunJson(record));
  EXPECT_EQ(doc["assessment"]["stopped_by"], "operator_stop");
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["disposition"], "operator_stop");
  EXPECT_EQ(doc["run"]["partial"]["workers_failed"], 0);
  expectNoSuspects(doc);
  const std::string report = reportText(record);
  EXPECT_NE(report.find("You stopped this run, so it ends where you ended it."), std::string::npos) << report;
  EXPECT_EQ(report.find("Where to look first"), std::string::npos) << report;
}

TEST(StoppedRunWords, AKillInTheSoakIsRecoveredAsTheProgramEndedWhileTheComputerKeptRunning) {
  SoakRun run;
  auto collect = run.start();
  ASSERT_TRUE(stepStarted(*collect, run.out, "burnin")) << collect->out();
  ::kill(collect->pid(), SIGKILL);
  EXPECT_EQ(collect->finish().exit_code, -1);

  const test::ProgramRun r = test::runProgram({"--no-upload", "recover", "--dir", run.out}, run.env());
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Recovered 1 interrupted run(s) -- kept on this machine, not sent.\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("  What stopped it: The program was ended before the run finished (killed, or it crashed) "
                       "while the computer kept running"),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("hypotheses"), std::string::npos) << r.out;
  const std::string record = test::runFileIn(run.out);
  ASSERT_FALSE(record.empty()) << r.out;
  const json doc = parseJsonBounded(loadRunJson(record));
  EXPECT_EQ(doc["run"]["partial"]["workers"][0]["host_boot"], "same");
  expectNoSuspects(doc);
  const std::string report = reportText(record);
  EXPECT_NE(report.find("the check was cut off: the program was ended (killed, or it crashed) while the computer "
                        "kept running"),
            std::string::npos)
      << report;
  EXPECT_EQ(report.find("a computer restart, a power loss"), std::string::npos) << report;
  EXPECT_EQ(report.find("Where to look first"), std::string::npos) << report;
}

}  // namespace
}  // namespace xk::stopped_run_words_test
