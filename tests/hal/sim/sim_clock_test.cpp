#include "hal/sim/sim_clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace xk::sim_clock_test {
namespace {

using namespace std::chrono_literals;

// Work the host is still emulating holds machine time at its modelled end; once released, time goes
// on from there, so the host's lateness never appears.
TEST(SimClock, HeldWorkStopsTimeAtItsEndAndTimeGoesOnFromThere) {
  SimClock clock(1000);  // 1 ms of real time is 1 s of machine time
  const uint64_t start = clock.nowNs();
  // 5 s of machine time: 5 ms of real time, so the hold starts before the clock gets there even on
  // a slow (sanitized, loaded) host.
  const uint64_t end = start + 5000000000u;
  {
    SimClockHold hold(clock, end);
    std::this_thread::sleep_for(50ms);  // the host takes 50 s of machine time to emulate it
    EXPECT_EQ(clock.nowNs(), end);
    clock.sleepUntilNs(end);  // reachable while held
  }
  const uint64_t after = clock.nowNs();
  EXPECT_GE(after, end);
  EXPECT_LT(after - end, 10000000000u);  // well under the 45 s the host took past the end
}

TEST(SimClock, ASleeperWaitsThroughAHoldBelowItsTarget) {
  SimClock clock(1000);
  auto hold = std::make_unique<SimClockHold>(clock, 0);  // where the clock stands, however slow the host
  const uint64_t now = clock.nowNs();
  std::thread releaser([&] {
    std::this_thread::sleep_for(30ms);
    hold->release();
  });
  clock.sleepUntilNs(now + 5000000);  // 5 µs of real time, were it not held
  EXPECT_TRUE(hold->released());  // it woke only once the hold was gone
  EXPECT_GE(clock.nowNs(), now + 5000000);
  releaser.join();
}

TEST(SimClock, TimeNeverGoesBackAndAReleaseIsIdempotent) {
  SimClock clock(1);
  SimClockHold hold(clock, 0);  // a hold in the past stops time where it is
  const uint64_t last = clock.nowNs();
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(clock.nowNs(), last);
  hold.release();
  hold.release();
  std::this_thread::sleep_for(1ms);
  const uint64_t later = clock.nowNs();
  EXPECT_GT(later, last);
  EXPECT_LT(later - last, 50000000u);
}

// Cards read the clock from many threads at once while holds come and go: no reader sees time go
// back, and none sees it pass a hold that stood through its whole read.
TEST(SimClock, ReadersOnManyThreadsNeverPassAStandingHoldNorGoBack) {
  SimClock clock(1000);
  std::atomic<uint64_t> generation{0};  // odd while a hold stands at `held_at`
  std::atomic<uint64_t> held_at{0};
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      SimClockHold hold(clock, 0);  // where the clock stands
      held_at.store(clock.nowNs());
      generation.fetch_add(1);
      std::this_thread::sleep_for(50us);
      generation.fetch_add(1);
      hold.release();
      std::this_thread::sleep_for(50us);
    }
  });
  constexpr int kReaders = 4;
  std::vector<int> back(kReaders, 0), passed(kReaders, 0), checked(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      uint64_t last = 0;
      // 100 ms of reads, and on a host too busy to run this thread while a hold stood, on until
      // one read fell under a hold (or 20 s passed).
      const auto start = std::chrono::steady_clock::now();
      const auto until = start + 100ms;
      const auto bound = start + 20s;
      for (auto t = start; t < until || (checked[r] == 0 && t < bound); t = std::chrono::steady_clock::now()) {
        const uint64_t g = generation.load();
        const uint64_t h = held_at.load();
        const uint64_t now = clock.nowNs();
        if (now < last) ++back[r];
        last = now;
        if (g % 2 == 1 && generation.load() == g) {
          ++checked[r];
          if (now != h) ++passed[r];
        }
      }
    });
  }
  for (std::thread& t : readers) t.join();
  stop.store(true);
  writer.join();
  for (int r = 0; r < kReaders; ++r) {
    EXPECT_EQ(back[r], 0) << "reader " << r;
    EXPECT_EQ(passed[r], 0) << "reader " << r << " of " << checked[r] << " reads under a hold";
    EXPECT_GT(checked[r], 0) << "reader " << r;
  }
}

