#include "cli/stop_journal.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "core/stop_handler.h"
#include "records/progress_journal.h"
#include "records/run_paths.h"

namespace xk {

StopJournal::StopJournal(std::string journal_path) : m_journal(std::move(journal_path)) {
  const int stop_fd = stopRequestFd();
  if (m_journal.empty() || stop_fd < 0 || ::pipe2(m_wake, O_CLOEXEC) != 0) return;
  m_thread = std::thread([this, stop_fd] { watch(stop_fd); });
}

StopJournal::~StopJournal() {
  if (m_thread.joinable()) {
    (void)!::write(m_wake[1], "w", 1);
    m_thread.join();
  }
  for (int fd : m_wake)
    if (fd >= 0) ::close(fd);
}

void StopJournal::watch(int stop_fd) {
  pollfd fds[2] = {{stop_fd, POLLIN, 0}, {m_wake[0], POLLIN, 0}};
  for (;;) {
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0 || (fds[1].revents & POLLIN) != 0) return;
    if ((fds[0].revents & POLLIN) != 0) {
      (void)journalStepEvent(m_journal, kOperatorStopEvent, "", "", unixMsNow());
      return;
    }
  }
}

}  // namespace xk
