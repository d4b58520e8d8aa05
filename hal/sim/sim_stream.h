// A simulated card's streams and events as its worker threads run them (sim_card.h): each
// stream's queue of tasks on the card's timeline, and the copy a queued copy may repeat.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <thread>
#include <utility>
#include <vector>

namespace xk {

class SimCard;

struct SimStream {
  SimCard* card = nullptr;
  bool blocking = true;    // synchronises with the default stream
  bool is_default = false;
  // A task runs at its start time on the card's timeline and answers its end time; the time a
  // task takes on the timeline is modelled (a copy's bytes over its link rate), so host work that
  // is slower than the model never shows in event times.
  struct Task {
    std::function<uint64_t(uint64_t start_ns)> run;
    std::vector<std::pair<SimStream*, uint64_t>> deps;  // (stream, ticket) to finish first
    uint64_t queued_ns = 0;
    // A task that starts at once holds the machine's clock at its start until the card's worker
    // takes it up, as a card starts work the moment it is submitted.
    uint64_t start_hold = 0;
  };
  std::deque<Task> queue;  // guarded by the card's mutex
  uint64_t enqueued = 0;
  uint64_t started = 0;
  uint64_t completed = 0;
  // The last copy queued, while it is the stream's last task (see `SimCopyKey`).
  struct {
    void* dst = nullptr;
    const void* src = nullptr;
    size_t bytes = 0;
    uint64_t ticket = 0;
  } last_copy;
  uint64_t timeline_ns = 0;  // end of the last finished task
  bool stopping = false;
  std::thread worker;
  std::condition_variable ready;  // the worker waits on it for a task it can start, or its end
};

// A copy that may repeat the one queued just before it on the same stream. When both were queued
// before the first started, with nothing between them and nothing to wait for, the second finds
// the destination already holding the source's bytes (any host write in between would race with
// the queued copy, as on a card), so it need not move them again: it still takes its time.
struct SimCopyKey {
  void* dst = nullptr;
  const void* src = nullptr;
  size_t bytes = 0;
};

struct SimEvent {
  SimCard* card = nullptr;
  unsigned flags = 0;
  SimStream* stream = nullptr;  // null until recorded
  uint64_t ticket = 0;
  std::atomic<uint64_t> t_ns{0};
};

}  // namespace xk
