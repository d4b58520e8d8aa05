#include "hal/sim/sim_runtime.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>

#include "core/build_facts.h"
#include "core/platform_utils.h"
#include "hal/sim/sim_card.h"
#include "hal/sim/sim_environment.h"
#include "hal/sim/sim_profiler_port.h"
#include "hal/sim/sim_nvjpeg.h"
#include "hal/sim/sim_shared_load.h"
#include "hal/sim/sim_status_names.h"
#include "hal/sim/sim_unit_schedule.h"
#include "hal/sim/sim_card_rates.h"
#include "hal/sim/sim_kernel_runner.h"

namespace xk {
namespace {

// What the machine's cards keep, together, of the memory they free (see SimCard::keptBytes): a
// step's buffers of one card come back without the host paging them in again, and a machine of
// several cards holds no more of it than a machine of one.
constexpr uint64_t kMachineKeptBytes = uint64_t{512} << 20;

struct ThreadState {
  int device = 0;
  int last_error = 0;
};

std::atomic<uint64_t> g_next_runtime_id{1};
thread_local std::unordered_map<uint64_t, ThreadState> t_states;

bool allZero(const std::byte* p, size_t bytes) {
  return bytes == 0 || (p[0] == std::byte{0} && std::memcmp(p, p + 1, bytes - 1) == 0);
}

constexpr size_t kHostPage = 4096;

// The bytes of a pinned host allocation's mapping.
size_t pinnedSize(size_t bytes) { return (std::max<size_t>(bytes, 1) + kHostPage - 1) / kHostPage * kHostPage; }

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
// of it. A dense source is looked at before it is copied; bytes read out of ranges are looked at in
// place, one step at a time.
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
      sc->readOut(dst + done, src + done, n);
      if (allZero(dst + done, n)) clear(dst + done, n);
    } else if (allZero(src + done, n)) {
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

// A launch on the card: on a range card through the kernel's range twin, or with the memory its
// arguments point into materialised first.
// `status`: the error a failed run leaves on the card (see runKernelGrid).
bool runOnCard(SimCard& card, const KernelInfo& k, const LaunchShape& shape, const void* args,
               const SimKernelTarget& target, std::string* what, int* status) {
  if (SimRangeMemory* ranges = card.ranges()) {
    if (k.range_twin) {
      RangeTwinResult result = RangeTwinResult::use_body;
      try {
        result = k.range_twin(*ranges, args, shape, what);
      } catch (const KernelIllegalAddress& e) {
        // A load past the end of the card's memory, as a twin finds it.
        *what = e.what();
        *status = gpu_status::kIllegalAddress;
        return false;
      }
      switch (result) {
        case RangeTwinResult::ran: return true;
        case RangeTwinResult::refused: return false;
        case RangeTwinResult::use_body: break;
      }
    }
    if (!card.serveDense(args, k.args_size, what)) return false;
  }
  return runKernelGrid(k, shape, args, target, what, status);
}

uint64_t nsFor(size_t bytes, double gbps) {
  if (!(gbps > 0)) return 0;
  return static_cast<uint64_t>(static_cast<double>(bytes) / gbps);  // 1 GB/s moves 1 byte per ns
}

}  // namespace

class SimGpuRuntime final : public GpuRuntime {
 public:
  SimGpuRuntime(SimMachine& machine, Vendor vendor, const SimVisibleDevices& visible)
      : m_machine(machine), m_vendor(vendor) {
    std::vector<SimCard*> cards;
    std::vector<std::string> uuids;
    for (auto& c : machine.m_cards) {
      if (c->spec().vendor != vendor) continue;
      cards.push_back(c.get());
      uuids.push_back(c->spec().uuid);
    }
    for (size_t position : simRuntimeDevices(vendor, visible, uuids)) m_cards.push_back(cards[position]);
  }
  ~SimGpuRuntime() override {
    for (auto& [p, bytes] : m_pinned) munmap(p, pinnedSize(bytes));
    for (DriverContext* ctx : m_contexts) delete ctx;
  }

  Vendor vendor() const override { return m_vendor; }
  const char* family() const override { return m_vendor == Vendor::AMD ? "hip" : "cuda"; }
  bool simulated() const override { return true; }
  bool servesRangeProfiler() const override { return m_machine.spec().driver.profiler; }
  double workScale() const override { return m_machine.spec().work_scale; }

  SimCard* deviceCard(int device) const { return cardAt(device); }

  std::vector<std::string> leaks() const {
    std::vector<std::string> out;
    std::lock_guard<std::mutex> lock(m_mu);
    if (!m_contexts.empty())
      out.push_back(std::to_string(m_contexts.size()) + " driver context(s) made and not destroyed");
    for (const auto& [p, bytes] : m_pinned) {
      char line[160];
      std::snprintf(line, sizeof line, "%s: pinned host allocation of %zu bytes not freed",
                    m_vendor == Vendor::AMD ? "AMD runtime" : "NVIDIA runtime", bytes);
      out.emplace_back(line);
    }
    return out;
  }

  // ---- devices and versions

  int getDeviceCount(int* count) override {
    *count = static_cast<int>(m_cards.size());
    return m_cards.empty() ? fail(gpu_status::kNoDevice) : 0;
  }

