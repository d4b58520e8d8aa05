// One simulated card seen from two processes: the load a child shares is activity on its parent's
// card, and work queued on the card reads busy before it is seen complete.
#include "hal/sim/sim_shared_load.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_runtime.h"

namespace xk::sim_shared_load_test {
namespace {

using namespace std::chrono_literals;

constexpr uint64_t kMs = 1000000;

// A child of this process, told to go on one byte at a time; it answers a byte after each step.
struct StepChild {
  pid_t pid = -1;
  int go[2] = {-1, -1};
  int done[2] = {-1, -1};

  template <typename Steps>
  explicit StepChild(Steps steps) {
    EXPECT_EQ(pipe(go), 0);
    EXPECT_EQ(pipe(done), 0);
    pid = fork();
    if (pid == 0) {
      char c = 0;
      for (int step = 0; read(go[0], &c, 1) == 1; ++step) {
        steps(step);
        if (write(done[1], &c, 1) != 1) break;
      }
      _exit(0);
    }
  }
  // Runs the child's next step and waits for it.
  void step() {
    char c = 1;
    ASSERT_EQ(write(go[1], &c, 1), 1);
    ASSERT_EQ(read(done[0], &c, 1), 1);
  }
  void kill() {
    ::kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  ~StepChild() {
    for (int fd : {go[0], go[1], done[0], done[1]}) close(fd);
  }
};

struct OneCard {
  OneCard() : machine([] {
    SimMachineSpec spec;
    spec.cards = {simCardDefaults(Vendor::AMD, 0)};
    spec.cards[0].vram_bytes = 64 << 20;
    return spec;
  }()) {}
  SimCard& card() { return machine.card(0); }
  std::string key() {
    const SimCardSpec& s = card().spec();
    return simCardLoadKey(s.pci_domain, s.pci_bus, s.pci_device);
  }
  // The card's activity over the last `ms` of machine time, after taking what children shared.
  double busyMsOverLast(uint64_t ms) {
    card().takeSharedLoad();
    const uint64_t now = machine.clock().nowNs();
    return static_cast<double>(card().busyNs(now - ms * kMs, now)) / kMs;
  }
  SimMachine machine;  // makes this process's load directory
};

TEST(SimSharedLoad, AChildsSpansLoadItsParentsCardAndAnOpenSpanLastsWhileItsWriterDoes) {
  OneCard parent;
  std::this_thread::sleep_for(400ms);  // machine time to look back on
  const std::string key = parent.key();
  StepChild child([&](int step) {
    const int64_t now = monotonicNs();
    if (step == 0) {
      shareSimLoad(key, SharedBusySpan{now - 200 * static_cast<int64_t>(kMs), now - 100 * static_cast<int64_t>(kMs), 1});
      shareSimLoad(key, SharedBusySpan{now, SharedBusySpan::kOpenEnd, 1});
    } else {
      shareSimLoad(key, SharedBusySpan{now, now + 1, 1});  // its open span closes with the next
      shareSimLoad(key, SharedBusySpan{now, SharedBusySpan::kOpenEnd, 1});
    }
  });
  const int64_t before_step = monotonicNs();
  child.step();
  std::this_thread::sleep_for(50ms);
  // 100 ms of the closed span and the 50 ms or more since the open one began: never more than the
  // closed span and the time this process saw pass since it told the child to begin the open one.
  const double busy = parent.busyMsOverLast(300);
  const double since_ms = static_cast<double>(monotonicNs() - before_step) / static_cast<double>(kMs);
  EXPECT_GE(busy, 140);
  EXPECT_LE(busy, 100 + since_ms + 1) << since_ms << " ms since the step";
  std::this_thread::sleep_for(30ms);
  EXPECT_GT(parent.busyMsOverLast(5), 4.5);  // still busy now

  child.step();
  child.kill();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(parent.busyMsOverLast(20), 0);  // a killed child's open span ended with it
}

TEST(SimSharedLoad, WorkNotYetSeenCompleteReadsBusyUntilItIsClosed) {
  OneCard one;
  SimCard& card = one.card();
  SimClock& clock = one.machine.clock();
  const int device = 0;
  std::this_thread::sleep_for(20ms);
  card.openBusy(&device, clock.nowNs());
  std::this_thread::sleep_for(50ms);
  const uint64_t now = clock.nowNs();
  EXPECT_EQ(card.busyNs(now - 40 * kMs, now), 40 * kMs);
  EXPECT_GT(card.busyResponse(now, 0.02), 0.8);  // 50 ms of work on a 20 ms lag
  card.closeBusy(&device);
  const uint64_t later = clock.nowNs();
  EXPECT_EQ(card.busyNs(now, later), 0u);
  EXPECT_EQ(card.busyResponse(later, 0.02), 0);
}

}  // namespace
}  // namespace xk::sim_shared_load_test
