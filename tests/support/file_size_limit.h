// Limits the size of the files this process may write, as a full disk would limit them even for
// the superuser: a write past the limit fails (EFBIG) instead of raising SIGXFSZ. The limit and
// the signal's disposition come back at the end of the scope.
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace xk::test {

class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGXFSZ, &ignore, &m_action);
    ::getrlimit(RLIMIT_FSIZE, &m_saved);
    rlimit limit = m_saved;
    limit.rlim_cur = bytes;
    m_set = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
  }
  ~FileSizeLimit() { lift(); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

  // Whether the limit took effect.
  bool set() const { return m_set; }
  // Lifts the limit before the end of the scope.
  void lift() {
    if (m_lifted) return;
    m_lifted = true;
    ::setrlimit(RLIMIT_FSIZE, &m_saved);
    ::sigaction(SIGXFSZ, &m_action, nullptr);
  }

 private:
  struct sigaction m_action {};
  rlimit m_saved{};
  bool m_set = false;
  bool m_lifted = false;
};

}  // namespace xk::test
