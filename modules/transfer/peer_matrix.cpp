#include "modules/transfer/peer_matrix.h"

#include <algorithm>

namespace xk {

std::vector<size_t> peerStrides(size_t n) {
  std::vector<size_t> strides;
  if (n < 2) return strides;
  std::vector<size_t> base{1};
  size_t h = n / 2;
  if (h > 1) base.push_back(h--);
  size_t low = 2;
  bool high = true;
  while (low <= h) {
    base.push_back(high ? h-- : low++);
    high = !high;
  }
  for (size_t s : base) {
    strides.push_back(s);
    if (n - s != s) strides.push_back(n - s);
  }
  return strides;
}

std::vector<PeerPair> peerPairSchedule(size_t n) {
  std::vector<PeerPair> pairs;
  for (size_t s : peerStrides(n)) {
    for (size_t i = 0; i < n; ++i) pairs.emplace_back(i, (i + s) % n);
  }
  return pairs;
}

std::vector<PeerPair> coveringPairs(const std::vector<PeerPair>& schedule, const std::vector<bool>& alive,
                                    const PeerPathTable& paths) {
  const size_t n = alive.size();
  std::vector<bool> has_out(n, false);
  std::vector<bool> has_in(n, false);
  std::vector<PeerPair> covering;
  for (const PeerPair& p : schedule) {
    const auto [a, b] = p;
    if (a >= n || b >= n || !alive[a] || !alive[b] || paths[a][b] != PeerPath::p2p) continue;
    if (!has_out[a] || !has_in[b]) covering.push_back(p);
    has_out[a] = true;
    has_in[b] = true;
  }
  return covering;
}

PeerMatrix evaluatePeerPairs(const std::vector<bool>& alive, const PeerCallbacks& callbacks, double budget_s) {
  const size_t n = alive.size();
  PeerMatrix matrix(n, std::vector<PeerCell>(n));
  const std::vector<PeerPair> schedule = peerPairSchedule(n);
  PeerPathTable paths(n, std::vector<PeerPath>(n, PeerPath::no_p2p));
  for (const auto& [a, b] : schedule) {
    if (alive[a]) paths[a][b] = callbacks.path(a, b);
  }

  const std::vector<PeerPair> covering = coveringPairs(schedule, alive, paths);
  std::vector<PeerPair> order = covering;
  for (const PeerPair& p : schedule) {
    if (std::find(covering.begin(), covering.end(), p) == covering.end()) order.push_back(p);
  }
  const size_t covering_count = covering.size();

  for (size_t k = 0; k < order.size(); ++k) {
    const auto [a, b] = order[k];
    if (!alive[a]) continue;
    PeerCell& cell = matrix[a][b];
    if (paths[a][b] == PeerPath::no_p2p) {
      cell.state = PeerCellState::no_p2p;
    } else if (paths[a][b] == PeerPath::query_failed) {
      cell.state = PeerCellState::query_failed;
    } else if (k >= covering_count && callbacks.elapsed() >= budget_s) {
      cell.state = PeerCellState::over_budget;
    } else if (!callbacks.enable(a, b)) {
      cell.state = PeerCellState::enable_failed;
    } else {
      Result<PeerRate> rate = callbacks.rate(a, b);
      if (rate) {
        cell.state = PeerCellState::measured;
        cell.rate = std::move(rate).value();
      } else {
        cell.state = PeerCellState::copy_error;
      }
    }
  }
  return matrix;
}

}  // namespace xk
