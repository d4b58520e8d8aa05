#include "modules/transfer/bandwidth_check.h"

#include <cstddef>
#include <cstring>
#include <memory>
#include <utility>

#include "core/metric_catalog.h"
#include "hal/telemetry/live_sample.h"
#include "modules/card_ordinal.h"
#include "modules/card_workers.h"
#include "modules/gpu_owners.h"
#include "modules/step_specs.h"
#include "modules/transfer/copy_round_trip.h"
#include "modules/transfer/timed_copy.h"

namespace xk {

namespace {

// Everything a card's measurement holds from allocation to its end.
struct CardResources {
  // Binds each owner to the runtime without allocating, so a setup that fails halfway destroys
  // only what it obtained. Members are destroyed in reverse order: the events and the stream go
  // before the buffers.
  explicit CardResources(GpuRuntime& rt)
      : device_src(rt), device_dst(rt), host(rt), latch(rt), stream(rt), start(rt), stop(rt) {}
  DeviceBuffer<std::byte> device_src;
  DeviceBuffer<std::byte> device_dst;
  PinnedBuffer<std::byte> host;
  PinnedBuffer<int32_t> latch;
  StreamOwner stream;
  EventOwner start;
  EventOwner stop;
};

// Generation and width have separate states, so one can be published when the other could not be
// read.
bool linkGenRead(const PcieLinkReading& link) {
  return link.state == ReadingState::collected && link.current_gen_state == ReadingState::collected;
}
bool linkWidthRead(const PcieLinkReading& link) {
  return link.state == ReadingState::collected && link.current_width_state == ReadingState::collected;
}

// One range test on the rate decides both keys, so a copy count is never set as valid beside a
// rate that is not.
void publishCopyRate(MetricMap& metrics, const CopyRate& rate, uint16_t rate_id, uint16_t copies_id) {
  const bool ok = !outsideZeroToMax(rate.gbps, kMaxPublishedGbps);
  setMetricIf(metrics, rate_id, ok, Measurement(rate.gbps));
  setMetricIf(metrics, copies_id, ok, Measurement(static_cast<double>(rate.copies_per_sample)));
}

// A failed or out-of-range rate is dropped before either callback runs, so no label appears
// without a usable rate. Each callback is optional.
void reportLiveRate(const TestConfig& config, const Result<CopyRate>& rate, const char* direction) {
  if (!rate || outsideZeroToMax(rate->gbps, kMaxPublishedGbps)) return;
  if (config.on_stress_label) config.on_stress_label(direction);
  if (config.on_live_telemetry) {
    LiveTelemetry live;
    live.rate = rate->gbps;
    live.has_rate = true;
    std::strncpy(live.rate_unit, "GB/s", sizeof live.rate_unit - 1);
    config.on_live_telemetry(live);
  }
}

// One card's turn at the round trip, held from taking it until it is given back or the holder is
// left, by a throw as well as by a return.
class RoundTripTurn {
 public:
  RoundTripTurn() = default;
  RoundTripTurn(const RoundTripTurn&) = delete;
  RoundTripTurn& operator=(const RoundTripTurn&) = delete;
  ~RoundTripTurn() { giveBack(); }

  void take(RoundTripTurns* turns) {
    if (!turns) return;
    turns->acquire();
    m_turns = turns;
  }
  void giveBack() {
    if (m_turns) std::exchange(m_turns, nullptr)->release();
  }

