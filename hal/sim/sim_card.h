// One simulated card: its memory, its streams and events, and its fault state. Used by the
// simulated runtime (sim_runtime.cpp) and the simulated telemetry. Its members are defined by what
// they model: sim_card.cpp (its life and leak report), sim_card_memory.cpp (allocations, pages,
// partitions and DRAM counters), sim_card_range_memory.cpp (memory held as pattern ranges),
// sim_card_faults.cpp (faults, hangs and sticky errors), sim_card_links.cpp (copies and link
// rates), sim_card_load.cpp (busy time, shared load, temperature) and sim_card_streams.cpp
// (streams, events and the worker loop; their records are sim_stream.h).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "hal/runtime/gpu_kernel.h"
#include "hal/sim/sim_clock.h"
#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_ranges.h"
#include "hal/sim/sim_stream.h"

namespace xk {

class SimCard;

// Lets hung work go; shared by every card of a machine.
struct SimHangGate {
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;
  void wait() {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return released; });
  }
};

class SimCard {
 public:
  SimCard(SimCardSpec spec, int ordinal, std::shared_ptr<SimClock> clock, std::shared_ptr<SimHangGate> hangs);
  ~SimCard();

  const SimCardSpec& spec() const { return m_spec; }
  int ordinal() const { return m_ordinal; }  // the device number within its vendor
  SimClock& clock() { return *m_clock; }

  // Memory. Offsets are byte positions in the card's memory. As a driver does, the card keeps the
  // memory it frees for its next allocations and clears none of it: an allocation holds whatever
  // its bytes last held. The pages of its first keptBytes() stay in this computer's memory once
  // written; freed pages beyond them go back to the host (and read as zeros when allocated again).
  int allocate(void** ptr, size_t bytes);
  int release(void* ptr);
  bool ownsRange(const void* ptr, size_t bytes) const;  // inside one live allocation
  // Zeroes bytes of this card's memory: whole pages go back to the host (they read as zeros), kept
  // ones too, so a large buffer cleared to 0 costs no host memory until something writes it.
  void zeroRange(void* ptr, size_t bytes);
  // The bytes from the start of the card's memory whose pages it keeps when freed: its share of
  // this computer's memory (see `setMemoryBudget`), none before a share is known.
  uint64_t keptBytes() const;
  uint64_t totalBytes() const { return m_spec.vram_bytes; }
  // The card's address range, totalBytes long, every byte of it readable; null when the host
  // could not reserve it.
  const std::byte* memoryBase() const { return m_base; }
  // What is left of the card's budget (see `setMemoryBudget`).
  uint64_t freeBytes() const;
  // The bytes the card lets allocate in all: its own memory less the driver's reserve (or the
  // description's free_bytes), cut to `host_share` (a share of this computer's RAM, since
  // simulated memory is host memory). The memory it keeps when freed is the same share, also on a
  // range card, whose budget the share does not cut, and at most `kept_share` (the card's part of
  // what the machine's cards keep together); UINT64_MAX is no share.
  void setMemoryBudget(uint64_t host_share, uint64_t kept_share = UINT64_MAX);
  // The budget was cut by the host's share; says so once on stderr, on the first call.
  void noteBudgetCut();
  // The memory partition holding the address (addresses interleave over the card's partitions, one
  // per 32 bits of its memory bus, in 4 KiB steps); -1 when the address is not the card's.
  int partitionOf(const void* ptr) const;
  int partitionCount() const { return m_spec.mem_bus_bits >= 64 ? m_spec.mem_bus_bits / 32 : 2; }
  // The DRAM read bytes each partition carries when each of the addresses is read `reads` times
  // (one 32-byte sector a read); false when an address is not the card's.
  bool dramReadsOf(const void* const* addresses, size_t count, uint64_t reads, std::vector<double>* per_partition) const;
  // The card's DRAM read counters: the bytes each partition carried for the launches whose kernels
  // declare their reads (KernelInfo::dram_reads), since the card was made. A range profiler reads them.
  void countDramReads(const KernelInfo& kernel, const void* args);
  std::vector<double> dramReadCounters() const;
  // The address lies in an allocation placed in system memory (the spill fault).
  bool inSystemMemory(const void* ptr) const;

