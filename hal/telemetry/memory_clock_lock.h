// A memory clock lock that is always undone: on a normal end, on an error, after the first stop
// request, and, when the process died holding it, at the next start.
//
// Before a card's memory clock is locked, a marker file "memclock_lock_<bus id>" is written in the
// local store holding the locking process's id and the card's PCI bus id; the release resets the
// clock and removes the marker. At start, only a marker whose process is gone makes the clock be
// reset, so a lock the operator set with other tools is never touched.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "hal/telemetry/telemetry.h"

namespace xk {

// The marker's file name for a bus id; characters other than letters and digits become "_".
std::string memoryClockMarkerName(const std::string& pci_bus_id);

class MemoryClockLock {
 public:
  // card must outlive the lock. store_dir is the local store, pci_bus_id the card's.
  MemoryClockLock(IGpuTelemetry& card, std::string store_dir, std::string pci_bus_id);
  // Releases.
  ~MemoryClockLock();
  MemoryClockLock(const MemoryClockLock&) = delete;
  MemoryClockLock& operator=(const MemoryClockLock&) = delete;

  // Writes the marker, then locks the memory clock to mhz. Without a marker nothing is locked (the
  // answer is then unavailable); a refused lock removes the marker again.
  ReadingState lock(uint32_t mhz);
  // Resets the clock and removes the marker when this object locked it; later calls do nothing.
  // Safe to call from a stop handler while the owner still holds the object.
  void release();

 private:
  IGpuTelemetry& m_card;
  std::string m_bus_id;
  std::string m_marker;  // empty without a bus id
  std::mutex m_mutex;
  bool m_marked = false;
};

// Resets the memory clock of every card whose marker in store_dir was left by a process that is no
// longer running, and removes those markers. A marker naming no present card stays for a later start;
// a marker that cannot be read is removed. Returns the bus ids whose clock was reset.
std::vector<std::string> resetLeftoverMemoryClockLocks(const std::string& store_dir,
                                                       const std::vector<IGpuTelemetry*>& cards);

}  // namespace xk
