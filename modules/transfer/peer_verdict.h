// Judging every card from the filled peer matrix: the card's one-line matrix of outgoing pairs with
// its p2p metrics, the round trips of every pair it took part in (both directions), whether the
// peer copies crossed every NVLink whose recovery counter is read, and the card's verdict: Fail for
// wrong words, Inconclusive for an enabled pair whose copy failed between two live cards, Warning
// for NVLink recovery events during the copies, Pass otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/inject_spec.h"
#include "core/result.h"
#include "hal/telemetry/telemetry.h"
#include "modules/check_toolkit.h"
#include "modules/transfer/nvlink_snapshot.h"
#include "modules/transfer/peer_matrix.h"

namespace xk {

// The round trips of one card's pairs, as source or destination.
struct PairCheckSummary {
  uint64_t words_total = 0;
  uint64_t wrong_total = 0;
  bool injected = false;
  int32_t pairs_with_wrong = 0;
  uint64_t first_src = 0;  // matrix positions of the recorded pair
  uint64_t first_dst = 0;
  CopyCheck first_check;   // the recorded pair's trip: the injected one, else the first with wrong words
};

// One NVLink of a card: the run's card at its far end (-1 when none), whether the far end is a
// switch, and whether its recovery counter was read.
struct LinkPeer {
  int32_t peer = -1;
  bool to_switch = false;
  bool counted = false;
};

struct PeerCardVerdict {
  Status status = Status::Pass;
  std::string note;  // the recovery-event piece, or empty
  std::optional<Error> failure;
};

// Cells of row or column c that were measured and compared words, visited row by row.
PairCheckSummary summarizePairChecks(const PeerMatrix& matrix, size_t c);

// The self-test sentence when the summary's recorded pair was injected, else the wrong-word count
// and first wrong word of that pair; cards are named by `gpu_indices`.
std::string pairCheckText(const PairCheckSummary& summary, const std::vector<int32_t>& gpu_indices,
                          const InjectSpec& inject);

// Card c's evidence line ("GPU1:24.3GB/s GPU2:no-p2p ..."), led by the round trips' text when a
// word came back wrong; writes the per-peer and p2p summary metrics into `metrics`.
std::string peerMatrixLine(MetricMap& metrics, const PeerMatrix& matrix, size_t c,
                           const std::vector<int32_t>& gpu_indices, double budget_s, const InjectSpec& inject);

// Card c's verdict from the matrix, the cards that could be a source and the recovery delta.
PeerCardVerdict judgePeerCard(const PeerMatrix& matrix, size_t c, const std::vector<int32_t>& gpu_indices,
                              const std::vector<bool>& alive, const NvLinkDelta& delta);

// True when card c has links whose recovery counter is read and a measured copy crossed each of
// them: one with the card at the far end, or, for a link to a switch, one with a switch-attached
// card that is not a direct peer.
bool copiesCoverLinks(const PeerMatrix& matrix, size_t c, const std::vector<LinkPeer>& links,
                      const std::vector<bool>& switch_attached);

// Card c's links in reading order, each far end matched to a run card by its PCI bus id.
std::vector<LinkPeer> linkPeersOf(const NvLinkReading& reading, size_t c, const std::vector<std::string>& bus_ids);

// Bit i: card i has a link to a switch.
std::vector<bool> switchAttachedCards(const std::vector<std::vector<LinkPeer>>& links);

}  // namespace xk