  int getDeviceProperties(DeviceProperties* out, int device) override {
    SimCard* c = cardAt(device);
    if (!c) return fail(gpu_status::kInvalidDevice);
    if (int st = c->enter("getdeviceproperties", false)) return fail(st);
    const SimCardSpec& s = c->spec();
    *out = DeviceProperties{};
    std::snprintf(out->name, sizeof out->name, "%s", s.name.c_str());
    std::snprintf(out->gcn_arch_name, sizeof out->gcn_arch_name, "%s", s.gfx.c_str());
    for (size_t i = 0, j = 0; i < s.uuid.size() && j < 32; ++i) {
      char ch = s.uuid[i];
      if (!std::isxdigit(static_cast<unsigned char>(ch))) continue;
      int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10);
      out->uuid[j / 2] = static_cast<uint8_t>(out->uuid[j / 2] | (j % 2 == 0 ? v << 4 : v));
      ++j;
    }
    out->total_global_mem = s.vram_bytes;
    out->shared_mem_per_block = 48 * 1024;
    out->shared_mem_per_block_optin = optinShared(s);
    out->shared_mem_per_multiprocessor = optinShared(s) + 1024;
    out->regs_per_block = 65536;
    out->warp_size = s.vendor == Vendor::AMD ? static_cast<int>(simWaveLanes(s.gfx)) : 32;
    out->max_threads_per_block = 1024;
    out->max_threads_dim[0] = 1024;
    out->max_threads_dim[1] = 1024;
    out->max_threads_dim[2] = 64;
    out->max_grid_size[0] = 0x7fffffff;
    out->max_grid_size[1] = 65535;
    out->max_grid_size[2] = 65535;
    out->clock_rate_khz = s.clock_mhz * 1000;
    out->memory_clock_rate_khz = s.mem_clock_mhz * 1000;
    if (s.vendor == Vendor::AMD) gfxVersion(s.gfx, &out->major, &out->minor);
    else {
      out->major = s.cc_major;
      out->minor = s.cc_minor;
    }
    out->multi_processor_count = s.sm_count;
    out->integrated = s.integrated ? 1 : 0;
    out->ecc_enabled = s.ecc ? 1 : 0;
    out->max_threads_per_multiprocessor = 1536;
    out->can_map_host_memory = 1;
    out->unified_addressing = 1;
    out->pci_domain_id = static_cast<int>(s.pci_domain);
    out->pci_bus_id = static_cast<int>(s.pci_bus);
    out->pci_device_id = static_cast<int>(s.pci_device);
    out->memory_bus_width = s.mem_bus_bits;
    out->l2_cache_size = static_cast<int>(std::min<uint64_t>(s.l2_bytes, 0x7fffffff));
    return 0;
  }

  int deviceGetAttribute(int* value, DeviceAttr attr, int device) override {
    DeviceProperties p;
    if (int st = getDeviceProperties(&p, device)) return st;
    switch (attr) {
      case DeviceAttr::ComputeCapabilityMajor: *value = p.major; break;
      case DeviceAttr::ComputeCapabilityMinor: *value = p.minor; break;
      case DeviceAttr::MultiProcessorCount: *value = p.multi_processor_count; break;
      case DeviceAttr::ClockRateKhz: *value = p.clock_rate_khz; break;
      case DeviceAttr::MemoryClockRateKhz: *value = p.memory_clock_rate_khz; break;
      case DeviceAttr::MemoryBusWidth: *value = p.memory_bus_width; break;
      case DeviceAttr::L2CacheSize: *value = p.l2_cache_size; break;
      case DeviceAttr::KernelExecTimeout: *value = cardAt(device)->spec().exec_timeout ? 1 : 0; break;
      case DeviceAttr::Integrated: *value = p.integrated; break;
      case DeviceAttr::HostNativeAtomicSupported: *value = 0; break;
      case DeviceAttr::PageableMemoryAccessUsesHostPageTables: *value = 0; break;
      case DeviceAttr::NumaId: *value = -1; break;
      case DeviceAttr::MaxSharedMemoryPerBlockOptin: *value = static_cast<int>(p.shared_mem_per_block_optin); break;
      case DeviceAttr::MaxThreadsPerBlock: *value = p.max_threads_per_block; break;
      case DeviceAttr::WarpSize: *value = p.warp_size; break;
      case DeviceAttr::WallClockRateKhz:
        if (m_vendor != Vendor::AMD) return fail(gpu_status::kInvalidValue);
        *value = static_cast<int>(kSimWallClockKhz);
        break;
    }
    return 0;
  }

  int deviceGetPciBusId(char* buf, int len, int device) override {
    SimCard* c = cardAt(device);
    if (!c) return fail(gpu_status::kInvalidDevice);
    if (!buf || len < 1) return fail(gpu_status::kInvalidValue);
    std::snprintf(buf, static_cast<size_t>(len), "%s", c->spec().pciBusIdText().c_str());
    return 0;
  }
  int runtimeGetVersion(int* v) override {
    *v = m_vendor == Vendor::AMD ? 70000000 : 13000;
    return 0;
  }
  int driverGetVersion(int* v) override { return runtimeGetVersion(v); }

  int setDevice(int device) override {
    SimCard* c = cardAt(device);
    if (!c) return fail(gpu_status::kInvalidDevice);
    if (int st = begin(c, "setdevice")) return st;
    state().device = device;
    return 0;
  }
  int getDevice(int* device) override {
    *device = state().device;
    return 0;
  }
  int deviceSynchronize() override {
    SimCard* c = current();
    if (!c) return fail(gpu_status::kInvalidDevice);
    if (int st = begin(c, "devicesynchronize")) return st;
    c->drain();
    return fail(c->stickyError());
  }

  // ---- errors

  int getLastError() override {
    ThreadState& ts = state();
    int v = ts.last_error;
    ts.last_error = 0;
    SimCard* c = current();
    if (v == 0 && c) v = c->stickyError();
    return v;
  }
  int peekAtLastError() override {
    int v = state().last_error;
    SimCard* c = current();
    if (v == 0 && c) v = c->stickyError();
    return v;
  }
  std::string errorString(int status) override {
    const char* m = simStatusMessage(status);
    return m ? m : "";
  }
  std::string errorName(int status) override {
    const char* n = simStatusName(status);
    return n ? std::string(family()) + n : "";
  }

