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
  const std::string program = "sleep 1; " + command + "; echo PANE-DONE; sleep 60";
  const std::string start = "tmux -L " + socket + " -f /dev/null new-session -d -x " + std::to_string(width) +
                            " -y 100 -s pane '" + program + "' && tmux -L " + socket + " pipe-pane -t pane -o 'cat > " +
                            out + "'";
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

std::string withoutCarriageReturns(const std::string& text) {
  std::string out;
  for (char c : text)
    if (c != '\r') out += c;
  return out;
}

}  // namespace xk::test
