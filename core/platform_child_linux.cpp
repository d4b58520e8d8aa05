#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iostream>

#include "core/child_process.h"
#include "core/platform.h"

extern char** environ;

namespace xk::os {
namespace {

constexpr int kForwardedStopSignal = SIGUSR1;

// A descriptor that becomes readable when the process ends; -1 where the kernel has none.
int openWaitHandle(pid_t pid) {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, pid, 0);
  return fd >= 0 ? static_cast<int>(fd) : -1;
#else
  (void)pid;
  return -1;
#endif
}

class SpawnSetup {
 public:
  SpawnSetup() {
    m_actions_ok = ::posix_spawn_file_actions_init(&m_actions) == 0;
    m_attr_ok = ::posix_spawnattr_init(&m_attr) == 0;
  }
  ~SpawnSetup() {
    if (m_actions_ok) ::posix_spawn_file_actions_destroy(&m_actions);
    if (m_attr_ok) ::posix_spawnattr_destroy(&m_attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  int prepare(bool detached) {
    if (!m_actions_ok || !m_attr_ok) return ENOMEM;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    if (int rc = ::posix_spawnattr_setsigmask(&m_attr, &none)) return rc;
    if (int rc = ::posix_spawnattr_setsigdefault(&m_attr, &all)) return rc;
    if (detached) {
      // No terminal and no standard streams of ours: a session of its own, streams on /dev/null.
      flags |= POSIX_SPAWN_SETSID;
      if (int rc = ::posix_spawn_file_actions_addopen(&m_actions, 0, "/dev/null", O_RDONLY, 0)) return rc;
      if (int rc = ::posix_spawn_file_actions_addopen(&m_actions, 1, "/dev/null", O_WRONLY, 0)) return rc;
      if (int rc = ::posix_spawn_file_actions_addopen(&m_actions, 2, "/dev/null", O_WRONLY, 0)) return rc;
    }
    // Only the standard streams pass to the child, never another descriptor this process holds.
    if (int rc = ::posix_spawn_file_actions_addclosefrom_np(&m_actions, 3)) return rc;
    return ::posix_spawnattr_setflags(&m_attr, flags);
  }

  const posix_spawn_file_actions_t* actions() const { return &m_actions; }
  const posix_spawnattr_t* attr() const { return &m_attr; }

 private:
  posix_spawn_file_actions_t m_actions{};
  posix_spawnattr_t m_attr{};
  bool m_actions_ok = false;
  bool m_attr_ok = false;
};

void closeDescriptorsFrom(int first, int last) {
  if (first > last) return;
#ifdef SYS_close_range
  if (::syscall(SYS_close_range, static_cast<unsigned>(first), static_cast<unsigned>(last), 0u) == 0) return;
#endif
  for (int fd = first; fd <= last && fd < 65536; ++fd) ::close(fd);
}

// The forked side of startTiedChild, up to exec: only async-signal-safe calls. A failure before the
// exec goes to report_fd as the error code.
[[noreturn]] void execTiedChild(char* const* args, pid_t parent, int report_fd) {
  // Killed with its parent: a worker never outlives the run that started it. A parent that died
  // before this call is caught by the check after it.
  int err = 0;
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) err = errno;
  if (err == 0 && ::getppid() != parent) err = ESRCH;
  if (err == 0) {
    struct sigaction plain{};
    plain.sa_handler = SIG_DFL;
    sigemptyset(&plain.sa_mask);
    for (int s = 1; s < NSIG; ++s) (void)::sigaction(s, &plain, nullptr);
    // Only the forwarded stop stays blocked: one that arrives before the child has installed its
    // handler waits, pending, instead of ending it (installStopHandler unblocks it).
    sigset_t forwarded;
    sigemptyset(&forwarded);
    sigaddset(&forwarded, kForwardedStopSignal);
    ::sigprocmask(SIG_SETMASK, &forwarded, nullptr);
    // Only the standard streams pass to the child, never another descriptor this process holds.
    closeDescriptorsFrom(3, report_fd - 1);
    closeDescriptorsFrom(report_fd + 1, ~0u >> 1);
    ::execvpe(args[0], args, environ);
    err = errno;
  }
  ssize_t ignored = ::write(report_fd, &err, sizeof err);
  (void)ignored;
  ::_exit(127);
}

// A console child that is killed when this process ends, whatever ends it.
int startTiedChild(char* const* args, Child& child) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return errno;
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    return err;
  }
  if (pid == 0) execTiedChild(args, parent, report[1]);
  ::close(report[1]);
  int err = 0;
  ssize_t got;
  do {
    got = ::read(report[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(report[0]);
  if (got == static_cast<ssize_t>(sizeof err) && err != 0) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return err;
  }
  child.id = pid;
  child.wait_handle = openWaitHandle(pid);
  return 0;
}

}  // namespace

int startChild(const std::vector<std::string>& argv, bool detached, Child& child) {
  if (argv.empty()) return EINVAL;
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  if (!detached) {
    // What this process printed stands before what the child prints.
    std::cout.flush();
    std::cerr.flush();
    std::fflush(nullptr);
    return startTiedChild(args.data(), child);
  }
  SpawnSetup setup;
  if (int rc = setup.prepare(detached)) return rc;
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], setup.actions(), setup.attr(), args.data(), environ);
  if (rc != 0) return rc;
  child.id = pid;
  child.wait_handle = openWaitHandle(pid);
  return 0;
}

