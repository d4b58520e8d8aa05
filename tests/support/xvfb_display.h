// A virtual X display (Xvfb) for one test: started on a free display number, named in DISPLAY,
// stopped at scope end. `startXvfb` is the one way the tests start a server.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string>

namespace xk::test {

// Starts Xvfb with `screen` (e.g. "1280x1024x24") on a display number the server picks; returns
// ":N" with the server's pid in *pid, or "" when no server named its display. Tests start servers
// side by side, and one that loses the race for a number dies or never answers: it is killed and
// another started, three times at most, each given 20 s. The server ends with the thread that
// started it; `quiet` sends its output to /dev/null.
inline std::string startXvfb(const char* screen, pid_t* pid, bool quiet) {
  for (int attempt = 0; attempt < 3; ++attempt) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return "";
    const pid_t child = ::fork();
    if (child < 0) {
      ::close(fds[0]);
      ::close(fds[1]);
      return "";
    }
    if (child == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::fcntl(fds[1], F_SETFD, 0);  // the one descriptor the server keeps: where it names its display
      if (quiet) {
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen, "-nolisten", "tcp", "-noreset",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fds[0], POLLIN, 0};
      const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number += c;
    }
    ::close(fds[0]);
    if (!number.empty()) {
      *pid = child;
      return ":" + number;
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
  }
  return "";
}

class XvfbDisplay {
 public:
  XvfbDisplay() {
    m_display = startXvfb("1280x1024x24", &m_pid, false);
    if (!m_display.empty()) ::setenv("DISPLAY", m_display.c_str(), 1);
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
