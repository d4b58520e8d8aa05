#include "core/check_environment.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "tests/support/scoped_env.h"

namespace xk::check_environment_test {
namespace {

namespace fs = std::filesystem;

std::string fileText(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Every match of the pattern's first group in the sources under `folder`.
std::set<std::string> namesIn(const fs::path& folder, const std::regex& pattern) {
  std::set<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".cpp" && ext != ".h" && ext != ".cu" && ext != ".cuh")) continue;
    const std::string text = fileText(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) found.insert((*it)[1]);
  }
  return found;
}

std::set<std::string> tableNames() {
  return {checkEnvNames().begin(), checkEnvNames().end()};
}

TEST(CheckEnvironment, DocsNameEveryVariableOfTheTableAndNoOther) {
  const std::string docs = fileText(fs::path(XK_SOURCE_DIR) / "docs/environment.md");
  std::set<std::string> documented;
  const std::regex row("\n\\| `([A-Z0-9_]+)` \\|");
  for (std::sregex_iterator it(docs.begin(), docs.end(), row), end; it != end; ++it) documented.insert((*it)[1]);
  EXPECT_EQ(documented, tableNames());
  EXPECT_TRUE(std::is_sorted(checkEnvNames().begin(), checkEnvNames().end()));
}

// A name the table does not hold answers null, so a check that asked for one would never see it set:
// every variable name the checks and the injectors' headers spell is a row.
TEST(CheckEnvironment, EveryVariableTheChecksNameIsInTheTableAndNoneIsReadAroundIt) {
  const std::regex spelled("\"((?:XK|CUDA|HIP|HSA|ROCR)_[A-Z0-9_]+)\"");
  std::set<std::string> names = namesIn(fs::path(XK_SOURCE_DIR) / "modules", spelled);
  for (const char* header : {"gemm_inject.h", "sparse_inject.h", "raytrace_inject.h", "nccl_inject.h", "codec_inject.h"}) {
    const std::string text = fileText(fs::path(XK_SOURCE_DIR) / "core" / header);
    for (std::sregex_iterator it(text.begin(), text.end(), spelled), end; it != end; ++it) names.insert((*it)[1]);
  }
  const std::set<std::string> table = tableNames();
  for (const std::string& name : names) EXPECT_TRUE(table.count(name)) << name << " is not in the table";
  EXPECT_EQ(namesIn(fs::path(XK_SOURCE_DIR) / "modules", std::regex("\\b(getenv)\\s*\\(")), std::set<std::string>{});
}

TEST(CheckEnvironment, ValuesReadAtTheStartHoldWhateverTheEnvironmentDoesLater) {
  struct Forget {
    ~Forget() { TEST_forgetCheckEnvironment(); }
  } forget;
  test::ScopedEnv show("XK_SHOW_LOAD", "1");
  test::ScopedEnv split("XK_MMA_SPLIT", nullptr);
  EXPECT_STREQ(checkEnv("XK_SHOW_LOAD"), "1");  // not read yet: the environment's value
  readCheckEnvironment();
  setenv("XK_SHOW_LOAD", "2", 1);
  setenv("XK_MMA_SPLIT", "1", 1);
  EXPECT_STREQ(checkEnv("XK_SHOW_LOAD"), "1");
  EXPECT_EQ(checkEnv("XK_MMA_SPLIT"), nullptr);
  setenv("XK_NOT_A_CHECK_VARIABLE", "1", 1);
  EXPECT_EQ(checkEnv("XK_NOT_A_CHECK_VARIABLE"), nullptr);
  unsetenv("XK_NOT_A_CHECK_VARIABLE");
  TEST_forgetCheckEnvironment();
  EXPECT_STREQ(checkEnv("XK_SHOW_LOAD"), "2");
  EXPECT_STREQ(checkEnv("XK_MMA_SPLIT"), "1");
}

}  // namespace
}  // namespace xk::check_environment_test
