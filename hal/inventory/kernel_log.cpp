#include "hal/inventory/kernel_log.h"

#include <fcntl.h>
#include <sys/klog.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <deque>

namespace xk {

namespace {

constexpr const char* kDefaultKernelLog = "/dev/kmsg";
// A kernel log record is at most about 1 KiB; a read buffer smaller than a record fails.
constexpr size_t kReadChunk = 16 * 1024;
// The kernel's ring buffer is far smaller; this only bounds a path that is not the kernel log.
constexpr size_t kMaxBytes = 64u * 1024 * 1024;
constexpr int kSyslogActionReadAll = 3;
constexpr int kSyslogActionSizeBuffer = 10;

std::string& pathSetting() {
  static std::string path = kDefaultKernelLog;
  return path;
}

// Keeps the newest `limit` lines.
class LineWindow {
 public:
  explicit LineWindow(int limit) : m_limit(limit > 0 ? static_cast<size_t>(limit) : 0) {}

  void add(const std::string& line) {
    if (line.empty() || line[0] == ' ') return;  // blank, or a record's key=value continuation
    m_lines.push_back(line);
    if (m_limit > 0 && m_lines.size() > m_limit) {
      m_lines.pop_front();
      m_truncated = true;
    }
  }
  void fill(KernelLog& log) {
    log.lines.assign(std::make_move_iterator(m_lines.begin()), std::make_move_iterator(m_lines.end()));
    log.truncated = m_truncated;
  }

 private:
  size_t m_limit;
  std::deque<std::string> m_lines;
  bool m_truncated = false;
};

void failed(KernelLog& log, int error, const std::string& what) {
  log.errno_text = std::strerror(error);
  if (error == EACCES || error == EPERM) {
    log.state = ReadingState::permission_denied;
    log.reason = what + " needs privileges this process does not have";
  } else if (error == ENOENT || error == ENODEV || error == ENOSYS) {
    log.state = ReadingState::not_supported;
    log.reason = what + " is not available on this system";
  } else {
    log.state = ReadingState::unavailable;
    log.reason = what + " could not be read";
  }
}

// The whole kernel ring buffer through syslog(2), for systems without the log device.
bool readSyslog(KernelLog& log, LineWindow& window) {
  int size = ::klogctl(kSyslogActionSizeBuffer, nullptr, 0);
  if (size <= 0) {
    failed(log, size < 0 ? errno : ENODEV, "the kernel log");
    return false;
  }
  std::string buffer(static_cast<size_t>(size), '\0');
  int got = ::klogctl(kSyslogActionReadAll, buffer.data(), size);
  if (got < 0) {
    failed(log, errno, "the kernel log");
    return false;
  }
  buffer.resize(static_cast<size_t>(got));
  size_t start = 0;
  while (start < buffer.size()) {
    size_t end = buffer.find('\n', start);
    if (end == std::string::npos) end = buffer.size();
    std::string line = buffer.substr(start, end - start);
    // "<6>[    5.250000] message": drop the priority.
    if (line.size() > 2 && line[0] == '<') {
      size_t close = line.find('>');
      if (close != std::string::npos && close < 6) line.erase(0, close + 1);
    }
    window.add(line);
    start = end + 1;
  }
  log.source = "syslog";
  return true;
}

}  // namespace

const std::string& kernelLogPath() { return pathSetting(); }
void setKernelLogPath(std::string path) { pathSetting() = std::move(path); }

std::string formatKmsgRecord(const std::string& record) {
  // "<prio>,<seq>,<usec>,<flags>[,...];<message>"
  size_t semicolon = record.find(';');
  if (semicolon == std::string::npos) return record;
  const std::string header = record.substr(0, semicolon);
  size_t first = header.find(',');
  size_t second = first == std::string::npos ? first : header.find(',', first + 1);
  if (second == std::string::npos) return record;
  size_t third = header.find(',', second + 1);
  std::string usec = header.substr(second + 1, third == std::string::npos ? std::string::npos : third - second - 1);
  if (usec.empty() || usec.size() > 19 || usec.find_first_not_of("0123456789") != std::string::npos) return record;
  uint64_t micros = std::strtoull(usec.c_str(), nullptr, 10);
  char stamp[48];
  std::snprintf(stamp, sizeof stamp, "[%5" PRIu64 ".%06" PRIu64 "] ", micros / 1000000, micros % 1000000);
  return stamp + record.substr(semicolon + 1);
}

KernelLog readKernelLog(int line_limit) {
  KernelLog log;
  LineWindow window(line_limit);
  const std::string path = kernelLogPath();
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int error = errno;
    if (error == ENOENT && path == kDefaultKernelLog && readSyslog(log, window)) {
      log.state = ReadingState::collected;
      window.fill(log);
      return log;
    }
    failed(log, error, path);
    return log;
  }
  std::string pending;
  std::string chunk(kReadChunk, '\0');
  size_t total = 0;
  int error = 0;
  while (total < kMaxBytes) {
    ssize_t got = ::read(fd, chunk.data(), chunk.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == EPIPE) continue;  // the record was overwritten before we read it
      if (errno != EAGAIN) error = errno;
      break;
    }
    if (got == 0) break;
    total += static_cast<size_t>(got);
    pending.append(chunk.data(), static_cast<size_t>(got));
    size_t start = 0;
    for (size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
      window.add(formatKmsgRecord(pending.substr(start, end - start)));
    }
    pending.erase(0, start);
  }
  ::close(fd);
  if (!pending.empty()) window.add(formatKmsgRecord(pending));
  if (error != 0 && total == 0) {
    failed(log, error, path);
    return log;
  }
  log.state = ReadingState::collected;
  log.source = path;
  window.fill(log);
  return log;
}

}  // namespace xk