// What one thread's read answered, no later read on another thread answers less, while holds come
// and go and each release grows the time the clock stood still.
TEST(SimClock, NoReadAnswersLessThanAReadThatEndedBeforeItOnAnotherThread) {
  SimClock clock(1000);
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    while (!stop.load()) {
      SimClockHold hold(clock, 0);
      std::this_thread::sleep_for(20us);
      hold.release();
    }
  });
  std::atomic<uint64_t> latest{0};  // the highest answer of a read that has ended
  constexpr int kReaders = 4;
  std::vector<int> back(kReaders, 0);
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&, r] {
      const auto until = std::chrono::steady_clock::now() + 100ms;
      while (std::chrono::steady_clock::now() < until) {
        const uint64_t before = latest.load();
        const uint64_t now = clock.nowNs();
        if (now < before) ++back[r];
        uint64_t seen = before;
        while (seen < now && !latest.compare_exchange_weak(seen, now)) {
        }
      }
    });
  }
  for (std::thread& t : readers) t.join();
  stop.store(true);
  writer.join();
  for (int r = 0; r < kReaders; ++r) EXPECT_EQ(back[r], 0) << "reader " << r;
}

// A woken host thread's turnaround keeps the clock where the awaited work ended until that thread
// comes back to the card or waits; other threads cannot end it, and it ends by itself after its
// bound of real time, when all the time it took counts.
TEST(SimClock, ATurnaroundHoldsTheClockUntilItsThreadEndsItOrItsBoundPasses) {
  SimClock clock(1000);
  clock.beginTurnaround(clock.hold(0));
  const uint64_t held = clock.nowNs();
  std::thread other([&] { clock.endTurnaround(); });  // not that thread's turnaround
  other.join();
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clock.nowNs(), held);
  clock.endTurnaround();
  const uint64_t resumed = clock.nowNs();
  EXPECT_GE(resumed, held);
  EXPECT_LT(resumed - held, 5000000000u);  // goes on from where it stood, not 10 s later

  clock.beginTurnaround(clock.hold(0));
  const uint64_t long_work = clock.nowNs();
  std::this_thread::sleep_for(SimClock::kTurnaroundBound + 30ms);
  EXPECT_GE(clock.nowNs() - long_work, 80000000000u);  // all of the real time past the bound counts, scaled
  clock.endTurnaround();
}

// Queuing more work goes on with the thread's turnaround, or begins one, but never moves its bound.
TEST(SimClock, QueuedWorkContinuesATurnaroundWithinItsFirstBound) {
  SimClock clock(1000);
  clock.continueTurnaround();
  const uint64_t held = clock.nowNs();
  std::this_thread::sleep_for(SimClock::kTurnaroundBound / 2);
  clock.continueTurnaround();
  EXPECT_EQ(clock.nowNs(), held);
  std::this_thread::sleep_for(SimClock::kTurnaroundBound / 2 + 30ms);
  clock.continueTurnaround();
  EXPECT_GE(clock.nowNs() - held, 80000000000u);  // all of the real time past the bound counts, scaled
  clock.endTurnaround();
}

// A card thread's hand-over keeps the clock where its last task ended until the thread's next hold
// stands; that hold then keeps it at the next task's end, and a wait ends a hand-over not yet used.
TEST(SimClock, AHandOverHoldsTheClockUntilTheThreadsNextHold) {
  SimClock clock(1000);
  clock.handOver(clock.hold(0));
  const uint64_t held = clock.nowNs();
  std::this_thread::sleep_for(10ms);  // the card's thread descheduled between two tasks
  EXPECT_EQ(clock.nowNs(), held);
  SimClockHold next(clock, held + 1000000);  // the next task, 1 ms of machine time
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(clock.nowNs(), held + 1000000);
  next.release();

  clock.handOver(clock.hold(0));
  const uint64_t waiting = clock.nowNs();
  clock.sleepUntilNs(waiting + 1000000);
  EXPECT_GE(clock.nowNs(), waiting + 1000000);
}

