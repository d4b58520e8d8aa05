#include "hal/sim/sim_kernel_runner.h"

#include "core/host_vector_isa.h"
#include "core/platform_utils.h"
#include "hal/runtime/lane_thread.h"
#include "hal/runtime/warp_thread.h"
#include "hal/sim/sim_fiber.h"
#include "hal/sim/sim_grid_helpers.h"
#include "hal/sim/sim_mma.h"
#include "hal/sim/sim_warp.h"

#include <link.h>
#include <x86intrin.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <atomic>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <new>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

namespace xk {

void KernelThread::sync() {
  if (!m_host) throw std::logic_error("sync outside a simulated launch");
  m_host->barrier();
}

namespace {

// Cycles of a clock of `khz` after `ns` nanoseconds, within `mask`.
uint64_t cyclesAfter(uint64_t ns, uint64_t khz, uint64_t mask) {
  // The same cycle count either way; the 128-bit division is a library call, and a body may read
  // the counter millions of times.
  uint64_t product = 0;
  const uint64_t cycles = __builtin_mul_overflow(ns, khz, &product)
                              ? static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * khz / 1000000u)
                              : product / 1000000u;
  return cycles & mask;
}

}  // namespace

uint64_t KernelThread::Host::cycles() { return cyclesAfter(nowNs(), clockKhz(), counterMask()); }

uint64_t KernelThread::clock64() const { return m_host ? m_host->cycles() : 0; }

uint64_t KernelThread::globaltimerNs() const { return m_host ? m_host->nowNs() : 0; }

uint64_t KernelThread::smFaultMask(const char* site) const {
  uint64_t mask = 0;
  for (size_t i = 0; i < m_sm_fault_count; ++i) {
    const SmFault& f = m_sm_faults[i];
    if (f.site == nullptr || (site != nullptr && std::strcmp(f.site, site) == 0)) mask ^= f.xor_mask;
  }
  return mask;
}

uint64_t KernelThread::timerTicks() const {
  if (!m_host) return 0;
  constexpr uint64_t kTimerStepNs = 1000;
  const uint64_t khz = m_host->timerKhz();
  const uint64_t ns = m_host->launchStartNs() + kTimerStepNs * m_timer_reads++;
  return khz == 0 ? ns : static_cast<uint64_t>(static_cast<unsigned __int128>(ns) * khz / 1000000u);
}

namespace {

// The program's constant tables: the read-only (neither writable nor executable) segments of the
// objects loaded when first asked, which a card's thread reads as its module's constant memory.
struct ReadOnlySegment {
  uintptr_t begin;
  uintptr_t end;
};
const std::vector<ReadOnlySegment>& readOnlySegments() {
  static const std::vector<ReadOnlySegment> segments = [] {
    std::vector<ReadOnlySegment> out;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
          auto* list = static_cast<std::vector<ReadOnlySegment>*>(data);
          for (ElfW(Half) k = 0; k < info->dlpi_phnum; ++k) {
            const ElfW(Phdr)& h = info->dlpi_phdr[k];
            if (h.p_type != PT_LOAD || (h.p_flags & (PF_W | PF_X)) != 0 || (h.p_flags & PF_R) == 0) continue;
            const uintptr_t begin = info->dlpi_addr + h.p_vaddr;
            list->push_back({begin, begin + h.p_memsz});
          }
          return 0;
        },
        &out);
    return out;
  }();
  return segments;
}

bool spanHolds(uintptr_t begin, uint64_t size, uintptr_t at, uint64_t bytes) {
  return at - begin < size && bytes <= size - (at - begin);
}

}  // namespace

void KernelThread::checkAccess(Host* host, KernelMemory memory, uintptr_t at, uint64_t bytes, bool store,
                               const char* file, unsigned line) {
  if (host == nullptr || memory.holds(at, bytes) || host->reaches(at, bytes, store)) return;
  char text[512];
  std::snprintf(text, sizeof text, "%s of %llu bytes at 0x%llx is outside the card's memory (%llu bytes from 0x%llx) at %s:%u",
                store ? "store" : "load", static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(at),
                static_cast<unsigned long long>(memory.bytes), static_cast<unsigned long long>(memory.base), file, line);
  throw KernelIllegalAddress(text);
}

const KernelThread::TwinView& KernelThread::twinView() const {
  if (!m_host) throw std::logic_error("twin view outside a simulated launch");
  return m_host->twinView();
}

uint32_t simHwId1(uint32_t unit, uint32_t wave, uint32_t generation) {
  const uint32_t wgp = unit >> 1;
  const uint32_t engine_mask = generation >= 11 ? 7u : 3u;
  uint32_t id = wave & 31u;                         // wave slot
  id |= (wave & 1u) << 8;                           // low SIMD bit
  id |= (unit & 1u) << 9;                           // high SIMD bit: the unit's half of its WGP
  id |= (wgp & 15u) << 10;                          // work-group processor
  id |= ((wgp >> 4) & 1u) << 16;                    // shader array
  id |= ((wgp >> 5) & engine_mask) << 18;           // shader engine
  id |= 1u << 29;                                   // double-precision rate
  return id;
}

