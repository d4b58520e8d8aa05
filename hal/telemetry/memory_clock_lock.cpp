#include "hal/telemetry/memory_clock_lock.h"

#include <cctype>
#include <filesystem>
#include <fstream>

#include "core/atomic_replace.h"
#include "core/platform.h"

namespace xk {
namespace {

constexpr const char* kMarkerPrefix = "memclock_lock_";

struct Marker {
  uint32_t pid = 0;
  std::string bus_id;
};

// "<pid>\n<bus id>\n"; false for anything else.
bool readMarker(const std::string& path, Marker& marker) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  char text[256] = {};
  in.read(text, sizeof text - 1);
  const std::string content(text, static_cast<size_t>(in.gcount()));
  const size_t first = content.find('\n');
  if (first == std::string::npos || first == 0 || first > 10) return false;
  const size_t second = content.find('\n', first + 1);
  if (second == std::string::npos || second == first + 1) return false;
  uint64_t pid = 0;
  for (size_t i = 0; i < first; ++i) {
    if (!std::isdigit(static_cast<unsigned char>(content[i]))) return false;
    pid = pid * 10 + static_cast<uint64_t>(content[i] - '0');
  }
  if (pid == 0 || pid > 0xFFFFFFFFu) return false;
  marker.pid = static_cast<uint32_t>(pid);
  marker.bus_id = content.substr(first + 1, second - first - 1);
  return true;
}

}  // namespace

std::string memoryClockMarkerName(const std::string& pci_bus_id) {
  std::string name = kMarkerPrefix;
  for (char c : pci_bus_id) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
}

MemoryClockLock::MemoryClockLock(IGpuTelemetry& card, std::string store_dir, std::string pci_bus_id)
    : m_card(card) {
  if (!pci_bus_id.empty()) m_marker = os::joinPath(store_dir, memoryClockMarkerName(pci_bus_id));
  m_bus_id = std::move(pci_bus_id);
}

MemoryClockLock::~MemoryClockLock() { release(); }

ReadingState MemoryClockLock::lock(uint32_t mhz) {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (m_marker.empty()) return ReadingState::unavailable;
  if (!m_marked) {
    const std::string content = std::to_string(os::processId()) + "\n" + m_bus_id + "\n";
    if (!atomicReplace(m_marker, content)) return ReadingState::unavailable;
    m_marked = true;
  }
  const ReadingState state = m_card.lockMemoryClocks(mhz);
  if (state != ReadingState::collected) {
    os::removeFile(m_marker);
    m_marked = false;
  }
  return state;
}

void MemoryClockLock::release() {
  std::lock_guard<std::mutex> hold(m_mutex);
  if (!m_marked) return;
  m_card.resetMemoryClocks();
  os::removeFile(m_marker);
  m_marked = false;
}

std::vector<std::string> resetLeftoverMemoryClockLocks(const std::string& store_dir,
                                                       const std::vector<IGpuTelemetry*>& cards) {
  std::vector<std::string> reset;
  std::error_code ec;
  std::filesystem::directory_iterator it(store_dir, ec);
  if (ec) return reset;
  std::vector<std::string> markers;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.rfind(kMarkerPrefix, 0) == 0 && name.find(".tmp.") == std::string::npos) {
      markers.push_back(entry.path().string());
    }
  }
  for (const std::string& path : markers) {
    Marker marker;
    if (!readMarker(path, marker)) {
      os::removeFile(path);
      continue;
    }
    // A live process of ours still holds its lock; this process has locked nothing yet.
    if (marker.pid != os::processId() && os::processRunning(marker.pid)) continue;
    for (IGpuTelemetry* card : cards) {
      auto identity = card->identity();
      if (!identity || identity->pci_bus_id != marker.bus_id) continue;
      card->resetMemoryClocks();
      os::removeFile(path);
      reset.push_back(marker.bus_id);
      break;
    }
  }
  return reset;
}

}  // namespace xk
