// Runs a test body in a child process: one that may end the process (a kill, an exit) without
// ending the test, or one on its own simulated machine (the machine a process sees is fixed at its
// first use, so each machine a test needs gets a process of its own).
#pragma once

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace xk::test {

// Whether a child keeps the test's standard output and error or writes them to /dev/null.
enum class ChildOutput { Inherited, Discarded };

// Runs `body` in a forked child that exits with the status the body returns, and waits for the
// child's end: its wait status (a signal that ended it shows there), nullopt when no child could
// be started or waited for.
inline std::optional<int> childWaitStatus(const std::function<int()>& body,
                                          ChildOutput output = ChildOutput::Inherited) {
  const pid_t pid = ::fork();
  if (pid < 0) return std::nullopt;
  if (pid == 0) {
    if (output == ChildOutput::Discarded) {
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    ::_exit(body());
  }
  int status = 0;
  pid_t waited;
  while ((waited = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (waited != pid) return std::nullopt;
  return status;
}

// `machine` is XK_SIM_GPUS's value (empty: no simulated machine). The child renders on two CPU
// threads, with no self-test injector and no window; true when the body answered true.
inline bool inSimChild(const std::string& machine, const std::function<bool()>& body) {
  const std::optional<int> status = childWaitStatus([&] {
    ::setenv("LP_NUM_THREADS", "2", 1);
    ::unsetenv("XK_RAYTRACE_INJECT");
    ::unsetenv("XK_GFX_VERIFY_WINDOW");
    if (machine.empty()) {
      ::unsetenv("XK_SIM_GPUS");
    } else {
      ::setenv("XK_SIM_GPUS", machine.c_str(), 1);
    }
    return body() ? 0 : 1;
  });
  return status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0;
}

}  // namespace xk::test