void KernelThread::collective(WarpCall& call) {
  if (!m_host) throw std::logic_error("warp collective outside a simulated launch");
  m_host->warp(call);
}

// A runner's step outside the sanitized build's checks (what it calls keeps its own), and one
// taken inline into such a step.
#define XK_RUNNER_UNCHECKED __attribute__((no_sanitize("address", "undefined")))
#define XK_RUNNER_UNCHECKED_INLINE __attribute__((always_inline, no_sanitize("address", "undefined")))

namespace {

constexpr unsigned kMaxHostThreads = 4;

// Host time-stamp counter ticks for which a read of the machine's clock stands (BlockRunner::nowNs):
// half a microsecond or less on a host whose counter runs at 2 GHz or faster, about ten reads of
// the host's steady clock.
constexpr uint64_t kClockReuseTicks = 1024;

// A simulated thread's fiber: its context, its stack and its thread. `parked`: the fiber ended its
// last thread and waits in its entry's loop for the next, so that switching to it runs the next
// thread on the same context; otherwise (never run, or left mid-thread by a failed block) it is
// made ready by fiberInit.
struct Fiber {
  FiberContext ctx;
  std::unique_ptr<std::byte[]> stack;
  size_t stack_bytes = 0;
  KernelThread t;
  bool parked = false;
};

// The fibers a host thread's grids have finished with, kept for its next grids by stack size: a
// soak launches thousands of grids a second, and a stack allocated (and its top page faulted in)
// for every simulated thread of every launch cost more than many of the grids themselves. A
// parked fiber runs its next thread where it waits, so the sanitizers' own context of a fiber
// (ThreadSanitizer's, made and unmapped by fiberInit) is made once per fiber, not once per block.
class FiberPool {
 public:
  std::unique_ptr<Fiber> take(size_t stack_bytes) {
    for (Kept& kept : m_kept) {
      if (kept.stack_bytes != stack_bytes || kept.fibers.empty()) continue;
      std::unique_ptr<Fiber> f = std::move(kept.fibers.back());
      kept.fibers.pop_back();
      return f;
    }
    auto f = std::make_unique<Fiber>();
    // Not zeroed: a thread touches only the top of its stack, and zeroing every page of every
    // stack costs more than the threads' own work.
    f->stack = std::make_unique_for_overwrite<std::byte[]>(stack_bytes);
    f->stack_bytes = stack_bytes;
    return f;
  }
  void give(std::vector<std::unique_ptr<Fiber>>& fibers) {
    for (std::unique_ptr<Fiber>& f : fibers) {
      Kept* at = nullptr;
      for (Kept& kept : m_kept)
        if (kept.stack_bytes == f->stack_bytes) at = &kept;
      if (at == nullptr) at = &m_kept.emplace_back(Kept{f->stack_bytes, {}});
      at->fibers.push_back(std::move(f));
    }
    fibers.clear();
  }
  static FiberPool& ofThisThread() {
    thread_local FiberPool pool;
    return pool;
  }
  // The thread's own context, that its grids' fibers switch back to: the sanitizers learn its
  // stack at the first switch to a new fiber, and a parked fiber resumed later does not tell it again.
  FiberContext& main() { return m_main; }

 private:
  struct Kept {
    size_t stack_bytes;
    std::vector<std::unique_ptr<Fiber>> fibers;
  };
  std::vector<Kept> m_kept;
  FiberContext m_main;
};

class BlockRunner final : public KernelThread::Host {
 public:
  BlockRunner(const KernelInfo& k, const void* args, const SimKernelTarget& target, const LaunchShape& shape)
      : m_k(k), m_args(args), m_target(target), m_shape(shape),
        m_wave(target.wave_lanes == kMaxWaveLanes ? kMaxWaveLanes : kWarpLanes),
        m_wave_shift(static_cast<uint32_t>(std::countr_zero(m_wave))),
        m_memory(KernelMemory::of(target.twin.memory, target.twin.memory_bytes)) {
    m_dynamic_offset = (size_t{k.traits.static_shared} + 15) & ~size_t{15};
    m_shared_bytes = size_t{k.traits.static_shared} + shape.shared_bytes;
    m_shared.resize(m_dynamic_offset + shape.shared_bytes + 16);
  }
  ~BlockRunner() { FiberPool::ofThisThread().give(m_fibers); }
  BlockRunner(const BlockRunner&) = delete;
  BlockRunner& operator=(const BlockRunner&) = delete;

