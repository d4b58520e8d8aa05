/*
 * Starts the built program by fork and execve with its output sent to two files, and reads those
 * files back as strings. spawnProgram does the starting both for the run-to-end functions, which
 * wait at once, and for StartedProgram, which keeps the pid so that a test can look at output and
 * state while the program runs. Because the output goes to files and not pipes, the child does not
 * wait for a reader. The process-group queries stand apart: they scan /proc, and the two with a
 * timeout poll until the group is empty or time is up.
 */
#include "tests/support/build_paths.h"
#include "tests/support/run_program.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/temp_dir.h"

extern char** environ;

namespace xk::test {

namespace {

// A file that cannot be opened reads as empty, so a process that has vanished from /proc, or
// output not yet created, gives an empty string.
std::string slurp(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Forks and runs the program with stdout and stderr into dir/out and dir/err.
pid_t spawnProgram(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                   const std::string& cwd, const std::string& dir, bool own_group, bool unprivileged = false) {
  std::string out_path = dir + "/out", err_path = dir + "/err";

  std::vector<std::string> env_strings;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    // Names in `env` are dropped from the inherited entries here and added back below only if they
    // have a value: with A set to "1" and B to nullopt, inherited "A=0" and "B=2" leave just
    // "A=1".
    if (env.count(entry.substr(0, entry.find('=')))) continue;
    env_strings.push_back(entry);
  }
  for (const auto& [name, value] : env) {
    if (value) env_strings.push_back(name + "=" + *value);
  }
  // The pointers are taken only once env_strings is complete, because a push_back that reallocates
  // would move the strings and leave them dangling.
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::vector<std::string> argv_strings = {XK_TEST_BINARY};
  argv_strings.insert(argv_strings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& s : argv_strings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid == 0) {
    if (own_group) setpgid(0, 0);
    // The capture files are opened before the account changes, so an unprivileged program needs no
    // rights to the capture folder.
    int out = open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int in = open("/dev/null", O_RDONLY);
    if (out < 0 || err < 0 || in < 0) _exit(127);
    dup2(in, 0);
    dup2(out, 1);
    dup2(err, 2);
    // Groups and gid go first: after setuid the process no longer has the right to change them.
    if (unprivileged && geteuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(127);
    }
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  // Set on both sides, so the group exists whichever runs first.
  if (pid > 0 && own_group) setpgid(pid, pid);
  return pid;
}

ProgramRun runToEnd(const std::vector<std::string>& args, const std::map<std::string, std::optional<std::string>>& env,
                    const std::string& cwd, bool unprivileged) {
  TempDir capture;
  pid_t pid = spawnProgram(args, env, cwd, capture.path(), false, unprivileged);
  ProgramRun run;
  int status = 0;
  // A failed fork gives -1, which waitpid would take to mean any child of the test; the pid check
  // skips the wait and exit_code stays -1.
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  run.out = slurp(capture.path() + "/out");
  run.err = slurp(capture.path() + "/err");
  return run;
}

}  // namespace

ProgramRun runProgram(const std::vector<std::string>& args,
                      const std::map<std::string, std::optional<std::string>>& env, const std::string& cwd) {
  return runToEnd(args, env, cwd, false);
}

ProgramRun runProgramUnprivileged(const std::vector<std::string>& args,
                                  const std::map<std::string, std::optional<std::string>>& env,
                                  const std::string& cwd) {
  return runToEnd(args, env, cwd, true);
}

StartedProgram::StartedProgram(const std::vector<std::string>& args,
                               const std::map<std::string, std::optional<std::string>>& env) {
  char pattern[] = "/tmp/xk-started-XXXXXX";
  const char* made = mkdtemp(pattern);
  m_dir = made ? made : "/tmp";
  m_pid = spawnProgram(args, env, "", m_dir, true);
}

StartedProgram::~StartedProgram() {
  if (m_pid > 0 && !m_reaped) {
    kill(m_pid, SIGKILL);
    // Reaping right after the kill leaves no zombie, and the program has ended before its output
    // files are removed.
    waitpid(m_pid, nullptr, 0);
  }
  unlink((m_dir + "/out").c_str());
  unlink((m_dir + "/err").c_str());
  rmdir(m_dir.c_str());
}

std::string StartedProgram::out() const { return slurp(m_dir + "/out"); }
std::string StartedProgram::err() const { return slurp(m_dir + "/err"); }

bool StartedProgram::running() const {
  if (m_pid <= 0 || m_reaped) return false;
  const std::string stat = slurp("/proc/" + std::to_string(m_pid) + "/stat");
  // The name in parentheses may itself hold spaces or ')', so the last ')' ends it: in "42 (a) b)
  // S 1" that is index 8, and the state letter is at index 10.
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return false;
  return stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

bool StartedProgram::waitUntil(const std::function<bool()>& holds) const {
  while (running()) {
    if (holds()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return holds();
}

ProgramRun StartedProgram::finish() {
  ProgramRun run;
  int status = 0;
  // Once reaped, the pid may belong to another process, so m_reaped skips the wait; a second call
  // returns the output with exit_code -1.
  if (m_pid > 0 && !m_reaped && waitpid(m_pid, &status, 0) == m_pid) {
    m_reaped = true;
    if (WIFEXITED(status)) run.exit_code = WEXITSTATUS(status);
  }
  run.out = slurp(m_dir + "/out");
  run.err = slurp(m_dir + "/err");
  return run;
}

namespace {

// The processes of the group; `zombies`: ended ones not yet reaped count too.
std::vector<int> processesOfGroup(int pgid, bool zombies) {
  std::vector<int> found;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* entry = readdir(proc)) {
    const char* name = entry->d_name;
    if (name[0] < '1' || name[0] > '9') continue;
    std::string stat = slurp(std::string("/proc/") + name + "/stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 2 >= stat.size()) continue;
    // After the name: state, ppid, pgrp.
    char state = 0;
    int ppid = 0, group = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d %d", &state, &ppid, &group) != 3) continue;
    if (group == pgid && state != 'X' && (zombies || state != 'Z')) found.push_back(std::atoi(name));
  }
  closedir(proc);
  return found;
}

}  // namespace

std::vector<int> liveProcessesOfGroup(int pgid) { return processesOfGroup(pgid, false); }

std::vector<int> unreapedAfter(int pgid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The group is scanned once before the deadline is looked at, so a zero timeout still gives the
  // present state; later scans come after 20 ms sleeps.
  std::vector<int> left = processesOfGroup(pgid, true);
  while (!left.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    left = processesOfGroup(pgid, true);
  }
  return left;
}

std::vector<int> survivorsAfter(int pgid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<int> alive = liveProcessesOfGroup(pgid);
  while (!alive.empty() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    alive = liveProcessesOfGroup(pgid);
  }
  return alive;
}

}  // namespace xk::test
