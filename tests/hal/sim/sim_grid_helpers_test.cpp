// The shared grid helpers: a free helper takes the grid due first on the machine's clock, a busy one
// leaves its grid for one due earlier, and the cards' modelled time is the same whoever ran what.
#include "hal/sim/sim_grid_helpers.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_runtime.h"

namespace xk::sim_grid_helpers_test {
namespace {

using namespace std::chrono_literals;

// What the helpers did, in order, with a wait for a given number of entries.
struct Log {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<std::string> seen;
  bool gate_open = false;

  void add(const std::string& what) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(what);
    changed.notify_all();
  }
  bool waitFor(size_t entries) {
    std::unique_lock<std::mutex> lock(mu);
    return changed.wait_for(lock, 30s, [&] { return seen.size() >= entries; });
  }
  void openGate() {
    std::lock_guard<std::mutex> lock(mu);
    gate_open = true;
    changed.notify_all();
  }
  void waitForGate() {
    std::unique_lock<std::mutex> lock(mu);
    changed.wait(lock, [&] { return gate_open; });
  }
  std::vector<std::string> copy() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

TEST(SimGridHelpers, AFreeHelperTakesTheGridDueFirstAndEqualsInTheOrderOffered) {
  SimGridHelpers helpers(1);
  Log log;
  // Keeps the one helper busy while the grids below are offered.
  const SimGridHelpers::Work hold_helper = [&](const std::function<bool()>&) {
    log.add("busy");
    log.waitForGate();
    return true;
  };
  SimGridHelpers::Job busy;
  busy.work = &hold_helper;
  busy.due_ns = 0;
  busy.wanted = 1;
  helpers.offer(busy);
  ASSERT_TRUE(log.waitFor(1));

  struct Grid {
    const char* name;
    uint64_t due_ns;
  };
  const Grid grids[] = {{"late", 9000}, {"first", 1000}, {"middle", 5000}, {"first again", 1000}};
  std::vector<SimGridHelpers::Work> works;
  std::vector<SimGridHelpers::Job> jobs(std::size(grids));
  works.reserve(std::size(grids));
  for (const Grid& g : grids) {
    works.push_back([&log, name = std::string(g.name)](const std::function<bool()>&) {
      log.add(name);
      return true;
    });
  }
  for (size_t i = 0; i < std::size(grids); ++i) {
    jobs[i].work = &works[i];
    jobs[i].due_ns = grids[i].due_ns;
    jobs[i].wanted = 1;
    helpers.offer(jobs[i]);
  }
  log.openGate();
  ASSERT_TRUE(log.waitFor(1 + std::size(grids)));
  helpers.finish(busy);
  for (SimGridHelpers::Job& job : jobs) helpers.finish(job);
  EXPECT_EQ(log.copy(), (std::vector<std::string>{"busy", "first", "first again", "middle", "late"}));
}

TEST(SimGridHelpers, ABusyHelperLeavesItsGridBetweenBlocksForOneDueEarlierAndComesBack) {
  SimGridHelpers helpers(1);
  Log log;
  int late_runs = 0;
  // The late grid's blocks: one per millisecond until the helper is asked to leave; the second time
  // it is taken, no block is left.
  const SimGridHelpers::Work late_blocks = [&](const std::function<bool()>& leave) {
    if (late_runs++ > 0) {
      log.add("late, no block left");
      return true;
    }
    log.add("late");
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(1ms);
      if (leave()) {
        log.add("left late");
        return false;
      }
    }
    return true;
  };
  const SimGridHelpers::Work early_blocks = [&](const std::function<bool()>& leave) {
    log.add(leave() ? "asked to leave the early grid" : "early");
    return true;
  };
  SimGridHelpers::Job late, early;
  late.work = &late_blocks;
  late.due_ns = 2000;
  late.wanted = 1;
  early.work = &early_blocks;
  early.due_ns = 1000;
  early.wanted = 1;
  helpers.offer(late);
  ASSERT_TRUE(log.waitFor(1));
  helpers.offer(early);
  ASSERT_TRUE(log.waitFor(4));
  helpers.finish(early);
  helpers.finish(late);
  EXPECT_EQ(log.copy(), (std::vector<std::string>{"late", "left late", "early", "late, no block left"}));
}

// Blocks that take the host a while, so the shared helpers join them, each writing its block's word.
struct BlockArgs {
  uint32_t* out;
  uint32_t tag;
};
void slowBlockTwin(KernelThread& t, const BlockArgs& a) {
  if (t.threadIdx.x != 0) return;
  std::this_thread::sleep_for(std::chrono::microseconds(300));
  a.out[t.blockIdx.x] = a.tag + t.blockIdx.x;
}
uint64_t shortModel(const void*, const LaunchShape&, const KernelRates&) { return 2000000; }
uint64_t longModel(const void*, const LaunchShape&, const KernelRates&) { return 7000000; }
const KernelInfo kShort = withModel(makeKernel<BlockArgs, slowBlockTwin>("shortGrid", nullptr), shortModel);
const KernelInfo kLong = withModel(makeKernel<BlockArgs, slowBlockTwin>("longGrid", nullptr), longModel);
// Holds the card for 20 ms while the host queues what is timed, so no idle gap falls between the
// events.
void gateTwin(KernelThread&, const BlockArgs&) {}
uint64_t gateModel(const void*, const LaunchShape&, const KernelRates&) { return 20000000; }
const KernelInfo kGate = withModel(makeKernel<BlockArgs, gateTwin>("gateKernel", nullptr), gateModel);

TEST(SimGridHelpers, CardsSharingTheHelpersKeepTheirModelledTimeAndAnswers) {
  constexpr uint32_t kBlocks = 48;
  SimMachineSpec spec;
  spec.cards = {simCardDefaults(Vendor::NVIDIA, 0), simCardDefaults(Vendor::NVIDIA, 1)};
  for (SimCardSpec& card : spec.cards) card.vram_bytes = 64 << 20;
  SimMachine m(spec);
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  struct Card {
    const KernelInfo* kernel;
    uint32_t tag;
    double model_ms;
    float ms = -1;
    std::vector<uint32_t> out;
  };
  Card cards[] = {{&kLong, 1000, 7.0, -1, {}}, {&kShort, 5000, 2.0, -1, {}}};
  auto run = [&](int device) {
    Card& c = cards[device];
    ASSERT_EQ(rt.setDevice(device), 0);
    void* out = nullptr;
    ASSERT_EQ(rt.malloc(&out, kBlocks * sizeof(uint32_t)), 0);
    GpuEvent a = nullptr, b = nullptr;
    ASSERT_EQ(rt.eventCreate(&a), 0);
    ASSERT_EQ(rt.eventCreate(&b), 0);
    const LaunchShape shape{{kBlocks, 1, 1}, {32, 1, 1}, 0, nullptr};
    const BlockArgs args{static_cast<uint32_t*>(out), c.tag};
    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(rt.launch(kGate, LaunchShape{{1, 1, 1}, {1, 1, 1}, 0, nullptr}, args), 0);
      ASSERT_EQ(rt.eventRecord(a, nullptr), 0);
      ASSERT_EQ(rt.launch(*c.kernel, shape, args), 0);
      ASSERT_EQ(rt.eventRecord(b, nullptr), 0);
      ASSERT_EQ(rt.eventSynchronize(b), 0);
      ASSERT_EQ(rt.eventElapsedTime(&c.ms, a, b), 0);
      EXPECT_NEAR(c.ms, c.model_ms, 0.0005) << "card " << device << ", launch " << i;
    }
    c.out.resize(kBlocks);
    ASSERT_EQ(rt.memcpy(c.out.data(), out, kBlocks * sizeof(uint32_t), CopyKind::DeviceToHost), 0);
    rt.eventDestroy(a);
    rt.eventDestroy(b);
    rt.free(out);
  };
  std::thread first(run, 0), second(run, 1);
  first.join();
  second.join();
  for (const Card& c : cards) {
    ASSERT_EQ(c.out.size(), kBlocks);
    for (uint32_t b = 0; b < kBlocks; ++b) EXPECT_EQ(c.out[b], c.tag + b);
  }
}

}  // namespace
}  // namespace xk::sim_grid_helpers_test
