// The time of a simulated machine, in nanoseconds. It runs with the host's steady clock (optionally
// faster than real time, so a test measures long copies and timed windows without waiting for
// them), except that it never runs ahead of the simulated cards: work whose modelled end is t holds
// the clock at t until the host has finished emulating it. So a copy or kernel lasts its modelled
// time whatever the host's load, for the cards' events and timers and for every reader of this
// clock alike, and time does not run out on a watchdog while the host catches up.
//
// A host thread feeds a real card in microseconds: it wakes from a wait and queues the next batch
// of work while the card is still busy with the last. On a loaded host the same thread may lose
// milliseconds between two calls. So a thread's turnaround holds the clock from the moment its
// awaited work ended, or from its first queued work, through the further work it queues, until it
// waits for the card, calls the card without queuing work, or waits on this clock; the host's
// lateness then never shows as the card standing idle. A turnaround ends by itself after a bound of
// real time: host work longer than that is not a turnaround, and all of its time counts. A thread
// that ends never comes back to the card: its turnaround ends with it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <utility>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace xk {

class SimClock;

// What a thread that had a turnaround on a clock keeps of it until the thread ends: the clock while
// it lives. The clock's destructor clears it under its lock, so a thread that ends while its clock
// is being destroyed either ends its turnaround first or finds the clock gone.
struct SimClockLiveness {
  explicit SimClockLiveness(const SimClock* c) : clock(c) {}
  std::mutex mu;
  const SimClock* clock;
};

class SimClock {
 public:
  // scale > 1 runs simulated time that many times faster than real time; values below 1e-3 or
  // not finite count as 1.
  explicit SimClock(double scale = 1.0);
  ~SimClock();
  SimClock(const SimClock&) = delete;
  SimClock& operator=(const SimClock&) = delete;

  // Simulated nanoseconds since the clock was made; never goes back.
  uint64_t nowNs() const;
  double scale() const { return m_scale; }
  // Blocks until simulated time reaches t_ns; ends the calling thread's turnaround first.
  void sleepUntilNs(uint64_t t_ns) const;
  // Waits on cv (with lock held) until pred holds or simulated time reaches t_ns; answers pred().
  // `cv` must be notified when pred may have changed. Ends the calling thread's turnaround first.
  template <typename Pred>
  bool waitUntilNs(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, uint64_t t_ns, Pred pred) const {
    endTurnaround();
    while (!pred()) {
      if (nowNs() >= t_ns) return pred();
      cv.wait_for(lock, std::chrono::milliseconds(1));
    }
    return true;
  }

  // Keeps simulated time at or below t_ns until `release` with the answered id: work that ends at
  // t_ns (or now, when that is later) is still being emulated. Time then goes on from where it
  // stood, so the host's lateness never shows.
  uint64_t hold(uint64_t t_ns);
  void release(uint64_t id);

  // The calling thread's turnaround after a blocking wait: takes over the hold `id` (taken when the
  // awaited work ended), which now ends with `endTurnaround` on this thread or once `kTurnaroundBound`
  // of real time has passed. A turnaround the thread still had ends first.
  void beginTurnaround(uint64_t id);
  // The calling thread queues work: its turnaround goes on (its bound unchanged), or one begins now,
  // before the work takes its time from this clock.
  void continueTurnaround();
  void endTurnaround() const;
  // A card's own thread hands the end of its last task on to the next task it has queued: `id`
  // (taken when that task ended) becomes the thread's turnaround, which its next `hold` ends once the
  // new hold stands. So a card thread descheduled between two queued tasks never shows as the card
  // standing idle; a task that waits for something else first ends it (`endTurnaround`).
  void handOver(uint64_t id);
  // The hold `id`, which the calling thread keeps in place of a release and a new `hold(0)`: it now
  // keeps the clock at the time it stood at (the hold never let it pass), and it ends the thread's
  // hand-over as a new hold does. Answers `id`.
  uint64_t holdOn(uint64_t id);
  static constexpr std::chrono::milliseconds kTurnaroundBound{200};

 private:
  struct Hold {
    uint64_t t_ns = 0;  // the time the clock may not pass
    std::chrono::steady_clock::time_point expires = std::chrono::steady_clock::time_point::max();
    bool handed_over = false;  // a card thread's hand-over, ended by the thread's next hold
  };
  uint64_t rawNs(std::chrono::steady_clock::time_point now) const;
  uint64_t nowLocked() const;
  void releaseLocked(uint64_t id) const;
  // Makes the hold `id` the calling thread's turnaround, in place of the one it had.
  void takeOver(uint64_t id, bool handed_over);
  // Has the calling thread's end end its turnaround on this clock, if the clock still lives then.
  void endTurnaroundWithThread() const;
  // The calling thread's answer when it moves the clock's latest time to `v` (or the latest, when
  // that is later).
  uint64_t advanceTo(uint64_t v) const;
  // A change of the holds or the lag, under m_mu: readers that take no lock see the state before
  // it or after it, never part of it (the sequence number is odd while it is under way).
  struct ChangeScope;
  void publishLocked() const;
  // Releases the turnarounds past their bound (threads that never came back to the card).
  void dropExpiredTurnaroundsLocked(std::chrono::steady_clock::time_point now);
  // The lowest time a live hold keeps the clock at, or UINT64_MAX.
  uint64_t capLocked(std::chrono::steady_clock::time_point now) const;
  // A release may have let the clock run on to sleepers held below their moment: wakes those
  // whose moment no hold keeps the clock from now. A sleeper whose moment is not held waits for
  // its real time alone, which no release brings nearer.
  void wakeSleepersLocked() const;

