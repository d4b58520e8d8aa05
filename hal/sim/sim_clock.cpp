#include "hal/sim/sim_clock.h"

#include <sys/prctl.h>

#include <algorithm>
#include <cmath>

namespace xk {

using SteadyTime = std::chrono::steady_clock::time_point;

namespace {

// A sleeper whose moment is this near in real time waits for it awake: going to sleep and being
// woken by a timer costs a host, a virtual one most, more processor time than that. A kernel's
// modelled end on a clock many times faster than real time is mostly this near (four fifths of a
// soak's waits for its kernels).
constexpr auto kSpinFor = std::chrono::microseconds(10);

// A moment of a clock that runs many times faster than real time is often a few microseconds of
// real time away (a kernel's modelled end), and Linux lets a timed wait of an ordinary thread end
// up to 50 us late, its timer slack. A card thread pays that at every launch: a soak heating with
// short launches spent a third of its host time oversleeping. A thread that sleeps on the
// simulated clock asks once for timers to the nanosecond; nothing else of it changes.
void exactTimersOnThisThread() {
  thread_local bool asked = false;
  if (asked) return;
  asked = true;
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
}

// The clocks on which this thread has had a turnaround. A turnaround ends when its thread comes
// back to the card or waits, and a thread that ends does neither: its turnaround would hold every
// card's time until its bound, as a check's worker that ends after its last wait for the card did.
struct ThreadTurnarounds {
  struct Entry {
    const SimClock* clock;
    std::weak_ptr<SimClockLiveness> alive;
  };
  std::vector<Entry> clocks;
  ~ThreadTurnarounds() {
    for (const Entry& e : clocks) {
      const auto alive = e.alive.lock();
      if (!alive) continue;
      std::lock_guard<std::mutex> lock(alive->mu);
      if (alive->clock != nullptr) alive->clock->endTurnaround();
    }
  }
};
thread_local ThreadTurnarounds t_turnarounds;

// The task this thread runs for a card, if any (SimClockTaskEnd).
thread_local SimClockTaskEnd* t_task_end = nullptr;

}  // namespace

void SimClock::endTurnaroundWithThread() const {
  auto& clocks = t_turnarounds.clocks;
  for (auto it = clocks.begin(); it != clocks.end();) {
    if (it->alive.expired()) {
      it = clocks.erase(it);  // a clock gone since (its address may be this one's now)
    } else if (it->clock == this) {
      return;
    } else {
      ++it;
    }
  }
  clocks.push_back({this, m_self});
}

SimClock::SimClock(double scale)
    : m_scale(std::isfinite(scale) && scale >= 1e-3 ? scale : 1.0), m_start(std::chrono::steady_clock::now()) {}

SimClock::~SimClock() {
  std::lock_guard<std::mutex> lock(m_self->mu);
  m_self->clock = nullptr;
}

uint64_t SimClock::rawNs(SteadyTime now) const {
  auto real = std::chrono::duration<double, std::nano>(now - m_start).count();
  return static_cast<uint64_t>(real * m_scale);
}

SimClock::HoldList::iterator SimClock::findHoldLocked(uint64_t id) const {
  auto it = std::lower_bound(m_holds.begin(), m_holds.end(), id,
                             [](const std::pair<uint64_t, Hold>& h, uint64_t v) { return h.first < v; });
  return it != m_holds.end() && it->first == id ? it : m_holds.end();
}

SimClock::TurnaroundList::iterator SimClock::findTurnaroundLocked(std::thread::id thread) const {
  return std::find_if(m_turnarounds.begin(), m_turnarounds.end(),
                      [thread](const std::pair<std::thread::id, uint64_t>& t) { return t.first == thread; });
}

bool SimClock::endTurnaroundHandedOnLocked(uint64_t keep) const {
  auto it = findTurnaroundLocked(std::this_thread::get_id());
  if (it == m_turnarounds.end() || it->second == keep) return false;
  auto h = findHoldLocked(it->second);
  if (h != m_holds.end() && !h->second.handed_over) return false;
  releaseLocked(it->second);
  m_turnarounds.erase(it);
  return true;
}

uint64_t SimClock::capLocked(SteadyTime now) const {
  uint64_t cap = UINT64_MAX;
  for (const auto& [id, h] : m_holds) {
    if (now < h.expires) cap = std::min(cap, h.t_ns);
  }
  return cap;
}

uint64_t SimClock::advanceTo(uint64_t v) const {
  uint64_t last = m_last_ns.load(std::memory_order_relaxed);
  while (last < v && !m_last_ns.compare_exchange_weak(last, v, std::memory_order_relaxed)) {
  }
  return std::max(last, v);
}

uint64_t SimClock::nowLocked() const {
  const SteadyTime now = std::chrono::steady_clock::now();
  const uint64_t raw = rawNs(now);
  return advanceTo(std::min(raw > m_lag_ns ? raw - m_lag_ns : 0, capLocked(now)));
}

uint64_t SimClock::nowNs() const {
  // The host's time first: a change published after it is one the read may see or not, and
  // holds and releases only ever keep the answer lower. The fence keeps the loads below from
  // running before the host's clock is read (its counter read is no memory access), so a change
  // that begins after this read's snapshot is checked reads a later host time.
  const SteadyTime now = std::chrono::steady_clock::now();
  __builtin_ia32_lfence();
  const uint64_t seq = m_seq.load(std::memory_order_acquire);
  const uint64_t lag = m_seen_lag.load(std::memory_order_relaxed);
  const uint64_t cap = m_seen_cap.load(std::memory_order_relaxed);
  const int64_t bound = m_seen_bound.load(std::memory_order_relaxed);
  std::atomic_thread_fence(std::memory_order_acquire);
  // A change under way, or a hold whose bound has passed (capLocked no longer counts it): the lock.
  if ((seq & 1) == 0 && m_seq.load(std::memory_order_relaxed) == seq && now.time_since_epoch().count() < bound) {
    // Under one snapshot the answer grows with the host's time, which never goes back, so this
    // read need not raise the latest time answered: only a change may lower the formula (a
    // release grows the lag), and each change first takes the time under the lock (nowLocked),
    // which is at least every answer of the snapshot before it, and raises the latest time to it
    // before it publishes. A read whose host time came before that change's is held to it here.
    // The reads of four cards then write nothing that the others read.
    const uint64_t raw = rawNs(now);
    return std::max(m_last_ns.load(std::memory_order_relaxed), std::min(raw > lag ? raw - lag : 0, cap));
  }
  std::lock_guard<std::mutex> lock(m_mu);
  return nowLocked();
}

struct SimClock::ChangeScope {
  explicit ChangeScope(const SimClock& clock) : c(clock) {
    c.m_seq.fetch_add(1, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_release);
  }
  ~ChangeScope() { c.publishLocked(); }
  ChangeScope(const ChangeScope&) = delete;
  ChangeScope& operator=(const ChangeScope&) = delete;
  const SimClock& c;
};

void SimClock::publishLocked() const {
  uint64_t cap = UINT64_MAX;
  int64_t bound = INT64_MAX;
  for (const auto& [id, h] : m_holds) {
    cap = std::min(cap, h.t_ns);
    bound = std::min(bound, static_cast<int64_t>(h.expires.time_since_epoch().count()));
  }
  m_seen_lag.store(m_lag_ns, std::memory_order_relaxed);
  m_seen_cap.store(cap, std::memory_order_relaxed);
  m_seen_bound.store(bound, std::memory_order_relaxed);
  m_seq.fetch_add(1, std::memory_order_release);
}

uint64_t SimClock::hold(uint64_t t_ns) {
  uint64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    ChangeScope change(*this);
    id = m_next_hold++;
    m_holds.emplace_back(id, Hold{std::max(t_ns, nowLocked())});
    // The thread's hand-over ends now that this hold stands in its place.
    if (endTurnaroundHandedOnLocked(id)) wakeSleepersLocked();
  }
  return id;
}

