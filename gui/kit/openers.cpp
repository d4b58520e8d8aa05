/*
 * Checks a link or a path and hands what passes to xdg-open as a single argument. openUrl judges
 * the text alone, while openPath looks at the file system and goes on to shellOpen, which chooses
 * between the path and its folder and expects a path already checked. Both routes end in
 * launchOpener, which returns without waiting for the child.
 */
#include "gui/kit/openers.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace xk::gui {
namespace {

// Starts `xdg-open target` found on PATH, and reaps it in the background.
void launchOpener(const std::string& target) {
  // argv needs writable char pointers, hence the local copies. They need to live only until
  // posix_spawnp returns.
  std::string program = "xdg-open";
  std::string argument = target;
  char* argv[] = {program.data(), argument.data(), nullptr};
  pid_t pid = -1;
  if (posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, environ) != 0) return;
  // Waiting on a detached thread keeps the interface responsive and leaves no zombie process
  // behind. The pid is captured by value because this function returns first, and a wait
  // interrupted by a signal is repeated.
  std::thread([pid] {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

enum class PathKind { Directory, Regular, Link, Missing, Other };

// lstat reports a link as a link instead of what it points to. Any lstat failure, not just an
// absent file, counts as Missing.
PathKind kindOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PathKind::Missing;
  if (S_ISDIR(st.st_mode)) return PathKind::Directory;
  if (S_ISREG(st.st_mode)) return PathKind::Regular;
  if (S_ISLNK(st.st_mode)) return PathKind::Link;
  return PathKind::Other;
}

// The final name's extension in lower case ("" when it has none).
std::string extensionOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t colon = name.find(':');
  if (colon != std::string::npos) name.erase(colon);
  if (name == "." || name == "..") return {};
  const size_t dot = name.find_last_of('.');
  // A leading dot marks a hidden file, not an extension, so a file named just ".pdf" has none.
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot);
  for (char& c : ext) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return ext;
}

bool urlByteAllowed(unsigned char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  // strchr also matches the string's terminating zero, so a zero byte is ruled out first.
  return c != 0 && std::strchr("-._~:/?#[]@%=&+,", c) != nullptr;
}

}  // namespace

void openUrl(const std::string& url) {
  if (url.size() < 8 || url.size() > 2000) return;
  if (url.rfind("https://", 0) != 0 && url.rfind("http://", 0) != 0) return;
  for (char c : url) {
    if (!urlByteAllowed(static_cast<unsigned char>(c))) return;
  }
  launchOpener(url);
}

void openPath(const std::string& path, bool select) {
  if (path.empty()) return;
  const PathKind kind = kindOf(path);
  const bool pdf = kind != PathKind::Directory && extensionOf(path) == ".pdf" && kindOf(path) == PathKind::Regular;
  const bool selectFile = select && kindOf(path) == PathKind::Regular;
  if (kind == PathKind::Directory || pdf || selectFile) shellOpen(path, selectFile);
}

void shellOpen(const std::string& path, bool select) {
  if (!select) {
    launchOpener(path);
    return;
  }
  const size_t slash = path.find_last_of('/');
  // "/a/b.pdf" opens "/a", "/b.pdf" opens "/", and a bare "b.pdf" opens the current folder.
  launchOpener(slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash)));
}

}  // namespace xk::gui
