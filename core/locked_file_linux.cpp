#include "core/locked_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "core/write_fault.h"

namespace xk::os {

LockedFile::~LockedFile() {
  // Closing the descriptor releases the flock.
  if (m_fd >= 0) ::close(m_fd);
}

int LockedFile::open(const std::string& path) {
  if (m_fd >= 0) return EBUSY;
  m_path = path;
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  m_writable = fd >= 0;
  if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
    do {
      fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
  }
  if (fd < 0) return errno;
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    const int err = errno;
    ::close(fd);
    return err;
  }
  m_fd = fd;
  return 0;
}

int LockedFile::size(uint64_t& bytes) {
  struct stat st {};
  if (::fstat(m_fd, &st) != 0) return errno;
  bytes = uint64_t(st.st_size);
  return 0;
}

int LockedFile::readAll(std::string& bytes, std::size_t max_bytes, bool& truncated) {
  bytes.clear();
  truncated = false;
  uint64_t total = 0;
  if (int rc = size(total)) return rc;
  const std::size_t want = total > max_bytes ? max_bytes : std::size_t(total);
  truncated = total > max_bytes;
  bytes.resize(want);
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::pread(m_fd, bytes.data() + got, want - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;  // shrunk meanwhile by a writer that does not lock
    got += std::size_t(n);
  }
  bytes.resize(got);
  return 0;
}

int LockedFile::truncate(uint64_t size) {
  // A file opened for reading only is shrunk by path, so the error is the system's own reason.
  const int rc = m_writable ? ::ftruncate(m_fd, off_t(size)) : ::truncate(m_path.c_str(), off_t(size));
  return rc == 0 ? 0 : errno;
}

int LockedFile::append(const char* data, std::size_t size) {
  if (!m_writable) return EBADF;
  if (const int injected = injectedWriteError(m_path); injected != 0) return injected;
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(m_fd, data + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) return EIO;
    done += std::size_t(n);
  }
  afterCompletedWrite(m_path);
  return 0;
}

}  // namespace xk::os