  double m_scale;
  std::chrono::steady_clock::time_point m_start;
  struct Sleeper {
    uint64_t t_ns = 0;
    bool held = false;  // waits for a release, not for its real time
    std::condition_variable cv;
  };
  mutable std::mutex m_mu;
  mutable std::vector<Sleeper*> m_sleepers;
  mutable uint64_t m_lag_ns = 0;   // time the clock stood still for held work
  mutable std::atomic<uint64_t> m_last_ns{0};  // the latest time answered
  // What `nowNs` reads without the lock: the lag, the lowest hold and the earliest bound of a hold
  // (steady-clock ticks) as of the last change, under a sequence number. Every card of a machine
  // reads this clock, some in a kernel's every clock read: through the lock, four cards' reads
  // spent their time waking one another.
  mutable std::atomic<uint64_t> m_seq{0};
  mutable std::atomic<uint64_t> m_seen_lag{0};
  mutable std::atomic<uint64_t> m_seen_cap{UINT64_MAX};
  mutable std::atomic<int64_t> m_seen_bound{INT64_MAX};
  // Holds and turnarounds change under m_mu from const waits too (a wait ends its thread's turnaround).
  // A launch takes and releases several holds: flat lists, whose storage stays from one launch to the
  // next, where a map allocated and freed a node for each. Holds are in the order of their ids.
  using HoldList = std::vector<std::pair<uint64_t, Hold>>;
  using TurnaroundList = std::vector<std::pair<std::thread::id, uint64_t>>;  // thread, its turnaround's hold id
  mutable HoldList m_holds;
  mutable TurnaroundList m_turnarounds;
  HoldList::iterator findHoldLocked(uint64_t id) const;
  TurnaroundList::iterator findTurnaroundLocked(std::thread::id thread) const;
  // Ends the calling thread's turnaround, unless its hold is `keep`, once a hold of the thread's own
  // stands in its place (the turnaround's hold is gone or was handed over): true when it ended one,
  // so that the sleepers look at the clock again.
  bool endTurnaroundHandedOnLocked(uint64_t keep) const;
  uint64_t m_next_hold = 1;
  std::shared_ptr<SimClockLiveness> m_self{std::make_shared<SimClockLiveness>(this)};
};

// A card thread's task under way (SimCard::workerLoop): the hold a task passes on at its end
// (SimClockHold::passOn) stays with the thread, which holds the end of its task with it.
class SimClockTaskEnd {
 public:
  explicit SimClockTaskEnd(SimClock& clock);
  ~SimClockTaskEnd();  // releases a hold passed on and not taken
  SimClockTaskEnd(const SimClockTaskEnd&) = delete;
  SimClockTaskEnd& operator=(const SimClockTaskEnd&) = delete;
  // The hold of the task's end: the one passed on, at the clock's time (SimClock::holdOn), or a new
  // `hold(0)` when the task passed none on. Called once, after the task.
  uint64_t take();

 private:
  friend class SimClockHold;
  SimClock& m_clock;
  uint64_t m_passed = 0;
  SimClockTaskEnd* m_outer;
};

// A hold on a simulated clock for one scope; `release` may come earlier, from any thread, and more
// than once.
class SimClockHold {
 public:
  SimClockHold() = default;
  SimClockHold(SimClock& clock, uint64_t t_ns) : m_clock(&clock), m_id(clock.hold(t_ns)) {}
  ~SimClockHold() { release(); }
  SimClockHold(const SimClockHold&) = delete;
  SimClockHold& operator=(const SimClockHold&) = delete;
  void release() {
    if (m_clock && !m_released.exchange(true)) m_clock->release(m_id);
  }
  bool released() const { return m_released.load(); }
  // The end of a card's task: on the task's own thread the hold is not released but passed on to
  // the hold of the task's end (SimClockTaskEnd). A release and a new hold let the clock run free
  // between them, and woke every card thread that sleeps held below its moment only for it to find
  // itself held again. Elsewhere, or once released, as `release`.
  void passOn();

 private:
  SimClock* m_clock = nullptr;
  uint64_t m_id = 0;
  std::atomic<bool> m_released{false};
};

}  // namespace xk
