/*
 * Starts child processes through the os layer and waits for them in short slices of the process
 * clock, so that stop requests and deadlines are noticed while a child runs. runChildWithTimeout
 * is the general wait: it reports a child that ended alone through ended and one it had to kill
 * through terminate, and runChildToCompletion calls it with nothing to watch. runCaptured has its
 * own loop, which first drains the child's output and then waits for its exit. windowsCommandLine
 * stands apart and only builds text.
 */
#include "core/child_process.h"

#include <algorithm>
#include <cstdio>

#include "core/clock.h"
#include "core/platform.h"

namespace xk {
namespace {

// Bounds how long one wait may delay the next look at a stop flag, poll or deadline, and is also
// the unit in which the watchdog counts.
constexpr int64_t kSliceMs = 100;
constexpr int64_t kKillWaitMs = 30000;
constexpr int64_t kKillPollMs = 50;

Error runnerError(const std::string& text) { return makeError(FailureKind::driver_error, text); }

std::string waitFailure(int code) {
  return "could not read the exit status of the child process (error " + std::to_string(code) + ")";
}

ProcessResult ended(const os::ChildEnd& end) {
  ProcessResult r;
  // A signal death is reported the way shells report it.
  const uint32_t code = end.signal != 0 ? 128u + static_cast<uint32_t>(end.signal) : end.code;
  r.exit_code = code;
  r.kill_signal = end.signal;
  // Signal 9, for example, arrives here as code 137 and is reported as "abnormal exit 0x00000089";
  // a plain exit code of 4 is abnormal too.
  if (end.signal == 0 && code <= 3) {
    r.exited = true;
    r.detail = "exit " + std::to_string(code);
  } else {
    r.abnormal = true;
    char buf[32];
    std::snprintf(buf, sizeof buf, "abnormal exit 0x%08X", code);
    r.detail = buf;
  }
  return r;
}

// Ends the child and waits up to 30 s for it, on the process clock.
ProcessResult terminate(os::Child& child, const std::string& reason) {
  os::killChild(child);
  Clock& clk = clock();
  const int64_t deadline = clk.nowMs() + kKillWaitMs;
  ProcessResult r;
  r.killed = true;
  r.detail = reason;
  for (;;) {
    bool done = false;
    os::ChildEnd end;
    if (os::checkChild(child, false, done, end) != 0) return r;  // already gone
    if (done) {
      // Can be 0 when the child ended by itself just before the kill; the result still says
      // killed.
      r.kill_signal = end.signal;
      return r;
    }
    if (clk.nowMs() >= deadline) break;
    clk.waitHandle(child.wait_handle, kKillPollMs);
  }
  // The result still says killed, so this text is the only sign that the process may be running
  // on.
  r.detail += "; the process did not exit after the kill";
  return r;
}

// Releases the child on every way out of the scope. It is created only after a successful start,
// and it cannot be copied because two guards would release the same child twice.
class ChildGuard {
 public:
  explicit ChildGuard(os::Child& child) : m_child(child) {}
  ~ChildGuard() { os::releaseChild(m_child); }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

