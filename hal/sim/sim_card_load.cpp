// The card's busy time and the load other processes put on it (sim_shared_load.h), and the
// temperature its load gives.
#include "hal/sim/sim_card.h"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

#include "hal/sim/sim_shared_load.h"

namespace xk {

void SimCard::noteBusy(uint64_t start_ns, uint64_t end_ns, double load) {
  std::lock_guard<std::mutex> lock(m_busy_mu);
  noteBusyLocked(start_ns, end_ns, load);
}

void SimCard::noteBusyLocked(uint64_t start_ns, uint64_t end_ns, double load) {
  if (end_ns <= start_ns) return;
  ++m_busy_changes;
  constexpr uint64_t kKeepNs = uint64_t{120} * 1000000000;
  load = std::clamp(load, 0.0, 1.0);
  // Joined to the last span only where the two touch: a span noted late may lie wholly before it.
  if (!m_busy.empty() && start_ns <= m_busy.back().end && end_ns >= m_busy.back().start &&
      load == m_busy.back().load) {
    m_busy.back().end = std::max(m_busy.back().end, end_ns);
    m_busy.back().start = std::min(m_busy.back().start, start_ns);
  } else {
    m_busy.push_back(BusySpan{start_ns, end_ns, load});
  }
  while (m_busy.size() > 1 && m_busy.front().end + kKeepNs < end_ns) m_busy.pop_front();
  while (m_busy.size() > 65536) m_busy.pop_front();
}

void SimCard::openBusy(const void* owner, uint64_t start_ns) {
  std::lock_guard<std::mutex> lock(m_busy_mu);
  m_open_busy[owner] = start_ns;
  ++m_busy_changes;
}

void SimCard::closeBusy(const void* owner) {
  std::lock_guard<std::mutex> lock(m_busy_mu);
  m_open_busy.erase(owner);
  ++m_busy_changes;
}

void SimCard::shareBusy(uint64_t start_ns, uint64_t end_ns, double load) const {
  if (end_ns <= start_ns) return;
  const uint64_t now = m_clock->nowNs();
  const int64_t host_now = monotonicNs();
  auto hostAt = [&](uint64_t t) {
    return host_now - static_cast<int64_t>(static_cast<double>(now > t ? now - t : 0) / m_clock->scale());
  };
  const int64_t end = end_ns == UINT64_MAX ? SharedBusySpan::kOpenEnd : hostAt(end_ns);
  shareSimLoad(m_load_key, SharedBusySpan{hostAt(start_ns), end, load});
}

void SimCard::takeSharedLoad() {
  const SharedLoad load = takeSharedSimLoad(m_load_key);
  if (!load.looked) return;
  const uint64_t now = m_clock->nowNs();
  const int64_t host_now = monotonicNs();
  // A child's host time maps back from now at the machine's pace. This card's clock may have stood
  // still meanwhile, so a time never maps before the last look: what a child wrote since then
  // happened since then.
  const uint64_t floor = std::min(m_shared_looked_ns, now);
  auto machineAt = [&](int64_t t) {
    const double back = static_cast<double>(std::max<int64_t>(host_now - t, 0)) * m_clock->scale();
    const uint64_t at = back >= static_cast<double>(now) ? uint64_t{0} : now - static_cast<uint64_t>(back);
    return std::max(at, floor);
  };
  std::lock_guard<std::mutex> lock(m_busy_mu);
  std::map<std::string, SharedOpen> open;
  for (const auto& [file, host_start] : load.open) {
    auto was = m_shared_open.find(file);
    open[file] = was != m_shared_open.end() && was->second.host_start == host_start
                     ? was->second
                     : SharedOpen{host_start, machineAt(host_start)};
  }
  // An open span that ended (its child closed it or is gone) keeps what it counted up to the last
  // look; what its closing span adds since then follows.
  for (const auto& [file, was] : m_shared_open) {
    auto still = open.find(file);
    if (still == open.end() || still->second.host_start != was.host_start) noteBusyLocked(was.machine_start, floor, 1);
  }
  for (const SharedBusySpan& span : load.closed) noteBusyLocked(machineAt(span.start_ns), machineAt(span.end_ns), span.load);
  m_shared_open = std::move(open);
  ++m_busy_changes;
  m_shared_looked_ns = now;
}

uint64_t SimCard::busyNs(uint64_t from_ns, uint64_t to_ns) const {
  std::lock_guard<std::mutex> lock(m_busy_mu);
  // Streams overlap, and spans come in no set order (a stream's work noted after a later one's, a
  // child's mapped back, work still open since before them): each instant counts once.
  std::vector<std::pair<uint64_t, uint64_t>> spans;
  auto add = [&](uint64_t start, uint64_t end) {
    const uint64_t lo = std::max(start, from_ns);
    const uint64_t hi = std::min(end, to_ns);
    if (hi > lo) spans.emplace_back(lo, hi);
  };
  for (const BusySpan& span : m_busy) add(span.start, span.end);
  for (const auto& [owner, start] : m_open_busy) add(start, to_ns);
  for (const auto& [file, open] : m_shared_open) add(open.machine_start, to_ns);
  std::sort(spans.begin(), spans.end());
  uint64_t total = 0;
  uint64_t covered = from_ns;
  for (const auto& [start, end] : spans) {
    const uint64_t lo = std::max(start, covered);
    if (end > lo) {
      total += end - lo;
      covered = end;
    }
  }
  return total;
}

void SimCard::setTemperatureReader(const void* owner, std::function<double()> reader) {
  std::lock_guard<std::mutex> lock(m_temperature_mu);
  m_temperature_owner = owner;
  m_temperature_reader = std::move(reader);
}

void SimCard::clearTemperatureReader(const void* owner) {
  std::lock_guard<std::mutex> lock(m_temperature_mu);
  if (m_temperature_owner != owner) return;
  m_temperature_owner = nullptr;
  m_temperature_reader = nullptr;
}

std::optional<double> SimCard::edgeTemperatureC() const {
  std::function<double()> reader;
  {
    std::lock_guard<std::mutex> lock(m_temperature_mu);
    reader = m_temperature_reader;
  }
  if (!reader) return std::nullopt;
  return reader();
}

double SimCard::busyResponse(uint64_t now_ns, double tau_s) const {
  if (!(tau_s > 0)) return 0;
  std::lock_guard<std::mutex> lock(m_busy_mu);
  BusyResponseMemo* slot = &m_response_memo[0];
  for (BusyResponseMemo& memo : m_response_memo) {
    if (!memo.valid || memo.tau_s != tau_s) continue;
    if (memo.changes == m_busy_changes && memo.now_ns == now_ns) return memo.value;
    slot = &memo;
  }
  if (slot->valid && slot->tau_s != tau_s && !m_response_memo[1].valid) slot = &m_response_memo[1];
  slot->value = busyResponseLocked(now_ns, tau_s);
  slot->valid = true;
  slot->changes = m_busy_changes;
  slot->now_ns = now_ns;
  slot->tau_s = tau_s;
  return slot->value;
}

double SimCard::busyResponseLocked(uint64_t now_ns, double tau_s) const {
  double sum = 0;
  const double now = static_cast<double>(now_ns) / 1e9;
  for (const BusySpan& span : m_busy) {
    if (span.start >= now_ns) continue;
    const double start = static_cast<double>(span.start) / 1e9;
    const double end = static_cast<double>(std::min(span.end, now_ns)) / 1e9;
    sum += span.load * (std::exp(-(now - end) / tau_s) - std::exp(-(now - start) / tau_s));
  }
  auto open = [&](uint64_t start_ns) {
    if (start_ns < now_ns) sum += 1 - std::exp(-(now - static_cast<double>(start_ns) / 1e9) / tau_s);
  };
  for (const auto& [owner, start_ns] : m_open_busy) open(start_ns);
  for (const auto& [file, shared] : m_shared_open) open(shared.machine_start);
  return std::clamp(sum, 0.0, 1.0);
}

}  // namespace xk