  // ---- memory

  int memGetInfo(size_t* free_bytes, size_t* total_bytes) override {
    SimCard* c = current();
    if (!c) return fail(gpu_status::kInvalidDevice);
    if (int st = begin(c, "memgetinfo", false)) return st;
    c->noteBudgetCut();
    *free_bytes = c->freeBytes();
    *total_bytes = c->totalBytes();
    return 0;
  }
  int malloc(void** ptr, size_t bytes) override {
    *ptr = nullptr;
    SimCard* c = current();
    if (!c) return fail(gpu_status::kInvalidDevice);
    if (int st = begin(c, "malloc")) return st;
    return fail(c->allocate(ptr, bytes));
  }
  int free(void* ptr) override {
    if (!ptr) return 0;
    SimCard* c = owner(ptr, 1);
    SimCard* cur = current();
    if (int st = begin(c ? c : cur, "free")) return st;
    if (!c) return fail(gpu_status::kInvalidValue);
    c->drain();
    return fail(c->release(ptr));
  }
  int hostAlloc(void** ptr, size_t bytes, unsigned) override {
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
  int freeHost(void* ptr) override {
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
  int dramReadsByPartition(const void* const* addresses, size_t count, uint64_t reads,
                           std::vector<double>* per_partition) override {
    per_partition->clear();
    SimCard* c = current();
    if (!c) return fail(gpu_status::kInvalidDevice);
    if (!c->dramReadsOf(addresses, count, reads, per_partition)) {
      per_partition->clear();
      return fail(gpu_status::kInvalidValue);
    }
    return 0;
  }
  // The address lies in a pinned host allocation of this runtime.
  bool isPinned(const void* ptr) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_pinned.upper_bound(const_cast<void*>(ptr));
    if (it == m_pinned.begin()) return false;
    --it;
    auto* base = static_cast<const std::byte*>(it->first);
    auto* p = static_cast<const std::byte*>(ptr);
    return p >= base && p < base + std::max<size_t>(it->second, 1);
  }
  int hostGetDevicePointer(void** device_ptr, void* host_ptr, unsigned) override {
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
  int memset(void* ptr, int value, size_t bytes) override { return memsetOn(ptr, value, bytes, nullptr, true, "memset"); }
  int memsetAsync(void* ptr, int value, size_t bytes, GpuStream s) override {
    return memsetOn(ptr, value, bytes, s, false, "memsetasync");
  }
  int memcpy(void* dst, const void* src, size_t bytes, CopyKind kind) override {
    return copyOn(dst, src, bytes, kind, nullptr, true, "memcpy");
  }
  int memcpyAsync(void* dst, const void* src, size_t bytes, CopyKind kind, GpuStream s) override {
    return copyOn(dst, src, bytes, kind, s, false, "memcpyasync");
  }
  int memcpyPeerAsync(void* dst, int dst_device, const void* src, int src_device, size_t bytes, GpuStream s) override {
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
      return start + ns;
    });
    return 0;
  }

  // ---- peers

  int deviceCanAccessPeer(int* can, int device, int peer) override {
    *can = 0;
    SimCard* a = cardAt(device);
    SimCard* b = cardAt(peer);
    if (!a || !b) return fail(gpu_status::kInvalidDevice);
    *can = (device != peer && !a->peerRefused(b->ordinal()) && !b->peerRefused(a->ordinal())) ? 1 : 0;
    return 0;
  }
  int deviceEnablePeerAccess(int peer, unsigned) override {
    SimCard* c = current();
    SimCard* p = cardAt(peer);
    if (!c || !p || p == c) return fail(gpu_status::kInvalidDevice);
    if (int st = begin(c, "deviceenablepeeraccess", false, p->ordinal())) return st;
    if (c->peerRefused(p->ordinal()) || p->peerRefused(c->ordinal())) return fail(gpu_status::kPeerAccessUnsupported);
    std::lock_guard<std::mutex> lock(m_mu);
    if (!c->peerAccess().insert(peer).second) return fail(gpu_status::kPeerAccessAlreadyEnabled);
    return 0;
  }
  int deviceDisablePeerAccess(int peer) override {
    SimCard* c = current();
    SimCard* p = cardAt(peer);
    if (!c || !p) return fail(gpu_status::kInvalidDevice);
    if (int st = begin(c, "devicedisablepeeraccess", false, p->ordinal())) return st;
    std::lock_guard<std::mutex> lock(m_mu);
    if (c->peerAccess().erase(peer) == 0) return fail(gpu_status::kPeerAccessNotEnabled);
    return 0;
  }

  // ---- streams and events

