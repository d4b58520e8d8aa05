// The card's streams and events: each stream's work in order on a worker thread of its own,
// tickets, waits and the drain.
#include "hal/sim/sim_card.h"

#include <algorithm>

namespace xk {

void SimCard::startWorker(SimStream* s) {
  s->worker = std::thread([this, s] { workerLoop(s); });
}

bool SimCard::depsDone(const SimStream::Task& t) const {
  for (const auto& [stream, ticket] : t.deps) {
    if (stream->completed < ticket) return false;
  }
  return true;
}

void SimCard::wakeReadyWorkersLocked() {
  auto wake = [this](SimStream& s) {
    if (!s.queue.empty() && depsDone(s.queue.front())) s.ready.notify_one();
  };
  wake(*m_default);
  for (auto& s : m_streams) wake(*s);
}

void SimCard::workerLoop(SimStream* s) {
  std::unique_lock<std::mutex> lock(m_mu);
  for (;;) {
    s->ready.wait(lock, [&] { return (!s->queue.empty() && depsDone(s->queue.front())) || (s->stopping && s->queue.empty()); });
    if (s->queue.empty()) return;
    SimStream::Task task = std::move(s->queue.front());
    s->queue.pop_front();
    ++s->started;
    uint64_t start = std::max(task.queued_ns, s->timeline_ns);
    for (const auto& [dep, ticket] : task.deps) start = std::max(start, dep->timeline_ns);
    lock.unlock();
    // The hold from the task's queuing passes to the task's own (this thread's next hold), as from
    // one queued task to the next: the host work a task does before its hold stands, and this
    // thread descheduled on a loaded host in that time, is no idle time of the card.
    if (task.start_hold != 0) m_clock->handOver(task.start_hold);
    SimClockTaskEnd task_end(*m_clock);
    uint64_t end = task.run(start);
    // Held from the task's end, before this worker waits for the card's lock, for a host thread that
    // waits for it (see waitFor), or for the next task queued behind it: the task's own last hold,
    // where it passed one on.
    uint64_t done_hold = task_end.take();
    lock.lock();
    s->timeline_ns = std::max(start, end);
    ++s->completed;
    for (Waiter* w : m_waiters) {
      if (w->hold != 0 || !w->done()) continue;
      w->hold = done_hold != 0 ? done_hold : m_clock->hold(0);
      done_hold = 0;
      w->woken.notify_one();
    }
    if (done_hold != 0) {
      // A card goes straight on to work already queued: this thread's own lateness until the next
      // task holds the clock is no idle time of the card.
      if (!s->queue.empty() && depsDone(s->queue.front())) {
        m_clock->handOver(done_hold);
      } else {
        m_clock->release(done_hold);
      }
    }
    // A task of another stream may have waited for this one.
    wakeReadyWorkersLocked();
  }
}

SimStream* SimCard::createStream(bool blocking) {
  auto s = std::make_unique<SimStream>();
  s->card = this;
  s->blocking = blocking;
  SimStream* raw = s.get();
  // The workers of retired streams with nothing left to run have ended, or are ending: joined here,
  // so that a program that makes and drops streams keeps no thread per stream it ever made.
  std::vector<std::thread> ended;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    for (auto& old : m_streams) {
      if (old->stopping && old->queue.empty() && old->started == old->completed && old->worker.joinable())
        ended.push_back(std::move(old->worker));
    }
    m_streams.push_back(std::move(s));
    m_live_streams.insert(raw);
  }
  for (std::thread& worker : ended) worker.join();
  startWorker(raw);
  return raw;
}

void SimCard::retireStream(SimStream* s) {
  std::thread ended;
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_live_streams.erase(s);
    s->stopping = true;  // the worker ends once its queue is done
    s->ready.notify_one();
    // With nothing left to run it ends at once: joined here, not at the card's end (a process may
    // end without ending its cards). One with work still queued is joined by a later createStream.
    if (s->queue.empty() && s->started == s->completed && s->worker.joinable() &&
        s->worker.get_id() != std::this_thread::get_id())
      ended = std::move(s->worker);
  }
  if (ended.joinable()) ended.join();
}

bool SimCard::liveStream(const SimStream* s) const {
  std::lock_guard<std::mutex> lock(m_mu);
  return s == m_default.get() || m_live_streams.count(s) != 0;
}