  // Memory held as pattern ranges (the description's "memory": "ranges"): null on a dense card.
  SimRangeMemory* ranges() { return m_ranges.get(); }
  // [ptr, ptr + bytes) of this card is about to be written whole (by a copy or a memset).
  void prepareOverwrite(void* ptr, size_t bytes);
  // A memset of [ptr, ptr + bytes) of this card: to 0 through `zeroRange`; to another byte on a
  // range card as a span of that byte (from 1 MiB on: smaller buffers are set in place).
  void setBytes(void* ptr, uint8_t value, size_t bytes);
  // A copy of [src, src + bytes) of card `from` (this one too, when the two do not overlap) into
  // [dst, dst + bytes) of this card that keeps the spans of a source held as ranges as spans; false
  // when it cannot (the caller moves the bytes): a card that is not a range card, a source held
  // densely, offsets at different places in a word, or a fault that corrupts the copy's words.
  bool copyRanges(const SimCard& from, void* dst, const void* src, size_t bytes);
  // Copies [src, src + bytes) of this card's memory to host memory at dst.
  void readOut(void* dst, const void* src, size_t bytes) const;
  // [src, src + bytes) of this range card reads as zeros and no span covers it: its bytes are
  // looked at where they lie, without copying them anywhere. False on a dense card.
  bool readsZero(const void* src, size_t bytes) const;
  // Before a kernel without a range twin runs on a range card: the allocations its arguments
  // point into are materialised. False, with the reason, when one holds more ranges than this
  // computer could hold densely.
  bool serveDense(const void* args, size_t args_size, std::string* why);

  // Fault accounting of one runtime call: 0 to go on, else the status to answer. May block
  // for a hang. `work` calls count towards a device loss.
  // `peer`: the other card's runtime index when the call concerns one, else -1.
  // With `hangs`, a hang is not waited out here: *hangs is set and 0 answered, for callers whose
  // hang is work that never completes rather than a call that never returns.
  int enter(std::string_view call, bool work, int peer = -1, bool* hangs = nullptr);
  // A silently lost card: calls succeed and do nothing.
  bool silentlyLost() const { return m_silent_lost.load(); }
  // The error a failed asynchronous operation left on the card (sticky), 0 when none.
  int stickyError() const { return m_sticky.load(); }
  void setSticky(int status) {
    int expected = 0;
    m_sticky.compare_exchange_strong(expected, status);
  }
  // A kernel that failed on the card: leaves `status` sticky and keeps the first failure's text
  // ("kernel <name>: <cause>"), which `kernelFailure` answers (empty when none failed).
  void failKernel(int status, std::string text) {
    {
      std::lock_guard<std::mutex> lock(m_fault_mu);
      if (m_kernel_failure.empty()) m_kernel_failure = std::move(text);
    }
    setSticky(status);
  }
  // A device_lost fault that names this kernel and this run of it (nth 0: the first): the status
  // the card is lost with, else 0.
  int kernelLosesCard(std::string_view name, uint64_t run) const;
  // From now on every call to the card fails with `status`, and the work in flight fails with it.
  void loseCard(int status);
  std::string kernelFailure() const {
    std::lock_guard<std::mutex> lock(m_fault_mu);
    return m_kernel_failure;
  }

  // Decaying cells at machine time now_ns: a cell that kept its value for its fault's after_s has
  // its bit flipped (once per value); a changed value starts its time. Called before each launch
  // and copy runs, and after each that writes the card's memory.
  void decayCells(uint64_t now_ns);
  // The memory clock the card runs locked at (0: not locked), set by its telemetry's lock; memory
  // faults with a locked_mhz act only at that clock.
  void setLockedMemoryClock(uint32_t mhz) { m_locked_mhz = mhz; }
  uint32_t lockedMemoryClock() const { return m_locked_mhz.load(); }

