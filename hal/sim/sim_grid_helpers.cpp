/*
 * Lends a fixed set of host threads to whichever open job is due first. A job is listed by offer,
 * taken by helpers under the lock, run by them unlocked, and withdrawn by finish, which waits for
 * those still inside. One mutex guards the list and the jobs' counts, while an atomic copy of the
 * earliest open due time lets busy helpers decide to leave without locking.
 */
#include "hal/sim/sim_grid_helpers.h"

#include <pthread.h>

#include <algorithm>
#include <new>

namespace xk {
namespace {

std::atomic<SimGridHelpers*> s_instance{nullptr};
std::mutex s_made_mu;
std::vector<SimGridHelpers*>* s_made = nullptr;  // every one made, kept reachable

// The difference is the helpers at work now: with wanted 2, taken 3 and finished 1 the job is
// full, and it reopens when one returns without draining it.
bool open(const SimGridHelpers::Job& job) { return !job.drained && job.taken - job.finished < job.wanted; }

}  // namespace

SimGridHelpers& SimGridHelpers::shared(unsigned helpers) {
  if (SimGridHelpers* made = s_instance.load(std::memory_order_acquire)) return *made;
  static std::once_flag registered;
  std::call_once(registered, [] {
    pthread_atfork(nullptr, nullptr, [] {
      s_instance.store(nullptr);
      new (&s_made_mu) std::mutex();  // the forking thread is the child's only one
    });
  });
  std::lock_guard<std::mutex> lock(s_made_mu);
  // Checked again under the lock, as another thread may have made the instance meanwhile.
  if (s_instance.load() == nullptr) {
    if (!s_made) s_made = new std::vector<SimGridHelpers*>;
    s_made->push_back(new SimGridHelpers(helpers));
    s_instance.store(s_made->back(), std::memory_order_release);
  }
  return *s_instance.load();
}

SimGridHelpers::SimGridHelpers(unsigned helpers) {
  m_helpers.reserve(helpers);
  for (unsigned i = 0; i < helpers; ++i) m_helpers.emplace_back([this] { helperLoop(); });
}

SimGridHelpers::~SimGridHelpers() {
  {
    std::lock_guard<std::mutex> lock(m_mu);
    m_stopping = true;
  }
  m_offered.notify_all();
  for (std::thread& helper : m_helpers) helper.join();
}

void SimGridHelpers::offer(Job& job) {
  std::lock_guard<std::mutex> lock(m_mu);
  m_offers.push_back(&job);
  publishLocked();
  // As many helpers as the grid may take: waking the others only sends them back to sleep. A
  // helper that finds the offer taken sleeps again; a busy one sees it after its next block.
  for (unsigned k = 0; k < job.wanted; ++k) m_offered.notify_one();
}

void SimGridHelpers::finish(Job& job) {
  std::unique_lock<std::mutex> lock(m_mu);
  // Withdrawn before the wait, so taken can no longer grow; with no taker both counts are 0 and
  // the wait ends at once.
  m_offers.erase(std::remove(m_offers.begin(), m_offers.end(), &job), m_offers.end());
  publishLocked();
  job.done.wait(lock, [&] { return job.finished == job.taken; });
}

SimGridHelpers::Job* SimGridHelpers::pickLocked() const {
  Job* best = nullptr;
  for (Job* job : m_offers) {
    if (open(*job) && (!best || job->due_ns < best->due_ns)) best = job;
  }
  return best;
}

void SimGridHelpers::publishLocked() {
  const Job* best = pickLocked();
  m_earliest_open.store(best ? best->due_ns : UINT64_MAX, std::memory_order_relaxed);
}

void SimGridHelpers::helperLoop() {
  std::unique_lock<std::mutex> lock(m_mu);
  for (;;) {
    Job* job = nullptr;
    m_offered.wait(lock, [&] { return m_stopping || (job = pickLocked()) != nullptr; });
    if (m_stopping) return;
    ++job->taken;
    publishLocked();
    lock.unlock();
    const uint64_t due = job->due_ns;
    const std::function<bool()> leave = [this, due] {
      // Strictly earlier, so a helper never leaves for its own job, still open, or for one due
      // equally.
      return m_earliest_open.load(std::memory_order_relaxed) < due;
    };
    const bool drained = (*job->work)(leave);
    lock.lock();
    if (drained) job->drained = true;
    ++job->finished;
    publishLocked();
    // Notified with the lock held: finish cannot return, and the job cannot go away, until this
    // helper is done with it.
    if (job->finished == job->taken) job->done.notify_one();
  }
}

}  // namespace xk