  void barrier() override {
    requireFibers();
    m_state[m_current] = State::kBarrier;
    switchOn(m_fibers[m_current]->ctx);
  }
  void warp(KernelThread::WarpCall& call) override;
  void warpMatrix(KernelThread::WarpCall& call) override;
  // The machine's time as this host thread's threads read it (their cycle counter and global
  // timer). A read within kClockReuseTicks of the host's time-stamp counter after the last one that
  // read the machine's clock answers what that one read: a time the clock did stand at, so reads
  // stay monotonic and never run ahead of the machine, and a thread sees the clock stand still for
  // no longer than a host descheduled for that long would show it. A body that reads the counter in
  // a loop then costs one read of the host's steady clock per batch of reads, not per read.
  uint64_t nowNs() override {
    const uint64_t tsc = __rdtsc();
    if (m_clock_read && tsc - m_clock_read_tsc < kClockReuseTicks) return m_clock_read_ns;
    if (m_target.hold && !m_target.hold->released()) m_target.hold->release();
    m_clock_read_ns = m_target.clock ? m_target.clock->nowNs() : 0;
    m_clock_read_tsc = tsc;
    m_clock_read = true;
    return m_clock_read_ns;
  }
  uint64_t clockKhz() override { return m_target.clock_khz; }
  uint64_t counterMask() override { return m_target.counter_mask; }
  // The reading of the machine's time nowNs answers, converted once for every read that reuses it.
  uint64_t cycles() override {
    const uint64_t ns = nowNs();
    if (!m_cycles_read || ns != m_cycles_ns) {
      m_cycles = cyclesAfter(ns, m_target.clock_khz, m_target.counter_mask);
      m_cycles_ns = ns;
      m_cycles_read = true;
    }
    return m_cycles;
  }
  uint64_t timerKhz() override { return m_target.timer_khz; }
  uint64_t launchStartNs() override { return m_target.launch_start_ns; }
  uint32_t unitWord(uint32_t unit, uint32_t thread_rank) override {
    return m_target.unit_scheme == 1 ? simHwId1(unit, thread_rank / m_wave, m_target.generation) : unit;
  }
  const KernelThread::TwinView& twinView() override { return m_target.twin; }
  bool reaches(uintptr_t at, uint64_t bytes, bool store) override {
    if (spanHolds(reinterpret_cast<uintptr_t>(m_shared.data()), m_dynamic_offset + m_shape.shared_bytes, at, bytes))
      return true;
    if (!store) {
      // The kernel's arguments, as the body receives them (read-only), and the program's constants.
      if (spanHolds(reinterpret_cast<uintptr_t>(m_args), m_k.args_size, at, bytes)) return true;
      for (const ReadOnlySegment& s : readOnlySegments())
        if (spanHolds(s.begin, s.end - s.begin, at, bytes)) return true;
    }
    return m_target.reaches && m_target.reaches(at, bytes);
  }
  // The last failed block failed at an illegal address (KernelIllegalAddress).
  bool illegalAddress() const { return m_illegal_address; }

  // Answers false with the twin's exception text when one threw.
  bool runBlock(uint64_t rank, std::string* what) {
    m_illegal_address = false;
    const Dim3& g = m_shape.grid;
    Dim3 idx;
    idx.x = static_cast<uint32_t>(rank % g.x);
    idx.y = static_cast<uint32_t>((rank / g.x) % g.y);
    idx.z = static_cast<uint32_t>(rank / (uint64_t{g.x} * g.y));
    std::fill(m_shared.begin(), m_shared.end(), std::byte{0});
    uint32_t smid = m_target.sm_ids.empty()
                        ? static_cast<uint32_t>(rank % std::max<uint32_t>(1, m_target.sm_count))
                        : m_target.sm_ids[rank % m_target.sm_ids.size()];
    m_block_faults.clear();
    for (const SimSmMiscompute& f : m_target.sm_faults) {
      if (f.sm == smid) m_block_faults.push_back({f.xor_mask, f.site.empty() ? nullptr : f.site.c_str()});
    }
    m_smid = smid;
    if (m_k.warp_twin != nullptr && m_wave == kWarpLanes && m_shape.block.x % kWarpLanes == 0 && hostHasAvx2Fma())
      return runWarps(idx, smid, what);
    return m_k.traits.barriers ? runFibers(idx, smid, what) : runPlain(idx, smid, what);
  }

 private:
  // Where a simulated thread is: runnable, waiting at the block barrier, waiting in a warp
  // collective for the other lanes of its mask, or ended.
  enum class State : uint8_t { kReady, kBarrier, kWarp, kDone };

  // What makes two lanes' calls the same collective: operation, mask, width and instruction.
  struct CollectiveKey {
    KernelThread::WarpOp op = KernelThread::WarpOp::kSyncwarp;
    uint32_t mask = 0;
    uint32_t width = 0;
    MmaKind mma = MmaKind::kM8n8k16S8;
    bool satfinite = false;
  };
  static CollectiveKey keyOf(const KernelThread::WarpCall& c) {
    return {c.op, c.mask, c.width, c.mma, c.satfinite};
  }
  static bool sameCollective(const CollectiveKey& a, const KernelThread::WarpCall& b) {
    return a.op == b.op && a.mask == b.mask && a.width == b.width &&
           (a.op != KernelThread::WarpOp::kMma || (a.mma == b.mma && a.satfinite == b.satfinite));
  }

  // The lanes of one warp that wait in a warp collective and those that have ended, by lane bit.
  // While `uniform`, every waiting lane waits at the collective `first` names (kept here, so an
  // arriving lane reads no other lane's call), and a lane arriving at that collective needs no
  // lane-by-lane check.
  struct WarpState {
    uint64_t waiting = 0;
    uint64_t done = 0;
    CollectiveKey first;
    bool uniform = true;
  };

  void requireFibers() const {
    if (!m_k.traits.barriers) throw std::logic_error(std::string("kernel ") + m_k.name + " is registered without barriers");
  }

