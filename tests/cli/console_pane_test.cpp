// The card lines on a real terminal: the program runs in a tmux pane 60 columns wide.
#include <gtest/gtest.h>

#include <string>

#include "report/console_layout.h"
#include "tests/support/build_paths.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux_pane.h"

namespace xk::console_pane_test {
namespace {

// What `sm-check` wrote to a 60-column pane, with extra environment settings ("NAME=value ...").
std::string smCheckPane(const test::TempDir& dir, const std::string& env) {
  const std::string machine = dir.write("machine.json", R"({"cards": [
      {"vendor": "nvidia", "sm_count": 8, "faults": [{"kind": "sm_miscompute", "kernel": "smCheckKernel", "sm": 3}]},
      {"vendor": "nvidia", "sm_count": 8}]})");
  return test::paneOutput(dir.path(), std::string("env XK_SIM_GPUS=") + machine + " XK_DATA_DIR=" + dir.path() +
                                          "/store " + env + " " + XK_TEST_BINARY + " sm-check",
                          60);
}

TEST(ConsolePane, TheMarkIsColouredAndTheHeadlineWrapsToThePane) {
  test::TempDir dir;
  const std::string out = test::withoutCarriageReturns(smCheckPane(dir, "NO_COLOR="));
  const size_t heading = out.find("\n  GPU 0 - ");
  ASSERT_NE(heading, std::string::npos) << out;
  const size_t line1 = out.find('\n', heading + 1) + 1;
  const std::string mark = "    \x1b[1;97;44m[~]\x1b[0m INCOMPLETE CHECK:";
  ASSERT_EQ(out.compare(line1, mark.size(), mark), 0) << out.substr(line1, 120);
  // 59 columns: the mark's escapes take none; the continuation is 4 columns further in.
  const size_t end = out.find('\n', line1);
  std::string first = out.substr(line1, end - line1);
  for (const std::string escape : {"\x1b[1;97;44m", "\x1b[0m"}) first.erase(first.find(escape), escape.size());
  EXPECT_LE(displayWidth(first), 59) << first;
  EXPECT_GT(displayWidth(first + " " + out.substr(end + 9, out.find(' ', end + 9) - end - 9)), 59) << "wrapped early";
  EXPECT_EQ(out.compare(end + 1, 8, "        "), 0) << out.substr(end + 1, 60);
  EXPECT_NE(out.find("\n\n  GPU 1 - "), std::string::npos) << out;
}

TEST(ConsolePane, NoColourLeavesThePlainMark) {
  test::TempDir dir;
  const std::string out = test::withoutCarriageReturns(smCheckPane(dir, "NO_COLOR=1"));
  EXPECT_NE(out.find("\n    [~] INCOMPLETE CHECK:"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[1;97;44m"), std::string::npos);
}

}  // namespace
}  // namespace xk::console_pane_test
