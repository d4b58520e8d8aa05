/*
 * Turns signals into a stop request that the run can poll as a flag or wait for on a descriptor.
 * installStopHandler makes the pipe, then registers one handler for the user's signals and another
 * for the forwarded one. Both handlers raise the same flag and write to the same pipe, but only
 * onStopSignal counts calls and can end the process. State shared with the handlers is atomic.
 */
#include "core/stop_handler.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "core/platform.h"

namespace xk {

namespace {

std::atomic<bool> g_print_messages{true};
std::atomic<bool> g_stop_requested{false};
// Kept apart from g_stop_requested so that a forwarded stop followed by one Ctrl-C still gets the
// first notice instead of the exit.
std::atomic<bool> g_interrupted_once{false};
std::atomic<bool> g_handler_installed{false};
// A self-pipe the handler writes one byte into per stop; its bytes are never read, so the read end
// stays readable from the first stop on.
std::atomic<int> g_stop_pipe_read{-1};
std::atomic<int> g_stop_pipe_write{-1};

void notifyStopPipe() {
  const int fd = g_stop_pipe_write.load();
  // The write end is non-blocking, so a full pipe makes the write fail rather than hang the
  // handler. The result can be dropped because a full pipe is already readable.
  if (fd >= 0) (void)!::write(fd, "s", 1);
}

static_assert(std::atomic<bool>::is_always_lock_free, "the signal handler needs lock-free flags");

constexpr char kFirstNotice[] =
    "\nstopping -- finishing the step in flight, then writing what was measured.\n"
    "(press Ctrl-C again to abort immediately)\n";
constexpr char kSecondNotice[] = "\nstopping now.\n";

void writeStderr(const char* text, size_t size) {
  // write may take only part of the text, so the loop sends the rest; an error ends it, since a
  // handler has nowhere to report it.
  while (size > 0) {
    ssize_t n = ::write(STDERR_FILENO, text, size);
    if (n <= 0) return;
    text += n;
    size -= static_cast<size_t>(n);
  }
}

}  // namespace

void onStopSignal(int /*signal_number*/) {
  // The interrupted code may be about to read errno, which write can change.
  int saved_errno = errno;
  bool print = g_print_messages.load();
  g_stop_requested.exchange(true);
  notifyStopPipe();
  // exchange hands back the old value in one step, so SIGTERM arriving inside the SIGINT handler
  // is still seen as the second stop.
  if (g_interrupted_once.exchange(true)) {
    if (print) writeStderr(kSecondNotice, sizeof kSecondNotice - 1);
    ::_exit(130);
  }
  if (print) writeStderr(kFirstNotice, sizeof kFirstNotice - 1);
  errno = saved_errno;
}

void onForwardedStop(int /*signal_number*/) {
  int saved_errno = errno;
  g_stop_requested.exchange(true);
  notifyStopPipe();
  errno = saved_errno;
}

void installStopHandler(bool print_messages) {
  g_print_messages.exchange(print_messages);
  // A repeated call changes only the message setting; the pipe and the handlers stay as they are.
  if (g_handler_installed.exchange(true)) return;
  int fds[2];
  // The pipe comes before the handlers so that the first signal finds it. If it cannot be made,
  // both descriptors stay -1 and stopRequested still works.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) == 0) {
    g_stop_pipe_read.store(fds[0]);
    g_stop_pipe_write.store(fds[1]);
  }
  struct sigaction action;
  std::memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  // Restartable system calls resume after the handler instead of failing with EINTR, so a blocked
  // thread may not notice a stop unless it also waits on stopRequestFd.
  action.sa_flags = SA_RESTART;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &action, nullptr);
  const int forwarded = os::forwardedStopSignal();
  action.sa_handler = onForwardedStop;
  ::sigaction(forwarded, &action, nullptr);
  // A stop forwarded before this point waited, blocked, for the handler (os::startChild).
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, forwarded);
  ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

bool stopRequested() { return g_stop_requested.load(); }

int stopRequestFd() { return g_stop_pipe_read.load(); }

}  // namespace xk