  // The card's edge temperature as its telemetry device reads it now, for faults that only a hot
  // card shows. The device installs its reader for as long as it lives (`owner` names it, so a
  // device only removes its own); with none installed the card reads as not hot (nothing).
  void setTemperatureReader(const void* owner, std::function<double()> reader);
  void clearTemperatureReader(const void* owner);
  std::optional<double> edgeTemperatureC() const;
  // Memory faults after a write of [ptr, ptr + bytes) (all of memory when bytes is 0 and ptr null).
  void afterWrite(const void* ptr, size_t bytes);
  // Before and after a kernel: snapshots the bytes of flipping cells, then applies the memory
  // faults and the kernel's wrong-output faults.
  std::vector<uint8_t> snapshotFlipCells() const;
  // Counts a run of the kernel and answers its number (1 for the first run).
  uint64_t countKernelRun(std::string_view name);
  bool kernelHangs(std::string_view name, uint64_t run) const;
  // Counts a copy of the direction (a CopyKind value) and answers whether it moves nothing.
  // `peer`: the other card of a copy between two cards, else -1.
  bool dropsCopy(int copy_kind, int peer = -1);
  // A copy of `bytes` between this card and `peer` crossed their link: raises its recovery count
  // per the card's nvlink_recovery faults.
  void noteLinkTraffic(int peer, uint64_t bytes);
  // Recovery events counted on the link to `peer`.
  uint64_t linkRecoveries(int peer) const;
  void afterKernel(const KernelInfo& kernel, const void* args, uint64_t run, const std::vector<uint8_t>& before);
  // Kernel faults: the factor on a kernel's modelled time (1 when none), whether this run does
  // nothing, and the status a launch call answers (0 to go on; counts the launch).
  double kernelSlowFactor(std::string_view name) const;
  bool kernelNoExec(std::string_view name, uint64_t run) const;
  int refusesLaunch(std::string_view name);
  // The card's wave matrix instructions read fragments by a wrong layout.
  bool hasWrongFragmentLayout() const;
  // Activity: the card ran a kernel over [start_ns, end_ns) of machine time.
  // `load`: the share of the card's full load the work draws (1 for most kernels; see
  // KernelInfo::load).
  void noteBusy(uint64_t start_ns, uint64_t end_ns, double load = 1);
  // Work of `owner` (a graphics device) queued from start_ns and not yet seen complete: the card
  // reads busy from then on, until `closeBusy` of the owner (its span then goes to `noteBusy`).
  void openBusy(const void* owner, uint64_t start_ns);
  void closeBusy(const void* owner);
  // Load this process put on the card that the card's other processes must see (a graphics burn
  // run by a child process): shared with the parent process, in the host's time. An end of
  // UINT64_MAX: busy from start_ns on, until a later span.
  void shareBusy(uint64_t start_ns, uint64_t end_ns, double load = 1) const;
  // Takes the load this process's children shared for the card since the last call, as activity
  // on this card's clock. Readers of the card's activity call it first.
  void takeSharedLoad();
  // Nanoseconds of [from_ns, to_ns) in which a kernel ran.
  uint64_t busyNs(uint64_t from_ns, uint64_t to_ns) const;
  // The card's activity at now_ns through a first-order lag of time constant tau_s: 0 for a card
  // that never ran, approaching 1 under steady load (how power and heat follow the load).
  double busyResponse(uint64_t now_ns, double tau_s) const;
  // Copies from this card to device `to` (of the same vendor) come out corrupted per fault.
  void afterPeerCopy(int to, void* dst, size_t bytes) const;

