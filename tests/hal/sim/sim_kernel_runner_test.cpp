#include "hal/sim/sim_kernel_runner.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

#include "hal/sim/sim_fiber.h"
#include "hal/sim/sim_runtime.h"
#include "tests/support/atomics_kernel.h"
#include "tests/support/build_paths.h"
#include "tests/support/sim_nvidia_card.h"
#include "tests/support/warp_kernel.h"

namespace xk::sim_kernel_runner_test {
namespace {

constexpr uint32_t kThreads = 96, kBlocks = 24, kN = kThreads * kBlocks;

// The warp collectives over kBlocks blocks on a fresh one-card machine, as the host reads them
// back (empty when the launch failed).
std::vector<test::WarpOut> runCollectives(const std::vector<uint32_t>& in) {
  SimMachine m(test::oneNvidiaCard());
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  uint32_t* d_in = test::deviceCopy(rt, in);
  test::WarpOut* d_out = test::deviceCopy(rt, std::vector<test::WarpOut>(kN));
  if (rt.launch(test::kWarpCollectivesKernel, LaunchShape{{kBlocks, 1, 1}, {kThreads, 1, 1}, 0, nullptr},
                test::WarpArgs{d_in, d_out}) != 0 ||
      rt.deviceSynchronize() != 0)
    return {};
  return test::hostCopy(rt, d_out, kN);
}

bool sameOut(const std::vector<test::WarpOut>& a, const std::vector<test::WarpOut>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(test::WarpOut)) == 0;
}

// The host threads that help run grids are the process's own. A child forked while another thread
// launches grid after grid (so that their lock may be held at the fork) runs its own grids to the
// same results, and does not hang on a helper it does not have.
TEST(SimGridHelpers, AChildForkedWhileGridsRunRunsItsOwn) {
  if (test::libraryUnderAddressSanitizer()) {
    // This compiler's AddressSanitizer takes no lock of its allocator around a fork: a child forked
    // while another thread allocates can wait forever on the allocator's lock, in its first malloc.
    GTEST_SKIP() << "AddressSanitizer's allocator is not safe to fork while another thread allocates";
  }
  if (test::libraryUnderThreadSanitizer()) {
    // ThreadSanitizer does not follow a child of a multithreaded process that starts threads.
    GTEST_SKIP() << "ThreadSanitizer does not support threads in a child forked from a threaded process";
  }
  std::vector<uint32_t> in(kN);
  for (uint32_t i = 0; i < kN; ++i) in[i] = i * 2654435761u + 7;
  const std::vector<test::WarpOut> want = runCollectives(in);
  ASSERT_EQ(want.size(), kN);

  std::atomic<bool> stop{false};
  std::atomic<int> wrong{0};
  std::thread busy([&] {
    while (!stop.load())
      if (!sameOut(runCollectives(in), want)) ++wrong;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  for (int k = 0; k < 20; ++k) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      alarm(60);  // a child stuck on a helper it does not have dies of it
      _exit(sameOut(runCollectives(in), want) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WIFEXITED(status) ? WEXITSTATUS(status) : -1, 0);
  }
  stop = true;
  busy.join();
  EXPECT_EQ(wrong.load(), 0);
}

// A kernel whose simulated form answers for its first threads alone (a heater's, whose host reads
// nothing back) runs the blocks that hold them and no other; the rest of its grid is no host work.
// Each thread the card ran adds a half to the atomics kernel's float sum.
TEST(SimKernelRunner, ATwinOfTheFirstThreadsRunsOnlyTheBlocksThatHoldThem) {
  constexpr uint32_t kGrid = 64, kBlock = 128;
  const struct {
    uint64_t twin_threads;
    uint64_t threads_run;
  } cases[] = {
      {0, kGrid * kBlock},         // every thread of the grid
      {1, kBlock},                 // one block, however few threads it is asked for
      {300, 3 * kBlock},           // the three blocks that hold threads 0 to 299
      {kBlock, kBlock},            // a whole block exactly
      {1u << 20, kGrid * kBlock},  // never more than the grid
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.twin_threads);
    SimMachine m(test::oneNvidiaCard());
    GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
    KernelInfo kernel = test::kAtomicsKernel;
    kernel.traits.twin_threads = c.twin_threads;
    test::AtomicsOut* d_out = test::deviceCopy(rt, std::vector<test::AtomicsOut>(1));
    ASSERT_EQ(rt.launch(kernel, LaunchShape{{kGrid, 1, 1}, {kBlock, 1, 1}, 0, nullptr}, test::AtomicsArgs{d_out}), 0);
    ASSERT_EQ(rt.deviceSynchronize(), 0);
    EXPECT_EQ(test::hostCopy(rt, d_out, 1)[0].fsum * 2, static_cast<float>(c.threads_run));
    ASSERT_EQ(rt.free(d_out), 0);
  }
}

// A host thread keeps the fibers its blocks ran on and resumes them for its next blocks, of the
// same grid and of later ones, so that a fiber (and the sanitizers' context of it) is made once
// per host thread, not once per block: ten grids make fewer fibers than one grid has threads.
TEST(SimKernelRunner, AHostThreadResumesItsFibersForItsNextBlocks) {
  SimMachine m(test::oneNvidiaCard());
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  uint32_t* d_in = test::deviceCopy(rt, std::vector<uint32_t>(kN, 7));
  test::WarpOut* d_out = test::deviceCopy(rt, std::vector<test::WarpOut>(kN));
  const uint64_t before = TEST_fiberInits();
  for (int k = 0; k < 10; ++k) {
    ASSERT_EQ(rt.launch(test::kWarpCollectivesKernel, LaunchShape{{kBlocks, 1, 1}, {kThreads, 1, 1}, 0, nullptr},
                        test::WarpArgs{d_in, d_out}),
              0);
    ASSERT_EQ(rt.deviceSynchronize(), 0);
  }
  EXPECT_LT(TEST_fiberInits() - before, uint64_t{kN});
  ASSERT_EQ(rt.free(d_in), 0);
  ASSERT_EQ(rt.free(d_out), 0);
}

// What one thread saw of the machine's clock over many reads of its timer and cycle counter.
struct ClockSeen {
  uint64_t first_ns = 0;
  uint64_t last_ns = 0;
  uint64_t went_back = 0;        // reads of the timer below the one before
  uint64_t least_wait_step = UINT64_MAX;  // the timer's least step across a host wait of kHostWaitNs
  uint64_t bracketed = 0;        // cycle counter reads between two timer reads less than a wrap apart
  uint64_t mismatched = 0;       // of those, counts other than the card's at a moment between them
};
struct ClockReadArgs {
  ClockSeen* seen;
  uint32_t reads;
  uint64_t khz;
  uint64_t mask;
};
constexpr auto kHostWaitNs = std::chrono::nanoseconds(5000);

// Reads the timer, the counter and the timer again, `reads` times; every 4096th read first waits
// kHostWaitNs of the host's time.
void clockReadTwin(KernelThread& t, const ClockReadArgs& a) {
  ClockSeen& s = *a.seen;
  uint64_t last = t.globaltimerNs();
  s.first_ns = last;
  for (uint32_t i = 1; i < a.reads; ++i) {
    const bool waited = i % 4096 == 0;
    if (waited) {
      // A microsecond over the wait: the machine's clock turns the host's time into its own in
      // floating point, a nanosecond or two off at a fast clock.
      const auto until = std::chrono::steady_clock::now() + kHostWaitNs + std::chrono::microseconds(1);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    const uint64_t before = t.globaltimerNs();
    const uint64_t cycles = t.clock64();
    const uint64_t after = t.globaltimerNs();
    if (before < last || after < before) ++s.went_back;
    if (waited) s.least_wait_step = std::min(s.least_wait_step, before - last);
    // The counter is the timer's time at the card's rate, at a moment between the two timer reads:
    // a count from the first read's to the second's, in the counter's width. How far apart the
    // reads fall is the host's speed (under ThreadSanitizer on a loaded host they never coincide).
    const auto lo = static_cast<uint64_t>(static_cast<unsigned __int128>(before) * a.khz / 1000000u);
    const auto hi = static_cast<uint64_t>(static_cast<unsigned __int128>(after) * a.khz / 1000000u);
    if (hi - lo < a.mask) {
      ++s.bracketed;
      if (((cycles - lo) & a.mask) > hi - lo) ++s.mismatched;
    }
    last = after;
  }
  s.last_ns = last;
}
const KernelInfo kClockReads = makeKernel<ClockReadArgs, clockReadTwin>("clockReadKernel", nullptr);

// A thread reads the machine's clock as it stands: its timer never goes back, never runs ahead of
// the clock or behind where the clock stood at the launch, and moves on across a wait of the host
// by at least the wait at the clock's rate; its cycle counter is the timer's time at the card's
// rate in the counter's width, also where that count passes 64 bits (a clock many times faster
// than real time).
TEST(SimKernelRunner, AThreadReadsTheMachinesClockAsItStands) {
  const struct {
    double scale;
    uint64_t khz;
    int counter_bits;
  } cases[] = {{1, 1'410'000, 64}, {1, 2'520'000, 20}, {1e8, 2'520'000, 64}, {1e8, 1'755'000, 48}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scale);
    SCOPED_TRACE(c.counter_bits);
    SimClock clock(c.scale);
    SimKernelTarget target;
    target.clock = &clock;
    target.clock_khz = c.khz;
    target.counter_mask = c.counter_bits == 64 ? ~uint64_t{0} : (uint64_t{1} << c.counter_bits) - 1;
    ClockSeen seen;
    const ClockReadArgs args{&seen, 1u << 16, c.khz, target.counter_mask};
    std::string what;
    const uint64_t start = clock.nowNs();
    ASSERT_TRUE(runKernelGrid(kClockReads, LaunchShape{{1, 1, 1}, {1, 1, 1}, 0, nullptr}, &args, target, &what)) << what;
    const uint64_t end = clock.nowNs();
    EXPECT_EQ(seen.went_back, 0u);
    EXPECT_GE(seen.first_ns, start);
    EXPECT_LE(seen.last_ns, end);
    EXPECT_GE(static_cast<double>(seen.least_wait_step), static_cast<double>(kHostWaitNs.count()) * c.scale);
    EXPECT_GT(seen.bracketed, 0u);
    EXPECT_EQ(seen.mismatched, 0u);
  }
}

}  // namespace
}  // namespace xk::sim_kernel_runner_test