 private:
  os::Child& m_child;
};

}  // namespace

Result<ProcessResult> runChildWithTimeout(const std::vector<std::string>& argv, int32_t watchdog_ms,
                                          const std::atomic<bool>* stop, bool detached, const ChildPoll& poll,
                                          const std::function<bool()>& forward_stop) {
  if (argv.empty()) return runnerError("runChildWithTimeout: empty argv");
  os::Child child;
  if (const int code = os::startChild(argv, detached, child); code != 0) {
    return runnerError("CreateProcess failed (" + std::to_string(code) + ")");
  }
  ChildGuard guard(child);

  // With nothing to watch, a single blocking wait is enough and the slices are skipped.
  const bool sliced = stop != nullptr || watchdog_ms > 0 || static_cast<bool>(poll) || static_cast<bool>(forward_stop);
  if (!sliced) {
    bool done = false;
    os::ChildEnd end;
    if (const int code = os::checkChild(child, true, done, end); code != 0 || !done) {
      return runnerError(waitFailure(code));
    }
    return ended(end);
  }

  Clock& clk = clock();
  int64_t elapsed = 0;
  bool forwarded = false;
  for (;;) {
    // Once the stop has been passed on, the flag keeps forward_stop from being asked again.
    if (!forwarded && forward_stop && forward_stop()) {
      os::forwardStop(child);
      forwarded = true;
    }
    clk.waitHandle(child.wait_handle, kSliceMs);
    bool done = false;
    os::ChildEnd end;
    if (const int code = os::checkChild(child, false, done, end); code != 0) return runnerError(waitFailure(code));
    // Tested before the stop flag, the poll and the watchdog, so a child that ended during the
    // slice is reported by its own exit and not as killed.
    if (done) return ended(end);
    if (stop != nullptr && stop->load()) return terminate(child, "cancelled");
    if (poll) {
      std::string reason = poll();
      if (!reason.empty()) return terminate(child, reason);
    }
    // Counts slices, not measured time, so the limit rounds up to the next 100 ms: a watchdog of
    // 250 fires after the third slice, at 300.
    elapsed += kSliceMs;
    if (watchdog_ms > 0 && elapsed >= watchdog_ms) {
      return terminate(child, "killed: watchdog " + std::to_string(watchdog_ms) + "ms");
    }
  }
}

std::optional<int32_t> runChildToCompletion(const std::vector<std::string>& argv) {
  Result<ProcessResult> r = runChildWithTimeout(argv, 0, nullptr, false, ChildPoll());
  if (!r.ok()) return std::nullopt;
  if (r->kill_signal != 0) return 128 + r->kill_signal;
  return static_cast<int32_t>(r->exit_code);
}

std::string runCaptured(const std::vector<std::string>& argv, int32_t* exit_code, CapturedErrors errors) {
  if (exit_code != nullptr) *exit_code = -1;
  if (argv.empty()) return {};
  const bool errors_kept = errors == CapturedErrors::kept;
  os::Child child;
  intptr_t pipe = -1;
  if (const int code = os::startCapturingChild(argv, errors_kept, child, pipe); code != 0) {
    return errors_kept ? argv[0] + ": cannot be started: " + os::errorMessage(code) + "\n" : std::string();
  }
  ChildGuard guard(child);
  Clock& clk = clock();
  const int64_t deadline = clk.nowMs() + kCaptureDeadlineMs;
  std::string text;
  bool reading = true;
  bool timed_out = false;
  os::ChildEnd end;
  char block[4096];
  for (;;) {
    // One deadline covers both reading and the wait for the exit, so a command that closes its
    // output but keeps running is stopped as well.
    const int64_t left = deadline - clk.nowMs();
    if (left <= 0) {
      timed_out = true;
      break;
    }
    if (reading) {
      clk.waitHandle(pipe, std::min(left, kSliceMs));
      for (;;) {
        size_t got = 0;
        bool ended_stream = false;
        // Shrinks near the limit so the text ends exactly on it: with 65000 bytes held, at most
        // 536 more are read.
        const size_t room = std::min(sizeof block, kCaptureLimitBytes - text.size());
        if (os::readSome(pipe, block, room, got, ended_stream) != 0 || ended_stream) {
          reading = false;
          break;
        }
        // Nothing is waiting but the stream is still open, so control returns to the outer loop,
        // which checks the deadline again.
        if (got == 0) break;
        text.append(block, got);
        if (text.size() >= kCaptureLimitBytes) {
          reading = false;  // the rest goes nowhere: the command meets a closed pipe
          break;
        }
      }
      if (!reading) {
        os::closeFile(pipe);
        // Marks the pipe as closed, so the cleanup after the loop does not close it a second time.
        pipe = -1;
      }
      continue;
    }
    bool done = false;
    if (os::checkChild(child, false, done, end) != 0) break;  // gone without a readable end
    if (done) {
      if (exit_code != nullptr) *exit_code = end.signal != 0 ? 128 + end.signal : static_cast<int32_t>(end.code);
      return text;
    }
    clk.waitHandle(child.wait_handle, std::min(left, kSliceMs));
  }
  if (pipe >= 0) os::closeFile(pipe);
  if (timed_out) {
    os::killChildGroup(child);
    bool done = false;
    // Waits for the killed command to end, so that exit_code can carry its real end instead of -1.
    if (os::checkChild(child, true, done, end) == 0 && done && exit_code != nullptr) {
      *exit_code = end.signal != 0 ? 128 + end.signal : static_cast<int32_t>(end.code);
    }
    // Added after the cut, so this text can exceed kCaptureLimitBytes.
    text += "\n" + argv[0] + " did not finish within " + std::to_string(kCaptureDeadlineMs / 1000) +
            " s; it was stopped, with every process it started.\n";
  }
  return text;
}

std::string windowsCommandLine(const std::vector<std::string>& argv) {
  std::string line;
  for (size_t i = 0; i < argv.size(); ++i) {
    const std::string& arg = argv[i];
    if (i > 0) line += ' ';
    // An empty argument needs the quotes too, or it would vanish from the line.
    if (!arg.empty() && arg.find_first_of(std::string(" \t\n\v\"")) == std::string::npos) {
      line += arg;
      continue;
    }
    line += '"';
    for (size_t j = 0;; ++j) {
      size_t slashes = 0;
      while (j < arg.size() && arg[j] == '\\') {
        ++slashes;
        ++j;
      }
      if (j == arg.size()) {
        line.append(slashes * 2, '\\');  // the closing quote must stay a quote
        break;
      }
      if (arg[j] == '"') {
        // Doubles the backslashes and adds one to escape the quote itself: one backslash before a
        // quote becomes three.
        line.append(slashes * 2 + 1, '\\');
      } else {
        line.append(slashes, '\\');
      }
      line += arg[j];
    }
    line += '"';
  }
  return line;
}

}  // namespace xk