  void setup(KernelThread& t, const Dim3& block_idx, uint32_t smid) {
    t.blockIdx = block_idx;
    t.blockDim = m_shape.block;
    t.gridDim = m_shape.grid;
    t.m_host = this;
    t.m_memory = m_memory;
    t.m_shared = m_shared.data();
    t.m_shared_bytes = m_shared_bytes;
    t.m_dynamic_offset = m_dynamic_offset;
    t.m_smid = smid;
    t.m_nsmid = std::max<uint32_t>(1, m_target.nsmid ? m_target.nsmid : m_target.sm_count);
    t.m_sm_faults = m_block_faults.data();
    t.m_sm_fault_count = m_block_faults.size();
    t.m_unit_scheme = m_target.unit_scheme;
    t.m_generation = m_target.generation;
    t.m_timer_reads = 0;
  }

  // Runs the body's threads; what a twin throws fails the kernel with its text in *what, and an
  // illegal address also stays on the context, as a card's does.
  template <class Threads>
  bool runCatching(std::string* what, Threads&& threads) {
    try {
      threads();
    } catch (const KernelIllegalAddress& e) {
      *what = e.what();
      m_illegal_address = true;
      return false;
    } catch (const std::exception& e) {
      *what = e.what();
      return false;
    } catch (...) {
      *what = "unknown exception";
      return false;
    }
    return true;
  }

  // The threads one after the other; where the body has a lane form (lane_thread.h), a tile of
  // 16 x lane_rows neighbours at once, and the threads of a tile whose lanes part one after the other.
  bool runPlain(const Dim3& block_idx, uint32_t smid, std::string* what) {
    KernelThread t;
    setup(t, block_idx, smid);
    const Dim3& b = m_shape.block;
    const uint32_t rows = m_k.lane_rows;
    const bool lanes = m_k.lane_twin != nullptr && rows > 0 && b.x % kTwinLanes == 0 && b.y % rows == 0 &&
                       hostHasAvx2Fma();
    // The body and its arguments held here: read through the runner at every thread, they cost the
    // sanitized build a check of the runner's type per simulated thread.
    void (*const twin)(KernelThread&, const void*) = m_k.twin;
    const void* const args = m_args;
    // The runner's own steps between two threads are left out of the sanitized build's checks (the
    // body and the lane form keep theirs): they write only this block's thread record, and kernels
    // of a few words a thread, such as a soak's memory read, spent more of their time in these
    // steps' checks than in their body.
    auto one = [&t, twin, args](uint32_t x, uint32_t y, uint32_t z) XK_RUNNER_UNCHECKED_INLINE {
      t.threadIdx = Dim3{x, y, z};
      t.m_timer_reads = 0;
      twin(t, args);
    };
    return runCatching(what, [&]() XK_RUNNER_UNCHECKED {
      for (uint32_t z = 0; z < b.z; ++z) {
        if (!lanes) {
          for (uint32_t y = 0; y < b.y; ++y)
            for (uint32_t x = 0; x < b.x; ++x) one(x, y, z);
          continue;
        }
        LaneStart start{block_idx, b, m_shape.grid, 0, 0, z, m_memory, this};
        for (start.y0 = 0; start.y0 < b.y; start.y0 += rows) {
          for (start.x0 = 0; start.x0 < b.x; start.x0 += kTwinLanes) {
            if (!m_k.lane_twin(start, m_args)) continue;
            for (uint32_t y = start.y0; y < start.y0 + rows; ++y)
              for (uint32_t x = start.x0; x < start.x0 + kTwinLanes; ++x) one(x, y, z);
          }
        }
      }
    });
  }

  // The block's warps one after the other, each in the body's warp form (warp_thread.h); the lanes
  // of a warp whose lanes parted one after the other.
  bool runWarps(const Dim3& block_idx, uint32_t smid, std::string* what) {
    const Dim3& b = m_shape.block;
    WarpStart start{block_idx, b, m_shape.grid, 0, 0, 0, this, m_memory};
    KernelThread t;
    setup(t, block_idx, smid);
    return runCatching(what, [&] {
      for (start.z = 0; start.z < b.z; ++start.z)
        for (start.y = 0; start.y < b.y; ++start.y)
          for (start.x0 = 0; start.x0 < b.x; start.x0 += kWarpLanes) {
            m_warp_rank = start.x0 + b.x * (start.y + b.y * start.z);
            if (!m_k.warp_twin(start, m_args)) continue;
            // A body with barriers meets its warp's lanes as fibers, which a warp form cannot hand on.
            if (m_k.traits.barriers) throw std::logic_error(std::string("the warp form of ") + m_k.name + " parted");
            for (uint32_t x = start.x0; x < start.x0 + kWarpLanes; ++x) {
              t.threadIdx = Dim3{x, start.y, start.z};
              t.m_timer_reads = 0;
              m_k.twin(t, m_args);
            }
          }
    });
  }

