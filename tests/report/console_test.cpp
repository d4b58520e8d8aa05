#include "report/console.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace xk::console_test {
namespace {

// Standard output goes to a new terminal of the given width (0: a width nobody set) or to a file
// for the life of the object; the variables are set (or removed) for as long.
class StdoutOn {
 public:
  StdoutOn(std::optional<int> terminal_columns, std::optional<std::string> columns, std::optional<std::string> no_color) {
    std::fflush(stdout);
    m_saved = ::dup(STDOUT_FILENO);
    if (terminal_columns) {
      struct winsize size {};
      size.ws_col = static_cast<unsigned short>(*terminal_columns);
      size.ws_row = *terminal_columns > 0 ? 24 : 0;
      if (::openpty(&m_master, &m_slave, nullptr, nullptr, &size) != 0) throw std::runtime_error("openpty");
      ::dup2(m_slave, STDOUT_FILENO);
    } else {
      m_slave = ::open("/dev/null", O_WRONLY);
      ::dup2(m_slave, STDOUT_FILENO);
    }
    set("COLUMNS", columns);
    set("NO_COLOR", no_color);
  }
  ~StdoutOn() {
    std::fflush(stdout);
    ::dup2(m_saved, STDOUT_FILENO);
    ::close(m_saved);
    ::close(m_slave);
    if (m_master >= 0) ::close(m_master);
    unsetenv("COLUMNS");
    unsetenv("NO_COLOR");
  }

 private:
  static void set(const char* name, const std::optional<std::string>& value) {
    if (value)
      setenv(name, value->c_str(), 1);
    else
      unsetenv(name);
  }
  int m_saved = -1, m_master = -1, m_slave = -1;
};

TEST(Console, WidthAndColourFollowTheTerminal) {
  struct Case {
    const char* what;
    std::optional<int> terminal;
    std::optional<std::string> columns, no_color;
    bool console;
    int width;
    bool colour;
  } cases[] = {
      {"80-column terminal, COLUMNS 200", 80, "200", std::nullopt, true, 80, true},
      {"a terminal of no width, COLUMNS 120", 0, "120", std::nullopt, true, 120, true},
      {"a terminal of no width, COLUMNS -5", 0, "-5", std::nullopt, true, 0, true},
      {"a terminal of no width, COLUMNS letters", 0, "wide", std::nullopt, true, 0, true},
      {"a terminal of no width, no COLUMNS", 0, std::nullopt, std::nullopt, true, 0, true},
      {"a terminal with NO_COLOR empty", 100, std::nullopt, "", true, 100, true},
      {"a terminal with NO_COLOR set", 100, std::nullopt, "1", true, 100, false},
      {"redirected, COLUMNS 120", std::nullopt, "120", std::nullopt, false, 0, false},
  };
  for (const Case& c : cases) {
    bool console, colour;
    int width;
    {
      StdoutOn on(c.terminal, c.columns, c.no_color);
      console = stdoutIsConsole();
      width = consoleColumns();
      colour = useColour();
      enableUtf8Console();
    }
    EXPECT_EQ(console, c.console) << c.what;
    EXPECT_EQ(width, c.width) << c.what;
    EXPECT_EQ(colour, c.colour) << c.what;
  }
}

}  // namespace
}  // namespace xk::console_test
