#include "hal/sim/sim_collective.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "hal/runtime/gpu_types.h"
#include "hal/sim/sim_card.h"

namespace xk {
namespace {

// The cards of one ncclCommInitAll and the all-reduces they have met in.
struct Clique {
  struct Part {
    const float* send = nullptr;
    float* recv = nullptr;
    size_t count = 0;
    uint64_t start_ns = 0;
  };
  struct Meeting {
    std::vector<Part> parts;
    int arrived = 0;
    int left = 0;
    bool done = false;
    bool hung = false;
    uint64_t end_ns = 0;
  };

  SimMachine* machine = nullptr;
  std::vector<SimCard*> cards;  // by rank
  std::mutex mu;
  std::condition_variable cv;
  std::vector<uint64_t> issued;            // all-reduces queued per rank
  std::vector<bool> aborted;               // per rank
  std::map<uint64_t, Meeting> meetings;    // by all-reduce number (1 for the first)
};

struct Comm {
  std::shared_ptr<Clique> clique;
  int rank = 0;
};

std::atomic<SimMachine*> g_machine{nullptr};
std::mutex g_comms_mu;
// Never destroyed: like the library, the registry holds communicators nobody destroyed until the
// process ends.
std::set<Comm*>& g_comms = *new std::set<Comm*>();

Comm* liveComm(nccl::Comm handle) {
  std::lock_guard<std::mutex> lock(g_comms_mu);
  auto* c = static_cast<Comm*>(handle);
  return g_comms.count(c) ? c : nullptr;
}

SimCard* nvidiaCard(SimMachine& m, int device) { return m.deviceCard(Vendor::NVIDIA, device); }

const char* errorString(int status) {
  switch (status) {
    case 0: return "no error";
    case 1: return "unhandled cuda error (run with NCCL_DEBUG=INFO for details)";
    case 2: return "unhandled system error (run with NCCL_DEBUG=INFO for details)";
    case 3: return "internal error - please report this issue to the NCCL developers";
    case 4: return "invalid argument (run with NCCL_DEBUG=WARN for details)";
    case 5: return "invalid usage (run with NCCL_DEBUG=WARN for details)";
    case 6: return "remote process exited or there was a network error";
    case 7: return "NCCL operation in progress";
  }
  return "unknown result code";
}

int getVersion(int* version) {
  SimMachine* m = g_machine.load();
  if (!version) return nccl::kInvalidArgument;
  *version = m ? m->spec().collective.version : 0;
  return nccl::kSuccess;
}

int commInitAll(nccl::Comm* comms, int count, const int* devices) {
  SimMachine* m = g_machine.load();
  if (!m || !comms || count < 1) return nccl::kInvalidArgument;
  if (m->spec().collective.init_status != 0) return m->spec().collective.init_status;
  auto clique = std::make_shared<Clique>();
  clique->machine = m;
  for (int r = 0; r < count; ++r) {
    SimCard* card = nvidiaCard(*m, devices ? devices[r] : r);
    if (!card) return nccl::kInvalidArgument;
    clique->cards.push_back(card);
  }
  clique->issued.assign(static_cast<size_t>(count), 0);
  clique->aborted.assign(static_cast<size_t>(count), false);
  std::lock_guard<std::mutex> lock(g_comms_mu);
  for (int r = 0; r < count; ++r) {
    auto* c = new Comm{clique, r};
    g_comms.insert(c);
    comms[r] = c;
  }
  return nccl::kSuccess;
}

int commDestroy(nccl::Comm handle) {
  std::lock_guard<std::mutex> lock(g_comms_mu);
  auto* c = static_cast<Comm*>(handle);
  if (!g_comms.erase(c)) return nccl::kInvalidArgument;
  delete c;
  return nccl::kSuccess;
}

int commAbort(nccl::Comm handle) {
  Comm* c = liveComm(handle);
  if (!c) return nccl::kInvalidArgument;
  std::shared_ptr<Clique> clique = c->clique;
  {
    std::lock_guard<std::mutex> lock(clique->mu);
    clique->aborted[static_cast<size_t>(c->rank)] = true;
  }
  clique->cv.notify_all();
  return commDestroy(handle);
}

thread_local int t_group_depth = 0;
int groupStart() {
  ++t_group_depth;
  return nccl::kSuccess;
}
int groupEnd() {
  if (t_group_depth == 0) return nccl::kInvalidUsage;
  --t_group_depth;
  return nccl::kSuccess;
}

// A ring all-reduce sends 2 (n - 1) / n of the buffer over the slowest link of the ring.
uint64_t allReduceNs(const Clique& q, size_t bytes) {
  const size_t n = q.cards.size();
  if (n < 2) return 5000;
  double slowest = 0;
  for (size_t r = 0; r < n; ++r) {
    const double gbps = q.cards[r]->peerGbps(q.cards[(r + 1) % n]->ordinal());
    slowest = slowest == 0 ? gbps : std::min(slowest, gbps);
  }
  const double moved = 2.0 * static_cast<double>(n - 1) / static_cast<double>(n) * static_cast<double>(bytes);
  return 5000 + (slowest > 0 ? static_cast<uint64_t>(moved / slowest) : 0);
}

// Writes every rank's answer: the sum over ranks in rank order, then the faults of this all-reduce.
void reduce(Clique::Meeting& m, const SimCollectiveSpec& spec, uint64_t number) {
  const size_t n = m.parts.size();
  const size_t count = m.parts[0].count;
  std::vector<float> sum(count, 0.0f);
  for (size_t r = 0; r < n; ++r) {
    for (size_t i = 0; i < count; ++i) sum[i] += m.parts[r].send[i];
  }
  for (size_t r = 0; r < n; ++r) {
    std::vector<float> keep;
    for (const SimCollectiveFault& f : spec.faults) {
      if (f.kind == SimCollectiveFault::unwritten_element && static_cast<size_t>(f.rank) == r && f.element < count &&
          (f.nth == 0 || f.nth == number)) {
        keep.push_back(m.parts[r].recv[f.element]);
      }
    }
    std::memmove(m.parts[r].recv, sum.data(), count * sizeof(float));
    size_t k = 0;
    for (const SimCollectiveFault& f : spec.faults) {
      if (static_cast<size_t>(f.rank) != r || f.element >= count || (f.nth != 0 && f.nth != number)) continue;
      float& e = m.parts[r].recv[f.element];
      if (f.kind == SimCollectiveFault::unwritten_element) {
        e = keep[k++];
      } else if (f.kind == SimCollectiveFault::wrong_element) {
        uint32_t bits;
        std::memcpy(&bits, &e, 4);
        bits ^= f.xor_mask;
        std::memcpy(&e, &bits, 4);
      }
    }
  }
}

int allReduce(const void* send, void* recv, size_t count, int datatype, int op, nccl::Comm handle, void* stream) {
  Comm* c = liveComm(handle);
  if (!c) return nccl::kInvalidArgument;
  if (datatype != nccl::kFloat32 || op != nccl::kSum || !send || !recv) return nccl::kInvalidArgument;
  std::shared_ptr<Clique> q = c->clique;
  const int rank = c->rank;
  SimCard* card = q->cards[static_cast<size_t>(rank)];
  auto* s = static_cast<SimStream*>(stream);
  if (!s) s = card->defaultStream();
  if (!card->liveStream(s)) return nccl::kInvalidArgument;
  const size_t bytes = count * sizeof(float);
  if (!card->ownsRange(send, bytes) || !card->ownsRange(recv, bytes)) return nccl::kInvalidArgument;
  uint64_t number = 0;
  {
    std::lock_guard<std::mutex> lock(q->mu);
    number = ++q->issued[static_cast<size_t>(rank)];
  }
  const SimCollectiveSpec& spec = q->machine->spec().collective;
  card->enqueue(s, [q, rank, number, send, recv, count, bytes, card, &spec](uint64_t start) {
    SimClock& clock = q->machine->clock();
    clock.endTurnaround();  // the other cards' work needs the machine's time to run
    std::unique_lock<std::mutex> lock(q->mu);
    Clique::Meeting& m = q->meetings[number];
    const size_t n = q->cards.size();
    if (m.parts.empty()) m.parts.resize(n);
    m.parts[static_cast<size_t>(rank)] = {static_cast<const float*>(send), static_cast<float*>(recv), count, start};
    if (++m.arrived == static_cast<int>(n)) {
      bool hang = false;
      for (const SimCollectiveFault& f : spec.faults) {
        hang = hang || (f.kind == SimCollectiveFault::hang && (f.nth == 0 || f.nth == number));
      }
      uint64_t latest = 0;
      for (const auto& p : m.parts) latest = std::max(latest, p.start_ns);
      m.end_ns = latest + allReduceNs(*q, bytes);
      bool sizes_agree = true;
      for (const auto& p : m.parts) sizes_agree = sizes_agree && p.count == count;
      if (hang) {
        m.hung = true;
      } else {
        SimClockHold hold(clock, m.end_ns);
        if (sizes_agree) reduce(m, spec, number);
        for (SimCard* c : q->cards) c->noteMemoryWrite();
        m.done = true;
      }
      q->cv.notify_all();
    }
    // Waits for the other cards (or an abort, or the machine's release of hangs) without holding
    // the machine's time.
    while (!m.done && !q->aborted[static_cast<size_t>(rank)] && !card->hangsReleased()) {
      q->cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    const bool done = m.done;
    const uint64_t end = m.end_ns;
    if (++m.left == static_cast<int>(n)) q->meetings.erase(number);
    if (!done) {
      if (!q->aborted[static_cast<size_t>(rank)]) card->setSticky(gpu_status::kLaunchFailure);
      return clock.nowNs();
    }
    lock.unlock();
    clock.sleepUntilNs(end);
    card->noteBusy(start, end);
    return end;
  });
  return nccl::kSuccess;
}

}  // namespace

void fillSimulatedCollective(CollectiveLibrary& lib, SimMachine& machine) {
  g_machine.store(&machine);
  lib.module = nullptr;
  lib.name = "simulated";
  lib.ncclGetErrorString = errorString;
  lib.ncclGetVersion = getVersion;
  lib.ncclCommInitAll = commInitAll;
  lib.ncclCommDestroy = commDestroy;
  lib.ncclGroupStart = groupStart;
  lib.ncclGroupEnd = groupEnd;
  lib.ncclAllReduce = allReduce;
  lib.ncclCommAbort = machine.spec().collective.abort ? commAbort : nullptr;
  lib.version = 0;
  getVersion(&lib.version);
}

}  // namespace xk