  // Runs the simulated thread it is switched to, then parks until it is switched to again, by this
  // host thread's next block (of this grid or a later one), and runs that block's thread.
  static void fiberEntry() {
    fiberStarted(*t_runner->m_from);
    for (;;) {
      BlockRunner* r = t_runner;
      const size_t me = r->m_current;
      Fiber& f = *r->m_fibers[me];
      f.parked = false;
      r->runCatching(&r->m_error, [&] { r->m_k.twin(f.t, r->m_args); });
      r->m_state[me] = State::kDone;
      r->m_warps[me >> r->m_wave_shift].done |= uint64_t{1} << r->laneOf(me);
      if (r->m_error.empty()) r->checkExited(me);
      f.parked = true;
      r->switchOn(f.ctx);
    }
  }

  // The running thread waits or has ended (its fiber parked): the thread continues the next runnable thread
  // of the pass, in thread order, or the block's loop once the pass has none left or a thread
  // failed. Threads hand the host thread to each other directly, one switch for each.
  void switchOn(FiberContext& from) {
    size_t next = m_count;
    if (m_error.empty()) {
      for (size_t j = m_current + 1; j < m_count; ++j) {
        if (m_state[j] == State::kReady) {
          next = j;
          break;
        }
      }
    }
    m_from = &from;
    if (next == m_count) return fiberSwitch(from, m_main);
    m_current = next;
    fiberSwitch(from, m_fibers[next]->ctx);
  }

  // Lanes of the warp that holds thread `i`: the first thread's index and how many there are.
  size_t warpBase(size_t i) const { return i & ~size_t{m_wave - 1}; }
  uint32_t laneOf(size_t i) const { return static_cast<uint32_t>(i & (m_wave - 1)); }
  uint32_t warpLanes(size_t base) const { return static_cast<uint32_t>(std::min<size_t>(m_wave, m_count - base)); }
  bool names(const KernelThread::WarpCall& c, uint32_t lane) const { return warpCallNames(c, lane, m_wave); }
  // The lanes a collective names, and the lanes the warp starting at thread `base` has, by bit.
  uint64_t namedLanes(const KernelThread::WarpCall& c) const {
    if (c.op == KernelThread::WarpOp::kMma && isAmdMfma(c.mma)) return m_wave == 64 ? ~uint64_t{0} : (uint64_t{1} << m_wave) - 1;
    return c.mask;
  }
  uint64_t presentLanes(size_t base) const {
    const uint32_t lanes = warpLanes(base);
    return lanes == 64 ? ~uint64_t{0} : (uint64_t{1} << lanes) - 1;
  }
  // The lane-by-lane checks of an arriving lane (throwing on the first fault); answers whether
  // every lane the collective names has arrived.
  [[gnu::noinline]] bool checkLanes(KernelThread::WarpCall& call);
  // The last lane computes the collective and releases the others.
  [[gnu::noinline]] void completeWarp(KernelThread::WarpCall& call);

  std::string where(const KernelThread::WarpCall& c) const { return describeWarpCall(c); }
  std::string laneName(size_t i) const {
    char text[64];
    std::snprintf(text, sizeof text, "lane %zu of warp %zu", i % m_wave, i / m_wave);
    return text;
  }
  static bool sameCollective(const KernelThread::WarpCall& a, const KernelThread::WarpCall& b) {
    return sameCollective(keyOf(a), b);
  }
  std::string stateText(size_t i) const {
    switch (m_state[i]) {
      case State::kBarrier: return "waits at the block barrier";
      case State::kWarp: return "waits at " + where(*m_call[i]);
      case State::kDone: return "has exited";
      case State::kReady: break;
    }
    return "is running";
  }

  // After thread `i` ended: a lane of its warp waiting for it can never complete.
  void checkExited(size_t i) {
    const size_t base = warpBase(i);
    const uint32_t lane = laneOf(i);
    for (uint64_t waiting = m_warps[i >> m_wave_shift].waiting; waiting != 0; waiting &= waiting - 1) {
      const size_t j = base + std::countr_zero(waiting);
      if (names(*m_call[j], lane)) {
        m_error = where(*m_call[j]) + ": " + laneName(j) + " waits for lane " + std::to_string(lane) + ", which has exited";
        return;
      }
    }
  }

  // No thread can run: the barrier opens when every live thread waits there; anything else is
  // a deadlock, described by the first thread waiting in a warp collective and a lane it waits for.
  bool releaseOrDeadlock(std::string* what) {
    for (size_t i = 0; i < m_count; ++i) {
      if (m_state[i] != State::kWarp) continue;
      const KernelThread::WarpCall& call = *m_call[i];
      size_t base = warpBase(i);
      for (uint32_t lane = 0; lane < warpLanes(base); ++lane) {
        if (names(call, lane) && m_state[base + lane] != State::kWarp) {
          *what = "deadlock, no thread can move: " + laneName(i) + " waits at " + where(call) + " for lane " +
                  std::to_string(lane) + ", which " + stateText(base + lane);
          return false;
        }
      }
      *what = "deadlock, no thread can move: " + laneName(i) + " waits at " + where(call);
      return false;
    }
    for (size_t i = 0; i < m_count; ++i) {
      if (m_state[i] == State::kBarrier) m_state[i] = State::kReady;
    }
    return true;
  }

