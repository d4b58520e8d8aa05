#include "hal/sim/sim_gpu_runtime.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "hal/sim/sim_clock.h"

namespace xk {
namespace {

bool bytesAllZero(const std::byte* p, size_t bytes) {
  return bytes == 0 || (p[0] == std::byte{0} && std::memcmp(p, p + 1, bytes - 1) == 0);
}

// Host memory of this process's own mapping (pinned memory) set to zero: whole pages go back to the
// host and read as zeros, the bytes at the ends are cleared in place.
void zeroHostPages(std::byte* p, size_t bytes) {
  const auto at = reinterpret_cast<uintptr_t>(p);
  const uintptr_t first = (at + kHostPage - 1) / kHostPage * kHostPage;
  const uintptr_t last = (at + bytes) / kHostPage * kHostPage;
  if (last <= first) {
    std::memset(p, 0, bytes);
    return;
  }
  std::memset(p, 0, first - at);
  madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
  std::memset(reinterpret_cast<void*>(last), 0, at + bytes - last);
}

// One part of a copy. Into a range card's memory or pinned host memory it goes in steps of 1 MiB
// of the destination, and a step whose bytes are all zero leaves zero pages, given back to the host
// as a memset to 0 leaves them (SimCard::zeroRange): a cleared buffer, copied or set, costs no
// memory of this computer. Into a range card, a step of a pattern that host code writes is a span
// of it. A dense source is looked at before it is copied; so is a range card's step that no span
// covers, so zeros read back into pinned memory never bring its pages in; other bytes read out of
// ranges are looked at in place, one step at a time.
void copyPart(SimCard* dc, bool dst_pinned, std::byte* dst, SimCard* sc, const std::byte* src, size_t bytes) {
  const bool ranged_source = sc && sc->ranges();
  if (!(dc && dc->ranges()) && !dst_pinned) {
    if (ranged_source) {
      sc->readOut(dst, src, bytes);
    } else {
      std::memcpy(dst, src, bytes);
    }
    return;
  }
  auto clear = [dc](std::byte* p, size_t n) {
    if (dc) {
      dc->zeroRange(p, n);
    } else {
      zeroHostPages(p, n);
    }
  };
  constexpr uintptr_t kStep = uintptr_t{1} << 20;
  size_t done = 0;
  while (done < bytes) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(dst + done);
    const size_t n = std::min<size_t>(bytes - done, (at / kStep + 1) * kStep - at);
    if (ranged_source) {
      if (sc->readsZero(src + done, n)) {
        clear(dst + done, n);
      } else {
        sc->readOut(dst + done, src + done, n);
        if (bytesAllZero(dst + done, n)) clear(dst + done, n);
      }
    } else if (bytesAllZero(src + done, n)) {
      clear(dst + done, n);
    } else if (!(dc && dc->ranges() && dc->ranges()->fillIfPattern(dst + done, src + done, n))) {
      std::memcpy(dst + done, src + done, n);
    }
    done += n;
  }
}

// A copy's bytes: between range cards the source's spans stay spans; from a range card's memory
// they are read through its model; into one, the destination leaves the model first. Large copies
// are spread over a few host threads. `dst_pinned`: the destination is pinned host memory.
void transferBytes(SimCard* dc, void* dst_ptr, SimCard* sc, const void* src_ptr, size_t bytes, bool dst_pinned) {
  if (dc && sc && dc->copyRanges(*sc, dst_ptr, src_ptr, bytes)) return;
  if (dc) dc->prepareOverwrite(dst_ptr, bytes);
  auto* dst = static_cast<std::byte*>(dst_ptr);
  const auto* src = static_cast<const std::byte*>(src_ptr);
  if (src < dst + bytes && dst < src + bytes) {  // overlapping: in one go
    if (sc && sc->ranges()) {
      sc->readOut(dst, src, bytes);
    } else {
      std::memmove(dst, src, bytes);
    }
    return;
  }
  constexpr size_t kSplitFrom = size_t{32} << 20;
  if (bytes < kSplitFrom) {
    copyPart(dc, dst_pinned, dst, sc, src, bytes);
    return;
  }
  constexpr size_t kParts = 4;
  const size_t part = (bytes / kParts + 4095) / 4096 * 4096;
  std::vector<std::thread> helpers;
  for (size_t i = 1; i < kParts && i * part < bytes; ++i) {
    helpers.emplace_back(
        [=] { copyPart(dc, dst_pinned, dst + i * part, sc, src + i * part, std::min(part, bytes - i * part)); });
  }
  copyPart(dc, dst_pinned, dst, sc, src, std::min(part, bytes));
  for (auto& h : helpers) h.join();
}

uint64_t nsFor(size_t bytes, double gbps) {
  if (!(gbps > 0)) return 0;
  return static_cast<uint64_t>(static_cast<double>(bytes) / gbps);  // 1 GB/s moves 1 byte per ns
}

}  // namespace