uint64_t SimCard::enqueue(SimStream* s, std::function<uint64_t(uint64_t start_ns)> run, const SimCopyKey* key,
                          bool* repeat) {
  // The thread's turnaround holds the clock before the task takes its time, not after it is queued:
  // a host descheduled between the two (for the card's lock, on a loaded host) would otherwise put
  // that time between an event on an idle stream and the work queued after it, as idle card time.
  m_clock->continueTurnaround();
  const uint64_t now = m_clock->nowNs();
  std::unique_lock<std::mutex> lock(m_mu);
  SimStream::Task task;
  task.run = std::move(run);
  task.queued_ns = now;
  // The default stream waits for the blocking streams and they wait for it.
  if (s->is_default) {
    for (const auto& other : m_streams) {
      if (other->blocking && other->enqueued > other->completed) task.deps.emplace_back(other.get(), other->enqueued);
    }
  } else if (s->blocking && m_default->enqueued > m_default->completed) {
    task.deps.emplace_back(m_default.get(), m_default->enqueued);
  }
  const uint64_t ticket = s->enqueued + 1;
  if (key) {
    const auto& last = s->last_copy;
    if (repeat && task.deps.empty() && last.ticket == ticket - 1 && s->started < last.ticket && last.dst == key->dst &&
        last.src == key->src && last.bytes == key->bytes) {
      *repeat = true;
    }
    s->last_copy = {key->dst, key->src, key->bytes, ticket};
  }
  if (s->queue.empty() && s->started == s->completed && depsDone(task)) task.start_hold = m_clock->hold(0);
  s->queue.push_back(std::move(task));
  ++s->enqueued;
  const bool wake = depsDone(s->queue.front());
  lock.unlock();
  // Woken outside the lock, so that the worker does not wake only to wait for it.
  if (wake) s->ready.notify_one();
  return ticket;
}

void SimCard::waitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done) {
  if (done()) return;
  // The card's work needs the clock to run while this thread waits.
  m_clock->endTurnaround();
  Waiter waiter;
  waiter.done = done;
  m_waiters.push_back(&waiter);
  waiter.woken.wait(lock, done);
  m_waiters.erase(std::find(m_waiters.begin(), m_waiters.end(), &waiter));
  if (waiter.hold != 0) m_clock->beginTurnaround(waiter.hold);
}

void SimCard::waitTicket(SimStream* s, uint64_t ticket) {
  std::unique_lock<std::mutex> lock(m_mu);
  waitFor(lock, [&] { return s->completed >= ticket; });
}

bool SimCard::ticketDone(const SimStream* s, uint64_t ticket) const {
  std::lock_guard<std::mutex> lock(m_mu);
  if (s->completed >= ticket) return true;
  m_clock->endTurnaround();  // the host polls for the work: the card's time must run
  return false;
}

bool SimCard::streamIdle(const SimStream* s) const {
  std::lock_guard<std::mutex> lock(m_mu);
  if (s->completed >= s->enqueued) return true;
  m_clock->endTurnaround();
  return false;
}

void SimCard::drain() {
  std::unique_lock<std::mutex> lock(m_mu);
  std::vector<std::pair<SimStream*, uint64_t>> marks;
  marks.emplace_back(m_default.get(), m_default->enqueued);
  for (const auto& s : m_streams) marks.emplace_back(s.get(), s->enqueued);
  waitFor(lock, [&] {
    for (const auto& [s, t] : marks) {
      if (s->completed < t) return false;
    }
    return true;
  });
}

SimEvent* SimCard::createEvent(unsigned flags) {
  auto e = std::make_unique<SimEvent>();
  e->card = this;
  e->flags = flags;
  SimEvent* raw = e.get();
  std::lock_guard<std::mutex> lock(m_mu);
  m_events.push_back(std::move(e));
  return raw;
}

bool SimCard::destroyEvent(SimEvent* e) {
  std::lock_guard<std::mutex> lock(m_mu);
  for (auto it = m_events.begin(); it != m_events.end(); ++it) {
    if (it->get() == e) {
      // Work already queued may still stamp it: keep the record until the card goes.
      it->release();
      m_events.erase(it);
      m_retired_events.emplace_back(e);
      return true;
    }
  }
  return false;
}

bool SimCard::liveEvent(const SimEvent* e) const {
  std::lock_guard<std::mutex> lock(m_mu);
  for (const auto& ev : m_events) {
    if (ev.get() == e) return true;
  }
  return false;
}

}  // namespace xk