  int streamCreate(GpuStream* s) override { return streamCreateWithFlags(s, 0); }
  int streamCreateWithFlags(GpuStream* s, unsigned flags) override {
    *s = nullptr;
    SimCard* c = current();
    if (!c) return fail(gpu_status::kInvalidDevice);
    if (int st = begin(c, "streamcreate")) return st;
    SimStream* stream = c->createStream((flags & kStreamNonBlocking) == 0);
    std::lock_guard<std::mutex> lock(m_mu);
    m_streams[stream] = stream;
    *s = stream;
    return 0;
  }
  int streamDestroy(GpuStream s) override {
    SimStream* stream = lookupStream(s);
    if (!stream) return fail(gpu_status::kInvalidResourceHandle);
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_streams.erase(s);
    }
    stream->card->retireStream(stream);
    return 0;
  }
  int streamSynchronize(GpuStream s) override {
    SimStream* stream = streamOf(s, current());
    if (!stream) return fail(gpu_status::kInvalidResourceHandle);
    SimCard* c = stream->card;
    if (int st = begin(c, "streamsynchronize")) return st;
    c->waitTicket(stream, ticketOf(stream));
    return fail(c->stickyError());
  }
  int streamQuery(GpuStream s) override {
    SimStream* stream = streamOf(s, current());
    if (!stream) return fail(gpu_status::kInvalidResourceHandle);
    if (int st = begin(stream->card, "streamquery", false)) return st;
    if (int st = stream->card->stickyError()) return fail(st);
    return stream->card->streamIdle(stream) ? 0 : gpu_status::kNotReady;
  }
  int eventCreate(GpuEvent* e) override { return eventCreateWithFlags(e, 0); }
  int eventCreateWithFlags(GpuEvent* e, unsigned flags) override {
    *e = nullptr;
    SimCard* c = current();
    if (!c) return fail(gpu_status::kInvalidDevice);
    if (int st = begin(c, "eventcreate")) return st;
    SimEvent* ev = c->createEvent(flags);
    std::lock_guard<std::mutex> lock(m_mu);
    m_events[ev] = ev;
    *e = ev;
    return 0;
  }
  int eventDestroy(GpuEvent e) override {
    SimEvent* ev = lookupEvent(e);
    if (!ev) return fail(gpu_status::kInvalidResourceHandle);
    {
      std::lock_guard<std::mutex> lock(m_mu);
      m_events.erase(e);
    }
    ev->card->destroyEvent(ev);
    return 0;
  }
  int eventRecord(GpuEvent e, GpuStream s) override {
    SimEvent* ev = lookupEvent(e);
    SimStream* stream = streamOf(s, current());
    if (!ev || !stream) return fail(gpu_status::kInvalidResourceHandle);
    if (int st = begin(stream->card, "eventrecord")) return st;
    uint64_t ticket = stream->card->enqueue(stream, [ev](uint64_t start) {
      ev->t_ns.store(start);
      return start;
    });
    std::lock_guard<std::mutex> lock(m_mu);
    ev->stream = stream;
    ev->ticket = ticket;
    return 0;
  }
  int eventSynchronize(GpuEvent e) override {
    SimEvent* ev = lookupEvent(e);
    if (!ev) return fail(gpu_status::kInvalidResourceHandle);
    if (int st = begin(ev->card, "eventsynchronize")) return st;
    auto [stream, ticket] = recordOf(ev);
    if (stream) stream->card->waitTicket(stream, ticket);
    return fail(ev->card->stickyError());
  }
  int eventQuery(GpuEvent e) override {
    SimEvent* ev = lookupEvent(e);
    if (!ev) return fail(gpu_status::kInvalidResourceHandle);
    auto [stream, ticket] = recordOf(ev);
    if (!stream) return 0;
    return stream->card->ticketDone(stream, ticket) ? 0 : gpu_status::kNotReady;
  }
  int eventElapsedTime(float* ms, GpuEvent a, GpuEvent b) override {
    SimEvent* ea = lookupEvent(a);
    SimEvent* eb = lookupEvent(b);
    if (!ea || !eb) return fail(gpu_status::kInvalidResourceHandle);
    if ((ea->flags | eb->flags) & kEventDisableTiming) return fail(gpu_status::kInvalidResourceHandle);
    auto [sa, ta] = recordOf(ea);
    auto [sb, tb] = recordOf(eb);
    if (!sa || !sb) return fail(gpu_status::kInvalidResourceHandle);
    if (!sa->card->ticketDone(sa, ta) || !sb->card->ticketDone(sb, tb)) return gpu_status::kNotReady;
    double diff = static_cast<double>(eb->t_ns.load()) - static_cast<double>(ea->t_ns.load());
    *ms = static_cast<float>(diff / 1e6);
    return 0;
  }

  // ---- driver API

  // The simulated driver's own entry points. They act on the runtime that handed them out last on
  // the calling thread. A context is the device it was made on: creating one makes that device the
  // thread's current device, popping it brings back the device current before.
  void* driverEntryPoint(const char* name, int version) override {
    if (name == nullptr || !m_machine.spec().driver.entry_points) return nullptr;
    t_driver_runtime = this;
    const std::string n = name;
    if (n == "cuDeviceGet" && version >= 2000) return reinterpret_cast<void*>(&driverDeviceGet);
    if (n == "cuCtxCreate" && version >= 3020) return reinterpret_cast<void*>(&driverCtxCreate);
    if (n == "cuCtxPopCurrent" && version >= 4000) return reinterpret_cast<void*>(&driverCtxPopCurrent);
    if (n == "cuCtxDestroy" && version >= 4000) return reinterpret_cast<void*>(&driverCtxDestroy);
    if (n == "cuInit" && version >= 2000) return reinterpret_cast<void*>(&driverInit);
    if (n == "cuCtxGetCurrent" && version >= 4000) return reinterpret_cast<void*>(&driverCtxGetCurrent);
    if (n == "cuGetErrorString" && version >= 6000) return reinterpret_cast<void*>(&driverGetErrorString);
    return nullptr;
  }

  // ---- kernels

  int launchKernel(const KernelInfo& k, const LaunchShape& shape, const void* args) override {
    SimStream* stream = streamOf(shape.stream, current());
    if (!stream) return fail(gpu_status::kInvalidResourceHandle);
    SimCard* c = stream->card;
    if (int st = begin(c, "launchkernel")) return st;
    if (!k.twin || !imageOf(k, *c)) return fail(gpu_status::kNoKernelImage);
    const Dim3& b = shape.block;
    const Dim3& g = shape.grid;
    if (b.count() == 0 || b.count() > 1024 || b.x > 1024 || b.y > 1024 || b.z > 64 || g.count() == 0 ||
        g.x > 0x7fffffffu || g.y > 65535 || g.z > 65535) {
      return fail(gpu_status::kInvalidConfiguration);
    }
    if (shape.shared_bytes > static_cast<size_t>(std::max(0, c->maxDynamicShared(&k)))) {
      return fail(gpu_status::kInvalidValue);
    }
    // Kernel arguments are copied at launch, as the runtime does.
    size_t words = (k.args_size + sizeof(std::max_align_t) - 1) / sizeof(std::max_align_t);
    std::shared_ptr<std::max_align_t[]> copy(new std::max_align_t[std::max<size_t>(words, 1)]);
    if (k.args_size) std::memcpy(copy.get(), args, k.args_size);
    if (int st = c->refusesLaunch(k.name)) return fail(st);
    SimKernelTarget target;
    target.sm_count = static_cast<uint32_t>(c->spec().sm_count);
    target.clock_khz = static_cast<uint64_t>(c->spec().clock_mhz) * 1000;
    target.clock = &m_machine.clock();
    if (c->spec().vendor == Vendor::NVIDIA) target.cc = c->spec().cc_major * 10 + c->spec().cc_minor;
    if (c->spec().vendor == Vendor::AMD) {
      target.amd = SimAmdMatrixUnit{c->spec().gfx, c->hasWrongFragmentLayout()};
      target.wave_lanes = simWaveLanes(c->spec().gfx);
    }
    scheduleSms(c->spec(), target);
    for (const SimFault& f : c->spec().faults) {
      if (f.kind == SimFaultKind::sm_miscompute && (f.kernel.empty() || f.kernel == k.name)) {
        if (f.above_c > 0) {
          const std::optional<double> edge = c->edgeTemperatureC();
          if (!edge || !(*edge > f.above_c)) continue;
        }
        target.sm_faults.push_back({static_cast<uint32_t>(f.sm), f.xor_mask, f.site});
      }
    }
    const KernelInfo* kp = &k;
    // The launch lasts its modelled time, however long its twin takes on the host; a kernel that
    // reads the clock (one that waits on time or on the host) lasts at least until its twin returns.
    const double slow = c->kernelSlowFactor(k.name);
    target.twin.card = kernelRatesOf(c->spec());
    target.twin.stall = slow;
    target.twin.memory = c->memoryBase();
    target.twin.memory_bytes = c->memoryBase() ? c->totalBytes() : 0;
    // The bytes of a launch over memory the card reaches through its host link go at that rate.
    KernelRates timed_rates = target.twin.card;
    if (k.work) {
      const void* memory = k.work(copy.get(), shape).memory;
      if (memory && (isPinned(memory) || c->inSystemMemory(memory))) timed_rates.memory_gbps = c->hostGbps();
    }
    const uint64_t model_ns =
        static_cast<uint64_t>(static_cast<double>(kernelDurationNs(k, copy.get(), shape, timed_rates)) * slow);
    const double load = k.load ? k.load(copy.get(), shape, target.twin.card) : 1.0;
    // A kernel may write any memory of its vendor's cards, through peer access too.
    std::vector<SimCard*> writable = m_cards;
    auto noteWrites = [writable] {
      for (SimCard* card : writable) card->noteMemoryWrite();
    };
    c->enqueue(stream, [c, kp, shape, copy, target, model_ns, load, noteWrites](uint64_t start) mutable {
      if (c->silentlyLost() || c->stickyError()) return start;
      c->decayCells(start);
      noteWrites();
      struct AfterRun {
        decltype(noteWrites)& note;
        ~AfterRun() { note(); }
      } after_run{noteWrites};
      uint64_t run = c->countKernelRun(kp->name);
      if (c->kernelHangs(kp->name, run)) {
        target.clock->endTurnaround();  // a hung card holds no time
        c->hangForever();
        c->setSticky(gpu_status::kLaunchFailure);
        return target.clock->nowNs();
      }
      if (c->kernelNoExec(kp->name, run)) {
        target.clock->sleepUntilNs(start + kSimLaunchNs);
        return start + kSimLaunchNs;
      }
      // A card lost under this run stops answering halfway through it.
      if (int lost = c->kernelLosesCard(kp->name, run)) {
        const uint64_t dies = start + model_ns / 2;
        c->noteBusy(start, dies, load);
        target.clock->sleepUntilNs(dies);
        c->loseCard(lost);
        return dies;
      }
      const uint64_t end = start + model_ns;
      target.launch_start_ns = start;
      c->noteBusy(start, end, load);  // readings during the run see the card busy
      SimClockHold hold(*const_cast<SimClock*>(target.clock), end);
      target.hold = &hold;
      std::vector<uint8_t> before = c->snapshotFlipCells();
      std::string what;
      int status = gpu_status::kLaunchFailure;
      if (!runOnCard(*c, *kp, shape, copy.get(), target, &what, &status)) {
        hold.release();
        std::fprintf(stderr, "warning: simulated kernel %s failed: %s\n", kp->name, what.c_str());
        c->failKernel(status, std::string("kernel ") + kp->name + ": " + what);
        return std::max(end, target.clock->nowNs());
      }
      c->afterKernel(*kp, copy.get(), run, before);
      c->countDramReads(*kp, copy.get());
      c->decayCells(end);  // what the kernel wrote starts its time in the cells
      const bool timed = hold.released();
      target.clock->sleepUntilNs(end);
      const uint64_t finish = timed ? std::max(end, target.clock->nowNs()) : end;
      if (finish > end) c->noteBusy(start, finish, load);
      return finish;
    });
    return 0;
  }
  int funcGetAttributes(FuncAttributes* attrs, const KernelInfo& k) override {
    SimCard* c = current();
    if (!c) return fail(gpu_status::kInvalidDevice);
    if (!k.twin) return fail(gpu_status::kInvalidDeviceFunction);
    std::optional<LoadedImage> image = imageOf(k, *c);
    if (!image) return fail(gpu_status::kNoKernelImage);
    *attrs = FuncAttributes{};
    attrs->shared_size_bytes = k.traits.static_shared;
    attrs->max_threads_per_block = 1024;
    attrs->num_regs = 32;
    attrs->ptx_version = image->ptx_version;
    attrs->binary_version = image->binary_version;
    attrs->max_dynamic_shared_size_bytes = c->maxDynamicShared(&k);
    return 0;
  }
  int funcSetMaxDynamicSharedMemory(const KernelInfo& k, int bytes) override {
    SimCard* c = current();
    if (!c) return fail(gpu_status::kInvalidDevice);
    if (!k.twin) return fail(gpu_status::kInvalidDeviceFunction);
    if (!imageOf(k, *c)) return fail(gpu_status::kNoKernelImage);
    if (bytes < 0 || static_cast<uint64_t>(bytes) + k.traits.static_shared > optinShared(c->spec())) {
      return fail(gpu_status::kInvalidValue);
    }
    c->setMaxDynamicShared(&k, bytes);
    return 0;
  }
  int occupancyMaxActiveBlocksPerMultiprocessor(int* blocks, const KernelInfo& k, int block_size, size_t dynamic_shared,
                                                unsigned) override {
    SimCard* c = current();
    if (!c) return fail(gpu_status::kInvalidDevice);
    if (!k.twin) return fail(gpu_status::kInvalidDeviceFunction);
    if (!imageOf(k, *c)) return fail(gpu_status::kNoKernelImage);
    if (block_size < 1 || block_size > 1024) return fail(gpu_status::kInvalidValue);
    int n = std::min(32, 1536 / block_size);
    uint64_t per_block = k.traits.static_shared + dynamic_shared;
    if (per_block > 0) n = std::min<int>(n, static_cast<int>((optinShared(c->spec()) + 1024) / per_block));
    *blocks = n;
    return 0;
  }

 private:
  // Driver result codes.
  static constexpr int kDriverInvalidValue = 1;
  static constexpr int kDriverOutOfMemory = 2;
  static constexpr int kDriverNotInitialized = 3;
  static constexpr int kDriverInvalidDevice = 101;
  static constexpr int kDriverInvalidContext = 201;

  // A context: the device it was made on, behind the profiler's view of the card (first, so a
  // context handle is a pointer to it).
  struct DriverContext {
    XkSimProfilerPort port{};
    int device = 0;
    int previous = 0;
  };
  static DriverContext* newContext(SimCard* card, int device, int previous) {
    auto* ctx = new DriverContext;
    ctx->port = XkSimProfilerPort{XK_SIM_PROFILER_PORT_MAGIC, card, &portPartitionCount, &portDramReadBytes};
    ctx->device = device;
    ctx->previous = previous;
    return ctx;
  }
  static int portPartitionCount(void* card) { return static_cast<SimCard*>(card)->partitionCount(); }
  static int portDramReadBytes(void* card, double* per_partition, int count) {
    const std::vector<double> bytes = static_cast<SimCard*>(card)->dramReadCounters();
    int n = 0;
    for (; n < count && static_cast<size_t>(n) < bytes.size(); ++n) per_partition[n] = bytes[static_cast<size_t>(n)];
    return n;
  }
  // "cuInit", version 2000.
  static int driverInit(unsigned flags) {
    if (t_driver_runtime == nullptr) return kDriverNotInitialized;
    return flags == 0 ? 0 : kDriverInvalidValue;
  }
  // "cuCtxGetCurrent", version 4000: the context made last on this thread, else the primary
  // context of the thread's current device.
  static int driverCtxGetCurrent(void** context) {
    SimGpuRuntime* rt = t_driver_runtime;
    if (rt == nullptr) return kDriverNotInitialized;
    if (context == nullptr) return kDriverInvalidValue;
    if (!t_context_stack.empty()) {
      *context = t_context_stack.back();
      return 0;
    }
    const int device = rt->state().device;
    SimCard* card = rt->cardAt(device);
    if (card == nullptr) {
      *context = nullptr;
      return 0;
    }
    std::lock_guard<std::mutex> lock(rt->m_mu);
    std::unique_ptr<DriverContext>& primary = rt->m_primary[device];
    if (!primary) primary.reset(newContext(card, device, device));
    *context = primary.get();
    return 0;
  }
  // "cuGetErrorString", version 6000: the driver's names of its result codes.
  static int driverGetErrorString(int error, const char** text) {
    if (text == nullptr) return kDriverInvalidValue;
    switch (error) {
      case 0: *text = "no error"; return 0;
      case kDriverInvalidValue: *text = "invalid argument"; return 0;
      case kDriverOutOfMemory: *text = "out of memory"; return 0;
      case kDriverNotInitialized: *text = "initialization error"; return 0;
      case kDriverInvalidDevice: *text = "invalid device ordinal"; return 0;
      case kDriverInvalidContext: *text = "invalid device context"; return 0;
      default: *text = nullptr; return kDriverInvalidValue;
    }
  }
  static thread_local SimGpuRuntime* t_driver_runtime;
  static thread_local std::vector<DriverContext*> t_context_stack;

  static int driverDeviceGet(int* device, int ordinal) {
    SimGpuRuntime* rt = t_driver_runtime;
    if (rt == nullptr) return kDriverNotInitialized;
    if (device == nullptr) return kDriverInvalidValue;
    if (rt->cardAt(ordinal) == nullptr) return kDriverInvalidDevice;
    *device = ordinal;
    return 0;
  }
  static int driverCtxCreate(void** context, unsigned, int device) {
    SimGpuRuntime* rt = t_driver_runtime;
    if (rt == nullptr) return kDriverNotInitialized;
    if (context == nullptr) return kDriverInvalidValue;
    *context = nullptr;
    if (rt->cardAt(device) == nullptr) return kDriverInvalidDevice;
    if (!rt->m_machine.spec().driver.contexts) return kDriverOutOfMemory;
    auto* ctx = newContext(rt->cardAt(device), device, rt->state().device);
    {
      std::lock_guard<std::mutex> lock(rt->m_mu);
      rt->m_contexts.insert(ctx);
    }
    t_context_stack.push_back(ctx);
    rt->state().device = device;
    *context = ctx;
    return 0;
  }
  static int driverCtxPopCurrent(void** context) {
    SimGpuRuntime* rt = t_driver_runtime;
    if (rt == nullptr) return kDriverNotInitialized;
    if (t_context_stack.empty()) return kDriverInvalidContext;
    DriverContext* ctx = t_context_stack.back();
    t_context_stack.pop_back();
    rt->state().device = ctx->previous;
    if (context != nullptr) *context = ctx;
    return 0;
  }
  static int driverCtxDestroy(void* context) {
    SimGpuRuntime* rt = t_driver_runtime;
    if (rt == nullptr) return kDriverNotInitialized;
    auto* ctx = static_cast<DriverContext*>(context);
    {
      std::lock_guard<std::mutex> lock(rt->m_mu);
      if (rt->m_contexts.erase(ctx) == 0) return kDriverInvalidContext;
    }
    auto& stack = t_context_stack;
    stack.erase(std::remove(stack.begin(), stack.end(), ctx), stack.end());
    delete ctx;
    return 0;
  }

  static uint64_t optinShared(const SimCardSpec& s) {
    if (s.vendor == Vendor::AMD) return 64 * 1024;
    int cc = s.cc_major * 10 + s.cc_minor;
    if (cc >= 90) return 227 * 1024;
    if (cc == 80) return 163 * 1024;
    if (cc >= 86) return 99 * 1024;
    return 64 * 1024;
  }

  // The code of the kernel the card loads. AMD cards run the code object of their target.
  std::optional<LoadedImage> imageOf(const KernelInfo& k, const SimCard& c) const {
    const SimCardSpec& s = c.spec();
    if (s.vendor != Vendor::NVIDIA) {
      const std::string target = s.gfx.substr(0, s.gfx.find(':'));
      const auto& targets = m_machine.m_hip_targets;
      if (std::find(targets.begin(), targets.end(), target) == targets.end()) return std::nullopt;
      int cc = s.cc_major * 10 + s.cc_minor;
      return LoadedImage{cc, cc, false};
    }
    if (k.traits.arch_specific) {
      return loadKernelImage(parseCudaArchitectures(cudaSpecificArchitectures(k.traits.arch_specific)), s.cc_major,
                             s.cc_minor, m_machine.m_force_ptx_jit);
    }
    return loadKernelImage(m_machine.m_cuda_images, s.cc_major, s.cc_minor, m_machine.m_force_ptx_jit);
  }

  ThreadState& state() { return t_states[m_id]; }
  int fail(int status) {
    if (status != 0) state().last_error = status;
    return status;
  }
  SimCard* cardAt(int device) const {
    return device >= 0 && static_cast<size_t>(device) < m_cards.size() ? m_cards[static_cast<size_t>(device)] : nullptr;
  }
  SimCard* current() { return cardAt(state().device); }
  SimCard* owner(const void* p, size_t bytes) const {
    for (SimCard* c : m_cards) {
      if (c->ownsRange(p, bytes)) return c;
    }
    return nullptr;
  }
  // Fault accounting and the card's sticky error before a call goes on.
  int begin(SimCard* c, const char* call, bool work = true, int peer = -1) {
    if (!c) return fail(gpu_status::kInvalidDevice);
    if (int st = c->enter(call, work, peer)) return fail(st);
    if (int st = c->stickyError()) return fail(st);
    return 0;
  }
  SimStream* lookupStream(GpuStream s) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_streams.find(s);
    return it == m_streams.end() ? nullptr : it->second;
  }
  SimStream* streamOf(GpuStream s, SimCard* cur) {
    if (!s) return cur ? cur->defaultStream() : nullptr;
    return lookupStream(s);
  }
  SimEvent* lookupEvent(GpuEvent e) {
    std::lock_guard<std::mutex> lock(m_mu);
    auto it = m_events.find(e);
    return it == m_events.end() ? nullptr : it->second;
  }
  std::pair<SimStream*, uint64_t> recordOf(SimEvent* e) {
    std::lock_guard<std::mutex> lock(m_mu);
    return {e->stream, e->ticket};
  }
  uint64_t ticketOf(SimStream* s) {
    // Everything queued so far on the stream.
    return s->card->enqueue(s, [](uint64_t start) { return start; });
  }

  int memsetOn(void* ptr, int value, size_t bytes, GpuStream s, bool wait, const char* call) {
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
      return start + ns;
    });
    if (!wait) return 0;
    c->waitTicket(stream, ticket);
    return fail(c->stickyError());
  }

  int copyOn(void* dst, const void* src, size_t bytes, CopyKind kind, GpuStream s, bool wait, const char* call) {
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
      return start + ns;
    }, plain ? &key : nullptr, repeat.get());
    if (!wait) return 0;
    c->waitTicket(stream, ticket);
    return fail(c->stickyError());
  }

  SimMachine& m_machine;
  Vendor m_vendor;
  std::vector<SimCard*> m_cards;
  uint64_t m_id = g_next_runtime_id.fetch_add(1);
  mutable std::mutex m_mu;
  std::map<void*, size_t> m_pinned;
  std::set<DriverContext*> m_contexts;  // made by the driver API and not destroyed
  std::map<int, std::unique_ptr<DriverContext>> m_primary;  // the devices' primary contexts
  std::unordered_map<void*, SimStream*> m_streams;
  std::unordered_map<void*, SimEvent*> m_events;
};

