// A virtual X display (Xvfb) for one test: started on a free display number, named in DISPLAY,
// stopped at scope end.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace xk::test {

class XvfbDisplay {
 public:
  XvfbDisplay() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    m_pid = ::fork();
    if (m_pid == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    char buf[16] = {};
    const ssize_t n = m_pid > 0 ? ::read(fds[0], buf, sizeof(buf) - 1) : -1;
    ::close(fds[0]);
    if (n <= 0) return;
    m_display = ":" + std::string(buf, static_cast<size_t>(n));
    while (!m_display.empty() && (m_display.back() == '\n' || m_display.back() == ' ')) m_display.pop_back();
    ::setenv("DISPLAY", m_display.c_str(), 1);
  }
  ~XvfbDisplay() {
    if (m_pid > 0) {
      ::kill(m_pid, SIGTERM);
      ::waitpid(m_pid, nullptr, 0);
    }
  }
  XvfbDisplay(const XvfbDisplay&) = delete;
  XvfbDisplay& operator=(const XvfbDisplay&) = delete;

  bool ok() const { return !m_display.empty(); }
  const std::string& name() const { return m_display; }

 private:
  pid_t m_pid = -1;
  std::string m_display;
};

}  // namespace xk::test
