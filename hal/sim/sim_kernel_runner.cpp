#include "hal/sim/sim_kernel_runner.h"

#include "hal/sim/sim_fiber.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace xk {

void KernelThread::sync() {
  if (!m_host) throw std::logic_error("sync outside a simulated launch");
  m_host->barrier();
}

uint64_t KernelThread::clock64() const {
  if (!m_host) return 0;
  return static_cast<uint64_t>(static_cast<unsigned __int128>(m_host->nowNs()) * m_host->clockKhz() / 1000000u) &
         m_host->counterMask();
}

uint64_t KernelThread::globaltimerNs() const { return m_host ? m_host->nowNs() : 0; }

namespace {

constexpr unsigned kMaxHostThreads = 4;

class BlockRunner final : public KernelThread::Host {
 public:
  BlockRunner(const KernelInfo& k, const void* args, const SimKernelTarget& target, const LaunchShape& shape)
      : m_k(k), m_args(args), m_target(target), m_shape(shape) {
    m_dynamic_offset = (size_t{k.traits.static_shared} + 15) & ~size_t{15};
    m_shared_bytes = size_t{k.traits.static_shared} + shape.shared_bytes;
    m_shared.resize(m_dynamic_offset + shape.shared_bytes + 16);
  }

  void barrier() override {
    if (!m_k.traits.barriers) throw std::logic_error(std::string("kernel ") + m_k.name + " is registered without barriers");
    fiberSwitch(m_fibers[m_current]->ctx, m_main);
  }
  uint64_t nowNs() override {
    if (m_target.hold && !m_target.hold->released()) m_target.hold->release();
    return m_target.clock ? m_target.clock->nowNs() : 0;
  }
  uint64_t clockKhz() override { return m_target.clock_khz; }
  uint64_t counterMask() override { return m_target.counter_mask; }

  // Answers false with the twin's exception text when one threw.
  bool runBlock(uint64_t rank, std::string* what) {
    const Dim3& g = m_shape.grid;
    Dim3 idx;
    idx.x = static_cast<uint32_t>(rank % g.x);
    idx.y = static_cast<uint32_t>((rank / g.x) % g.y);
    idx.z = static_cast<uint32_t>(rank / (uint64_t{g.x} * g.y));
    std::fill(m_shared.begin(), m_shared.end(), std::byte{0});
    uint32_t smid = m_target.sm_ids.empty()
                        ? static_cast<uint32_t>(rank % std::max<uint32_t>(1, m_target.sm_count))
                        : m_target.sm_ids[rank % m_target.sm_ids.size()];
    return m_k.traits.barriers ? runFibers(idx, smid, what) : runPlain(idx, smid, what);
  }

 private:
  struct Fiber {
    FiberContext ctx;
    std::unique_ptr<std::byte[]> stack;
    KernelThread t;
    bool done = false;
  };

  void setup(KernelThread& t, const Dim3& block_idx, uint32_t smid) {
    t.blockIdx = block_idx;
    t.blockDim = m_shape.block;
    t.gridDim = m_shape.grid;
    t.m_host = this;
    t.m_shared = m_shared.data();
    t.m_shared_bytes = m_shared_bytes;
    t.m_dynamic_offset = m_dynamic_offset;
    t.m_smid = smid;
    t.m_nsmid = std::max<uint32_t>(1, m_target.nsmid ? m_target.nsmid : m_target.sm_count);
  }

  bool runPlain(const Dim3& block_idx, uint32_t smid, std::string* what) {
    KernelThread t;
    setup(t, block_idx, smid);
    const Dim3& b = m_shape.block;
    try {
      for (uint32_t z = 0; z < b.z; ++z) {
        for (uint32_t y = 0; y < b.y; ++y) {
          for (uint32_t x = 0; x < b.x; ++x) {
            t.threadIdx = Dim3{x, y, z};
            m_k.twin(t, m_args);
          }
        }
      }
    } catch (const std::exception& e) {
      *what = e.what();
      return false;
    } catch (...) {
      *what = "unknown exception";
      return false;
    }
    return true;
  }

