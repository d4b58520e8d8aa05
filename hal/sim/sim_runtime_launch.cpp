#include "hal/sim/sim_gpu_runtime.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <mutex>

#include "core/build_facts.h"
#include "hal/sim/sim_card_rates.h"
#include "hal/sim/sim_kernel_runner.h"
#include "hal/sim/sim_unit_schedule.h"
#include "hal/sim/sim_kernel_image.h"
#include "hal/sim/sim_mma_amd.h"

namespace xk {
namespace {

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

}  // namespace

int SimGpuRuntime::launchKernel(const KernelInfo& k, const LaunchShape& shape, const void* args) {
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
  // One allocation for the words and their count (make_shared), where a new[] had a second.
  std::shared_ptr<std::max_align_t[]> copy = std::make_shared<std::max_align_t[]>(std::max<size_t>(words, 1));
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
  target.reaches = [this, c](uintptr_t at, uint64_t bytes) { return kernelReaches(*c, at, bytes); };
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
  auto noteWrites = [writable = m_cards] {
    for (SimCard* card : writable) card->noteMemoryWrite();
  };
  // What the run keeps is moved into it: each copy of the card list or the SM schedule was an
  // allocation at every launch.
  c->enqueue(stream, [c, kp, shape, copy = std::move(copy), target = std::move(target), model_ns, load,
                      noteWrites = std::move(noteWrites)](uint64_t start) mutable {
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
    target.end_ns = end;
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
    hold.passOn();
    return finish;
  });
  return 0;
}

bool SimGpuRuntime::kernelReaches(SimCard& card, uintptr_t at, uint64_t bytes) {
  auto holds = [at, bytes](const void* base, uint64_t size) {
    const uint64_t off = at - reinterpret_cast<uintptr_t>(base);
    return base != nullptr && off < size && bytes <= size - off;
  };
  std::lock_guard<std::mutex> lock(m_mu);
  auto it = m_pinned.upper_bound(reinterpret_cast<void*>(at));
  if (it != m_pinned.begin() && holds(std::prev(it)->first, pinnedSize(std::prev(it)->second))) return true;
  for (int peer : card.peerAccess()) {
    const SimCard* p = cardAt(peer);
    if (p && holds(p->memoryBase(), p->totalBytes())) return true;
  }
  return false;
}

int SimGpuRuntime::funcGetAttributes(FuncAttributes* attrs, const KernelInfo& k) {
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

int SimGpuRuntime::funcSetMaxDynamicSharedMemory(const KernelInfo& k, int bytes) {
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

int SimGpuRuntime::occupancyMaxActiveBlocksPerMultiprocessor(int* blocks, const KernelInfo& k, int block_size,
                                                             size_t dynamic_shared, unsigned) {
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

uint64_t SimGpuRuntime::optinShared(const SimCardSpec& s) {
  if (s.vendor == Vendor::AMD) return 64 * 1024;
  int cc = s.cc_major * 10 + s.cc_minor;
  if (cc >= 90) return 227 * 1024;
  if (cc == 80) return 163 * 1024;
  if (cc >= 86) return 99 * 1024;
  return 64 * 1024;
}

std::optional<LoadedImage> SimGpuRuntime::imageOf(const KernelInfo& k, const SimCard& c) const {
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

}  // namespace xk
