#include "modules/transfer/peer_matrix.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace xk::peer_matrix_test {
namespace {

TEST(PeerMatrix, StridesVisitEveryDistanceOnceWithItsReverseNext) {
  const struct {
    size_t n;
    std::vector<size_t> strides;
  } cases[] = {
      {0, {}},
      {1, {}},
      {2, {1}},
      {3, {1, 2}},
      {4, {1, 3, 2}},
      {5, {1, 4, 2, 3}},
      {8, {1, 7, 4, 3, 5, 2, 6}},
      {16, {1, 15, 8, 7, 9, 2, 14, 6, 10, 3, 13, 5, 11, 4, 12}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(peerStrides(c.n), c.strides);
  }
  for (size_t n = 2; n <= 16; ++n) {
    SCOPED_TRACE(n);
    const std::vector<size_t> strides = peerStrides(n);
    std::vector<size_t> sorted = strides;
    std::sort(sorted.begin(), sorted.end());
    std::vector<size_t> every(n - 1);
    for (size_t s = 1; s < n; ++s) every[s - 1] = s;
    EXPECT_EQ(sorted, every);
    const std::vector<PeerPair> schedule = peerPairSchedule(n);
    EXPECT_EQ(schedule.size(), n * (n - 1));
    EXPECT_EQ(std::set<PeerPair>(schedule.begin(), schedule.end()).size(), schedule.size());
  }
}

TEST(PeerMatrix, FourCardsAreScheduledInRoundsByStride) {
  const std::vector<PeerPair> want = {{0, 1}, {1, 2}, {2, 3}, {3, 0}, {0, 3}, {1, 0},
                                      {2, 1}, {3, 2}, {0, 2}, {1, 3}, {2, 0}, {3, 1}};
  EXPECT_EQ(peerPairSchedule(4), want);
}

// Callbacks over a table of paths; records the order in which pairs were enabled.
struct FakeFabric {
  explicit FakeFabric(size_t n) : paths(n, std::vector<PeerPath>(n, PeerPath::p2p)) {}
  PeerCallbacks callbacks() {
    PeerCallbacks cb;
    cb.path = [this](size_t a, size_t b) {
      queried.emplace_back(a, b);
      return paths[a][b];
    };
    cb.enable = [this](size_t a, size_t b) {
      enabled.emplace_back(a, b);
      return std::find(refuse_enable.begin(), refuse_enable.end(), PeerPair{a, b}) == refuse_enable.end();
    };
    cb.rate = [this](size_t a, size_t b) -> Result<PeerRate> {
      if (std::find(copy_fails.begin(), copy_fails.end(), PeerPair{a, b}) != copy_fails.end()) {
        return Error{FailureKind::cuda_error, "copy failed"};
      }
      PeerRate r;
      r.gbps = 10.0 * static_cast<double>(a) + static_cast<double>(b);
      return r;
    };
    cb.elapsed = [this] { return elapsed_s; };
    return cb;
  }
  PeerPathTable paths;
  std::vector<PeerPair> refuse_enable;
  std::vector<PeerPair> copy_fails;
  std::vector<PeerPair> queried;
  std::vector<PeerPair> enabled;
  double elapsed_s = 0;
};

std::string states(const PeerMatrix& m) {
  std::string s;
  for (const auto& row : m) {
    for (const PeerCell& cell : row) s += "-MNQECO"[static_cast<int>(cell.state)];
    s += '|';
  }
  return s;
}

TEST(PeerMatrix, CellsTellEachWayAPairCanEnd) {
  // M measured, N no path, Q query failed, E enable failed, C copy error, O over budget, - not run.
  struct Case {
    const char* name;
    size_t n;
    std::vector<bool> alive;
    double elapsed_s;
    double budget_s;
    std::vector<std::pair<PeerPair, PeerPath>> paths;
    std::vector<PeerPair> refuse_enable;
    std::vector<PeerPair> copy_fails;
    const char* want;
  };
  const Case cases[] = {
      {"one card runs nothing", 1, {true}, 0, 180, {}, {}, {}, "-|"},
      {"two cards run both ways even with the budget spent", 2, {true, true}, 500, 1, {}, {}, {}, "-M|M-|"},
      {"a spent budget leaves the first round of four", 4, {true, true, true, true}, 2, 1, {}, {}, {},
       "-MOO|O-MO|OO-M|MOO-|"},
      {"a budget not yet spent measures every pair", 4, {true, true, true, true}, 10, 180, {}, {}, {},
       "-MMM|M-MM|MM-M|MMM-|"},
      {"a dead card sends nothing but is still sent to", 3, {true, true, false}, 0, 180, {}, {}, {}, "-MM|M-M|---|"},
      {"paths keep their states whatever the budget", 3, {true, true, true}, 500, 1,
       {{{0, 1}, PeerPath::no_p2p}, {{0, 2}, PeerPath::query_failed}}, {}, {}, "-NQ|O-M|MM-|"},
      {"failed enables and copies", 3, {true, true, true}, 0, 180, {}, {{0, 1}}, {{1, 2}}, "-EM|M-C|MM-|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeFabric fabric(c.n);
    for (const auto& [pair, path] : c.paths) fabric.paths[pair.first][pair.second] = path;
    fabric.refuse_enable = c.refuse_enable;
    fabric.copy_fails = c.copy_fails;
    fabric.elapsed_s = c.elapsed_s;
    const PeerMatrix m = evaluatePeerPairs(c.alive, fabric.callbacks(), c.budget_s);
    EXPECT_EQ(states(m), c.want);
    for (const auto& [a, b] : fabric.queried) EXPECT_TRUE(c.alive[a]) << "queried a dead source " << a;
  }
}

TEST(PeerMatrix, CoveringPairsRunFirstAndAFailedEnablePromotesNoOther) {
  FakeFabric fabric(4);
  fabric.paths[1][2] = PeerPath::no_p2p;  // card 1's first outgoing and card 2's first incoming are gone
  fabric.refuse_enable = {{0, 1}};
  fabric.elapsed_s = 1000;
  const PeerMatrix m = evaluatePeerPairs({true, true, true, true}, fabric.callbacks(), 180);
  // Stride 1 without (1,2) covers all but card 1's outgoing and card 2's incoming pair: (1,0) and
  // (3,2) of stride 3 add them. The refused (0,1) still counts as card 1's incoming pair, so (2,1)
  // is not promoted and falls to the spent budget.
  const std::vector<PeerPair> want_first = {{0, 1}, {2, 3}, {3, 0}, {1, 0}, {3, 2}};
  ASSERT_GE(fabric.enabled.size(), want_first.size());
  EXPECT_EQ(std::vector<PeerPair>(fabric.enabled.begin(), fabric.enabled.begin() + 5), want_first);
  EXPECT_EQ(m[0][1].state, PeerCellState::enable_failed);
  EXPECT_EQ(m[2][1].state, PeerCellState::over_budget);
  EXPECT_EQ(m[1][2].state, PeerCellState::no_p2p);
}

}  // namespace
}  // namespace xk::peer_matrix_test
