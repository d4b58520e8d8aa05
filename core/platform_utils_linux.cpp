/*
 * Answers questions about the host from small /proc and /sys texts, C library calls and the
 * processor itself, and opens shared libraries by name at run time. Memory figures and processor
 * times pass from readSmallFile to parsers that take plain text and open no file. The sleep
 * inhibitor is reached through loadLibrary and then librarySymbol, in that order, because the
 * lookup finds only libraries that are already loaded.
 */
#include <cctype>
#include <dlfcn.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/sysinfo.h>
#include <unistd.h>
#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/platform_utils.h"
#include "core/proc_files.h"

namespace xk {
namespace {

// Whole small text file, at most cap bytes; empty when it cannot be opened. The buffer grows with
// what the file holds, so a large cap costs nothing for a small file.
std::string readSmallFile(const char* path, size_t cap = 1 << 20) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string text;
  // The size is not asked for first, since /proc files report zero. Requests start at 4096 bytes
  // and double up to 1 MiB, and only a read that returns nothing, an error or the cap ends the
  // loop; a short read does not.
  size_t chunk = 4096;
  while (text.size() < cap) {
    const size_t old = text.size();
    const size_t want = std::min(chunk, cap - old);
    text.resize(old + want);
    const ssize_t got = ::read(fd, text.data() + old, want);
    if (got < 0 && errno == EINTR) {
      // Take back the growth before retrying, or the unread zero bytes would stay in the text.
      text.resize(old);
      continue;
    }
    text.resize(old + (got > 0 ? static_cast<size_t>(got) : 0));
    if (got <= 0) break;
    if (chunk < (size_t(1) << 20)) chunk *= 2;
  }
  ::close(fd);
  return text;
}

bool refusedName(const std::string& name) {
  // A name with a slash that is not absolute resolves against the working directory.
  return name.empty() || (name.find('/') != std::string::npos && name.front() != '/');
}

}  // namespace

bool loadLibrary(const std::string& name) {
  if (refusedName(name)) return false;
  // RTLD_NOW makes an unresolved function fail here instead of at its first call. The handle is
  // dropped without dlclose on purpose: that reference keeps the addresses from librarySymbol
  // valid.
  return ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL) != nullptr;
}

void* librarySymbol(const std::string& name, const char* symbol) {
  if (refusedName(name)) return nullptr;
  void* handle = ::dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) return nullptr;
  void* address = ::dlsym(handle, symbol);
  ::dlclose(handle);  // drops only the reference RTLD_NOLOAD took
  return address;
}

HostMemory hostMemory() {
  HostMemory m = os::parseMeminfo(readSmallFile("/proc/meminfo"));
  // Both figures must come from the same source: if either is missing, the parsed one is discarded
  // too and sysinfo supplies the pair.
  if (m.total_bytes && m.available_bytes) return m;
  struct sysinfo info{};
  if (::sysinfo(&info) != 0) return {};
  const uint64_t unit = info.mem_unit != 0 ? info.mem_unit : 1;
  HostMemory from_sysinfo;
  from_sysinfo.total_bytes = uint64_t{info.totalram} * unit;
  // Free plus buffer memory leaves out the page cache, so this is a rougher figure than
  // MemAvailable.
  from_sysinfo.available_bytes = (uint64_t{info.freeram} + info.bufferram) * unit;
  return from_sysinfo;
}

std::string hostBootId() {
  std::string text = readSmallFile("/proc/sys/kernel/random/boot_id", 128);
  std::string id;
  for (char c : text) {
    if (c == '\n' || c == '\r' || c == ' ') break;
    // One unexpected character voids the whole id, so a damaged text cannot pass as a shortened
    // one.
    if (!std::isxdigit(static_cast<unsigned char>(c)) && c != '-') return {};
    id.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  }
  return id;
}

std::string amdDriverVersion() {
  std::string text = readSmallFile("/sys/module/amdgpu/version", 256);
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

std::vector<CoreTimes> readCpuTimes() {
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (ticks <= 0) return {};
  // The cap is 8 MiB instead of the default 1 MiB because this text grows with the number of
  // processors and interrupts.
  return os::parseProcStat(readSmallFile("/proc/stat", 8 << 20), ticks);
}

unsigned hostCpusOfThisProcess() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // The call fails when the kernel's mask is larger than cpu_set_t; the machine's count then
  // stands in.
  if (::sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1u, std::thread::hardware_concurrency());
}