  bool runFibers(const Dim3& block_idx, uint32_t smid, std::string* what) {
    const Dim3& b = m_shape.block;
    m_count = static_cast<size_t>(b.count());
    FiberPool& pool = FiberPool::ofThisThread();
    while (m_fibers.size() < m_count) m_fibers.push_back(pool.take(m_k.traits.twin_stack));
    m_state.assign(m_count, State::kReady);
    m_call.assign(m_count, nullptr);
    for (size_t i = 0; i < m_count; ++i) {
      Fiber& f = *m_fibers[i];
      setup(f.t, block_idx, smid);
      f.t.threadIdx = Dim3{static_cast<uint32_t>(i % b.x), static_cast<uint32_t>((i / b.x) % b.y),
                           static_cast<uint32_t>(i / (uint64_t{b.x} * b.y))};
      if (!f.parked) fiberInit(f.ctx, f.stack.get(), m_k.traits.twin_stack, &BlockRunner::fiberEntry);
    }
    m_warps.assign((m_count + m_wave - 1) / m_wave, WarpState{});
    m_regs.resize(m_warps.size() * m_wave);
    t_runner = this;
    m_error.clear();
    // Each pass runs every runnable thread, in thread order, up to its next barrier, warp
    // collective or end; each hands the host thread on to the next (switchOn), the last back here.
    // A collective completes when the last lane of its mask arrives, which makes the others
    // runnable again (those after it in this pass, the others in the next); the barrier opens
    // when nothing else can move.
    for (;;) {
      const auto first = std::find(m_state.begin(), m_state.end(), State::kReady);
      if (first != m_state.end()) {
        m_current = static_cast<size_t>(first - m_state.begin());
        m_from = &m_main;
        fiberSwitch(m_main, m_fibers[m_current]->ctx);
        if (!m_error.empty()) {
          *what = m_error;
          return false;
        }
        continue;
      }
      if (std::all_of(m_state.begin(), m_state.end(), [](State st) { return st == State::kDone; })) return true;
      if (!releaseOrDeadlock(what)) return false;
    }
  }

  // The tensor unit of a miscomputing SM (a fault without a site, or with the site "mma"): the
  // first word of lane 0's D (`lane0_d`), element 0 of the tile, comes out with the fault's bits
  // flipped.
  void miscompute(void* lane0_d, uint32_t smid) const {
    for (const SimSmMiscompute& f : m_target.sm_faults) {
      if (f.sm != smid || !(f.site.empty() || f.site == "mma")) continue;
      uint32_t word;
      std::memcpy(&word, lane0_d, sizeof word);
      word ^= static_cast<uint32_t>(f.xor_mask);
      std::memcpy(lane0_d, &word, sizeof word);
    }
  }

  // Fibers address the runner through this while they run on its thread.
  static thread_local BlockRunner* t_runner;

