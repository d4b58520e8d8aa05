// The short tests of a suite share a process (see tests/CMakeLists.txt), and each must still start
// as it would in a process of its own. After every test this listener puts back the environment
// and the working directory the test started with (tests and the code they run set variables
// freely, as a program may). A changed signal disposition or signal mask is put back too, but it
// fails the test: code that installs handlers often installs them once per process, so such a
// test belongs to a suite whose tests each get their own process.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

extern char** environ;

namespace {

constexpr int kRestorerFlag = 0x04000000;  // SA_RESTORER, which the C library's headers keep to itself

std::vector<std::string> environmentNow() {
  std::vector<std::string> entries;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) entries.emplace_back(*e);
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::string workingDirectoryNow() {
  std::vector<char> buffer(4096);
  return ::getcwd(buffer.data(), buffer.size()) != nullptr ? std::string(buffer.data()) : std::string();
}

std::string variableName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

class ProcessStateCheck : public testing::EmptyTestEventListener {
 public:
  void OnTestIterationStart(const testing::UnitTest&, int) override { m_ended = 0; }

  void OnTestStart(const testing::TestInfo&) override {
    m_environment = environmentNow();
    m_directory = workingDirectoryNow();
    for (int s = 1; s < NSIG; ++s) {
      m_actions[s] = {};
      ::sigaction(s, nullptr, &m_actions[s]);
    }
    ::pthread_sigmask(SIG_SETMASK, nullptr, &m_mask);
  }

  void OnTestEnd(const testing::TestInfo&) override {
    const std::vector<std::string> now = environmentNow();
    if (now != m_environment) restoreEnvironment(now);
    if (workingDirectoryNow() != m_directory) (void)::chdir(m_directory.c_str());
    // The last test of the process leaves its signal handling to no one.
    if (++m_ended >= testing::UnitTest::GetInstance()->test_to_run_count()) return;
    std::string changed;
    for (int s = 1; s < NSIG; ++s) {
      struct sigaction action {};
      if (::sigaction(s, nullptr, &action) != 0) continue;
      if (dispositionOf(action) != dispositionOf(m_actions[s])) {
        changed += std::string(" disposition of signal ") + std::to_string(s) + ";";
        ::sigaction(s, &m_actions[s], nullptr);
      }
    }
    sigset_t mask;
    ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&mask, s) != sigismember(&m_mask, s)) {
        changed += " signal mask;";
        ::pthread_sigmask(SIG_SETMASK, &m_mask, nullptr);
        break;
      }
    }
    if (!changed.empty())
      ADD_FAILURE() << "the test left the process's signal handling changed:" << changed
                    << " restore it, or give the suite's tests a process each (tests/CMakeLists.txt)";
  }

 private:
  // The flags of a default or ignored signal say nothing (signal() and system() put a default
  // back with flags of their own), nor does the flag the C library adds to every handler it
  // installs for its return trampoline.
  static std::pair<void*, int> dispositionOf(const struct sigaction& a) {
    void* handler = (a.sa_flags & SA_SIGINFO) != 0 ? reinterpret_cast<void*>(a.sa_sigaction)
                                                    : reinterpret_cast<void*>(a.sa_handler);
    const bool plain = a.sa_handler == SIG_DFL || a.sa_handler == SIG_IGN;
    return {handler, plain ? 0 : a.sa_flags & ~kRestorerFlag};
  }

  void restoreEnvironment(const std::vector<std::string>& now) const {
    for (const std::string& entry : now) {
      const std::string name = variableName(entry);
      if (std::none_of(m_environment.begin(), m_environment.end(),
                       [&](const std::string& e) { return variableName(e) == name; }))
        ::unsetenv(name.c_str());
    }
    for (const std::string& entry : m_environment) {
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) ::setenv(entry.substr(0, eq).c_str(), entry.c_str() + eq + 1, 1);
    }
  }

  std::vector<std::string> m_environment;
  std::string m_directory;
  std::array<struct sigaction, NSIG> m_actions{};
  sigset_t m_mask{};
  int m_ended = 0;
};

// Appended before main() runs: the listeners of gtest's own main are the default printer and this.
const bool kInstalled = [] {
  testing::UnitTest::GetInstance()->listeners().Append(new ProcessStateCheck);
  return true;
}();

}  // namespace
