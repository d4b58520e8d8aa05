#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/owner_lock_file.h"

namespace xk::os {

const int kLockHeld = EWOULDBLOCK;

int tryLockFile(const std::string& path, bool create, intptr_t& handle) {
  int flags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;
  if (create) flags |= O_CREAT;
  int fd;
  do {
    fd = ::open(path.c_str(), flags, 0644);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return errno;
  // flock locks belong to the open file description, so they survive other descriptors of the
  // same file being closed in this process (classic fcntl locks would not).
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return err == EWOULDBLOCK ? kLockHeld : err;
  }
  handle = fd;
  return 0;
}

void releaseLockFile(intptr_t handle) {
  if (handle >= 0) ::close(static_cast<int>(handle));
}

bool ownedByCurrentUser(const std::string& path) {
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) return false;
  return st.st_uid == ::geteuid();
}

}  // namespace xk::os