  // Writes to the card's memory: every operation that may change it (a memset, a copy into it, a
  // kernel of its vendor) counts one, so a copy can tell that nothing changed since an earlier one.
  void noteMemoryWrite() { ++m_write_epoch; }
  // A copy of `bytes` from `src` (on `from`) into `dst` on this card finds its bytes already there
  // when the last copy that moved bytes into this card was the same and neither card's memory was
  // written since. Only for cards without memory faults, whose writes must all be seen.
  bool copyAlreadyHolds(const void* dst, const void* src, size_t bytes, const SimCard& from) const;
  // Records a copy that moved its bytes into this card (after its write was counted).
  void noteCopyMoved(const void* dst, const void* src, size_t bytes, const SimCard& from);

  double hostGbps() const;
  double peerGbps(int peer) const;
  bool peerRefused(int peer) const;

  // Peer access of this card to `peer`.
  std::set<int>& peerAccess() { return m_peer_access; }

  // Streams and events.
  SimStream* defaultStream() { return m_default.get(); }
  SimStream* createStream(bool blocking);
  void retireStream(SimStream* s);
  bool liveStream(const SimStream* s) const;
  // Queues work; answers the ticket that completes with it. With a copy's key, `*repeat` is set
  // (before the work can start) when the copy repeats the stream's pending last one.
  uint64_t enqueue(SimStream* s, std::function<uint64_t(uint64_t start_ns)> run, const SimCopyKey* key = nullptr,
                   bool* repeat = nullptr);
  // The card has faults that act on what is written to its memory.
  bool hasMemoryFaults() const;
  // The blocking waits of the host. The machine's clock stands still from the moment the awaited
  // work is done through the waiting thread's turnaround (see SimClock), so the host's wake-up
  // (milliseconds on a loaded host, microseconds beside a card) never shows as the card standing idle.
  void waitTicket(SimStream* s, uint64_t ticket);
  bool ticketDone(const SimStream* s, uint64_t ticket) const;
  bool streamIdle(const SimStream* s) const;
  // Waits until every stream of the card has finished what was queued so far.
  void drain();
  SimEvent* createEvent(unsigned flags);
  bool destroyEvent(SimEvent* e);
  bool liveEvent(const SimEvent* e) const;

  // Per-kernel dynamic shared memory limit set through the function attribute.
  int maxDynamicShared(const KernelInfo* k) const;
  void setMaxDynamicShared(const KernelInfo* k, int bytes);

  std::vector<std::string> leaks() const;
  void hangForever() { m_hangs->wait(); }
  bool hangsReleased() const {
    std::lock_guard<std::mutex> lock(m_hangs->mu);
    return m_hangs->released;
  }

 private:
  // A host thread blocked in a wait; `hold` is the clock hold a finishing task takes for it.
  // Each waiter is woken alone, when its own condition may hold: a card with many streams and
  // waiters would otherwise wake every one of them at the end of every task.
  struct Waiter {
    std::function<bool()> done;  // called with m_mu held
    uint64_t hold = 0;
    std::condition_variable woken;
  };
  // Blocks (with m_mu held through `lock`) until done(); see waitTicket.
  void waitFor(std::unique_lock<std::mutex>& lock, const std::function<bool()>& done);
  void workerLoop(SimStream* s);
  bool depsDone(const SimStream::Task& t) const;
  // With m_mu held: wakes the workers of the streams whose next task may now start.
  void wakeReadyWorkersLocked();
  void startWorker(SimStream* s);

  SimCardSpec m_spec;
  int m_ordinal;
  std::shared_ptr<SimClock> m_clock;
  std::shared_ptr<SimHangGate> m_hangs;

  // Memory: an address range reserved at the card's size; allocations are first fit.
  std::byte* m_base = nullptr;
  std::unique_ptr<SimRangeMemory> m_ranges;
  mutable std::mutex m_mem_mu;
  mutable std::mutex m_counter_mu;
  std::vector<double> m_dram_read_bytes;  // per partition
  std::map<uint64_t, uint64_t> m_allocs;  // offset -> bytes
  std::set<uint64_t> m_spilled;           // offsets of allocations in system memory
  uint64_t m_used = 0;
  uint64_t m_budget = 0;
  uint64_t m_kept = 0;  // see keptBytes
  bool m_budget_cut = false;
  std::atomic<bool> m_budget_said{false};

