#include "core/child_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "core/platform.h"

#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir.h"

namespace xk::child_process_test {
namespace {

using test::ManualClock;
using test::ScopedClock;

std::vector<std::string> sh(const std::string& script) { return {"/bin/sh", "-c", script}; }

const ChildPoll kNoPoll;

TEST(ChildProcess, ReportsHowTheChildEnded) {
  struct Case {
    std::string script;
    bool exited, abnormal;
    uint32_t code;
    int32_t signal;
    const char* detail;
  };
  const Case cases[] = {
      {"exit 0", true, false, 0, 0, "exit 0"},
      {"exit 3", true, false, 3, 0, "exit 3"},
      {"exit 4", false, true, 4, 0, "abnormal exit 0x00000004"},
      {"exit 130", false, true, 130, 0, "abnormal exit 0x00000082"},
      {"kill -SEGV $$", false, true, 139, SIGSEGV, "abnormal exit 0x0000008B"},
  };
  for (const Case& c : cases) {
    // Both the unbounded wait and the sliced one read the same end.
    for (int32_t watchdog : {0, 60000}) {
      auto r = runChildWithTimeout(sh(c.script), watchdog, nullptr, false, kNoPoll);
      ASSERT_TRUE(r.ok()) << r.error().context;
      EXPECT_EQ(r->exited, c.exited) << c.script;
      EXPECT_EQ(r->abnormal, c.abnormal) << c.script;
      EXPECT_FALSE(r->killed) << c.script;
      EXPECT_EQ(r->exit_code, c.code) << c.script;
      EXPECT_EQ(r->kill_signal, c.signal) << c.script;
      EXPECT_EQ(r->detail, c.detail) << c.script;
    }
  }
}

TEST(ChildProcess, WatchdogKillsAHangingChildOnTheRealClock) {
  const auto start = std::chrono::steady_clock::now();
  auto r = runChildWithTimeout({"/bin/sleep", "30"}, 250, nullptr, false, kNoPoll);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->killed);
  EXPECT_FALSE(r->exited || r->abnormal);
  EXPECT_EQ(r->exit_code, 0u);
  EXPECT_EQ(r->detail, "killed: watchdog 250ms");
  EXPECT_LT(took, std::chrono::seconds(5));
}

TEST(ChildProcess, KillReasonsInVirtualTime) {
  struct Case {
    bool stop;
    std::string poll_reason;
    int32_t watchdog;
    const char* detail;
    int slices;  // poll calls before the kill
  };
  const Case cases[] = {
      {true, "", 0, "cancelled", 0},
      {true, "step watchdog", 0, "cancelled", 0},  // the flag is read first
      {false, "step watchdog", 0, "step watchdog", 1},
      {false, "", 250, "killed: watchdog 250ms", 3},  // acts at the next whole slice
      {false, "", 300, "killed: watchdog 300ms", 3},
  };
  for (const Case& c : cases) {
    ManualClock clk;
    ScopedClock use(clk);
    std::atomic<bool> stop{c.stop};
    int polls = 0;
    ChildPoll poll = [&] {
      ++polls;
      return c.poll_reason;
    };
    auto r = runChildWithTimeout({"/bin/sleep", "30"}, c.watchdog, &stop, false, poll);
    ASSERT_TRUE(r.ok());
    EXPECT_TRUE(r->killed) << c.detail;
    EXPECT_EQ(r->detail, c.detail);
    EXPECT_EQ(r->kill_signal, SIGKILL);
    EXPECT_EQ(polls, c.slices) << c.detail;
  }
}

TEST(ChildProcess, AChildThatEndsInTheSliceOfTheStopKeepsItsExit) {
  std::atomic<bool> stop{true};
  auto r = runChildWithTimeout(sh("exit 2"), 0, &stop, false, kNoPoll);
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->exited);
  EXPECT_FALSE(r->killed);
  EXPECT_EQ(r->detail, "exit 2");
}

