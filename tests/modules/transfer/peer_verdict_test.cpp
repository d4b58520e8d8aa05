#include "modules/transfer/peer_verdict.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/metric_catalog.h"

namespace xk::peer_verdict_test {
namespace {

PeerMatrix emptyMatrix(size_t n) { return PeerMatrix(n, std::vector<PeerCell>(n)); }

void measure(PeerMatrix& m, size_t a, size_t b, double gbps, CopyCheck check = {}) {
  m[a][b].state = PeerCellState::measured;
  m[a][b].rate.gbps = gbps;
  m[a][b].rate.samples = {gbps};
  m[a][b].rate.copies_per_sample = 2;
  m[a][b].rate.check = check;
}

CopyCheck cleanTrip() {
  CopyCheck c;
  c.words = 1000;
  return c;
}

CopyCheck wrongTrip(uint64_t wrong, int64_t first_word) {
  CopyCheck c = cleanTrip();
  c.wrong = wrong;
  c.first_word = first_word;
  c.first_read = 0x11;
  c.first_sent = 0x10;
  return c;
}

double metric(const MetricMap& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? -1 : it->second.v;
}

const std::vector<int32_t> kIndices = {0, 1, 2, 3};
const std::vector<bool> kAllAlive = {true, true, true, true};

TEST(PeerVerdict, MatrixLineNamesEveryOutgoingPairAndWithholdsTheFloorWhenOneWasCut) {
  PeerMatrix m = emptyMatrix(4);
  m[0][1].state = PeerCellState::measured;
  m[0][1].rate.gbps = 24.31;
  m[0][1].rate.samples = {24.0, 24.31, 24.62};
  m[0][1].rate.copies_per_sample = 3;
  m[0][2].state = PeerCellState::no_p2p;
  m[0][3].state = PeerCellState::over_budget;
  MetricMap metrics;
  const std::string line = peerMatrixLine(metrics, m, 0, {4, 5, 6, 7}, 180, InjectSpec{});
  EXPECT_EQ(line, "GPU5:24.3GB/s GPU6:no-p2p GPU7:over-budget ");
  const Measurement& rate = metrics.at("p2p_gbps_median_5");
  EXPECT_DOUBLE_EQ(rate.v, 24.31);
  EXPECT_EQ(rate.n, 3);
  EXPECT_NEAR(rate.sd, 0.31, 1e-9);
  EXPECT_EQ(rate.w, (std::vector<double>{24.0, 24.31, 24.62}));
  EXPECT_EQ(metric(metrics, "p2p_copies_per_sample_count_5"), 3);
  EXPECT_EQ(metric(metrics, "p2p_peers_count"), 1);
  EXPECT_EQ(metric(metrics, "p2p_peers_over_budget_count"), 1);
  EXPECT_EQ(metric(metrics, "p2p_peers_failed_count"), 0);
  EXPECT_EQ(metric(metrics, "p2p_time_budget_s"), 180);
  EXPECT_EQ(metrics.count("p2p_gbps_floor"), 0u);
  EXPECT_EQ(metrics.count("p2p_gbps_peak"), 0u);
  EXPECT_EQ(metrics.count("p2p_copy_words_compared_count"), 0u);  // no round trip ran
}

TEST(PeerVerdict, MatrixLineCountsFailedPairsAndPublishesFloorAndPeakOfAFullRow) {
  PeerMatrix m = emptyMatrix(3);
  measure(m, 0, 1, 24.31, cleanTrip());
  measure(m, 0, 2, 48.0, cleanTrip());
  MetricMap full;
  EXPECT_EQ(peerMatrixLine(full, m, 0, kIndices, 30, InjectSpec{}), "GPU1:24.3GB/s GPU2:48.0GB/s ");
  EXPECT_EQ(metric(full, "p2p_gbps_floor"), 24.31);
  EXPECT_EQ(metric(full, "p2p_gbps_peak"), 48.0);
  EXPECT_EQ(metric(full, "p2p_copy_words_compared_count"), 2000);
  EXPECT_EQ(metric(full, "p2p_copy_mismatches_count"), 0);
  EXPECT_EQ(full.at("p2p_gbps_median_1").sd, -1);  // one sample has no spread

  m[0][2].state = PeerCellState::copy_error;
  m[1][0].state = PeerCellState::enable_failed;
  m[2][0].state = PeerCellState::query_failed;
  MetricMap cut;
  EXPECT_EQ(peerMatrixLine(cut, m, 0, kIndices, 30, InjectSpec{}), "GPU1:24.3GB/s GPU2:copy-error ");
  EXPECT_EQ(metric(cut, "p2p_peers_failed_count"), 1);
  EXPECT_EQ(cut.count("p2p_gbps_floor"), 0u);
  MetricMap other;
  EXPECT_EQ(peerMatrixLine(other, m, 2, kIndices, 30, InjectSpec{}), "GPU0:query-failed ");
  EXPECT_EQ(metric(other, "p2p_peers_failed_count"), 1);
}

TEST(PeerVerdict, WrongWordsInAPairTowardTheCardLeadItsLineAndFailIt) {
  PeerMatrix m = emptyMatrix(3);
  measure(m, 0, 1, 20, cleanTrip());
  measure(m, 1, 2, 20, cleanTrip());
  measure(m, 2, 0, 20, wrongTrip(3, 17));
  measure(m, 1, 0, 20, wrongTrip(1, 5));
  MetricMap metrics;
  const std::string line = peerMatrixLine(metrics, m, 0, kIndices, 180, InjectSpec{});
  EXPECT_EQ(line,
            "1 of 1000 words came back wrong from the host -> GPU1 -> GPU0 -> host round trip; first: word 5 read "
            "0x0000000000000011, sent 0x0000000000000010 -- either card's memory, the path between them or a host "
            "link, the round trip does not say which; 1 more pair(s) of this card with wrong words; GPU1:20.0GB/s ");
  EXPECT_EQ(metric(metrics, "p2p_copy_words_compared_count"), 3000);
  EXPECT_EQ(metric(metrics, "p2p_copy_mismatches_count"), 4);
  EXPECT_EQ(judgePeerCard(m, 0, kIndices, kAllAlive, {}).status, Status::Fail);
  MetricMap clean;
  EXPECT_EQ(peerMatrixLine(clean, m, 1, kIndices, 180, InjectSpec{}).rfind("1 of 1000 words", 0), 0u);
}

TEST(PeerVerdict, TheInjectedPairMarksBothItsCards) {
  PeerMatrix m = emptyMatrix(3);
  measure(m, 2, 1, 20, wrongTrip(2, 9));
  CopyCheck injected = wrongTrip(1, 0);
  injected.injected = true;
  measure(m, 0, 1, 20, injected);
  measure(m, 1, 2, 20, cleanTrip());
  const InjectSpec spec{0, 0xff};
  for (size_t card : {0, 1}) {
    SCOPED_TRACE(card);
    MetricMap metrics;
    const std::string line = peerMatrixLine(metrics, m, card, kIndices, 180, spec);
    EXPECT_EQ(line.rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: word 0 of the GPU0 -> GPU1 "
                         "round trip XOR'd with 0xff after the copy back and before the comparison (XK_P2P_INJECT)",
                         0),
              0u)
        << line;
    EXPECT_EQ(metric(metrics, "p2p_copy_injected_flag"), 1);
    EXPECT_EQ(judgePeerCard(m, card, kIndices, kAllAlive, {}).status, Status::Fail);
  }
  MetricMap untouched;
  peerMatrixLine(untouched, m, 2, kIndices, 180, spec);
  EXPECT_EQ(untouched.count("p2p_copy_injected_flag"), 0u);
}

TEST(PeerVerdict, WrongWordsOutrankFailedPairsWhichOutrankRecoveryEvents) {
  struct Case {
    const char* name;
    std::vector<std::pair<PeerPair, PeerCellState>> cells;
    bool wrong_words;
    std::vector<bool> alive;
    NvLinkDelta delta;
    Status want;
    const char* want_failure;  // "" = none
    const char* want_note;
  };
  const char* kFailedPair =
      "peer pair GPU0 -> GPU1: the timed copy failed over a path the driver reported -- the pair was not checked, and "
      "the step did not record why";
  const char* kThree = "nvlink: 3 link recovery event(s) during the peer copies (after minus before)";
  const std::string two_failed =
      "peer pair GPU2 -> GPU0: peer access could not be enabled over a path the driver reported -- the pair was not "
      "checked, and the step did not record why; 1 more pair(s) of this card failed";
  const Case cases[] = {
      {"clean", {}, false, kAllAlive, {}, Status::Pass, "", ""},
      {"recovery events", {}, false, kAllAlive, {3, true}, Status::Warning, "", kThree},
      {"a delta of 0", {}, false, kAllAlive, {0, true}, Status::Pass, "", ""},
      {"an invalid delta", {}, false, kAllAlive, {3, false}, Status::Pass, "", ""},
      {"a failed copy", {{{0, 1}, PeerCellState::copy_error}}, false, kAllAlive, {3, true}, Status::Inconclusive,
       kFailedPair, kThree},
      {"two failed pairs",
       {{{2, 0}, PeerCellState::enable_failed}, {{3, 0}, PeerCellState::copy_error}},
       false, kAllAlive, {3, true}, Status::Inconclusive, two_failed.c_str(), kThree},
      {"wrong words drop the failure", {{{0, 1}, PeerCellState::copy_error}}, true, kAllAlive, {3, true}, Status::Fail,
       "", kThree},
      {"a dead partner's pair does not count", {{{0, 1}, PeerCellState::copy_error}}, false,
       {true, false, true, true}, {}, Status::Pass, "", ""},
      {"paths and budget never make a card inconclusive",
       {{{0, 1}, PeerCellState::no_p2p}, {{0, 2}, PeerCellState::query_failed}, {{0, 3}, PeerCellState::over_budget}},
       false, kAllAlive, {}, Status::Pass, "", ""},
      {"another card's failed pair", {{{1, 2}, PeerCellState::copy_error}}, false, kAllAlive, {}, Status::Pass, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerMatrix m = emptyMatrix(4);
    for (const auto& [pair, state] : c.cells) m[pair.first][pair.second].state = state;
    if (c.wrong_words) measure(m, 3, 0, 20, wrongTrip(1, 0));
    const PeerCardVerdict v = judgePeerCard(m, 0, kIndices, c.alive, c.delta);
    EXPECT_EQ(v.status, c.want);
    EXPECT_EQ(v.failure ? v.failure->context : "", c.want_failure);
    if (v.failure) {
      EXPECT_EQ(v.failure->kind, FailureKind::cuda_error);
    }
    EXPECT_EQ(v.note, c.want_note);
  }
}

TEST(PeerVerdict, RecoveryEventsCountOnlyWhenTheCopiesCrossedEveryReadLink) {
  // Cards 0 and 1 are joined directly; cards 2 and 3 hang on a switch, as does one link of card 0.
  const LinkPeer to1{1, false, true};
  const LinkPeer unread_to1{1, false, false};
  const LinkPeer to_switch{-1, true, true};
  const std::vector<bool> switched = {true, false, true, true};
  struct Case {
    const char* name;
    std::vector<LinkPeer> links;
    std::vector<PeerPair> measured;
    bool want;
  };
  const Case cases[] = {
      {"a copy to the direct peer", {to1}, {{0, 1}}, true},
      {"a copy from the direct peer", {to1}, {{1, 0}}, true},
      {"no copy with the direct peer", {to1}, {{0, 2}}, false},
      {"an unread link needs no copy", {to1, unread_to1}, {{1, 0}}, true},
      {"no link read at all", {unread_to1}, {{0, 1}}, false},
      {"no links", {}, {{0, 1}}, false},
      {"a switch link crossed by a copy to a switched card", {to1, to_switch}, {{0, 1}, {3, 0}}, true},
      {"a switch link with copies only to the direct peer", {to1, to_switch}, {{0, 1}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PeerMatrix m = emptyMatrix(4);
    for (const auto& [a, b] : c.measured) measure(m, a, b, 20);
    EXPECT_EQ(copiesCoverLinks(m, 0, c.links, switched), c.want);
  }
}

TEST(PeerVerdict, LinksAreMatchedToRunCardsByTheirFarEndsBusId) {
  NvLinkReading r;
  auto entry = [](const char* bus, int32_t type, bool read) {
    NvLinkEntry e;
    e.remote_bus_id = bus;
    e.remote_type = type;
    e.recovery_state = read ? ReadingState::collected : ReadingState::not_supported;
    return e;
  };
  r.links = {entry("00000000:02:00.0", 1, true), entry("00000000:01:00.0", 1, true), entry("", 2, false),
             entry("00000000:09:00.0", 1, true)};
  const std::vector<std::string> bus = {"00000000:01:00.0", "00000000:02:00.0", "00000000:02:00.0"};
  const std::vector<LinkPeer> peers = linkPeersOf(r, 0, bus);
  ASSERT_EQ(peers.size(), 4u);
  EXPECT_EQ(peers[0].peer, 1);  // the first matching card
  EXPECT_EQ(peers[1].peer, -1);  // the card itself is never its own peer
  EXPECT_EQ(peers[2].peer, -1);
  EXPECT_TRUE(peers[2].to_switch);
  EXPECT_FALSE(peers[2].counted);
  EXPECT_EQ(peers[3].peer, -1);
  EXPECT_TRUE(peers[3].counted);
  EXPECT_EQ(switchAttachedCards({peers, {}, {LinkPeer{0, false, true}}}), (std::vector<bool>{true, false, false}));
}

}  // namespace
}  // namespace xk::peer_verdict_test
