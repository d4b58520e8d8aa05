// Runs a test body in a child process on its own simulated machine: the machine a process sees is
// fixed at its first use, so each machine a test needs gets a process of its own.
#pragma once

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <string>

namespace xk::test {

// `machine` is XK_SIM_GPUS's value (empty: no simulated machine). The child renders on two CPU
// threads, with no self-test injector and no window; true when the body answered true.
inline bool inSimChild(const std::string& machine, const std::function<bool()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    ::setenv("LP_NUM_THREADS", "2", 1);
    ::unsetenv("XK_RAYTRACE_INJECT");
    ::unsetenv("XK_GFX_VERIFY_WINDOW");
    if (machine.empty()) {
      ::unsetenv("XK_SIM_GPUS");
    } else {
      ::setenv("XK_SIM_GPUS", machine.c_str(), 1);
    }
    _exit(body() ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace xk::test