int checkChild(Child& child, bool block, bool& ended, ChildEnd& end) {
  ended = false;
  if (child.id <= 0) return ECHILD;
  int status = 0;
  pid_t got;
  do {
    got = ::waitpid(static_cast<pid_t>(child.id), &status, block ? 0 : WNOHANG);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return errno;
  if (got == 0) return 0;
  // Stopped or continued children are not ended; waitpid without WUNTRACED reports neither.
  ended = true;
  child.id = -1;
  if (WIFSIGNALED(status)) {
    end.signal = WTERMSIG(status);
    end.code = 0;
  } else {
    end.signal = 0;
    end.code = static_cast<uint32_t>(WEXITSTATUS(status));
  }
  return 0;
}

namespace {

void signalChild(const Child& child, int signal_number) {
  if (child.id <= 0) return;
#ifdef SYS_pidfd_send_signal
  // Through the wait handle the signal cannot reach another process that reused the id.
  if (child.wait_handle >= 0 &&
      ::syscall(SYS_pidfd_send_signal, static_cast<int>(child.wait_handle), signal_number, nullptr, 0) == 0) {
    return;
  }
#endif
  ::kill(static_cast<pid_t>(child.id), signal_number);
}

}  // namespace

void killChild(const Child& child) { signalChild(child, SIGKILL); }

int forwardedStopSignal() { return kForwardedStopSignal; }

void forwardStop(const Child& child) { signalChild(child, kForwardedStopSignal); }

int startCapturingChild(const std::vector<std::string>& argv, bool errors_too, Child& child, intptr_t& read_end) {
  if (argv.empty()) return EINVAL;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno;
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  if (::posix_spawn_file_actions_init(&actions) != 0) {
    ::close(fds[0]);
    ::close(fds[1]);
    return ENOMEM;
  }
  if (::posix_spawnattr_init(&attr) != 0) {
    ::posix_spawn_file_actions_destroy(&actions);
    ::close(fds[0]);
    ::close(fds[1]);
    return ENOMEM;
  }
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  int rc = ::posix_spawnattr_setsigmask(&attr, &none);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&attr, &all);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&attr, 0);
  if (rc == 0)
    rc = ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
  if (rc == 0) rc = ::posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = ::posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (rc == 0) {
    rc = errors_too ? ::posix_spawn_file_actions_adddup2(&actions, fds[1], 2)
                    : ::posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (rc == 0) rc = ::posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  pid_t pid = -1;
  if (rc == 0) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  }
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return rc;
  }
  const int flags = ::fcntl(fds[0], F_GETFL);
  if (flags >= 0) ::fcntl(fds[0], F_SETFL, flags | O_NONBLOCK);
  child.id = pid;
  child.wait_handle = openWaitHandle(pid);
  read_end = fds[0];
  return 0;
}

void killChildGroup(const Child& child) {
  if (child.id <= 0) return;
  // The child leads its group, and it is not reaped yet, so the group id cannot have been reused.
  ::kill(-static_cast<pid_t>(child.id), SIGKILL);
}

int readSome(intptr_t handle, char* data, size_t size, size_t& got, bool& ended) {
  got = 0;
  ended = false;
  ssize_t n;
  do {
    n = ::read(static_cast<int>(handle), data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : errno;
  if (n == 0) ended = size > 0;
  got = static_cast<size_t>(n);
  return 0;
}

void releaseChild(Child& child) {
  if (child.wait_handle >= 0) ::close(static_cast<int>(child.wait_handle));
  child.wait_handle = -1;
}

}  // namespace xk::os

namespace xk {

void raiseProcessPriority() {
  // Needs the right to lower the nice value; without it the process keeps its priority.
  (void)::setpriority(PRIO_PROCESS, 0, -10);
}

}  // namespace xk
