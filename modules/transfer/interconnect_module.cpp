#include "modules/transfer/interconnect_module.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <utility>

#include "core/check_environment.h"
#include "core/clock.h"
#include "core/inject_spec.h"
#include "core/metric_catalog.h"
#include "hal/runtime/card_runtime.h"
#include "hal/telemetry/telemetry.h"
#include "modules/card_ordinal.h"
#include "modules/card_workers.h"
#include "modules/check_toolkit.h"
#include "modules/gpu_owners.h"
#include "modules/step_specs.h"
#include "modules/transfer/nvlink_snapshot.h"
#include "modules/transfer/peer_copy.h"
#include "modules/transfer/peer_matrix.h"
#include "modules/transfer/peer_verdict.h"

namespace xk {

namespace {

// Appends an evidence piece: trailing blanks go, then "; " when something stands before it.
void appendPiece(std::string& evidence, const std::string& piece) {
  while (!evidence.empty() && evidence.back() == ' ') evidence.pop_back();
  if (!evidence.empty()) evidence += "; ";
  evidence += piece;
}

// The rate callback's state: the pinned host buffer and the pattern words every pair's round trip
// shares (made on the first pair) and whether the injector has hit a pair.
struct PairRig {
  explicit PairRig(GpuRuntime& rt) : host(rt) {}
  PinnedBuffer<uint64_t> host;
  std::vector<uint64_t> pattern;
  bool host_attempted = false;
  int host_status = gpu_status::kSuccess;
  bool injected = false;
};

// The NVLink counters of a card's reading after the matrix, with the "links read" piece when not
// every link's recovery counter could be read.
void publishNvLinkCounters(GpuModuleResult& entry, const NvLinkReading& reading, const std::vector<LinkPeer>& links,
                           size_t card_count) {
  if (reading.state != ReadingState::collected) return;
  MetricMap& m = entry.metrics;
  setMetricIf(m, metric::nvlink_links_count, true, Measurement(reading.link_count));
  setMetricIf(m, metric::nvlink_active_count, true, Measurement(reading.active_links));
  if (reading.counters_state == ReadingState::collected) {
    auto total = [](ReadingState state, uint64_t value) {
      return std::make_pair(state == ReadingState::collected, Measurement(static_cast<double>(value)));
    };
    auto [replay_ok, replay] = total(reading.replay_state, reading.replay_total);
    auto [recovery_ok, recovery] = total(reading.recovery_state, reading.recovery_total);
    auto [crc_ok, crc] = total(reading.crc_state, reading.crc_total);
    auto [ecc_ok, ecc] = total(reading.ecc_state, reading.ecc_total);
    setMetricIf(m, metric::nvlink_replay_corrected_count, replay_ok, replay);
    setMetricIf(m, metric::nvlink_recovery_events_count, recovery_ok, recovery);
    setMetricIf(m, metric::nvlink_crc_corrected_count, crc_ok, crc);
    setMetricIf(m, metric::nvlink_lane_ecc_corrected_count, ecc_ok, ecc);

    uint32_t read = 0;
    uint32_t faulty = 0;
    const NvLinkEntry* worst = nullptr;
    for (const NvLinkEntry& e : reading.links) {
      if (e.recovery_state != ReadingState::collected) continue;
      ++read;
      if (e.recovery != 0) ++faulty;
      if (worst == nullptr || e.recovery > worst->recovery) worst = &e;
    }
    if (reading.link_count >= 1 && read >= reading.link_count) {
      setMetricIf(m, metric::nvlink_links_with_faults_count, true, Measurement(faulty));
    } else {
      char piece[64];
      std::snprintf(piece, sizeof piece, "nvlink-recovery-read:%u/%u", read, reading.link_count);
      appendPiece(entry.evidence, piece);
    }
    if (worst != nullptr && worst->recovery != 0) {
      setMetricIf(m, metric::nvlink_worst_link_code, true, Measurement(worst->link));
      setMetricIf(m, metric::nvlink_worst_link_faults_count_peak, true,
                  Measurement(static_cast<double>(worst->recovery)));
    }
  }
  int32_t to_peer = 0;
  int32_t to_switch = 0;
  for (size_t i = 0; i < reading.links.size() && i < links.size(); ++i) {
    if (reading.links[i].remote_bus_id.empty()) continue;
    const int32_t peer = links[i].peer;
    if (peer >= 0 && static_cast<size_t>(peer) < card_count) {
      ++to_peer;
    } else {
      ++to_switch;
    }
  }
  if (to_peer + to_switch >= 1) {
    setMetricIf(m, metric::nvlink_links_to_peer_gpu_count, true, Measurement(to_peer));
    setMetricIf(m, metric::nvlink_links_to_switch_count, true, Measurement(to_switch));
  }
}

NvLinkReading unsupportedNvLink() {
  NvLinkReading r;
  r.state = ReadingState::not_supported;
  return r;
}

}  // namespace

double peerTimeBudget(const TestConfig& config) {
  return config.p2p_time_budget_s > 0 ? config.p2p_time_budget_s : kDefaultPeerBudgetS;
}

ModuleResult runInterconnect(GpuRuntime& rt, const TestConfig& config, const std::vector<GpuContext>& cards) {
  const int64_t start_ns = clock().nowNs();
  const size_t n = cards.size();
  std::vector<int> ordinals;
  std::vector<int32_t> gpu_indices;
  std::vector<NvLinkSnapshot> snapshots;
  for (const GpuContext& gpu : cards) {
    ordinals.push_back(cudaOrdinal(gpu));
    gpu_indices.push_back(gpu.index);
  }
  for (const GpuContext& gpu : cards) snapshots.push_back(nvlinkRecoverySnapshot(gpu.telemetry));

  // Each card's own copy, all cards at once; a worker writes only its own entry.
  std::vector<Result<PeerRate>> own_copies(n, Result<PeerRate>(Error{FailureKind::inconclusive, "own copy not measured"}));
  ModuleResult result =
      runOnEveryCard(interconnectStep().name, cards, "interconnect worker", [&](size_t i, GpuModuleResult&) {
        own_copies[i] = peerCopyTiming(rt, ordinals[i], ordinals[i], config, nullptr, nullptr, InjectSpec{}, 0);
      });
  std::vector<bool> alive(n);
  for (size_t i = 0; i < n; ++i) alive[i] = own_copies[i].ok();

  const InjectSpec inject = parseInjectSpec(checkEnv(kP2pInjectVariable), kP2pInjectVariable, "word", "0 or 1000:ff");
  PairRig rig(rt);
  PeerCallbacks callbacks;
  callbacks.path = [&](size_t a, size_t b) {
    int can = 0;
    if (rt.deviceCanAccessPeer(&can, ordinals[a], ordinals[b]) != gpu_status::kSuccess) {
      rt.getLastError();
      return PeerPath::query_failed;
    }
    return can != 0 ? PeerPath::p2p : PeerPath::no_p2p;
  };
  callbacks.enable = [&](size_t a, size_t b) {
    if (rt.setDevice(ordinals[a]) != gpu_status::kSuccess) return false;
    const int st = rt.deviceEnablePeerAccess(ordinals[b], 0);
    rt.getLastError();
    return st == gpu_status::kSuccess || st == gpu_status::kPeerAccessAlreadyEnabled;
  };
  callbacks.rate = [&](size_t a, size_t b) {
    if (!rig.host_attempted) {
      rig.host_attempted = true;
      const uint64_t words = std::min(config.buffer_bytes, kPeerCheckWindowBytes) / sizeof(uint64_t);
      rig.host_status = rig.host.allocate(words, kHostAllocPortable);
      if (rig.host_status == gpu_status::kSuccess) rig.pattern = copyPatternWords(words);
    }
    const bool have_host = rig.host_status == gpu_status::kSuccess;
    const InjectSpec pair_inject = have_host && a == 0 && !rig.injected ? inject : InjectSpec{};
    const uint64_t offset = peerWindowOffset(a, b, n, config.buffer_bytes);
    Result<PeerRate> rate = peerCopyTiming(rt, ordinals[a], ordinals[b], config, have_host ? rig.host.get() : nullptr,
                                           rig.pattern.data(), pair_inject, offset);
    rig.injected = rig.injected || (pair_inject.index >= 0 && rate.ok());
    if (rt.setDevice(ordinals[a]) == gpu_status::kSuccess) rt.deviceDisablePeerAccess(ordinals[b]);
    rt.getLastError();
    return rate;
  };
  callbacks.elapsed = [start_ns] { return static_cast<double>(clock().nowNs() - start_ns) / 1e9; };

  const double budget = peerTimeBudget(config);
  const PeerMatrix matrix = evaluatePeerPairs(alive, callbacks, budget);

  if (inject.index >= 0 && !rig.injected) {
    std::fprintf(stderr,
                 "XK_P2P_INJECT is set, but the first card sent no timed pair with a round trip -- nothing was "
                 "injected, so a clean result below proves nothing about the detector.\n");
  }
  std::string host_note;
  if (rig.host_attempted && rig.host_status != gpu_status::kSuccess) {
    host_note = "peer round trips not compared: no pinned host buffer (" + gpuErrorText(rt, rig.host_status) + ")";
  }

  std::vector<std::string> bus_ids;
  std::vector<NvLinkReading> readings;
  std::vector<std::vector<LinkPeer>> link_peers;
  for (const GpuContext& gpu : cards) bus_ids.push_back(gpu.props.pci_bus_id);
  for (size_t i = 0; i < n; ++i) {
    readings.push_back(cards[i].telemetry ? cards[i].telemetry->nvlink() : unsupportedNvLink());
    link_peers.push_back(readings[i].state == ReadingState::collected ? linkPeersOf(readings[i], i, bus_ids)
                                                                      : std::vector<LinkPeer>{});
  }
  const std::vector<bool> switch_attached = switchAttachedCards(link_peers);

  for (size_t i = 0; i < n; ++i) {
    GpuModuleResult& entry = result.per_gpu[i];
    entry.gpu_index = gpu_indices[i];
    if (entry.failure) continue;  // the worker ended on a host exception
    if (!own_copies[i]) {
      entry.status = Status::Inconclusive;
      entry.failure = own_copies[i].error();
      continue;
    }
    setMetricIf(entry.metrics, metric::device_to_device_gbps_median, true, Measurement(own_copies[i]->gbps));
    entry.evidence = peerMatrixLine(entry.metrics, matrix, i, gpu_indices, budget, inject);
    if (!host_note.empty()) appendPiece(entry.evidence, host_note);
    publishNvLinkCounters(entry, readings[i], link_peers[i], n);

    NvLinkDelta delta = nvlinkRecoveryDelta(snapshots[i], nvlinkSnapshotOf(readings[i]));
    if (!copiesCoverLinks(matrix, i, link_peers[i], switch_attached)) delta = NvLinkDelta{};
    setMetricIf(entry.metrics, metric::p2p_nvlink_fault_delta_count, delta.valid,
                Measurement(static_cast<double>(delta.delta)));

    PeerCardVerdict verdict = judgePeerCard(matrix, i, gpu_indices, alive, delta);
    entry.status = verdict.status;
    if (verdict.failure) entry.failure = std::move(verdict.failure);
    if (!verdict.note.empty()) appendPiece(entry.evidence, verdict.note);
  }
  result.status = n >= 2 ? worstStatus(result.per_gpu) : Status::Inconclusive;
  return result;
}

}  // namespace xk

namespace xk::cuda {

std::string InterconnectModule::name() const { return interconnectStep().name; }

ModuleResult InterconnectModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  return runInterconnect(runtimeOf(cards, Vendor::NVIDIA), config, cards);
}

}  // namespace xk::cuda

namespace xk::rocm {

std::string InterconnectModule::name() const { return interconnectStep().name; }

ModuleResult InterconnectModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  return runInterconnect(runtimeOf(cards, Vendor::AMD), config, cards);
}

}  // namespace xk::rocm