thread_local SimGpuRuntime* SimGpuRuntime::t_driver_runtime = nullptr;
thread_local std::vector<SimGpuRuntime::DriverContext*> SimGpuRuntime::t_context_stack;

SimMachine::SimMachine(SimMachineSpec spec, std::shared_ptr<SimClock> clock, const SimVisibleDevices& visible)
    : m_spec(std::move(spec)), m_clock(clock ? std::move(clock) : std::make_shared<SimClock>(m_spec.clock_scale)) {
  const char* archs = m_spec.cuda_architectures.c_str();
  if (!*archs) archs = *cudaArchitectures() ? cudaArchitectures() : defaultCudaArchitectures();
  m_cuda_images = parseCudaArchitectures(archs);
  {
    std::string targets = m_spec.hip_targets.empty() ? kSimHipTargets : m_spec.hip_targets;
    std::replace(targets.begin(), targets.end(), ';', ' ');
    std::istringstream words(targets);
    for (std::string t; words >> t;) m_hip_targets.push_back(t);
  }
  const std::optional<std::string> force_ptx_jit = simEnv(SimEnvVariable::force_ptx_jit);
  m_force_ptx_jit = forcesPtxJit(force_ptx_jit ? force_ptx_jit->c_str() : nullptr);
  openSimLoadInbox();  // before any child of this process can load its cards
  for (SimCardSpec& c : m_spec.cards) fillCardRates(c, nullptr);
  auto hangs = std::make_shared<SimHangGate>();
  int nvidia = 0, amd = 0;
  for (const SimCardSpec& c : m_spec.cards) {
    int ordinal = c.vendor == Vendor::AMD ? amd++ : nvidia++;
    m_cards.push_back(std::make_unique<SimCard>(c, ordinal, m_clock, hangs));
  }
  m_hangs = hangs;
  // Simulated memory is this computer's RAM: each card may hold its equal share of a quarter of it,
  // and keeps its equal share of what the machine's cards keep when they free memory.
  const HostMemory host = hostMemory();
  if (host.total_bytes && !m_cards.empty()) {
    for (auto& card : m_cards) card->setMemoryBudget(*host.total_bytes / 4 / m_cards.size(), kMachineKeptBytes / m_cards.size());
  }
  // Load from outside the process (another program's work on the card), as the description
  // scripts it: the card reads busy then.
  for (auto& card : m_cards) {
    auto load = card->spec().telemetry.find("load");
    if (load == card->spec().telemetry.end() || !load->is_array()) continue;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& l : *load) {
      if (!l.is_object() || !l.contains("at_s") || !l["at_s"].is_number() || !l.contains("for_s") ||
          !l["for_s"].is_number()) {
        continue;
      }
      const double at = l["at_s"].get<double>();
      const double span = l["for_s"].get<double>();
      if (!(at >= 0 && at < 1e7 && span > 0 && span < 1e7)) continue;
      spans.emplace_back(static_cast<uint64_t>(at * 1e9), static_cast<uint64_t>((at + span) * 1e9));
      if (spans.size() >= 1024) break;
    }
    std::sort(spans.begin(), spans.end());
    for (const auto& [a, b] : spans) card->noteBusy(a, b);
  }
  m_nvidia = std::make_unique<SimGpuRuntime>(*this, Vendor::NVIDIA, visible);
  m_amd = std::make_unique<SimGpuRuntime>(*this, Vendor::AMD, visible);
}

