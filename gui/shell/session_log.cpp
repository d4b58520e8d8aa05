/*
 * Sends output that has nowhere to go into a file in the temporary directory, then registers the
 * fonts and the theme; later calls return at once.
 */
#include "gui/shell/session_log.h"

#include "core/texts.h"
#include "gui/kit/kit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace xk::gui {

int openSessionLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void openSessionLog(const ToolIdentity& build) {
  static bool done = false;
  if (done) return;
  done = true;
  struct stat st {};
  if (::fstat(1, &st) != 0) {
    std::error_code ec;
    const std::string path = (std::filesystem::temp_directory_path(ec) / "quenvale-gui.log").string();
    const int fd = openSessionLogFile(path);
    if (fd >= 0) {
      // With descriptor 1 closed, open may return 1 itself, the lowest free number. Then the dup2
      // onto it is skipped, and closing is left to numbers above 2, so the log stays open.
      if (fd != 1) ::dup2(fd, 1);
      if (fd != 2) ::dup2(fd, 2);
      if (fd > 2) ::close(fd);
      std::setvbuf(stdout, nullptr, _IONBF, 0);
      std::setvbuf(stderr, nullptr, _IONBF, 0);
      std::printf("[gui] quenvale %s -- session log\n", build.version.c_str());
    }
  }
  registerFonts(currentLanguage());
  applyToolkitLook();
}

}  // namespace xk::gui