TEST(ChildProcess, StartFailuresAreErrors) {
  auto empty = runChildWithTimeout({}, 0, nullptr, false, kNoPoll);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().kind, FailureKind::driver_error);
  EXPECT_EQ(empty.error().context, "runChildWithTimeout: empty argv");
  auto missing = runChildWithTimeout({"/nonexistent/quenvale-child"}, 0, nullptr, false, kNoPoll);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().context, "CreateProcess failed (2)");
}

TEST(ChildProcess, AnUnreadableExitStatusIsAnErrorNotExitZero) {
  // With SIGCHLD ignored the system reaps children itself, so their status can never be read.
  signal(SIGCHLD, SIG_IGN);
  for (int32_t watchdog : {0, 60000}) {
    auto r = runChildWithTimeout(sh("exit 0"), watchdog, nullptr, false, kNoPoll);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FailureKind::driver_error);
    EXPECT_EQ(r.error().context.rfind("could not read the exit status of the child process", 0), 0u);
  }
  signal(SIGCHLD, SIG_DFL);
}

TEST(ChildProcess, ToCompletion) {
  EXPECT_EQ(runChildToCompletion(sh("exit 0")), 0);
  EXPECT_EQ(runChildToCompletion(sh("exit 7")), 7);
  EXPECT_EQ(runChildToCompletion(sh("kill -TERM $$")), 128 + SIGTERM);
  EXPECT_EQ(runChildToCompletion({"/nonexistent/quenvale-child"}), std::nullopt);
}

TEST(ChildProcess, ConsoleChildSharesTheStandardStreamsAndNothingElse) {
  test::ScratchDir dir;
  const int file = open(dir.file("out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(file, 0);
  const int saved = dup(STDOUT_FILENO);
  const int extra = dup(STDERR_FILENO);  // inheritable, yet it must not reach the child
  fflush(stdout);
  dup2(file, STDOUT_FILENO);
  printf("before\n");  // still buffered: the runner flushes it before the child starts
  auto r = runChildWithTimeout(sh("echo child; [ ! -e /proc/$$/fd/" + std::to_string(extra) + " ]"), 0, nullptr,
                               false, kNoPoll);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(extra);
  close(file);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->detail, "exit 0");
  EXPECT_EQ(dir.read("out"), "before\nchild\n");
}

TEST(ChildProcess, DetachedChildHasNoStreamsOfOurs) {
  auto r = runChildWithTimeout(
      sh("[ \"$(readlink /proc/$$/fd/1)\" = /dev/null ] && [ \"$(readlink /proc/$$/fd/0)\" = /dev/null ] && "
         "[ \"$(cut -d' ' -f6 /proc/$$/stat)\" = $$ ]"),
      0, nullptr, true, kNoPoll);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->detail, "exit 0");
}

