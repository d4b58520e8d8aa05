// A card's streams as the host waits for them in its several ways: a stream's tasks run in their
// order, one at a time, on the card's timeline, and each wait ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_runtime.h"

namespace xk::sim_card_streams_test {
namespace {

constexpr uint64_t kTaskNs = 50000;

enum class Wait { each_ticket, last_ticket, drain, first_then_polls, two_threads };

struct Ran {
  int index;
  uint64_t start;
};

// Rounds of three tasks queued on the default stream, or in turn on it and on a blocking stream
// (each then waits for the other), each round waited for as `wait` says; every task holds the
// clock to its modelled end. Answers the tasks in the order they ran, and how many ran at once.
struct Rounds {
  std::vector<Ran> ran;
  int most_at_once = 0;
};

Rounds runRounds(Wait wait, bool two_streams) {
  SimMachineSpec spec;
  spec.cards = {simCardDefaults(Vendor::NVIDIA, 0)};
  spec.cards[0].vram_bytes = 64 << 20;
  SimMachine m(spec);
  SimClock& clock = m.clock();
  SimCard& card = m.card(0);
  SimStream* other = two_streams ? card.createStream(true) : card.defaultStream();
  std::mutex mu;
  Rounds out;
  std::atomic<int> running{0};
  auto task = [&](int index) {
    return [&, index](uint64_t start) {
      const int now_running = running.fetch_add(1) + 1;
      {
        std::lock_guard<std::mutex> lock(mu);
        out.ran.push_back({index, start});
        out.most_at_once = std::max(out.most_at_once, now_running);
      }
      SimClockHold hold(clock, start + kTaskNs);
      clock.sleepUntilNs(start + kTaskNs);
      running.fetch_sub(1);
      return start + kTaskNs;
    };
  };
  constexpr int kRounds = 40;
  int index = 0;
  for (int r = 0; r < kRounds; ++r) {
    std::vector<std::pair<SimStream*, uint64_t>> tickets;
    for (int i = 0; i < 3; ++i, ++index) {
      SimStream* s = index % 2 == 1 ? other : card.defaultStream();
      tickets.emplace_back(s, card.enqueue(s, task(index)));
    }
    const auto [last_stream, last] = tickets.back();
    switch (wait) {
      case Wait::each_ticket:
        for (const auto& [s, t] : tickets) card.waitTicket(s, t);
        break;
      case Wait::last_ticket:
        card.waitTicket(last_stream, last);
        break;
      case Wait::drain:
        card.drain();
        break;
      case Wait::first_then_polls: {
        // What follows the work this thread waited for goes on without it.
        card.waitTicket(tickets[0].first, tickets[0].second);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!card.ticketDone(last_stream, last) && std::chrono::steady_clock::now() < deadline)
          std::this_thread::sleep_for(std::chrono::microseconds(200));
        EXPECT_TRUE(card.ticketDone(last_stream, last)) << "round " << r;
        break;
      }
      case Wait::two_threads: {
        std::thread beside([&, s = last_stream, t = last] { card.waitTicket(s, t); });
        card.waitTicket(tickets[0].first, tickets[0].second);
        card.waitTicket(last_stream, last);
        beside.join();
        break;
      }
    }
  }
  if (two_streams) card.retireStream(other);
  return out;
}

TEST(SimCardStreams, TasksRunInTheirOrderOneAtATimeOnTheTimelineHoweverTheHostWaits) {
  const struct {
    const char* what;
    Wait wait;
  } cases[] = {
      {"each ticket", Wait::each_ticket},
      {"the last ticket", Wait::last_ticket},
      {"the card's drain", Wait::drain},
      {"the first ticket, then polls", Wait::first_then_polls},
      {"two threads", Wait::two_threads},
  };
  for (const auto& c : cases) {
    for (bool two_streams : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (two_streams ? ", two streams" : ", the default stream"));
      const Rounds r = runRounds(c.wait, two_streams);
      ASSERT_EQ(r.ran.size(), 120u);
      EXPECT_EQ(r.most_at_once, 1);
      for (size_t i = 0; i < r.ran.size(); ++i) {
        EXPECT_EQ(r.ran[i].index, static_cast<int>(i));
        if (i > 0) {
          EXPECT_GE(r.ran[i].start, r.ran[i - 1].start + kTaskNs) << "task " << i;
        }
      }
    }
  }
}

}  // namespace
}  // namespace xk::sim_card_streams_test
