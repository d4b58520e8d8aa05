#include "tests/support/tmux_pane.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>


namespace xk::test {

std::string paneOutput(const std::string& dir, const std::string& command, int width) {
  // A server of its own per pane: the previous pane's server may still be going away.
  static int panes = 0;
  const std::string socket = "xk-pane-" + std::to_string(getpid()) + "-" + std::to_string(++panes);
  const std::string out = dir + "/pane.out";
  // The command's exit status follows the mark, so that a command ended by a signal says so.
  const std::string program = "sleep 1; " + command + "; echo PANE-DONE status $?; sleep 60";
  const std::string start = "tmux -L " + socket + " -f /dev/null new-session -d -x " + std::to_string(width) +
                            " -y 100 -s pane '" + program + "' && tmux -L " + socket + " pipe-pane -t pane -o 'cat > " +
                            out + "'";
  EXPECT_EQ(std::system(start.c_str()), 0) << start;
  // The wait is for the command's end, not a measure of it: it lasts while the pane's session
  // stands, however slow the host (a whole program run under the sanitizers on a loaded host takes
  // many times its idle time), and only the test's own limit in ctest bounds it. A watcher beside
  // the session ends the session once this process has gone, so that a command that hangs goes
  // with the test that ctest ended.
  const std::string watch = "(while kill -0 " + std::to_string(getpid()) + " 2>/dev/null && tmux -L " + socket +
                            " has-session 2>/dev/null; do sleep 1; done; tmux -L " + socket +
                            " kill-server) >/dev/null 2>&1 &";
  EXPECT_EQ(std::system(watch.c_str()), 0) << watch;
  const std::string alive = "tmux -L " + socket + " has-session 2>/dev/null";
  std::string text;
  for (;;) {
    std::ifstream in(out, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (text.find("PANE-DONE") != std::string::npos || std::system(alive.c_str()) != 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::system(("tmux -L " + socket + " kill-server 2>/dev/null").c_str());
  EXPECT_NE(text.find("PANE-DONE"), std::string::npos) << "the pane's session ended before its command did:\n" << text;
  return text;
}

std::string withoutCarriageReturns(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

}  // namespace xk::test