 private:
  RoundTripTurns* m_turns = nullptr;
};

}  // namespace

Result<CopyCheck> concludeBandwidth(const BandwidthReadings& r, MetricMap& metrics, std::string* rate_note) {
  // Checked in the order the directions ran. After a hang the later directions still hold their
  // default errors, but the hang's own error stands earlier and is the one returned.
  for (const Result<CopyRate>* rate : {&r.host_to_device, &r.device_to_host, &r.device_to_device}) {
    if (!rate->ok()) return rate->error();
  }
  if (!r.round_trip) return r.round_trip.error();
  const CopyCheck& check = *r.round_trip;

  bool publish_rates = true;
  // Without a collected link reading there is no ceiling to compare with, and the rates are
  // published untested. The on-card rate is never compared, since that copy does not cross the
  // host link.
  if (r.link_after.state == ReadingState::collected && r.topology == MemoryTopology::dedicated) {
    const double ceiling = pcieLinkCeilingGbps(r.link_after);
    const char* above = nullptr;
    double rate = 0;
    if (aboveLinkCeiling(r.host_to_device->gbps, ceiling)) {
      above = "host-to-GPU";
      rate = r.host_to_device->gbps;
    } else if (aboveLinkCeiling(r.device_to_host->gbps, ceiling)) {
      above = "GPU-to-host";
      rate = r.device_to_host->gbps;
    }
    if (above != nullptr) {
      std::string text = linkCeilingText(above, rate, ceiling);
      // Returns before the first metric is set, so a rejected rate leaves the map as it was.
      if (check.wrong == 0) return Error{FailureKind::cuda_error, std::move(text)};
      // The ceiling makes the rates untrusted, not the words that came back wrong.
      if (rate_note) *rate_note = std::move(text);
      publish_rates = false;
    }
  }

  if (publish_rates) {
    publishCopyRate(metrics, *r.host_to_device, metric::host_to_device_gbps_median,
                    metric::host_to_device_copies_per_sample_count);
    publishCopyRate(metrics, *r.device_to_host, metric::device_to_host_gbps_median,
                    metric::device_to_host_copies_per_sample_count);
    publishCopyRate(metrics, *r.device_to_device, metric::device_to_device_gbps_median,
                    metric::device_to_device_copies_per_sample_count);
  }
  setMetricIf(metrics, metric::buffer_bytes, true, Measurement(static_cast<double>(r.buffer_bytes)));
  setMetricIf(metrics, metric::pcie_link_gen_code, linkGenRead(r.link_after), Measurement(r.link_after.current_gen));
  setMetricIf(metrics, metric::pcie_link_width_count, linkWidthRead(r.link_after),
              Measurement(r.link_after.current_width));
  setMetricIf(metrics, metric::pcie_link_gen_under_copy_code, linkGenRead(r.link_under_copy),
              Measurement(r.link_under_copy.current_gen));
  setMetricIf(metrics, metric::pcie_link_width_under_copy_count, linkWidthRead(r.link_under_copy),
              Measurement(r.link_under_copy.current_width));
  // A 512 MiB buffer holds 67,108,864 words of 8 bytes, far below 2^53, so such counts stay exact
  // as a double.
  setMetricIf(metrics, metric::bandwidth_copy_words_compared_count, true, Measurement(static_cast<double>(check.words)));
  setMetricIf(metrics, metric::bandwidth_copy_mismatches_count, true, Measurement(static_cast<double>(check.wrong)));
  setMetricIf(metrics, metric::bandwidth_copy_injected_flag, check.injected, Measurement(1.0));
  return check;
}

void judgeBandwidthCard(GpuModuleResult& slot, Result<CopyCheck> outcome, const BandwidthInject& inject,
                        const std::string& rate_note) {
  if (!outcome) {
    slot.status = Status::Inconclusive;
    slot.failure = std::move(outcome).error();
    return;
  }
  const CopyCheck& check = *outcome;
  if (check.wrong == 0) {
    slot.status = Status::Pass;
    return;
  }
  slot.status = Status::Fail;
  // The injector's word and mask are quoted only when the check is marked injected; otherwise the
  // text uses the counts and the first wrong word.
  slot.evidence = copyCheckText(check, inject.word, inject.mask);
  if (!rate_note.empty()) slot.evidence += "; " + rate_note;
}

Result<CopyCheck> measureBandwidth(GpuRuntime& rt, const GpuContext& gpu, const TestConfig& config,
                                   const BandwidthInject& inject, MetricMap& metrics, std::string* rate_note,
                                   RoundTripTurns* round_trip_turns) {
  const int device = cudaOrdinal(gpu);
  if (int st = rt.setDevice(device)) return gpuCallError(rt, "cudaSetDevice(cudaOrdinal(gpu))", st);
  const uint64_t bytes = config.buffer_bytes;

  auto res = std::make_unique<CardResources>(rt);
  if (int st = res->device_src.allocate(bytes)) return gpuCallError(rt, "device_src.allocate(bytes)", st);
  if (int st = res->device_dst.allocate(bytes)) return gpuCallError(rt, "device_dst.allocate(bytes)", st);
  // The timed copies move the pinned buffer as it was allocated, unwritten: what its bytes hold
  // decides nothing, since only the round trip's words are checked. The host does not write it
  // before them: a simulated card hands it over as zeros and keeps zeros copied into it as pages
  // this computer holds none of, so four cards measured at once hold no host memory for their
  // buffers until each round trip writes its pattern.
  if (int st = res->host.allocate(bytes, kHostAllocPortable)) return gpuCallError(rt, "host.allocate(bytes)", st);
  if (int st = res->latch.allocate(1, kHostAllocPortable | kHostAllocMapped)) {
    return gpuCallError(rt, "latch.allocate(1, cudaHostAllocPortable | cudaHostAllocMapped)", st);
  }
  *res->latch.get() = 1;
  void* device_latch = nullptr;
  if (int st = rt.hostGetDevicePointer(&device_latch, res->latch.get(), 0)) {
    return gpuCallError(rt, "cudaHostGetDevicePointer(reinterpret_cast<void**>(&device_latch), latch.get(), 0)", st);
  }
  int clock_khz = 0;
  if (int st = rt.deviceGetAttribute(&clock_khz, DeviceAttr::ClockRateKhz, device)) {
    return gpuCallError(rt, "cudaDeviceGetAttribute(&clock_khz, cudaDevAttrClockRate, cudaOrdinal(gpu))", st);
  }
  if (clock_khz < 1) clock_khz = 1000000;
  if (int st = rt.streamCreateWithFlags(&res->stream.s, kStreamNonBlocking)) {
    return gpuCallError(rt, "cudaStreamCreateWithFlags(&stream, cudaStreamNonBlocking)", st);
  }
  if (int st = rt.eventCreate(&res->start.e)) return gpuCallError(rt, "cudaEventCreate(&start)", st);
  if (int st = rt.eventCreate(&res->stop.e)) return gpuCallError(rt, "cudaEventCreate(&stop)", st);
  if (int st = rt.memset(res->device_src.get(), 1, bytes)) {
    return gpuCallError(rt, "cudaMemset(device_src.get(), 1, bytes)", st);
  }
  if (int st = rt.memset(res->device_dst.get(), 0, bytes)) {
    return gpuCallError(rt, "cudaMemset(device_dst.get(), 0, bytes)", st);
  }

  CopyLane lane;
  lane.rt = &rt;
  lane.stream = res->stream.s;
  lane.start = res->start.e;
  lane.stop = res->stop.e;
  lane.latch = res->latch.get();
  lane.device_latch = static_cast<int32_t*>(device_latch);
  lane.spin_budget = static_cast<uint64_t>(clock_khz) * 1500;

  BandwidthReadings readings;
  readings.buffer_bytes = bytes;
  readings.topology = memoryTopologyOf(gpu.props);
  std::function<void()> link_sampler = [&gpu, &readings] {
    if (gpu.telemetry) readings.link_under_copy = gpu.telemetry->pcieLink();
  };

  std::byte* host = res->host.get();
  std::byte* src = res->device_src.get();
  std::byte* dst = res->device_dst.get();
  // Each direction runs whatever the one before gave, except after a hang: a card that stopped
  // answering would make every later direction wait out its own deadline.
  struct Direction {
    Result<CopyRate>* rate;
    CopyJob job;
    const char* label;
  } directions[] = {
      {&readings.host_to_device, {src, host, bytes, CopyKind::HostToDevice}, "host -> GPU"},
      {&readings.device_to_host, {host, src, bytes, CopyKind::DeviceToHost}, "GPU -> host"},
      {&readings.device_to_device, {dst, src, bytes, CopyKind::DeviceToDevice}, "on-GPU copy"},
  };
  bool hung = false;
  bool all_measured = true;
  for (Direction& d : directions) {
    if (hung) break;
    *d.rate = timeDirection(lane, d.job, config, d.rate == &readings.host_to_device ? link_sampler : nullptr);
    reportLiveRate(config, *d.rate, d.label);
    all_measured = all_measured && d.rate->ok();
    hung = !d.rate->ok() && isCardHang(d.rate->error());
  }
  // The turn lasts until the buffers are freed: a waiting card's round trip writes its words once
  // this one's host pages are gone. A throw on the way gives the turn back too, so that the cards
  // still waiting for one are not left waiting for ever.
  RoundTripTurn turn;
  if (all_measured) {
    turn.take(round_trip_turns);
    readings.round_trip = checkCopyRoundTrip(rt, reinterpret_cast<uint64_t*>(host), src, dst, bytes, res->stream.s,
                                             inject);
    hung = !readings.round_trip.ok() && isCardHang(readings.round_trip.error());
  }
  if (hung) {
    // The card stopped answering with copies queued: freeing their memory would wait on them for
    // ever. It is left to the process's end (or the device's reset) instead of hanging the run.
    (void)res.release();
  }
  res.reset();
  turn.giveBack();

  if (all_measured && readings.round_trip && gpu.telemetry) readings.link_after = gpu.telemetry->pcieLink();
  return concludeBandwidth(readings, metrics, rate_note);
}

ModuleResult runBandwidth(GpuRuntime& rt, const TestConfig& config, const std::vector<GpuContext>& cards) {
  const BandwidthInject run_inject = bandwidthInjectFromEnvironment();
  RoundTripTurns round_trip_turns(kRoundTripsAtOnce);
  return runOnEveryCard(bandwidthStep().name, cards, "bandwidth worker", [&](size_t position, GpuModuleResult& slot) {
    const BandwidthInject card_inject = position == 0 ? run_inject : BandwidthInject{};
    std::string rate_note;
    Result<CopyCheck> outcome =
        measureBandwidth(rt, cards[position], config, card_inject, slot.metrics, &rate_note, &round_trip_turns);
    judgeBandwidthCard(slot, std::move(outcome), run_inject, rate_note);
  });
}

}  // namespace xk
