#include "tests/support/tmux_pane.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <thread>

#include "tests/support/build_paths.h"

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
  // The wait is for the command's end, not a measure of it: a whole program run under the
  // sanitizers on a loaded host takes many times its idle time. Its bound stays inside the test
  // process's own limit (300 s, three times that under the sanitizers), so that a command that
  // hangs fails here, with its output, and its pane goes with the server.
  const auto wait = std::chrono::seconds(libraryUnderAddressSanitizer() || libraryUnderThreadSanitizer() ? 720 : 240);
  const auto deadline = std::chrono::steady_clock::now() + wait;
  std::string text;
  while (text.find("PANE-DONE") == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    std::ifstream in(out, std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::system(("tmux -L " + socket + " kill-server 2>/dev/null").c_str());
  EXPECT_NE(text.find("PANE-DONE"), std::string::npos) << "the command did not end within " << wait.count() << " s:\n"
                                                       << text;
  return text;
}

std::string withoutCarriageReturns(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

}  // namespace xk::test
