#include "modules/transfer/peer_verdict.h"

#include <algorithm>
#include <cstdio>

#include "core/metric_catalog.h"

namespace xk {

namespace {

bool measured(const PeerMatrix& matrix, size_t a, size_t b) {
  return a < matrix.size() && b < matrix[a].size() && matrix[a][b].state == PeerCellState::measured;
}

bool measuredEitherWay(const PeerMatrix& matrix, size_t a, size_t b) {
  return measured(matrix, a, b) || measured(matrix, b, a);
}

int32_t gpuIndexAt(const std::vector<int32_t>& gpu_indices, size_t position) {
  return position < gpu_indices.size() ? gpu_indices[position] : static_cast<int32_t>(position);
}

std::string gpuLabel(const std::vector<int32_t>& gpu_indices, size_t position) {
  return std::to_string(gpuIndexAt(gpu_indices, position));
}

}  // namespace

PairCheckSummary summarizePairChecks(const PeerMatrix& matrix, size_t c) {
  PairCheckSummary s;
  bool recorded_injected = false;
  bool recorded_wrong = false;
  for (size_t j = 0; j < matrix.size(); ++j) {
    for (size_t k = 0; k < matrix[j].size(); ++k) {
      if (j != c && k != c) continue;
      const PeerCell& cell = matrix[j][k];
      if (cell.state != PeerCellState::measured || cell.rate.check.words == 0) continue;
      const CopyCheck& check = cell.rate.check;
      if (!recorded_injected && (check.injected || (check.wrong > 0 && !recorded_wrong))) {
        s.first_src = j;
        s.first_dst = k;
        s.first_check = check;
        recorded_injected = check.injected;
      }
      s.words_total += check.words;
      s.wrong_total += check.wrong;
      s.injected = s.injected || check.injected;
      if (check.wrong > 0) {
        ++s.pairs_with_wrong;
        recorded_wrong = true;
      }
    }
  }
  return s;
}

std::string pairCheckText(const PairCheckSummary& s, const std::vector<int32_t>& gpu_indices,
                          const InjectSpec& inject) {
  char buf[400];
  const int src = gpuIndexAt(gpu_indices, static_cast<size_t>(s.first_src));
  const int dst = gpuIndexAt(gpu_indices, static_cast<size_t>(s.first_dst));
  if (s.injected) {
    std::snprintf(buf, sizeof buf,
                  "%sword %lld of the GPU%d -> GPU%d round trip XOR'd with 0x%llx after the copy back and before the "
                  "comparison (XK_P2P_INJECT)",
                  kSelfTestBanner, static_cast<long long>(inject.index), src, dst,
                  static_cast<unsigned long long>(inject.mask));
  } else {
    std::snprintf(buf, sizeof buf,
                  "%llu of %llu words came back wrong from the host -> GPU%d -> GPU%d -> host round trip; first: word "
                  "%lld read 0x%016llx, sent 0x%016llx -- either card's memory, the path between them or a host link, "
                  "the round trip does not say which",
                  static_cast<unsigned long long>(s.first_check.wrong),
                  static_cast<unsigned long long>(s.first_check.words), src, dst,
                  static_cast<long long>(s.first_check.first_word),
                  static_cast<unsigned long long>(s.first_check.first_read),
                  static_cast<unsigned long long>(s.first_check.first_sent));
  }
  std::string text = buf;
  if (s.pairs_with_wrong > 1) {
    text += "; " + std::to_string(s.pairs_with_wrong - 1) + " more pair(s) of this card with wrong words";
  }
  return text;
}

std::string peerMatrixLine(MetricMap& metrics, const PeerMatrix& matrix, size_t c,
                           const std::vector<int32_t>& gpu_indices, double budget_s, const InjectSpec& inject) {
  std::string line;
  int32_t peers = 0;
  int32_t failed = 0;
  int32_t over = 0;
  std::vector<double> rates;
  const std::vector<PeerCell> no_row;
  const std::vector<PeerCell>& row = c < matrix.size() ? matrix[c] : no_row;
  for (size_t t = 0; t < row.size(); ++t) {
    const PeerCell& cell = row[t];
    const std::string label = gpuLabel(gpu_indices, t);
    switch (cell.state) {
      case PeerCellState::measured: {
        Measurement m(cell.rate.gbps);
        m.n = static_cast<int32_t>(cell.rate.samples.size());
        m.sd = sampleStdDev(cell.rate.samples);
        m.w = cell.rate.samples;
        setPrecisionMetric(metrics, metric_stem::p2p_gbps_median_, label.c_str(), std::move(m));
        setPrecisionMetric(metrics, metric_stem::p2p_copies_per_sample_count_, label.c_str(),
                           Measurement(cell.rate.copies_per_sample));
        rates.push_back(cell.rate.gbps);
        ++peers;
        char rate[48];
        std::snprintf(rate, sizeof rate, ":%.1fGB/s ", cell.rate.gbps);
        line += "GPU" + label + rate;
        break;
      }
      case PeerCellState::no_p2p: line += "GPU" + label + ":no-p2p "; break;
      case PeerCellState::query_failed:
        line += "GPU" + label + ":query-failed ";
        ++failed;
        break;
      case PeerCellState::enable_failed:
        line += "GPU" + label + ":enable-failed ";
        ++failed;
        break;
      case PeerCellState::copy_error:
        line += "GPU" + label + ":copy-error ";
        ++failed;
        break;
      case PeerCellState::over_budget:
        line += "GPU" + label + ":over-budget ";
        ++over;
        break;
      case PeerCellState::not_run: break;
    }
  }

  setMetricIf(metrics, metric::p2p_peers_count, true, Measurement(peers));
  setMetricIf(metrics, metric::p2p_peers_over_budget_count, true, Measurement(over));
  setMetricIf(metrics, metric::p2p_peers_failed_count, true, Measurement(failed));
  setMetricIf(metrics, metric::p2p_time_budget_s, true, Measurement(budget_s));
  if (!rates.empty() && over == 0 && failed == 0) {
    setMetricIf(metrics, metric::p2p_gbps_floor, true, Measurement(*std::min_element(rates.begin(), rates.end())));
    setMetricIf(metrics, metric::p2p_gbps_peak, true, Measurement(*std::max_element(rates.begin(), rates.end())));
  }
  const PairCheckSummary summary = summarizePairChecks(matrix, c);
  if (summary.words_total != 0) {
    setMetricIf(metrics, metric::p2p_copy_words_compared_count, true, Measurement(static_cast<double>(summary.words_total)));
    setMetricIf(metrics, metric::p2p_copy_mismatches_count, true, Measurement(static_cast<double>(summary.wrong_total)));
  }
  setMetricIf(metrics, metric::p2p_copy_injected_flag, summary.injected, Measurement(1.0));
  if (summary.wrong_total != 0) line = pairCheckText(summary, gpu_indices, inject) + "; " + line;
  return line;
}

PeerCardVerdict judgePeerCard(const PeerMatrix& matrix, size_t c, const std::vector<int32_t>& gpu_indices,
                              const std::vector<bool>& alive, const NvLinkDelta& delta) {
  PeerCardVerdict verdict;
  const bool recovery_warning = delta.valid && delta.delta != 0;
  if (recovery_warning) {
    verdict.note = "nvlink: " + std::to_string(delta.delta) +
                   " link recovery event(s) during the peer copies (after minus before)";
  }
  auto isAlive = [&](size_t i) { return i < alive.size() && alive[i]; };
  int32_t failed_pairs = 0;
  for (size_t j = 0; j < matrix.size(); ++j) {
    for (size_t k = 0; k < matrix[j].size(); ++k) {
      if ((j != c && k != c) || !isAlive(j) || !isAlive(k)) continue;
      const PeerCellState state = matrix[j][k].state;
      if (state != PeerCellState::enable_failed && state != PeerCellState::copy_error) continue;
      if (failed_pairs++ == 0) {
        verdict.failure = Error{
            FailureKind::cuda_error,
            "peer pair GPU" + gpuLabel(gpu_indices, j) + " -> GPU" + gpuLabel(gpu_indices, k) +
                (state == PeerCellState::enable_failed ? ": peer access could not be enabled"
                                                       : ": the timed copy failed") +
                " over a path the driver reported -- the pair was not checked, and the step did not record why"};
      }
    }
  }
  if (failed_pairs >= 2) {
    verdict.failure->context += "; " + std::to_string(failed_pairs - 1) + " more pair(s) of this card failed";
  }
  if (summarizePairChecks(matrix, c).wrong_total != 0) {
    verdict.status = Status::Fail;
    verdict.failure.reset();
  } else if (verdict.failure) {
    verdict.status = Status::Inconclusive;
  } else if (recovery_warning) {
    verdict.status = Status::Warning;
  } else {
    verdict.status = Status::Pass;
  }
  return verdict;
}

bool copiesCoverLinks(const PeerMatrix& matrix, size_t c, const std::vector<LinkPeer>& links,
                      const std::vector<bool>& switch_attached) {
  const size_t n = matrix.size();
  std::vector<bool> direct(n, false);
  for (const LinkPeer& l : links) {
    if (l.peer >= 0 && static_cast<size_t>(l.peer) < n) direct[static_cast<size_t>(l.peer)] = true;
  }
  bool through_switch = false;
  for (size_t i = 0; i < n && i < switch_attached.size(); ++i) {
    if (!direct[i] && switch_attached[i] && i != c && measuredEitherWay(matrix, c, i)) through_switch = true;
  }
  bool counted = false;
  for (const LinkPeer& l : links) {
    if (!l.counted) continue;
    counted = true;
    bool covered = false;
    if (l.peer >= 0 && static_cast<size_t>(l.peer) < n) {
      const size_t p = static_cast<size_t>(l.peer);
      covered = p != c && measuredEitherWay(matrix, c, p);
    } else {
      covered = l.to_switch && through_switch;
    }
    if (!covered) return false;
  }
  return counted;
}

std::vector<LinkPeer> linkPeersOf(const NvLinkReading& reading, size_t c, const std::vector<std::string>& bus_ids) {
  std::vector<LinkPeer> peers;
  peers.reserve(reading.links.size());
  for (const NvLinkEntry& e : reading.links) {
    LinkPeer p;
    p.to_switch = e.remote_type == 2;
    p.counted = e.recovery_state == ReadingState::collected;
    if (!e.remote_bus_id.empty()) {
      for (size_t i = 0; i < bus_ids.size(); ++i) {
        if (i != c && bus_ids[i] == e.remote_bus_id) {
          p.peer = static_cast<int32_t>(i);
          break;
        }
      }
    }
    peers.push_back(p);
  }
  return peers;
}

std::vector<bool> switchAttachedCards(const std::vector<std::vector<LinkPeer>>& links) {
  std::vector<bool> attached(links.size(), false);
  for (size_t i = 0; i < links.size(); ++i) {
    attached[i] = std::any_of(links[i].begin(), links[i].end(), [](const LinkPeer& l) { return l.to_switch; });
  }
  return attached;
}

}  // namespace xk
