// A file held open under an exclusive whole-file lock, for logs that several processes append to.
// The lock is advisory: it orders writers that take it, and readers that do not may still read.
// Error codes are the platform's own (errno on Linux), 0 meaning success, as in core/platform.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace xk::os {

class LockedFile {
 public:
  LockedFile() = default;
  ~LockedFile();
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;

  // Opens path for reading and appending, creating it (shared access) when absent, and waits for the
  // exclusive lock. A file that exists but may not be written is opened for reading only (writable()
  // is then false) so that it can still be checked.
  int open(const std::string& path);
  bool writable() const { return m_writable; }

  // The whole content, or the first max_bytes when it is longer (truncated is then set).
  int readAll(std::string& bytes, std::size_t max_bytes, bool& truncated);
  // Current size in bytes.
  int size(uint64_t& bytes);
  // Shrinks the file to size bytes.
  int truncate(uint64_t size);
  // Writes all bytes at the end of the file.
  int append(const char* data, std::size_t size);

 private:
  std::string m_path;
  int m_fd = -1;
  bool m_writable = false;
};

}  // namespace xk::os