uint64_t SimClock::holdOn(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    ChangeScope change(*this);
    auto kept = findHoldLocked(id);
    if (kept == m_holds.end()) {
      id = m_next_hold++;
      m_holds.emplace_back(id, Hold{nowLocked()});
    } else {
      // The hold kept the clock at or below its time, so this lowers it to where the clock stands.
      kept->second.t_ns = nowLocked();
    }
    if (endTurnaroundHandedOnLocked(id)) wakeSleepersLocked();
  }
  return id;
}

SimClockTaskEnd::SimClockTaskEnd(SimClock& clock) : m_clock(clock), m_outer(t_task_end) { t_task_end = this; }

SimClockTaskEnd::~SimClockTaskEnd() {
  t_task_end = m_outer;
  if (m_passed != 0) m_clock.release(m_passed);
}

uint64_t SimClockTaskEnd::take() {
  t_task_end = m_outer;
  const uint64_t id = m_passed != 0 ? m_clock.holdOn(m_passed) : m_clock.hold(0);
  m_passed = 0;
  return id;
}

void SimClockHold::passOn() {
  SimClockTaskEnd* task = t_task_end;
  if (m_clock == nullptr || task == nullptr || &task->m_clock != m_clock) {
    release();
    return;
  }
  if (m_released.exchange(true)) return;
  // A second hold passed on by the same task: the later one is the task's end.
  if (task->m_passed != 0) m_clock->release(task->m_passed);
  task->m_passed = m_id;
}

void SimClock::releaseLocked(uint64_t id) const {
  const uint64_t before = nowLocked();
  if (auto it = findHoldLocked(id); it != m_holds.end()) m_holds.erase(it);
  // The time the clock stood still is lag: it goes on from `before`, not from the host's time. A
  // turnaround past its bound no longer held the clock, so its release moves nothing.
  const uint64_t raw = rawNs(std::chrono::steady_clock::now());
  if (raw > m_lag_ns && raw - m_lag_ns > before) m_lag_ns = raw - before;
}