int SimGpuRuntime::memGetInfo(size_t* free_bytes, size_t* total_bytes) {
  SimCard* c = current();
  if (!c) return fail(gpu_status::kInvalidDevice);
  if (int st = begin(c, "memgetinfo", false)) return st;
  c->noteBudgetCut();
  *free_bytes = c->freeBytes();
  *total_bytes = c->totalBytes();
  return 0;
}

int SimGpuRuntime::malloc(void** ptr, size_t bytes) {
  *ptr = nullptr;
  SimCard* c = current();
  if (!c) return fail(gpu_status::kInvalidDevice);
  if (int st = begin(c, "malloc")) return st;
  return fail(c->allocate(ptr, bytes));
}

int SimGpuRuntime::free(void* ptr) {
  if (!ptr) return 0;
  SimCard* c = owner(ptr, 1);
  SimCard* cur = current();
  if (int st = begin(c ? c : cur, "free")) return st;
  if (!c) return fail(gpu_status::kInvalidValue);
  c->drain();
  return fail(c->release(ptr));
}

int SimGpuRuntime::hostAlloc(void** ptr, size_t bytes, unsigned) {
  *ptr = nullptr;
  SimCard* c = current();
  if (!c) return fail(gpu_status::kInvalidDevice);
  if (int st = begin(c, "hostalloc")) return st;
  // Its own pages, which read as zeros until written, as the driver maps them.
  void* p = mmap(nullptr, pinnedSize(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return fail(gpu_status::kOutOfMemory);
  std::lock_guard<std::mutex> lock(m_mu);
  m_pinned[p] = bytes;
  *ptr = p;
  return 0;
}

int SimGpuRuntime::freeHost(void* ptr) {
  if (SimCard* c = current()) {
    if (int st = begin(c, "freehost")) return st;
  }
  if (!ptr) return 0;
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_pinned.find(ptr);
  if (it == m_pinned.end()) return fail(gpu_status::kInvalidValue);
  munmap(ptr, pinnedSize(it->second));
  m_pinned.erase(it);
  return 0;
}

int SimGpuRuntime::dramReadsByPartition(const void* const* addresses, size_t count, uint64_t reads,
    std::vector<double>* per_partition) {
  per_partition->clear();
  SimCard* c = current();
  if (!c) return fail(gpu_status::kInvalidDevice);
  if (!c->dramReadsOf(addresses, count, reads, per_partition)) {
    per_partition->clear();
    return fail(gpu_status::kInvalidValue);
  }
  return 0;
}

bool SimGpuRuntime::isPinned(const void* ptr) {
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_pinned.upper_bound(const_cast<void*>(ptr));
  if (it == m_pinned.begin()) return false;
  --it;
  auto* base = static_cast<const std::byte*>(it->first);
  auto* p = static_cast<const std::byte*>(ptr);
  return p >= base && p < base + std::max<size_t>(it->second, 1);
}

int SimGpuRuntime::hostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned) {
  *device_ptr = nullptr;
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_pinned.upper_bound(host_ptr);
  if (it == m_pinned.begin()) return fail(gpu_status::kInvalidValue);
  --it;
  auto* base = static_cast<std::byte*>(it->first);
  auto* p = static_cast<std::byte*>(host_ptr);
  if (p < base || p >= base + std::max<size_t>(it->second, 1)) return fail(gpu_status::kInvalidValue);
  *device_ptr = host_ptr;  // one address space, as with unified addressing
  return 0;
}

int SimGpuRuntime::memset(void* ptr, int value, size_t bytes) {
  return memsetOn(ptr, value, bytes, nullptr, true, "memset");
}

int SimGpuRuntime::memsetAsync(void* ptr, int value, size_t bytes, GpuStream s) {
  return memsetOn(ptr, value, bytes, s, false, "memsetasync");
}

int SimGpuRuntime::memcpy(void* dst, const void* src, size_t bytes, CopyKind kind) {
  return copyOn(dst, src, bytes, kind, nullptr, true, "memcpy");
}

int SimGpuRuntime::memcpyAsync(void* dst, const void* src, size_t bytes, CopyKind kind, GpuStream s) {
  return copyOn(dst, src, bytes, kind, s, false, "memcpyasync");
}

int SimGpuRuntime::memcpyPeerAsync(void* dst, int dst_device, const void* src, int src_device, size_t bytes,
                                   GpuStream s) {
  SimCard* cur = current();
  SimStream* stream = streamOf(s, cur);
  if (!stream) return fail(gpu_status::kInvalidResourceHandle);
  SimCard* c = stream->card;
  SimCard* dc = cardAt(dst_device);
  SimCard* sc = cardAt(src_device);
  const int other = c == sc ? dst_device : src_device;
  if (int st = begin(c, "memcpypeerasync", true, dc && sc && dc != sc ? other : -1)) return st;
  if (!dc || !sc) return fail(gpu_status::kInvalidDevice);
  if (bytes == 0) return 0;
  if (!dc->ownsRange(dst, bytes) || !sc->ownsRange(src, bytes)) return fail(gpu_status::kInvalidValue);
  uint64_t ns = sc == dc ? nsFor(bytes, dc->spec().memory_gbps / 2) : nsFor(bytes, sc->peerGbps(dst_device));
  const bool dropped = c->dropsCopy(static_cast<int>(CopyKind::DeviceToDevice), sc != dc ? other : -1);
  const bool plain = !dropped && !dc->hasMemoryFaults() && !sc->hasMemoryFaults();
  SimClock* clock = &m_machine.clock();
  c->enqueue(stream, [=](uint64_t start) {
    SimClockHold hold(*clock, start + ns);
    if (sc != dc) {
      sc->noteLinkTraffic(dst_device, bytes);
      dc->noteLinkTraffic(src_device, bytes);
    }
    const bool held = plain && dc->copyAlreadyHolds(dst, src, bytes, *sc);
    if (!c->silentlyLost() && !dropped && !held) {
      transferBytes(dc, dst, sc, src, bytes, false);
      dc->noteMemoryWrite();
      dc->afterWrite(dst, bytes);
      sc->afterPeerCopy(dst_device, dst, bytes);
      if (plain) dc->noteCopyMoved(dst, src, bytes, *sc);
    }
    clock->sleepUntilNs(start + ns);
    hold.passOn();
    return start + ns;
  });
  return 0;
}

int SimGpuRuntime::memsetOn(void* ptr, int value, size_t bytes, GpuStream s, bool wait, const char* call) {
  SimStream* stream = streamOf(s, current());
  if (!stream) return fail(gpu_status::kInvalidResourceHandle);
  SimCard* c = stream->card;
  if (int st = begin(c, call)) return st;
  if (bytes == 0) return 0;
  SimCard* dc = owner(ptr, bytes);
  if (!dc) return fail(gpu_status::kInvalidValue);
  uint64_t ns = nsFor(bytes, dc->spec().memory_gbps);
  SimClock* clock = &m_machine.clock();
  uint64_t ticket = c->enqueue(stream, [=](uint64_t start) {
    SimClockHold hold(*clock, start + ns);
    if (!c->silentlyLost()) {
      dc->setBytes(ptr, static_cast<uint8_t>(value), bytes);
      dc->noteMemoryWrite();
      dc->afterWrite(ptr, bytes);
    }
    clock->sleepUntilNs(start + ns);
    hold.passOn();
    return start + ns;
  });
  if (!wait) return 0;
  c->waitTicket(stream, ticket);
  return fail(c->stickyError());
}

int SimGpuRuntime::copyOn(void* dst, const void* src, size_t bytes, CopyKind kind, GpuStream s, bool wait,
                          const char* call) {
  SimStream* stream = streamOf(s, current());
  if (!stream) return fail(gpu_status::kInvalidResourceHandle);
  SimCard* c = stream->card;
  SimCard* dc = bytes ? owner(dst, bytes) : nullptr;
  SimCard* sc = bytes ? owner(src, bytes) : nullptr;
  const int call_peer = dc && sc && dc != sc ? (c == sc ? dc->ordinal() : sc->ordinal()) : -1;
  if (int st = begin(c, call, true, call_peer)) return st;
  if (bytes == 0) return 0;
  bool dst_dev = dc != nullptr;
  bool src_dev = sc != nullptr;
  switch (kind) {
    case CopyKind::HostToHost: if (dst_dev || src_dev) return fail(gpu_status::kInvalidValue); break;
    case CopyKind::HostToDevice: if (!dst_dev || src_dev) return fail(gpu_status::kInvalidValue); break;
    case CopyKind::DeviceToHost: if (dst_dev || !src_dev) return fail(gpu_status::kInvalidValue); break;
    case CopyKind::DeviceToDevice: if (!dst_dev || !src_dev) return fail(gpu_status::kInvalidValue); break;
    case CopyKind::Default: break;
    default: return fail(gpu_status::kInvalidValue);
  }
  uint64_t ns = 0;
  if (dst_dev && src_dev) {
    ns = dc == sc ? nsFor(bytes, dc->spec().memory_gbps / 2) : nsFor(bytes, sc->peerGbps(dc->ordinal()));
  } else if (dst_dev) {
    ns = nsFor(bytes, dc->hostGbps());
  } else if (src_dev) {
    ns = nsFor(bytes, sc->hostGbps());
  }
  const CopyKind direction = dst_dev && src_dev ? CopyKind::DeviceToDevice
                             : dst_dev          ? CopyKind::HostToDevice
                             : src_dev          ? CopyKind::DeviceToHost
                                                : CopyKind::HostToHost;
  const bool across = dc && sc && dc != sc;
  const int other = !across ? -1 : (c == sc ? dc->ordinal() : sc->ordinal());
  const bool dropped = c->dropsCopy(static_cast<int>(direction), other);
  SimClock* clock = &m_machine.clock();
  const bool plain = !dropped && !(dc && dc->hasMemoryFaults()) && !(sc && sc->hasMemoryFaults());
  const SimCopyKey key{dst, src, bytes};
  const bool dst_pinned = !dc && isPinned(dst) && isPinned(static_cast<std::byte*>(dst) + bytes - 1);
  auto repeat = std::make_shared<bool>(false);
  uint64_t ticket = c->enqueue(stream, [=](uint64_t start) {
    SimClockHold hold(*clock, start + ns);
    if (across) {
      sc->noteLinkTraffic(dc->ordinal(), bytes);
      dc->noteLinkTraffic(sc->ordinal(), bytes);
    }
    if (sc) sc->decayCells(start);
    if (dc && dc != sc) dc->decayCells(start);
    const bool held = plain && dc && sc && dc->copyAlreadyHolds(dst, src, bytes, *sc);
    if (!c->silentlyLost() && !dropped && !*repeat && !held) {
      transferBytes(dc, dst, sc, src, bytes, dst_pinned);
      if (dc) dc->noteMemoryWrite();
      if (dc) dc->afterWrite(dst, bytes);
      if (dc) dc->decayCells(start + ns);
      if (dc && sc && dc != sc) sc->afterPeerCopy(dc->ordinal(), dst, bytes);
      if (plain && dc && sc) dc->noteCopyMoved(dst, src, bytes, *sc);
    }
    clock->sleepUntilNs(start + ns);
    hold.passOn();
    return start + ns;
  }, plain ? &key : nullptr, repeat.get());
  if (!wait) return 0;
  c->waitTicket(stream, ticket);
  return fail(c->stickyError());
}

}  // namespace xk
