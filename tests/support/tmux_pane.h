// A program on a real terminal: it runs in a detached tmux pane, and the bytes it wrote to the pane
// are read back through tmux's pipe.
#pragma once

#include <string>

namespace xk::test {

// Runs the shell command line in a pane of the given width and answers every byte the pane
// received, once the command ended (at most four minutes, twelve under the sanitizers); a test fails
// when it did not end.
std::string paneOutput(const std::string& dir, const std::string& command, int width);

// The text with its carriage returns dropped.
std::string withoutCarriageReturns(const std::string& text);

}  // namespace xk::test
