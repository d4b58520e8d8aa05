/*
 * Answers questions about the terminal on standard output afresh at each call, asking the terminal
 * itself before the environment.
 */
#include "report/console.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cstdlib>

namespace xk {

bool stdoutIsConsole() { return ::isatty(STDOUT_FILENO) == 1; }

int consoleColumns() {
  if (!stdoutIsConsole()) return 0;
  struct winsize size {};
  if (::ioctl(STDOUT_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  const char* columns = std::getenv("COLUMNS");
  if (columns == nullptr) return 0;
  const long n = std::strtol(columns, nullptr, 10);
  // strtol gives 0 for text with no leading number, which then counts as an unknown width;
  // "120x40" gives 120. The upper bound keeps the cast within int.
  return n > 0 && n < 1000000 ? static_cast<int>(n) : 0;
}

bool useColour() {
  if (!stdoutIsConsole()) return false;
  const char* no_colour = std::getenv("NO_COLOR");
  return no_colour == nullptr || *no_colour == '\0';
}

void enableUtf8Console() {}

}  // namespace xk