  // Streams and events; the mutex also guards every queue.
  mutable std::mutex m_mu;
  std::vector<Waiter*> m_waiters;
  std::unique_ptr<SimStream> m_default;
  std::vector<std::unique_ptr<SimStream>> m_streams;  // created ones, live or retired
  std::set<const SimStream*> m_live_streams;
  std::vector<std::unique_ptr<SimEvent>> m_events;
  std::vector<std::unique_ptr<SimEvent>> m_retired_events;
  std::map<const KernelInfo*, int> m_dyn_shared;

  // Faults.
  mutable std::mutex m_fault_mu;
  std::map<std::string, uint64_t, std::less<>> m_call_uses;
  // By kernel name, looked up without a string made at every launch.
  std::map<std::string, uint64_t, std::less<>> m_kernel_runs;
  std::map<int, uint64_t> m_copy_uses;
  uint64_t m_launch_calls = 0;
  std::map<std::string, uint64_t, std::less<>> m_kernel_launch_calls;  // by kernel name
  std::map<int, double> m_link_recoveries;  // peer -> events
  // Kernel activity, ordered by start and merged where runs overlap; old intervals are dropped.
  mutable std::mutex m_busy_mu;
  struct BusySpan {
    uint64_t start = 0;
    uint64_t end = 0;
    double load = 1;
  };
  std::deque<BusySpan> m_busy;
  std::map<const void*, uint64_t> m_open_busy;  // owner -> start of its work still going on
  void noteBusyLocked(uint64_t start_ns, uint64_t end_ns, double load);  // m_busy_mu held
  double busyResponseLocked(uint64_t now_ns, double tau_s) const;        // m_busy_mu held
  struct SharedOpen {
    int64_t host_start = 0;     // as its child wrote it
    uint64_t machine_start = 0;  // on this card's clock
  };
  std::map<std::string, SharedOpen> m_shared_open;  // a child's open span, by the child's file
  uint64_t m_busy_changes = 0;  // changes of m_busy, m_open_busy and m_shared_open so far
  // busyResponse's last answers, one per time constant: the readings of one moment (a held clock's)
  // ask for the same figure several times, each a sum over the whole busy record.
  struct BusyResponseMemo {
    bool valid = false;
    uint64_t changes = 0;
    uint64_t now_ns = 0;
    double tau_s = 0;
    double value = 0;
  };
  mutable BusyResponseMemo m_response_memo[2];
  uint64_t m_shared_looked_ns = 0;                 // this card's time at the last look for children's load
  std::string m_load_key;  // the card's name in load files shared between processes
  uint64_t m_work_calls = 0;
  int m_lost_status = 0;
  std::atomic<bool> m_silent_lost{false};
  std::atomic<int> m_sticky{0};
  std::atomic<uint32_t> m_locked_mhz{0};
  mutable std::mutex m_temperature_mu;
  const void* m_temperature_owner = nullptr;
  std::function<double()> m_temperature_reader;
  std::map<size_t, uint64_t> m_flip_writes;  // fault position -> writes seen
  struct DecayCell {
    uint8_t value = 0;
    uint64_t since_ns = 0;
    bool flipped = false;
  };
  std::map<size_t, DecayCell> m_decay;  // fault position -> the cell's kept value
  // A faulty cell's byte, through the range model where there is one.
  uint8_t cellByte(uint64_t off) const;
  void setCellByte(uint64_t off, uint8_t value);
  std::string m_kernel_failure;
  std::set<int> m_peer_access;
  std::atomic<uint64_t> m_write_epoch{0};
  struct MovedCopy {
    const void* dst = nullptr;
    const void* src = nullptr;
    size_t bytes = 0;
    const SimCard* from = nullptr;
    uint64_t epoch = 0;       // this card's, after the copy
    uint64_t from_epoch = 0;  // the source card's
  };
  mutable std::mutex m_moved_mu;
  MovedCopy m_last_moved;
};

}  // namespace xk
