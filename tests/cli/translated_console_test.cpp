// `burnin` and `gemm` on a simulated card in Russian, Chinese and Arabic: what the console shows
// holds no English sentence; names and units stay as they are in every language.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::translated_console_test {
namespace {

// What may stay English: the program's and its commands' names, step, precision and model names,
// units, and the names of methods and libraries.
const std::set<std::string>& namesThatStay() {
  static const std::set<std::string> kNames = {"Quenvale", "quenvale", "diagnose", "burnin", "gemm",
                                               "NVIDIA",   "GeForce",  "RTX",      "Freivalds", "mod",
                                               "MHz",      "GB",       "MiB",      "DMA",       "power-virus"};
  return kNames;
}

// Three English words side by side, outside the names that stay: a sentence left untranslated.
std::string englishRun(const std::string& line) {
  static const std::regex kWord("^[A-Za-z][a-z']+$");
  std::istringstream words(line);
  std::vector<std::string> run;
  for (std::string token; words >> token;) {
    const size_t from = token.find_first_not_of("([\"'");
    const size_t to = token.find_last_not_of(")],.;:\"'");
    const std::string word = from == std::string::npos || to < from ? "" : token.substr(from, to - from + 1);
    if (std::regex_match(word, kWord) && !namesThatStay().count(word)) {
      run.push_back(word);
      if (run.size() == 3) return run[0] + " " + run[1] + " " + run[2];
    } else {
      run.clear();
    }
  }
  return "";
}

// The detector itself: it finds a sentence and lets names, units and numbers pass.
TEST(EnglishRun, FindsASentenceAndLetsNamesPass) {
  EXPECT_EQ(englishRun("  примечание    the window ran under 120 s"), "the window ran");
  EXPECT_EQ(englishRun("  fp32    rel_err 1.27e-06  <= допуск 1e-04"), "");
  EXPECT_EQ(englishRun("GPU 0 - NVIDIA GeForce RTX 4090"), "");
  EXPECT_EQ(englishRun("Freivalds mod 2^61-1: отклонено 0 из 4 ответов"), "");
  // The hint after a run to retry names the program and the command that sends its report.
  EXPECT_EQ(englishRun("  لإرسال التقرير إلى مطوري Quenvale: quenvale diagnose"), "");
  EXPECT_EQ(englishRun("  send the report: quenvale diagnose"), "send the report");
}

struct Case {
  const char* language;
  std::vector<std::string> command;
};

class TranslatedConsole : public testing::TestWithParam<Case> {};

TEST_P(TranslatedConsole, HoldsNoEnglishSentence) {
  const Case& c = GetParam();
  test::TempDir dir;
  std::vector<std::string> args = {"--yes", "--no-upload", "--lang", c.language};
  args.insert(args.end(), c.command.begin(), c.command.end());
  const test::ProgramRun r = test::runProgram(args, {{"XK_SIM_GPUS", "nvidia:1"}, {"XK_DATA_DIR", dir.path()}});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  std::istringstream lines(r.out);
  size_t checked = 0;
  for (std::string line; std::getline(lines, line);) {
    // The path of the per-sample stream names the run's folder.
    if (line.find(dir.path()) != std::string::npos) continue;
    EXPECT_EQ(englishRun(line), "") << line;
    ++checked;
  }
  EXPECT_GT(checked, 10u) << r.out;
}

INSTANTIATE_TEST_SUITE_P(ReportsOfBurninAndGemm, TranslatedConsole,
                         testing::Values(Case{"ru", {"burnin", "30"}}, Case{"zh", {"burnin", "30"}},
                                         Case{"ar", {"burnin", "30"}}, Case{"ru", {"gemm"}}, Case{"zh", {"gemm"}},
                                         Case{"ar", {"gemm"}}),
                         [](const testing::TestParamInfo<Case>& info) {
                           return std::string(info.param.command[0]) + "_" + info.param.language;
                         });

}  // namespace
}  // namespace xk::translated_console_test