// A card thread's task passes its last hold on at its end: the clock stays at the task's end, never
// running free between the task's hold and the hold of its end, until that one goes. A hold passed
// on outside a task's thread is released.
TEST(SimClock, AHoldPassedOnAtATasksEndKeepsTheClockThereUntilTheEndsHoldGoes) {
  SimClock clock(1000);
  const uint64_t end = clock.nowNs() + 5000000000u;
  uint64_t end_hold = 0;
  {
    SimClockTaskEnd task(clock);
    SimClockHold hold(clock, end);
    clock.sleepUntilNs(end);
    hold.passOn();
    EXPECT_TRUE(hold.released());
    std::this_thread::sleep_for(20ms);  // 20 s of machine time, were the clock free
    EXPECT_EQ(clock.nowNs(), end);
    end_hold = task.take();
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(clock.nowNs(), end);
  clock.release(end_hold);
  std::this_thread::sleep_for(2ms);
  const uint64_t after = clock.nowNs();
  EXPECT_GT(after, end);
  SimClockHold alone(clock, 0);
  alone.passOn();
  EXPECT_TRUE(alone.released());
  std::this_thread::sleep_for(2ms);
  EXPECT_GT(clock.nowNs(), after);
}

// A thread that ends never comes back to the card: its turnaround ends with it, so the clock goes
// on at once instead of standing for every card until the bound. A thread that outlives the clock
// it had a turnaround on ends without touching it.
TEST(SimClock, AThreadThatEndsEndsItsTurnaround) {
  SimClock clock(1000);
  std::thread worker([&] { clock.beginTurnaround(clock.hold(0)); });
  worker.join();
  const uint64_t ended = clock.nowNs();
  std::this_thread::sleep_for(10ms);
  EXPECT_GE(clock.nowNs() - ended, 5000000000u);  // the 10 ms of real time count, scaled

  std::atomic<bool> began{false}, gone{false};
  auto short_lived = std::make_unique<SimClock>(1000);
  std::thread outlives([&] {
    short_lived->continueTurnaround();
    began.store(true);
    while (!gone.load()) std::this_thread::yield();
  });
  while (!began.load()) std::this_thread::yield();
  short_lived.reset();
  gone.store(true);
  outlives.join();
}

// A thread may end at the very moment its clock is destroyed (a check's worker ending as its
// machine goes): it ends its turnaround before the clock goes, or finds the clock gone, and never
// reaches it while it is being destroyed. The sanitized builds see a clock reached mid-destruction.
TEST(SimClock, AThreadThatEndsAsItsClockIsDestroyedNeverReachesIt) {
  for (int round = 0; round < 100; ++round) {
    std::atomic<bool> began{false}, go{false};
    auto clock = std::make_unique<SimClock>(1000);
    std::thread ends([&] {
      clock->continueTurnaround();
      began.store(true);
      while (!go.load()) std::this_thread::yield();
    });
    while (!began.load()) std::this_thread::yield();
    go.store(true);
    clock.reset();
    ends.join();
  }
}

TEST(SimClock, AThreadThatSleepsEndsItsOwnTurnaround) {
  SimClock clock(1000);
  clock.beginTurnaround(clock.hold(0));
  const auto real_start = std::chrono::steady_clock::now();
  clock.sleepUntilNs(clock.nowNs() + 1000000000);  // 1 s of machine time, 1 ms of real time
  EXPECT_LT(std::chrono::steady_clock::now() - real_start, SimClock::kTurnaroundBound);
}

}  // namespace
}  // namespace xk::sim_clock_test