std::optional<bool> hypervisorPresent() {
#if defined(__x86_64__) || defined(__i386__)
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (__get_cpuid_count(1, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return ((ecx >> 31) & 1u) != 0;
#else
  return false;
#endif
}

// The keep-awake hold is a systemd-logind "sleep" inhibitor: a file descriptor that holds the hold
// while it is open. The bus library is opened by name, like the vendor libraries.
namespace {

// Must keep the field order and types of the library's sd_bus_error, which the library writes
// through a pointer. All zero is its unset state, so freeing it is valid even after a successful
// call.
struct BusError {
  const char* name = nullptr;
  const char* message = nullptr;
  int need_free = 0;
};
using BusOpen = int (*)(void**);
using BusCall = int (*)(void*, const char*, const char*, const char*, const char*, BusError*, void**,
                        const char*, ...);
using MessageRead = int (*)(void*, const char*, ...);
using MessageUnref = void* (*)(void*);
using BusUnref = void* (*)(void*);
using ErrorFree = void (*)(BusError*);

int takeSleepInhibitor() {
  const char* lib = "libsystemd.so.0";
  if (!loadLibrary(lib)) return -1;
  auto open = reinterpret_cast<BusOpen>(librarySymbol(lib, "sd_bus_open_system"));
  auto call = reinterpret_cast<BusCall>(librarySymbol(lib, "sd_bus_call_method"));
  auto read = reinterpret_cast<MessageRead>(librarySymbol(lib, "sd_bus_message_read"));
  auto unrefMessage = reinterpret_cast<MessageUnref>(librarySymbol(lib, "sd_bus_message_unref"));
  auto unrefBus = reinterpret_cast<BusUnref>(librarySymbol(lib, "sd_bus_flush_close_unref"));
  auto freeError = reinterpret_cast<ErrorFree>(librarySymbol(lib, "sd_bus_error_free"));
  // Checked before the bus is opened, so this early return has nothing to release.
  if (!open || !call || !read || !unrefMessage || !unrefBus || !freeError) return -1;

  void* bus = nullptr;
  if (open(&bus) < 0 || bus == nullptr) return -1;
  BusError error;
  void* reply = nullptr;
  int fd = -1;
  if (call(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
           "Inhibit", &error, &reply, "ssss", "sleep", "quenvale", kKeepAwakeReason, "block") >= 0) {
    int held = -1;
    // The reply owns its descriptor; keep a copy of our own.
    if (read(reply, "h", &held) >= 0 && held >= 0) fd = ::fcntl(held, F_DUPFD_CLOEXEC, 3);
  }
  // Dropping the reply closes its own descriptor, so this must come after the copy is made; the
  // copy keeps the inhibitor alive once the bus is closed.
  if (reply != nullptr) unrefMessage(reply);
  freeError(&error);
  unrefBus(bus);
  return fd;
}

}  // namespace

KeepAwake keepAwake() {
  const int fd = takeSleepInhibitor();
  if (fd < 0) return {};
  try {
    return KeepAwake(new int(fd), [](void* p) {
      int* held = static_cast<int*>(p);
      ::close(*held);
      delete held;
    });
  } catch (...) {
    ::close(fd);
    throw;
  }
}

namespace os {

HostMemory parseMeminfo(const std::string& text) {
  HostMemory m;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string key, unit;
    unsigned long long value = 0;
    if (!(fields >> key >> value)) continue;
    fields >> unit;
    // The line "MemTotal: 16384000 kB" gives 16384000 * 1024 = 16777216000 bytes. The key keeps
    // its colon because fields split at white space only.
    const uint64_t bytes = unit == "kB" ? uint64_t{value} * 1024 : uint64_t{value};
    if (key == "MemTotal:") m.total_bytes = bytes;
    if (key == "MemAvailable:") m.available_bytes = bytes;
  }
  return m;
}

std::vector<CoreTimes> parseProcStat(const std::string& text, long ticks_per_second) {
  std::vector<CoreTimes> cores;
  if (ticks_per_second <= 0) return cores;
  // At 100 ticks per second, one tick is 10000000 / 100 = 100000 units.
  const int64_t unit = 10000000 / ticks_per_second;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Requiring a digit after "cpu" drops the summary line over all processors.
    if (line.size() < 4 || line.compare(0, 3, "cpu") != 0 || line[3] < '0' || line[3] > '9') continue;
    std::istringstream fields(line.substr(3));
    long long index = 0;
    // user nice system idle iowait irq softirq steal; guest time is already inside user.
    long long v[8] = {};
    if (!(fields >> index)) continue;
    int got = 0;
    while (got < 8 && fields >> v[got]) ++got;
    // The first four fields are required; later ones that are absent stay zero and add nothing.
    if (got < 4 || index < 0 || index > INT32_MAX) continue;
    long long total = 0;
    for (int i = 0; i < got; ++i) total += v[i];
    const long long idle = v[3] + v[4];
    // For "cpu0 100 0 50 800 50 0 0 0" the total is 1000 ticks and idle 850, so busy is 150; at
    // 100 ticks per second that is stored as 15000000 busy of 100000000.
    cores.push_back(CoreTimes{static_cast<int32_t>(index), (total - idle) * unit, total * unit});
  }
  return cores;
}

}  // namespace os
}  // namespace xk