// Whether process id pid is gone (or only a zombie waiting for its new parent) within timeout.
bool goneWithin(pid_t pid, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A parent killed with SIGKILL takes its console children with it; a detached child lives on.
TEST(ChildProcess, AConsoleChildDiesWithItsParentADetachedOneDoesNot) {
  for (bool detached : {false, true}) {
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
      ::close(pipe_fds[0]);
      os::Child child;
      const int rc = os::startChild({"/bin/sleep", "30"}, detached, child);
      const long id = rc == 0 ? static_cast<long>(child.id) : -1;
      ssize_t ignored = ::write(pipe_fds[1], &id, sizeof id);
      (void)ignored;
      ::pause();
      ::_exit(0);
    }
    ::close(pipe_fds[1]);
    long child = -1;
    ASSERT_EQ(::read(pipe_fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
    ::close(pipe_fds[0]);
    ASSERT_GT(child, 0);
    ::kill(parent, SIGKILL);
    ::waitpid(parent, nullptr, 0);
    // The detached child is only watched briefly: it has to be alive still, not to stay so.
    const auto watch = detached ? std::chrono::milliseconds(300) : std::chrono::milliseconds(2000);
    EXPECT_EQ(goneWithin(static_cast<pid_t>(child), watch), !detached) << "detached " << detached;
    ::kill(static_cast<pid_t>(child), SIGKILL);
  }
}

TEST(RunCaptured, OutputErrorsAndExitCode) {
  struct Case {
    std::vector<std::string> argv;
    CapturedErrors errors;
    std::string text;
    int32_t code;
  };
  const Case cases[] = {
      {sh("printf out; printf err >&2; printf more; exit 4"), CapturedErrors::kept, "outerrmore", 4},
      {sh("printf out; printf err >&2; printf more; exit 4"), CapturedErrors::discarded, "outmore", 4},
      // Standard input is empty, never this process's terminal.
      {{"cat"}, CapturedErrors::kept, "", 0},
      {sh("kill -TERM $$"), CapturedErrors::kept, "", 128 + SIGTERM},
      // As a shell would: the reason is error output, and the command never ran.
      {{"/nonexistent/xk-no-such-tool"}, CapturedErrors::kept,
       "/nonexistent/xk-no-such-tool: cannot be started: No such file or directory\n", -1},
      {{"/nonexistent/xk-no-such-tool"}, CapturedErrors::discarded, "", -1},
  };
  for (const Case& c : cases) {
    int32_t code = 99;
    EXPECT_EQ(runCaptured(c.argv, &code, c.errors), c.text) << c.argv.back();
    EXPECT_EQ(code, c.code) << c.argv.back();
  }
}

TEST(RunCaptured, KeepsExactlyTheFirst65536Bytes) {
  const std::string text = runCaptured(sh("i=0; while [ $i -lt 1000 ]; do printf '%099d\\n' $i; i=$((i+1)); done"));
  ASSERT_EQ(text.size(), 65536u);
  EXPECT_EQ(text.substr(0, 100), std::string(99, '0') + "\n");
  // 655 whole lines, then the first 36 bytes of line 655.
  EXPECT_EQ(text.substr(65400, 100), std::string(96, '0') + "654\n");
  EXPECT_EQ(text.substr(65500), std::string(36, '0'));
}

TEST(RunCaptured, ACommandPastItsDeadlineIsStoppedWithItsWholeGroup) {
  test::ScratchDir dir;
  ManualClock virtual_time;
  ScopedClock scoped(virtual_time);
  int32_t code = 0;
  const std::string text =
      runCaptured(sh("printf started; sleep 1000 & echo $! > " + dir.file("pid") + "; sleep 1000"), &code);
  EXPECT_EQ(text, "started\n/bin/sh did not finish within 30 s; it was stopped, with every process it started.\n");
  EXPECT_EQ(code, 128 + SIGKILL);
  EXPECT_GE(virtual_time.nowMs(), 1000 + kCaptureDeadlineMs);
  // The background sleep of the same group is gone too (a zombie awaiting its reaper counts as gone).
  const std::string pid = dir.read("pid");
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  for (int i = 0; i < 200 && !gone; ++i) {
    std::ifstream stat("/proc/" + pid.substr(0, pid.find('\n')) + "/stat");
    std::string fields;
    std::getline(stat, fields);
    gone = !stat || fields.find(") Z ") != std::string::npos;
    if (!gone) usleep(10000);
  }
  EXPECT_TRUE(gone);
}

TEST(ChildProcess, WindowsCommandLineQuoting) {
  struct Case {
    std::vector<std::string> argv;
    std::string line;
  };
  const Case cases[] = {
      {{"C:\\Program Files\\xk\\quenvale.exe", "__run-one"}, "\"C:\\Program Files\\xk\\quenvale.exe\" __run-one"},
      {{"a", ""}, "a \"\""},
      {{"say \"hi\""}, "\"say \\\"hi\\\"\""},
      {{"a b\\"}, "\"a b\\\\\""},
      {{"C:\\dir\\sub\\"}, "C:\\dir\\sub\\"},
      {{"a\\\"b"}, "\"a\\\\\\\"b\""},
      {{"x\\\\y z"}, "\"x\\\\y z\""},
      {{"tab\there", "nl\nx", "vt\vx"}, "\"tab\there\" \"nl\nx\" \"vt\vx\""},
      {{}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(windowsCommandLine(c.argv), c.line);
}

}  // namespace
}  // namespace xk::child_process_test
