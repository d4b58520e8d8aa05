// Runs the built program as a child, the way a user would, and keeps what it printed.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace xk::test {

struct ProgramRun {
  int exit_code = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

// Runs the `quenvale` built with the tests with these arguments (the program path is added) in
// the working directory `cwd` (empty: the test's own). `env` sets (a value) or removes (nullopt)
// environment variables on top of the test's environment.
ProgramRun runProgram(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env = {},
                      const std::string& cwd = "");

// The same, and a superuser's program first becomes the unprivileged "nobody" account, so that the
// modes of files hold for it as they hold for any user; the program's folder, `cwd` and the files it
// is given must be open to that account.
ProgramRun runProgramUnprivileged(const std::vector<std::string>& args,
                                  const std::map<std::string, std::optional<std::string>>& env,
                                  const std::string& cwd);

// The program started as runProgram starts it, in a process group of its own (the group id is its
// pid), so that a test can signal it, or its whole group, while it runs.
class StartedProgram {
 public:
  StartedProgram(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env);
  ~StartedProgram();  // kills and reaps the program when finish() was not called
  StartedProgram(const StartedProgram&) = delete;
  StartedProgram& operator=(const StartedProgram&) = delete;

  int pid() const { return m_pid; }
  // What it printed so far, on standard output and on standard error.
  std::string out() const;
  std::string err() const;
  // Whether it still runs: an ended program counts as ended before finish() reaps it.
  bool running() const;
  // Waits until `holds()` or the program has ended, whichever comes first, and says whether
  // `holds()` held (asked once more after the end: what the program wrote last counts). The wait
  // follows the program's own progress: however slow the host, only the test's own limit in ctest
  // bounds it, and a program that ended without it ends the wait at once.
  bool waitUntil(const std::function<bool()>& holds) const;
  // Waits for its end; exit_code -1 when a signal ended it.
  ProgramRun finish();

 private:
  std::string m_dir;
  int m_pid = -1;
  bool m_reaped = false;
};

// The processes of a process group that are alive (zombies do not count).
std::vector<int> liveProcessesOfGroup(int pgid);
// The group's live processes once none is left or the timeout has passed: those still alive then.
std::vector<int> survivorsAfter(int pgid, std::chrono::milliseconds timeout);
// The group's processes, ended ones not yet reaped by their parent included, once none is left or
// the timeout has passed. A process of a killed program's group is reparented and reaped by its new
// parent some time after it ended, later on a loaded host; until then it counts as alive to a
// program that asks (recovery leaves such a run alone).
std::vector<int> unreapedAfter(int pgid, std::chrono::milliseconds timeout);

}  // namespace xk::test
