// Starting the program's child processes (workers, its re-run of itself, the graphics-load child)
// and waiting for them under a stop flag, a poll and a watchdog.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"

namespace xk {

// At most one of exited, abnormal and killed is set.
struct ProcessResult {
  bool exited = false;    // ended by itself with one of the program's exit codes, 0 to 3
  bool abnormal = false;  // ended by itself otherwise: another code, or a signal s reported as 128 + s
  bool killed = false;    // the runner ended it (stop flag, poll reason or watchdog)
  uint32_t exit_code = 0;  // 0 when killed
  int32_t kill_signal = 0;  // the signal that ended the child, 0 when none did
  std::string detail;      // "exit N", "abnormal exit 0x%08X" or the kill reason
};

// Asked between wait slices; a non-empty answer is the reason to kill the child.
using ChildPoll = std::function<std::string()>;

// The runner as an injectable function object: (argument vector, watchdog in ms (<= 0: none), poll).
using ChildRunner =
    std::function<Result<ProcessResult>(const std::vector<std::string>& argv, int32_t watchdog_ms, const ChildPoll& poll)>;

// Starts argv[0] with the arguments argv (no shell) and blocks until it ends or is killed.
// A console child shares this process's standard streams and nothing else, and dies with this
// process; a detached one gets no terminal at all and outlives it. With a stop flag, a watchdog or a poll the wait runs in 100 ms slices of the
// process clock: a raised stop flag kills with "cancelled", a poll reason kills with that reason, and
// the watchdog (counted in whole slices) kills with "killed: watchdog <ms>ms". Errors (driver_error):
// an empty argv, a child that cannot be started, and an exit status that cannot be read.
// forward_stop, when given, is asked between wait slices too: once it answers true the child (a
// console child running this program) is told the operator's stop once (os::forwardStop) and goes on
// under the poll and the watchdog, so a stop sent to this process alone reaches its worker.
Result<ProcessResult> runChildWithTimeout(const std::vector<std::string>& argv, int32_t watchdog_ms,
                                          const std::atomic<bool>* stop, bool detached, const ChildPoll& poll,
                                          const std::function<bool()>& forward_stop = {});

// Runs argv as a console child to its end: its exit code (128 + s after signal s), nothing when it
// could not be started or its end could not be read.
std::optional<int32_t> runChildToCompletion(const std::vector<std::string>& argv);

// What becomes of a captured command's error stream.
enum class CapturedErrors { kept, discarded };

// The most a captured command's output keeps, and how long the command may run.
inline constexpr size_t kCaptureLimitBytes = 65536;
inline constexpr int64_t kCaptureDeadlineMs = 30000;

// Runs argv[0] (looked up on PATH) with argv, never through a shell, with standard input on
// /dev/null, and answers what it wrote on standard output and, unless discarded, standard error,
// interleaved as written, cut to exactly kCaptureLimitBytes. exit_code, when given, is -1 until the
// command has ended, then its exit code (128 + s after signal s). A command still running after
// kCaptureDeadlineMs on the process clock is killed with its whole process group, and a line saying
// so ends the text. A command that cannot be started answers a line saying why when errors are kept
// (as a shell would print it), an empty text when they are discarded, and exit code -1.
std::string runCaptured(const std::vector<std::string>& argv, int32_t* exit_code = nullptr,
                        CapturedErrors errors = CapturedErrors::kept);

// The Windows command line of an argument vector: arguments joined by one space, each one that is
// empty or holds a space, tab, line feed, vertical tab or double quote wrapped in double quotes with
// backslashes doubled before a quote and at the end.
std::string windowsCommandLine(const std::vector<std::string>& argv);

// Asks the system to schedule this process ahead of ordinary ones; refusals are ignored.
void raiseProcessPriority();

}  // namespace xk