void SimClock::release(uint64_t id) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    ChangeScope change(*this);
    releaseLocked(id);
    std::erase_if(m_turnarounds, [id](const std::pair<std::thread::id, uint64_t>& t) { return t.second == id; });
    wakeSleepersLocked();
  }
}

void SimClock::wakeSleepersLocked() const {
  if (m_sleepers.empty()) return;
  const uint64_t cap = capLocked(std::chrono::steady_clock::now());
  for (Sleeper* s : m_sleepers) {
    if (s->held && cap >= s->t_ns) s->cv.notify_one();
  }
}

void SimClock::dropExpiredTurnaroundsLocked(SteadyTime now) {
  for (auto it = m_turnarounds.begin(); it != m_turnarounds.end();) {
    auto h = findHoldLocked(it->second);
    if (h == m_holds.end() || now >= h->second.expires) {
      if (h != m_holds.end()) releaseLocked(it->second);
      it = m_turnarounds.erase(it);
    } else {
      ++it;
    }
  }
}

void SimClock::continueTurnaround() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    const SteadyTime now = std::chrono::steady_clock::now();
    const std::thread::id me = std::this_thread::get_id();
    // A turnaround within its bound goes on unchanged: nothing to publish, which would send every
    // reader of the clock to its lock until the change is out (a host thread queues work at every
    // launch). Others' turnarounds past their bound hold nothing; the next change drops them.
    if (auto it = findTurnaroundLocked(me); it != m_turnarounds.end()) {
      auto h = findHoldLocked(it->second);
      if (h != m_holds.end() && now < h->second.expires) return;
    }
    ChangeScope change(*this);
    dropExpiredTurnaroundsLocked(now);
    if (findTurnaroundLocked(me) != m_turnarounds.end()) return;
    const uint64_t id = m_next_hold++;
    m_holds.emplace_back(id, Hold{nowLocked(), now + kTurnaroundBound});
    m_turnarounds.emplace_back(me, id);
  }
  endTurnaroundWithThread();
}

void SimClock::beginTurnaround(uint64_t id) { takeOver(id, false); }

void SimClock::handOver(uint64_t id) { takeOver(id, true); }

void SimClock::takeOver(uint64_t id, bool handed_over) {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    ChangeScope change(*this);
    const SteadyTime now = std::chrono::steady_clock::now();
    // Turnarounds of threads that never came back to the card are over by now.
    dropExpiredTurnaroundsLocked(now);
    const std::thread::id me = std::this_thread::get_id();
    if (auto old = findTurnaroundLocked(me); old != m_turnarounds.end()) {
      releaseLocked(old->second);
      m_turnarounds.erase(old);
    }
    auto h = findHoldLocked(id);
    if (h != m_holds.end()) {
      h->second.expires = now + kTurnaroundBound;
      h->second.handed_over = handed_over;
      m_turnarounds.emplace_back(me, id);
    }
    wakeSleepersLocked();
  }
  endTurnaroundWithThread();
}

void SimClock::endTurnaround() const {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    // A thread without a turnaround (a card thread at every sleep) changes nothing.
    auto it = findTurnaroundLocked(std::this_thread::get_id());
    if (it == m_turnarounds.end()) return;
    ChangeScope change(*this);
    releaseLocked(it->second);
    m_turnarounds.erase(it);
    wakeSleepersLocked();
  }
}

void SimClock::sleepUntilNs(uint64_t t_ns) const {
  endTurnaround();
  exactTimersOnThisThread();
  std::unique_lock<std::mutex> lock(m_mu);
  Sleeper me;
  me.t_ns = t_ns;
  m_sleepers.push_back(&me);
  struct Leave {
    std::vector<Sleeper*>& list;
    Sleeper* me;
    ~Leave() { list.erase(std::find(list.begin(), list.end(), me)); }
  } leave{m_sleepers, &me};
  for (;;) {
    if (nowLocked() >= t_ns) return;
    if (capLocked(std::chrono::steady_clock::now()) < t_ns) {
      // Held below the target: wait for a release (and look again now and then: a turnaround
      // ends by itself at its bound).
      me.held = true;
      me.cv.wait_for(lock, std::chrono::milliseconds(5));
      continue;
    }
    me.held = false;
    // Releases only move this moment later (the clock's lag grows), so a wait until it never
    // oversleeps.
    const auto real_ns = static_cast<int64_t>(static_cast<double>(t_ns + m_lag_ns) / m_scale);
    const SteadyTime due = m_start + std::chrono::nanoseconds(real_ns) + std::chrono::nanoseconds(1);
    if (due - std::chrono::steady_clock::now() < kSpinFor) {
      // Without the lock, so that holds and releases go on; the loop then looks at the clock again.
      lock.unlock();
      while (std::chrono::steady_clock::now() < due) __builtin_ia32_pause();
      lock.lock();
      continue;
    }
    me.cv.wait_until(lock, due);
  }
}

}  // namespace xk
