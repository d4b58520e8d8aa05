// The peer matrix of the interconnect step: one cell per ordered pair of cards (source row,
// destination column) saying whether the pair has a peer path, whether peer access could be
// enabled and what its timed copy measured. Cards are seen by position only; the runtime is
// reached through four callbacks. Pairs run in round-robin rounds by stride, so each round gives
// every card one outgoing and one incoming pair; the pairs that first cover every card run whatever
// the time budget, the rest are skipped as over budget once it is spent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "core/result.h"
#include "modules/transfer/peer_copy.h"

namespace xk {

enum class PeerPath : int32_t { no_p2p = 0, p2p = 1, query_failed = 2 };

enum class PeerCellState : int32_t {
  not_run = 0,  // the diagonal, a source that is not alive
  measured = 1,
  no_p2p = 2,
  query_failed = 3,
  enable_failed = 4,
  copy_error = 5,
  over_budget = 6,
};

struct PeerCell {
  PeerCellState state = PeerCellState::not_run;
  PeerRate rate;  // meaningful when measured
};

// matrix[source][destination], n x n.
using PeerMatrix = std::vector<std::vector<PeerCell>>;
using PeerPair = std::pair<size_t, size_t>;  // (source, destination)
using PeerPathTable = std::vector<std::vector<PeerPath>>;

// All by card positions a (source) and b (destination); called on the evaluating thread only.
struct PeerCallbacks {
  std::function<PeerPath(size_t a, size_t b)> path;
  std::function<bool(size_t a, size_t b)> enable;
  std::function<Result<PeerRate>(size_t a, size_t b)> rate;
  std::function<double()> elapsed;  // seconds since the step started
};

// Every stride 1..n-1 once, each followed by its reverse, near and far strides alternating; empty
// below two cards.
std::vector<size_t> peerStrides(size_t n);
// For each stride in order, the pairs (i, (i + stride) mod n) for i = 0..n-1.
std::vector<PeerPair> peerPairSchedule(size_t n);
// The scheduled pairs between alive cards with a peer path that give a card its first outgoing or
// its first incoming pair, in schedule order.
std::vector<PeerPair> coveringPairs(const std::vector<PeerPair>& schedule, const std::vector<bool>& alive,
                                    const PeerPathTable& paths);
// The matrix of the cards whose `alive` bit says they may be a source; `budget_s` cuts the pairs
// that are not covering pairs.
PeerMatrix evaluatePeerPairs(const std::vector<bool>& alive, const PeerCallbacks& callbacks, double budget_s);

}  // namespace xk