SimMachine::~SimMachine() {
  releaseHangs();
  // Cards first: their stream workers finish what is queued, which may still write pinned memory
  // that the runtimes own.
  m_cards.clear();
  m_nvidia.reset();
  m_amd.reset();
}

GpuRuntime& SimMachine::runtime(Vendor vendor) { return vendor == Vendor::AMD ? *m_amd : *m_nvidia; }

SimCard* SimMachine::deviceCard(Vendor vendor, int device) {
  return static_cast<SimGpuRuntime&>(runtime(vendor)).deviceCard(device);
}

std::vector<std::string> SimMachine::leakReport() const {
  std::vector<std::string> out;
  for (const auto& c : m_cards) {
    auto l = c->leaks();
    out.insert(out.end(), l.begin(), l.end());
  }
  for (const auto* rt : {m_nvidia.get(), m_amd.get()}) {
    auto l = static_cast<const SimGpuRuntime*>(rt)->leaks();
    out.insert(out.end(), l.begin(), l.end());
  }
  auto jpeg = simNvjpegLeaks(*this);
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  return out;
}

void SimMachine::releaseHangs() {
  {
    std::lock_guard<std::mutex> lock(m_hangs->mu);
    m_hangs->released = true;
  }
  m_hangs->cv.notify_all();
}

}  // namespace xk