  const KernelInfo& m_k;
  const void* m_args;
  const SimKernelTarget& m_target;
  const LaunchShape& m_shape;
  const uint32_t m_wave;  // lanes of a wavefront
  const uint32_t m_wave_shift;  // log2 of m_wave
  const KernelMemory m_memory;  // where the threads' loads and stores go
  std::vector<std::byte> m_shared;
  std::vector<KernelThread::SmFault> m_block_faults;  // the running block's SM's
  size_t m_dynamic_offset = 0;
  size_t m_shared_bytes = 0;
  std::vector<std::unique_ptr<Fiber>> m_fibers;
  // By thread, kept apart from the fibers so the scheduler's scans read neighbouring bytes.
  std::vector<State> m_state;
  std::vector<KernelThread::WarpCall*> m_call;  // while in kWarp
  // By thread, whole warps: a lane's registers for the matrix instruction it waits at, kept side by
  // side so the instruction reads its warp's lanes from one place.
  std::vector<SimMmaLane> m_regs;
  // The warp form's lanes of its matrix instruction, filled at each one (a local array would be
  // cleared first at every instruction).
  SimMmaLane m_warp_regs[kWarpLanes];
  std::vector<WarpState> m_warps;
  size_t m_count = 0;  // threads of the block
  uint32_t m_smid = 0;  // the unit the running block is placed on
  uint32_t m_warp_rank = 0;  // the first thread of the warp the warp form runs
  // The last read of the machine's clock (see nowNs) and the host's time-stamp counter before it.
  bool m_clock_read = false;
  uint64_t m_clock_read_ns = 0;
  uint64_t m_clock_read_tsc = 0;
  // The cycle count of the machine's time m_cycles_ns (see cycles).
  bool m_cycles_read = false;
  uint64_t m_cycles_ns = 0;
  uint64_t m_cycles = 0;
  FiberContext& m_main = FiberPool::ofThisThread().main();
  FiberContext* m_from = &m_main;  // the context that switched to the running thread
  size_t m_current = 0;
  std::string m_error;
  bool m_illegal_address = false;
};

// A lane arrives at a warp collective. It checks the collective against the lanes of its mask
// (stricter than a card: an exited lane, a lane outside its own mask, or lanes meeting at
// different collectives end the launch); the last lane to arrive computes it for all. When every
// waiting lane of the warp waits at this very collective and no lane it names has ended or is
// missing, none of those checks can fail and the lanes are not looked at one by one. A lane that
// waits keeps only a small frame: the checks and the completion have their own.
void BlockRunner::warp(KernelThread::WarpCall& call) {
  requireFibers();
  const size_t me = m_current;
  const uint32_t lane = laneOf(me);
  WarpState& w = m_warps[me >> m_wave_shift];
  if (call.op == KernelThread::WarpOp::kMma) m_regs[me] = SimMmaLane{call.a, call.b, call.c, call.d, call.meta};
  const uint64_t named = namedLanes(call);
  const uint64_t present = presentLanes(me - lane);
  // A lane takes part in a collective exactly when the collective names it (warpCallNames).
  const bool quick = (named >> lane & 1) != 0 && (named & ~present) == 0 && (named & w.done) == 0 &&
                     (w.waiting == 0 || (w.uniform && sameCollective(w.first, call)));
  bool complete;
  if (quick && warpCallWellFormed(call)) {
    complete = (named & ~w.waiting & ~(uint64_t{1} << lane)) == 0;
  } else {
    complete = checkLanes(call);
  }
  if (complete) return completeWarp(call);
  if (w.waiting == 0) {
    w.first = keyOf(call);
    w.uniform = true;
  }
  w.waiting |= uint64_t{1} << lane;
  m_state[me] = State::kWarp;
  m_call[me] = &call;
  switchOn(m_fibers[me]->ctx);
}

bool BlockRunner::checkLanes(KernelThread::WarpCall& call) {
  const size_t me = m_current;
  const size_t base = warpBase(me);
  const uint32_t lane = static_cast<uint32_t>(me - base);
  const uint32_t lanes = warpLanes(base);
  WarpState& w = m_warps[me / m_wave];
  auto fail = [&](const std::string& why) { throw std::runtime_error(where(call) + ": " + why); };
  if (!names(call, lane)) {
    if (lane >= kWarpLanes) {
      fail(laneName(me) + " calls a warp collective, whose mask names lanes 0-31 only; this card's wavefronts have " +
           std::to_string(m_wave) + " lanes");
    }
    fail(laneName(me) + " is not in its own mask");
  }
  if (std::string bad = checkWarpCall(call); !bad.empty()) fail(bad);
  bool complete = true;
  for (uint32_t j = 0; j < m_wave; ++j) {
    const bool is_named = names(call, j);
    if (j >= lanes) {
      if (is_named) fail("the mask names lane " + std::to_string(j) + ", which this block of " +
                         std::to_string(m_count) + " threads does not have in warp " + std::to_string(me / m_wave));
      continue;
    }
    if (j == lane) continue;
    const State other = m_state[base + j];
    const bool waits = other == State::kWarp;
    if (is_named && other == State::kDone) fail("lane " + std::to_string(j) + " of the mask has exited");
    const KernelThread::WarpCall* other_call = m_call[base + j];
    if (waits && (is_named || names(*other_call, lane)) && !sameCollective(*other_call, call)) {
      fail("lanes meet at different warp collectives: " + laneName(me) + " is here while lane " + std::to_string(j) +
           " waits at " + where(*other_call));
    }
    if (is_named && !waits) complete = false;
  }
  // Lanes of other masks may wait at other collectives meanwhile.
  if (w.waiting != 0 && !(w.uniform && sameCollective(w.first, call))) w.uniform = false;
  return complete;
}

void BlockRunner::completeWarp(KernelThread::WarpCall& call) {
  const size_t me = m_current;
  const size_t base = warpBase(me);
  const uint32_t lane = laneOf(me);
  WarpState& w = m_warps[me >> m_wave_shift];
  const uint64_t others = namedLanes(call) & presentLanes(base) & ~(uint64_t{1} << lane);
  const SimAmdMatrixUnit* amd = m_target.amd ? &*m_target.amd : nullptr;
  std::string bad;
  if (call.op == KernelThread::WarpOp::kMma) {
    // Every lane of the mask (of the wavefront for MFMA) left its registers in m_regs on arrival.
    const std::span<const SimMmaLane> regs(&m_regs[base], m_wave);
    bad = completeWarpMatrix(call.mma, call.satfinite, regs, m_wave, m_target.cc, amd);
    if (bad.empty()) miscompute(regs[0].d, m_fibers[me]->t.smid());
  } else {
    KernelThread::WarpCall* calls[kMaxWaveLanes] = {};
    calls[lane] = &call;
    for (uint64_t rest = others; rest != 0; rest &= rest - 1) {
      const int j = std::countr_zero(rest);
      calls[j] = m_call[base + j];
    }
    bad = completeWarpCollective(calls, m_wave, call.mask, m_target.cc, amd);
  }
  if (!bad.empty()) throw std::runtime_error(where(call) + ": " + bad);
  // m_call is read only for lanes in kWarp, so a released lane's entry stays as it was.
  if (others == (presentLanes(base) & ~(uint64_t{1} << lane))) {
    std::fill_n(m_state.begin() + static_cast<ptrdiff_t>(base), warpLanes(base), State::kReady);
  } else {
    for (uint64_t rest = others; rest != 0; rest &= rest - 1) m_state[base + std::countr_zero(rest)] = State::kReady;
  }
  w.waiting &= ~others;
  if (w.waiting == 0) {
    w.first = CollectiveKey{};
    w.uniform = true;
  }
}

// The warp form's instruction: every lane is at the same call by construction, so only the
// instruction's own refusals remain; the result and a miscomputing SM's flip are the lane by lane
// path's. The instruction reads the warp's registers where the body holds them, register by
// register (lane 0's first D register is d[0] in either order). Left out of the sanitized build's
// checks, as the warp forms that call it at every instruction are: it writes only m_warp_regs, lane
// by lane below its kWarpLanes entries, and reads no register itself (the instruction and the
// miscomputing SM's flip, which do, keep their checks).
[[gnu::no_sanitize("address", "undefined")]] void BlockRunner::warpMatrix(KernelThread::WarpCall& call) {
  const SimAmdMatrixUnit* amd = m_target.amd ? &*m_target.amd : nullptr;
  SimMmaLane* regs = m_warp_regs;
  const auto* c = static_cast<const uint32_t*>(call.c);
  auto* d = static_cast<uint32_t*>(call.d);
  for (uint32_t l = 0; l < kWarpLanes; ++l) regs[l] = SimMmaLane{call.a + l, call.b + l, c + l, d + l, 0, kWarpLanes};
  const std::string bad =
      completeWarpMatrix(call.mma, call.satfinite, std::span<const SimMmaLane>(regs, kWarpLanes), m_wave, m_target.cc, amd);
  if (!bad.empty()) throw std::runtime_error(where(call) + ": " + bad);
  miscompute(call.d, unitWord(m_smid, m_warp_rank));
}

thread_local BlockRunner* BlockRunner::t_runner = nullptr;

// A grid is offered to helpers (sim_grid_helpers.h) only once its own thread has run its blocks for
// kGridAloneFor and blocks remain: waking a helper and waiting for it to be done cost a loaded host
// more processor time than most of a soak's grids take whole (on two cores, a sixth of an AMD
// soak's), and a grid's blocks are the same whichever thread runs them.
constexpr auto kGridAloneFor = std::chrono::microseconds(200);

}  // namespace

