#include "hal/sim/sim_shared_load.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>

namespace xk {

namespace {

// One record of a load file, as written.
struct Record {
  int64_t start_ns;
  int64_t end_ns;
  double load;
};
static_assert(sizeof(Record) == 24);

constexpr int64_t kLookEveryNs = 20000000;

struct Inbox {
  pid_t owner = 0;  // the process whose directory this is; a forked copy is not its owner
  std::string dir;
  std::map<std::string, uint64_t> read;       // file name -> bytes read
  std::map<std::string, int64_t> open_since;  // file name -> start of the span still going on
  std::map<std::string, int64_t> looked;      // card key -> last look
};

struct Outbox {
  pid_t writer = 0;
  bool open = false;  // the parent has a load directory
  std::string dir;
  std::map<std::string, int> files;  // card key -> descriptor
};

std::mutex& loadMutex() {
  static std::mutex mu;
  return mu;
}
Inbox& inbox() {
  static Inbox box;
  return box;
}
Outbox& outbox() {
  static Outbox box;
  return box;
}

void removeFilesIn(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    unlinkat(dirfd(d), e->d_name, 0);
  }
  closedir(d);
}

// Directories of processes that ended without removing theirs (killed, or ended by _exit).
void sweepDeadInboxes(const std::string& base) {
  DIR* d = opendir(base.c_str());
  if (!d) return;
  const std::string prefix = "quenvale-sim-load-";
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    const long pid = std::strtol(name.c_str() + prefix.size(), nullptr, 10);
    if (pid <= 0 || kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
    const std::string dir = base + "/" + name;
    struct stat st {};
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) continue;
    removeFilesIn(dir);
    rmdir(dir.c_str());
  }
  closedir(d);
}

void removeInbox() {
  std::lock_guard<std::mutex> lock(loadMutex());
  Inbox& box = inbox();
  if (box.owner != getpid() || box.dir.empty()) return;
  removeFilesIn(box.dir);
  rmdir(box.dir.c_str());
  box.owner = 0;
}

bool endsWith(const std::string& s, const std::string& tail) {
  return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

int64_t monotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

namespace {

std::string loadBase() {
  struct stat st {};
  return stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) ? "/dev/shm" : "/tmp";
}

}  // namespace

std::string simLoadDirectory(pid_t pid) { return loadBase() + "/quenvale-sim-load-" + std::to_string(pid); }

std::string simCardLoadKey(uint32_t pci_domain, uint32_t pci_bus, uint32_t pci_device) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04x-%02x-%02x", pci_domain, pci_bus, pci_device);
  return buf;
}

void openSimLoadInbox() {
  static bool registered = false;
  std::lock_guard<std::mutex> lock(loadMutex());
  Inbox& box = inbox();
  if (box.owner == getpid()) return;
  sweepDeadInboxes(loadBase());
  box = Inbox{};
  box.owner = getpid();
  box.dir = simLoadDirectory(box.owner);
  // A directory left by an earlier process of the same number holds nothing of this one's children.
  if (mkdir(box.dir.c_str(), 0700) != 0) {
    struct stat st {};
    if (errno != EEXIST || lstat(box.dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid()) {
      box.dir.clear();
      return;
    }
    removeFilesIn(box.dir);
  }
  if (!registered) {
    registered = true;
    std::atexit(removeInbox);
  }
}

SharedLoad takeSharedSimLoad(const std::string& card_key) {
  SharedLoad load;
  std::lock_guard<std::mutex> lock(loadMutex());
  Inbox& box = inbox();
  if (box.owner != getpid() || box.dir.empty()) return load;
  const int64_t now = monotonicNs();
  int64_t& looked = box.looked[card_key];
  if (looked != 0 && now - looked < kLookEveryNs) return load;
  looked = now;
  load.looked = true;
  DIR* d = opendir(box.dir.c_str());
  if (!d) return load;
  const std::string tail = "." + card_key;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (!endsWith(name, tail)) continue;
    const int fd = openat(dirfd(d), e->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) continue;
    uint64_t& offset = box.read[name];
    Record records[256];
    for (;;) {
      const ssize_t n = pread(fd, records, sizeof records, static_cast<off_t>(offset));
      if (n <= 0) break;
      const size_t whole = static_cast<size_t>(n) / sizeof(Record);  // a record being written waits
      for (size_t i = 0; i < whole; ++i) {
        const Record& r = records[i];
        // A writer closes its open span with the next span it writes.
        box.open_since.erase(name);
        if (r.end_ns == SharedBusySpan::kOpenEnd) {
          box.open_since[name] = r.start_ns;
        } else if (r.end_ns > r.start_ns && r.load > 0) {
          load.closed.push_back(SharedBusySpan{r.start_ns, r.end_ns, r.load});
        }
      }
      offset += whole * sizeof(Record);
      if (whole < sizeof records / sizeof(Record)) break;
    }
    close(fd);
    // A child that is gone (killed at the end of its window) no longer loads the card.
    auto open = box.open_since.find(name);
    if (open == box.open_since.end()) continue;
    const long writer = std::strtol(name.c_str(), nullptr, 10);
    if (writer > 0 && kill(static_cast<pid_t>(writer), 0) == 0) {
      load.open[name] = open->second;
    } else {
      box.open_since.erase(open);
    }
  }
  closedir(d);
  return load;
}

void shareSimLoad(const std::string& card_key, const SharedBusySpan& span) {
  if (!(span.end_ns > span.start_ns)) return;
  std::lock_guard<std::mutex> lock(loadMutex());
  Outbox& box = outbox();
  if (box.writer != getpid()) {
    // First use in this process (or a forked copy of another's): the parent's directory, if any.
    for (const auto& [key, fd] : box.files) close(fd);
    box = Outbox{};
    box.writer = getpid();
    box.dir = simLoadDirectory(getppid());
    struct stat st {};
    box.open = lstat(box.dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == geteuid();
  }
  if (!box.open) return;
  auto it = box.files.find(card_key);
  if (it == box.files.end()) {
    const std::string path = box.dir + "/" + std::to_string(box.writer) + "." + card_key;
    const int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      box.open = false;  // the parent's directory went away: it no longer reads
      return;
    }
    it = box.files.emplace(card_key, fd).first;
  }
  const Record r{span.start_ns, span.end_ns, span.load};
  if (write(it->second, &r, sizeof r) != static_cast<ssize_t>(sizeof r)) box.open = false;
}

}  // namespace xk