  static void fiberEntry() {
    BlockRunner* r = t_runner;
    Fiber& f = *r->m_fibers[r->m_current];
    try {
      r->m_k.twin(f.t, r->m_args);
    } catch (const std::exception& e) {
      r->m_error = e.what();
    } catch (...) {
      r->m_error = "unknown exception";
    }
    f.done = true;
    fiberSwitch(f.ctx, r->m_main);  // never resumed
  }

  bool runFibers(const Dim3& block_idx, uint32_t smid, std::string* what) {
    const Dim3& b = m_shape.block;
    size_t n = static_cast<size_t>(b.count());
    while (m_fibers.size() < n) {
      m_fibers.push_back(std::make_unique<Fiber>());
      m_fibers.back()->stack = std::make_unique<std::byte[]>(m_k.traits.twin_stack);
    }
    for (size_t i = 0; i < n; ++i) {
      Fiber& f = *m_fibers[i];
      f.done = false;
      setup(f.t, block_idx, smid);
      f.t.threadIdx = Dim3{static_cast<uint32_t>(i % b.x), static_cast<uint32_t>((i / b.x) % b.y),
                           static_cast<uint32_t>(i / (uint64_t{b.x} * b.y))};
      fiberInit(f.ctx, f.stack.get(), m_k.traits.twin_stack, &BlockRunner::fiberEntry);
    }
    t_runner = this;
    m_error.clear();
    // Each round runs every thread up to its next barrier (or its end); a round ends when all
    // threads have arrived, which releases the barrier.
    for (bool pending = true; pending;) {
      pending = false;
      for (size_t i = 0; i < n; ++i) {
        if (m_fibers[i]->done) continue;
        m_current = i;
        fiberSwitch(m_main, m_fibers[i]->ctx);
        if (!m_error.empty()) {
          *what = m_error;
          return false;
        }
        if (!m_fibers[i]->done) pending = true;
      }
    }
    return true;
  }

  // Fibers address the runner through this while they run on its thread.
  static thread_local BlockRunner* t_runner;

  const KernelInfo& m_k;
  const void* m_args;
  const SimKernelTarget& m_target;
  const LaunchShape& m_shape;
  std::vector<std::byte> m_shared;
  size_t m_dynamic_offset = 0;
  size_t m_shared_bytes = 0;
  std::vector<std::unique_ptr<Fiber>> m_fibers;
  FiberContext m_main;
  size_t m_current = 0;
  std::string m_error;
};

thread_local BlockRunner* BlockRunner::t_runner = nullptr;

}  // namespace

bool runKernelGrid(const KernelInfo& kernel, const LaunchShape& shape, const void* args, const SimKernelTarget& target,
                   std::string* what) {
  uint64_t blocks = shape.grid.count();
  unsigned hw = std::max(1u, std::thread::hardware_concurrency());
  unsigned workers = static_cast<unsigned>(std::min<uint64_t>({blocks, kMaxHostThreads, hw}));
  std::atomic<uint64_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex error_mu;
  std::string first_error;
  auto work = [&] {
    BlockRunner runner(kernel, args, target, shape);
    for (;;) {
      uint64_t b = next.fetch_add(1);
      if (b >= blocks || failed.load()) return;
      std::string err;
      if (!runner.runBlock(b, &err)) {
        std::lock_guard<std::mutex> lock(error_mu);
        if (!failed.exchange(true)) first_error = err;
        return;
      }
    }
  };
  std::vector<std::thread> extra;
  for (unsigned i = 1; i < workers; ++i) extra.emplace_back(work);
  work();
  for (auto& t : extra) t.join();
  if (failed) *what = first_error;
  return !failed;
}

}  // namespace xk
