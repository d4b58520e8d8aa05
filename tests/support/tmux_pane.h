// A program on a real terminal: it runs in a detached tmux pane, and the bytes it wrote to the pane
// are read back through tmux's pipe.
#pragma once

#include <string>

namespace xk::test {

// Runs the shell command line in a pane of the given width and answers every byte the pane
// received, once the command ended, however long it ran (only the test's own limit in ctest bounds
// the wait); a test fails when the pane went away before the command ended.
std::string paneOutput(const std::string& dir, const std::string& command, int width);

// The text with its carriage returns dropped.
std::string withoutCarriageReturns(const std::string& text);

}  // namespace xk::test
