// The card lines on a real terminal: the program runs in a tmux pane 60 columns wide, and the bytes
// it wrote to the pane are read back through tmux's pipe.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "report/console_layout.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace {

// What `sm-check` wrote to a 60-column pane, with extra environment settings ("NAME=value ...").
std::string paneOutput(const test::TempDir& dir, const std::string& env) {
  const std::string socket = "xk-pane-" + std::to_string(getpid());
  const std::string out = dir.path() + "/pane.out";
  const std::string machine = dir.write("machine.json", R"({"cards": [
      {"vendor": "nvidia", "sm_count": 8, "faults": [{"kind": "sm_miscompute", "kernel": "smCheckKernel", "sm": 3}]},
      {"vendor": "nvidia", "sm_count": 8}]})");
  const std::string program = std::string("sleep 1; env XK_SIM_GPUS=") + machine + " XK_DATA_DIR=" + dir.path() +
                              "/store " + env + " " + XK_TEST_BINARY + " sm-check; echo PANE-DONE; sleep 60";
  const std::string start = "tmux -L " + socket + " -f /dev/null new-session -d -x 60 -y 100 -s pane '" + program +
                            "' && tmux -L " + socket + " pipe-pane -t pane -o 'cat > " + out + "'";
  EXPECT_EQ(std::system(start.c_str()), 0) << start;
  std::string text;
  for (int i = 0; i < 1200 && text.find("PANE-DONE") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(out, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::system(("tmux -L " + socket + " kill-server 2>/dev/null").c_str());
  EXPECT_NE(text.find("PANE-DONE"), std::string::npos) << text;
  return text;
}

// The lines as the terminal received them (carriage returns dropped).
std::string plain(std::string text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

TEST(ConsolePane, TheMarkIsColouredAndTheHeadlineWrapsToThePane) {
  test::TempDir dir;
  const std::string out = plain(paneOutput(dir, "NO_COLOR="));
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
  const std::string out = plain(paneOutput(dir, "NO_COLOR=1"));
  EXPECT_NE(out.find("\n    [~] INCOMPLETE CHECK:"), std::string::npos) << out;
  EXPECT_EQ(out.find("\x1b[1;97;44m"), std::string::npos);
}

}  // namespace
}  // namespace xk