bool runKernelGrid(const KernelInfo& kernel, const LaunchShape& shape, const void* args, const SimKernelTarget& target,
                   std::string* what, int* status) {
  uint64_t blocks = shape.grid.count();
  if (kernel.traits.twin_threads > 0) {
    const uint64_t per_block = std::max<uint64_t>(1, shape.block.count());
    blocks = std::min(blocks, std::max<uint64_t>(1, (kernel.traits.twin_threads + per_block - 1) / per_block));
  }
  // Asked once: a soak launches thousands of grids. Every thread a grid takes costs the host more
  // than a small grid's blocks.
  static const unsigned hw = hostCpusOfThisProcess();
  unsigned workers = static_cast<unsigned>(std::min<uint64_t>({blocks, kMaxHostThreads, hw}));
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::string first_error;
  int first_status = gpu_status::kLaunchFailure;
  // Runs blocks until none is left or one failed (answering true), or until `leave` (when given)
  // answers true after a block (answering false); after each block, `ran_one` (when given) may
  // offer the rest to helpers.
  auto runBlocks = [&](const std::function<void()>* ran_one, const std::function<bool()>* leave) {
    BlockRunner runner(kernel, args, target, shape);
    for (;;) {
      uint64_t b = next.fetch_add(1);
      if (b >= blocks || failed.load()) return true;
      std::string err;
      if (!runner.runBlock(b, &err)) {
        std::lock_guard<std::mutex> lock(error_mu);
        if (!failed.exchange(true)) {
          first_error = err;
          if (runner.illegalAddress()) first_status = gpu_status::kIllegalAddress;
        }
        return true;
      }
      if (ran_one) (*ran_one)();
      if (leave && (*leave)()) return false;
    }
  };
  const SimGridHelpers::Work work = [&](const std::function<bool()>& leave) { return runBlocks(nullptr, &leave); };
  SimGridHelpers& helpers = SimGridHelpers::shared(std::min(kMaxHostThreads, hw) - 1);
  SimGridHelpers::Job job;
  job.work = &work;
  job.due_ns = target.end_ns;
  job.wanted = workers - 1;
  // What the offer reads, behind one pointer: a lambda of one capture is kept inside its
  // std::function, where one of several references was an allocation at every launch.
  struct Offer {
    bool offered = false;
    std::chrono::steady_clock::time_point began = std::chrono::steady_clock::now();
    const std::atomic<uint64_t>& next;
    uint64_t blocks;
    SimGridHelpers& helpers;
    SimGridHelpers::Job& job;
  } offer{.next = next, .blocks = blocks, .helpers = helpers, .job = job};
  const std::function<void()> maybe_offer = [o = &offer] {
    if (o->offered || o->next.load() >= o->blocks || std::chrono::steady_clock::now() - o->began < kGridAloneFor)
      return;
    o->offered = true;
    o->helpers.offer(o->job);
  };
  runBlocks(job.wanted > 0 ? &maybe_offer : nullptr, nullptr);
  if (offer.offered) helpers.finish(job);
  if (failed) {
    *what = first_error;
    if (status) *status = first_status;
  }
  return !failed;
}

}  // namespace xk
