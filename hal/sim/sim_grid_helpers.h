// Host threads that help run the blocks of simulated grids, started once and shared by every grid
// of the process (and so by every card of the machine): a soak launches thousands of grids a
// second, and a thread started and joined for each cost more than many of the grids themselves. A
// grid's own thread runs its blocks too, so a grid never waits for a helper to come free: it waits
// only for the helpers that took part.
//
// The cards of a machine share one clock, which stands at the earliest modelled end of the work
// still being emulated (sim_clock.h): the card whose grid ends first in the machine's time is the
// one every other card waits for. So a free helper takes, of the grids that still want helpers, the
// one due first (the earliest offered among equals), and a helper at work on a grid leaves it,
// between two of its blocks, for a grid due earlier that still wants helpers. Only the host's
// order of emulation changes with this: a grid's blocks are the same whichever thread runs them,
// and its modelled time is its card's.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace xk {

class SimGridHelpers {
 public:
  // The process's helpers, made at the first call. A child forked from a process that had them
  // starts without (its copy of their lock may be held by a thread it does not have), and its first
  // call makes its own. Never destroyed: helpers may still wait on it while the process ends.
  static SimGridHelpers& shared(unsigned helpers);

  explicit SimGridHelpers(unsigned helpers);
  // Stops the helpers and joins them; no offer may be open.
  ~SimGridHelpers();
  SimGridHelpers(const SimGridHelpers&) = delete;
  SimGridHelpers& operator=(const SimGridHelpers&) = delete;

  // Runs blocks of one grid. It asks `leave` after each block it ran: on true it returns false,
  // leaving the rest to the others; it returns true once no block is left for it (or one failed).
  using Work = std::function<bool(const std::function<bool()>& leave)>;

  // One grid's offer of its work to helpers.
  struct Job {
    const Work* work = nullptr;
    uint64_t due_ns = 0;  // the grid's modelled end on the machine's clock
    unsigned wanted = 0;  // helpers the grid may use at once
    // The pool's own counts, under its lock.
    unsigned taken = 0;     // helpers that began on it
    unsigned finished = 0;  // helpers that returned from it
    bool drained = false;   // a helper found no block left
    std::condition_variable done;
  };

  // Lets up to job.wanted helpers at a time run *job.work beside the calling thread, which runs it
  // too; `finish` then waits for those that took it. `job` must stay live until `finish` returns.
  void offer(Job& job);
  // Called once the calling thread's own run of the work has returned.
  void finish(Job& job);

 private:
  // The open offer a free helper takes, or null.
  Job* pickLocked() const;
  // Publishes the earliest due time of the open offers, which busy helpers compare theirs with.
  void publishLocked();
  void helperLoop();

  std::mutex m_mu;
  std::condition_variable m_offered;
  std::vector<Job*> m_offers;  // in the order offered, until each one's finish
  std::atomic<uint64_t> m_earliest_open{UINT64_MAX};
  bool m_stopping = false;
  std::vector<std::thread> m_helpers;
};

}  // namespace xk
