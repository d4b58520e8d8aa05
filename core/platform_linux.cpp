#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <climits>
#include <cstring>
#include <fstream>

#include "core/platform.h"

namespace xk::os {
namespace {

std::string parentOf(const std::string& path) {
  const size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace

int createExclusive(const std::string& path, Access access, intptr_t& handle) {
  const mode_t mode = access == Access::owner_only ? 0600 : 0666;
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  handle = fd;
  return 0;
}

int writeSome(intptr_t handle, const char* data, size_t size, size_t& written) {
  written = 0;
  ssize_t n;
  do {
    n = ::write(static_cast<int>(handle), data, size);
  } while (n < 0 && errno == EINTR);
  if (n < 0) return errno;
  if (n == 0 && size > 0) return EIO;
  written = static_cast<size_t>(n);
  return 0;
}

int flushToDisk(intptr_t handle) { return ::fsync(static_cast<int>(handle)) == 0 ? 0 : errno; }

int closeFile(intptr_t handle) {
  // Linux releases the descriptor even when close reports an error; never retry it.
  return ::close(static_cast<int>(handle)) == 0 ? 0 : errno;
}

int removeFile(const std::string& path) { return ::unlink(path.c_str()) == 0 ? 0 : errno; }

int replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return errno;
  // The rename is durable only once the folder that holds the entry is flushed too.
  const int dir = ::open(parentOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int rc = ::fsync(dir) == 0 ? 0 : errno;
  ::close(dir);
  // Some file systems cannot flush a folder; the rename itself stands.
  if (rc == EINVAL || rc == EROFS) rc = 0;
  return rc;
}

bool isTransientReplaceError(int code) { return code == EBUSY || code == ETXTBSY; }

int moveNoReplace(const std::string& from, const std::string& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: a second name that cannot replace, then the first one goes.
    if (::link(from.c_str(), to.c_str()) != 0) return errno;
    ::unlink(from.c_str());
  }
  const int dir = ::open(parentOf(to).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return 0;
  int rc = ::fsync(dir) == 0 ? 0 : errno;
  ::close(dir);
  if (rc == EINVAL || rc == EROFS) rc = 0;
  return rc;
}

bool isNameTakenError(int code) { return code == EEXIST; }

int makeDirectories(const std::string& path, Access access) {
  if (path.empty()) return ENOENT;
  const mode_t mode = access == Access::owner_only ? 0700 : 0777;
  size_t pos = 0;
  for (;;) {
    pos = path.find('/', pos + 1);
    const std::string prefix = path.substr(0, pos);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), mode) != 0 && errno != EEXIST) return errno;
    if (pos == std::string::npos) break;
  }
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno;
  return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

std::string errorMessage(int code) {
  char buf[256];
  // The GNU variant returns the message, which may or may not live in buf.
  const char* text = ::strerror_r(code, buf, sizeof buf);
  return text != nullptr ? std::string(text) : std::string("error ") + std::to_string(code);
}

uint32_t processId() { return static_cast<uint32_t>(::getpid()); }

void killThisRun() {
  auto exeOf = [](const std::string& proc) {
    char target[PATH_MAX];
    const ssize_t n = ::readlink((proc + "/exe").c_str(), target, sizeof target - 1);
    return n > 0 ? std::string(target, static_cast<size_t>(n)) : std::string();
  };
  const pid_t parent = ::getppid();
  const std::string self = exeOf("/proc/self");
  if (parent > 1 && !self.empty() && exeOf("/proc/" + std::to_string(parent)) == self) ::kill(parent, SIGKILL);
  ::kill(::getpid(), SIGKILL);
  ::_exit(137);  // not reached: SIGKILL cannot be caught
}

bool processRunning(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::string machineGuid() {
  // The same bounded read as a 128-byte registry value: longer content counts as unreadable.
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    char buf[129];
    in.read(buf, sizeof buf);
    std::string text(buf, static_cast<size_t>(in.gcount()));
    const size_t nl = text.find('\n');
    if (nl != std::string::npos) text.resize(nl);
    if (text.size() >= 128) return {};
    return text;
  }
  return {};
}

std::string joinPath(const std::string& dir, const std::string& name) {
  if (dir.empty() || dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

intptr_t createEvent() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return fd < 0 ? -1 : fd;
}

void setEvent(intptr_t event) {
  const uint64_t one = 1;
  // The counter only grows, and a full counter is signalled already: the result is not needed.
  [[maybe_unused]] const ssize_t written = ::write(static_cast<int>(event), &one, sizeof one);
}

void closeEvent(intptr_t event) { ::close(static_cast<int>(event)); }

}  // namespace xk::os
