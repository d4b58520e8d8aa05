// The interconnect step on simulated cards. Copies are slow in the cards' time (a 1 MiB copy takes
// about 0.15 s, so each warm-up settles after two copies) and the machine runs 100 times faster
// than real time; the process clock is the machine's, as on a run over simulated cards.
#include "modules/transfer/interconnect_module.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/mock_telemetry.h"
#include "hal/telemetry/sim_telemetry.h"
#include "modules/module_registry.h"
#include "tests/support/manual_clock.h"

namespace xk::interconnect_module_test {
namespace {

// Runs the interconnect module on simulated machines and checks each card's status, metrics,
// evidence and failure, and that nothing leaked. Each test describes a machine in JSON with the
// faults it needs, and Rig turns it into cards, telemetry, contexts and a registry module. A test
// changes the config or sets the injector variable before rig.run(), which lends the simulated
// runtime to the module for that one call. ScopedEnv holds the variable for the rest of its scope.
// Exact texts are compared where they are fixed; rates get a tolerance or are formatted from the
// measured value.
class ScopedEnv {
 public:
  // The last argument of 1 makes setenv overwrite a value that is already there.
  ScopedEnv(const char* name, const char* value) : m_name(name) { setenv(name, value, 1); }
  // Removes the variable rather than putting back an earlier value, so later tests start with it
  // unset.
  ~ScopedEnv() { unsetenv(m_name); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Borrowed, not copied, and read again by the destructor, so it must outlive the object; the
  // tests pass literals.
  const char* m_name;
};

// A card of the machine: slow memory and links, and the given faults (a JSON array).
std::string card(const char* vendor, const char* faults = "[]") {
  // The arguments are spliced in unescaped, so `faults` must already be a valid JSON array.
  // card("amd") gives {"vendor": "amd", "memory_gbps": 0.014, "peer_gbps": 0.007, "faults": []}.
  return std::string(R"({"vendor": ")") + vendor + R"(", "memory_gbps": 0.014, "peer_gbps": 0.007, "faults": )" +
         faults + "}";
}

// The machine `cards` (JSON objects joined by commas) with `links`, its process clock installed and
// every card's telemetry read from it. At ten times real time: the step's budget (180 s unless set)
// is spent in the machine's time, host delays included, and at a hundred times a host that stalled
// the test for two seconds spent it before every pair had run.
struct Rig {
  // The order matters: the clock wraps the machine's own, ScopedClock needs that clock to exist,
  // and telemetry and contexts point into the machine.
  explicit Rig(const std::string& cards, Vendor vendor = Vendor::NVIDIA, const char* links = "[]") {
    Result<SimMachineSpec> spec =
        parseSimMachineJson(R"({"clock_scale": 10, "links": )" + std::string(links) + R"(, "cards": [)" + cards + "]}");
    // EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
    // constructor.
    EXPECT_TRUE(spec.ok()) << spec.error().context;
    machine = std::make_unique<SimMachine>(*spec);
    process_clock = std::make_unique<SimProcessClock>(machine->clock());
    scoped_clock = std::make_unique<test::ScopedClock>(*process_clock);
    for (size_t i = 0; i < machine->cardCount(); ++i) {
      const SimCardSpec& c = machine->spec().cards[i];
      telemetry.push_back(std::make_unique<SimTelemetry>(mockCard(vendor, static_cast<int32_t>(i)), c,
                                                         &machine->card(i), &machine->clock()));
      // The context borrows its telemetry and runtime. The telemetry objects sit behind
      // unique_ptr, so these addresses stay good while the vector grows.
      GpuContext gpu;
      gpu.index = static_cast<int32_t>(i);
      gpu.runtime_index = static_cast<int32_t>(i);
      gpu.props.vendor = vendor;
      gpu.props.pci_bus_id = c.pciBusIdText();
      gpu.telemetry = telemetry.back().get();
      gpu.runtime = &machine->runtime(vendor);
      contexts.push_back(gpu);
    }
    // 1 MiB is 131072 words of 8 bytes, the unit of the compared-word counts the tests expect.
    config.buffer_bytes = 1 << 20;
    config.inner_iters = 4;
    config.samples = 3;
    module = lookupModule("interconnect", vendor);
  }
  ModuleResult run() {
    // The override is global to the process, so it is cleared right after the call; otherwise a
    // later test could reach a machine that has been destroyed.
    overrideGpuRuntime(contexts.front().props.vendor, &machine->runtime(contexts.front().props.vendor));
    ModuleResult r = module->run(config, contexts);
    overrideGpuRuntime(contexts.front().props.vendor, nullptr);
    // Checked on every run, so the paths where an allocation or a copy fails must also free what
    // they took.
    EXPECT_EQ(machine->leakReport(), std::vector<std::string>{});
    return r;
  }

  // Members are destroyed from the last to the first: the scoped clock goes before the clock it
  // installed, and the machine goes last, after everything that points into it.
  std::unique_ptr<SimMachine> machine;
  std::unique_ptr<SimProcessClock> process_clock;
  std::unique_ptr<test::ScopedClock> scoped_clock;
  std::vector<std::unique_ptr<SimTelemetry>> telemetry;
  std::vector<GpuContext> contexts;
  TestConfig config;
  std::unique_ptr<ITestModule> module;
};

// A missing key reads as -1, so a check for a count of 0 fails when the module did not write the
// metric at all.
double metric(const GpuModuleResult& slot, const std::string& key) {
  auto it = slot.metrics.find(key);
  return it == slot.metrics.end() ? -1 : it->second.v;
}

std::string failureOf(const GpuModuleResult& slot) { return slot.failure ? slot.failure->context : ""; }

// One decimal, as in the evidence: 0.0092 becomes "0.0".
std::string rateText(double gbps) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f", gbps);
  return buf;
}

// Two warm-up copies and three samples at about 0.15 s make roughly 0.75 s of own copies on a
// card, more than the whole 0.5 s, yet the first round of pairs must still run.
TEST(InterconnectModule, ABudgetSpentByTheOwnCopiesLeavesEachCardOneMeasuredPairEachWay) {
  // Card 0 reaches card 1 over a 0.0092 GB/s link and card 2 not at all. The budget (0.5 s) is spent
  // in the cards' time by the own copies, though far less real time passes.
  const std::string cards = card("nvidia", R"([{"kind": "link", "peer": 1, "gbps": 0.0092},
                                                {"kind": "peer_refuse", "peer": 2}])") +
                            "," + card("nvidia") + "," + card("nvidia") + "," + card("nvidia");
  Rig rig(cards);
  rig.config.p2p_time_budget_s = 0.5;
  const ModuleResult r = rig.run();
  EXPECT_EQ(r.module, "interconnect");
  EXPECT_EQ(r.status, Status::Pass);
  // ASSERT, because the indexing below would read past a shorter vector.
  ASSERT_EQ(r.per_gpu.size(), 4u);
  const GpuModuleResult& first = r.per_gpu[0];
  const double to1 = metric(first, "p2p_gbps_median_1");
  // The cards' clock runs on between the copies while the host is busy elsewhere, so a loaded host
  // lowers the measured rate a little.
  EXPECT_NEAR(to1, 0.0092, 0.0092 * 0.1);
  // Peers appear in index order, each with a trailing space. The refused peer reads no-p2p, not
  // over-budget, although the budget was spent.
  EXPECT_EQ(first.evidence, "GPU1:" + rateText(to1) + "GB/s GPU2:no-p2p GPU3:over-budget ");
  EXPECT_EQ(first.metrics.at("p2p_gbps_median_1").n, 3);
  // 1 MiB at 0.0092 GB/s takes about 0.114 s, longer than the 0.05 s a sample aims for, so a
  // sample is one copy.
  EXPECT_EQ(metric(first, "p2p_copies_per_sample_count_1"), 1);
  EXPECT_EQ(metric(first, "p2p_time_budget_s"), 0.5);
  EXPECT_EQ(metric(first, "p2p_peers_count"), 1);
  EXPECT_EQ(metric(first, "p2p_peers_over_budget_count"), 1);
  // No floor is written for this card, with one peer measured and one over budget; a card that
  // measured all its peers has one, as the next test checks.
  EXPECT_EQ(first.metrics.count("p2p_gbps_floor"), 0u);
  // Card 0's copy within its own memory: 0.007 is half the 0.014 GB/s its memory is given.
  EXPECT_NEAR(metric(first, "device_to_device_gbps_median"), 0.007, 0.007 * 0.1);
  // Each card keeps one outgoing and one incoming pair of the first round.
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const GpuModuleResult& slot = r.per_gpu[i];
    EXPECT_EQ(slot.gpu_index, i);
    EXPECT_EQ(slot.status, Status::Pass) << failureOf(slot);
    EXPECT_EQ(metric(slot, "p2p_peers_count"), 1);
    // A pair's words count on both of its cards, so one outgoing and one incoming pair of 131072
    // words each make 262144.
    EXPECT_EQ(metric(slot, "p2p_copy_words_compared_count"), 2 * 131072);  // both directions
    EXPECT_EQ(metric(slot, "p2p_copy_mismatches_count"), 0);
    EXPECT_EQ(slot.metrics.count("nvlink_links_count"), 0u);  // no links
  }
  // The refusal is declared on card 0 alone, yet card 2 reports it too. Its measured pair of the
  // first round is the one to card 3.
  EXPECT_EQ(r.per_gpu[2].evidence, "GPU0:no-p2p GPU1:over-budget GPU3:" +
                                       rateText(metric(r.per_gpu[2], "p2p_gbps_median_3")) + "GB/s ");
}

// The injector value "0" names word 0 and leaves the mask at its default, 0x1. Only the first
// timed pair, GPU0 -> GPU1, is marked, so cards 2 and 3 must stay unmarked.
TEST(InterconnectModule, WithoutABudgetEveryPairRunsAndTheInjectorFailsOnlyTheFirstPairsCards) {
  const std::string cards = card("nvidia") + "," + card("nvidia") + "," + card("nvidia") + "," + card("nvidia");
  Rig rig(cards);
  // Zero does not mean unlimited: the step falls back to its 180 s, which is long enough here for
  // every pair.
  rig.config.p2p_time_budget_s = 0;
  ScopedEnv inject("XK_P2P_INJECT", "0");
  const ModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Fail);
  for (int i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    const GpuModuleResult& slot = r.per_gpu[i];
    EXPECT_EQ(metric(slot, "p2p_time_budget_s"), 180);
    EXPECT_EQ(metric(slot, "p2p_peers_count"), 3);
    EXPECT_EQ(metric(slot, "p2p_peers_over_budget_count"), 0);
    EXPECT_GT(metric(slot, "p2p_gbps_floor"), 0);
    // Three outgoing and three incoming pairs, while the peer count above covers the outgoing ones
    // only.
    EXPECT_EQ(metric(slot, "p2p_copy_words_compared_count"), 6 * 131072);
    const bool hit = i < 2;
    EXPECT_EQ(slot.status, hit ? Status::Fail : Status::Pass) << failureOf(slot);
    // A data mismatch shows in the status and the evidence; `failure` stays unset even on the two
    // failed cards.
    EXPECT_FALSE(slot.failure.has_value());
    EXPECT_EQ(slot.metrics.count("p2p_copy_injected_flag"), hit ? 1u : 0u);
    EXPECT_EQ(metric(slot, "p2p_copy_mismatches_count"), hit ? 1 : 0);
    // rfind with position 0 tests for a prefix. Comparing the result with `hit` also requires that
    // the other cards do not carry the self-test text.
    EXPECT_EQ(slot.evidence.rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: word 0 of the GPU0 -> "
                                  "GPU1 round trip XOR'd with 0x1 after the copy back and before the comparison "
                                  "(XK_P2P_INJECT); GPU",
                                  0) == 0,
              hit)
        << slot.evidence;
  }
}

// The fault hits card 0's first peer copy to card 2. A copy that could not be made says nothing
// about the data, so both ends become Inconclusive and not Fail.
TEST(InterconnectModule, AFailedPeerCopyLeavesItsTwoCardsInconclusiveAndTheOthersAlone) {
  const std::string cards =
      card("nvidia", R"([{"kind": "call_fails", "call": "cudaMemcpyPeerAsync", "status": 1, "nth": 1, "peer": 2}])") +
      "," + card("nvidia") + "," + card("nvidia") + "," + card("nvidia");
  Rig rig(cards);
  const ModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Inconclusive);
  const std::string failed =
      "peer pair GPU0 -> GPU2: the timed copy failed over a path the driver reported -- the pair was not checked, and "
      "the step did not record why";
  for (int i : {0, 2}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.per_gpu[i].status, Status::Inconclusive);
    EXPECT_EQ(failureOf(r.per_gpu[i]), failed);
    EXPECT_EQ(r.per_gpu[i].failure->kind, FailureKind::cuda_error);
    // Both ends carry the failure text, but only the sending card counts the failed peer.
    EXPECT_EQ(metric(r.per_gpu[i], "p2p_peers_failed_count"), i == 0 ? 1 : 0);
  }
  EXPECT_NE(r.per_gpu[0].evidence.find("GPU2:copy-error "), std::string::npos) << r.per_gpu[0].evidence;
  for (int i : {1, 3}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.per_gpu[i].status, Status::Pass) << failureOf(r.per_gpu[i]);
    EXPECT_EQ(metric(r.per_gpu[i], "p2p_peers_count"), 3);
  }
}

// Only card 2's first allocation fails, which ends its own copy. Later allocations there succeed,
// so the other cards can still use it as a destination.
TEST(InterconnectModule, ACardWhoseOwnCopyFailsSendsNothingButIsStillSentTo) {
  const std::string cards = card("nvidia") + "," + card("nvidia") + "," +
                            card("nvidia", R"([{"kind": "call_fails", "call": "cudaMalloc", "status": 2, "nth": 1}])");
  Rig rig(cards);
  const ModuleResult r = rig.run();
  const GpuModuleResult& dead = r.per_gpu[2];
  EXPECT_EQ(dead.status, Status::Inconclusive);
  EXPECT_EQ(failureOf(dead), "src.allocate(bytes): out of memory");
  EXPECT_EQ(dead.evidence, "");
  // The slot stays empty apart from its status and failure: no partial metrics from a copy that
  // never ran.
  EXPECT_TRUE(dead.metrics.empty());
  for (int i : {0, 1}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(r.per_gpu[i].status, Status::Pass) << failureOf(r.per_gpu[i]);
    EXPECT_EQ(metric(r.per_gpu[i], "p2p_peers_count"), 2);  // the pair to card 2 was measured
  }
  EXPECT_EQ(r.status, Status::Inconclusive);
}

TEST(InterconnectModule, RecoveryEventsDuringTheCopiesWarnOnBothEndsOfTheLink) {
  // Each direction moves four 1 MiB copies (two warm-up, one sample, one round trip): 8 MiB over
  // the link at 256 events per GiB is 2 events.
  const std::string cards =
      card("nvidia", R"([{"kind": "nvlink_recovery", "peer": 1, "per_gib": 256}])") + "," +
      card("nvidia", R"([{"kind": "nvlink_recovery", "peer": 0, "per_gib": 256}])");
  Rig rig(cards, Vendor::NVIDIA, R"([{"a": 0, "b": 1, "count": 2}])");
  // One sample keeps the traffic at four copies each way; more samples would raise the event
  // counts checked below.
  rig.config.samples = 1;
  const ModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Warning);
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    const GpuModuleResult& slot = r.per_gpu[i];
    EXPECT_EQ(slot.status, Status::Warning) << failureOf(slot);
    const std::string note = "; nvlink: 2 link recovery event(s) during the peer copies (after minus before)";
    // Guards the subtraction below, which is unsigned: a shorter evidence text would wrap around
    // and make substr throw.
    ASSERT_GE(slot.evidence.size(), note.size());
    EXPECT_EQ(slot.evidence.substr(slot.evidence.size() - note.size()), note) << slot.evidence;
    EXPECT_EQ(metric(slot, "p2p_nvlink_fault_delta_count"), 2);
    EXPECT_EQ(metric(slot, "nvlink_links_count"), 2);
    EXPECT_EQ(metric(slot, "nvlink_active_count"), 2);
    EXPECT_EQ(metric(slot, "nvlink_recovery_events_count"), 2);
    // Both events fall on link 0 of the two links: one link with faults, worst link 0, peak 2.
    EXPECT_EQ(metric(slot, "nvlink_links_with_faults_count"), 1);
    EXPECT_EQ(metric(slot, "nvlink_worst_link_code"), 0);
    EXPECT_EQ(metric(slot, "nvlink_worst_link_faults_count_peak"), 2);
    EXPECT_EQ(metric(slot, "nvlink_links_to_peer_gpu_count"), 2);
    EXPECT_EQ(metric(slot, "nvlink_links_to_switch_count"), 0);
  }
}

// The refused pair leaves nothing to time between the cards, so the Pass rests on each card's own
// copy.
TEST(InterconnectModule, AmdCardsAreJudgedFromTheirCopiesAlone) {
  const std::string cards = card("amd", R"([{"kind": "peer_refuse", "peer": 1}])") + "," + card("amd");
  Rig rig(cards, Vendor::AMD);
  EXPECT_EQ(rig.module->name(), "interconnect");
  const ModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Pass);
  EXPECT_EQ(r.per_gpu[0].evidence, "GPU1:no-p2p ");
  EXPECT_EQ(r.per_gpu[1].evidence, "GPU0:no-p2p ");
  for (const GpuModuleResult& slot : r.per_gpu) {
    EXPECT_EQ(slot.status, Status::Pass) << failureOf(slot);
    EXPECT_GT(metric(slot, "device_to_device_gbps_median"), 0);
    // No key may start with "nvlink" on these cards, not even with a value of 0.
    for (const auto& [key, m] : slot.metrics) EXPECT_EQ(key.rfind("nvlink", 0), std::string::npos) << key;
  }
}

// The round trip comes back through pinned host memory. When that allocation fails, the rates are
// still measured and the cards still pass, but the evidence must say that no data was compared.
TEST(InterconnectModule, WithoutAPinnedHostBufferPairsAreTimedButNotCompared) {
  const std::string cards =
      card("nvidia", R"([{"kind": "call_fails", "call": "cudaHostAlloc", "status": 2, "nth": 1}])") + "," +
      card("nvidia");
  Rig rig(cards);
  ScopedEnv inject("XK_P2P_INJECT", "0");
  testing::internal::CaptureStderr();
  const ModuleResult r = rig.run();
  const std::string err = testing::internal::GetCapturedStderr();
  // The injector needs a round trip to mark, so the run has to say that it marked nothing.
  EXPECT_NE(err.find("XK_P2P_INJECT is set, but the first card sent no timed pair with a round trip -- nothing was "
                     "injected, so a clean result below proves nothing about the detector.\n"),
            std::string::npos)
      << err;
  for (const GpuModuleResult& slot : r.per_gpu) {
    EXPECT_EQ(slot.status, Status::Pass) << failureOf(slot);
    EXPECT_EQ(metric(slot, "p2p_peers_count"), 1);
    // The key is absent and not 0, so a skipped comparison cannot be read as one that ran.
    EXPECT_EQ(slot.metrics.count("p2p_copy_words_compared_count"), 0u);
    const std::string note = "; peer round trips not compared: no pinned host buffer (out of memory)";
    ASSERT_GE(slot.evidence.size(), note.size());
    EXPECT_EQ(slot.evidence.substr(slot.evidence.size() - note.size()), note) << slot.evidence;
  }
}

// The card's own copy is still measured, but without a peer there is no pair to judge, so the run
// is Inconclusive and the armed injector reports that it had no target.
TEST(InterconnectModule, OneCardAloneIsInconclusive) {
  Rig rig(card("nvidia"));
  ScopedEnv inject("XK_P2P_INJECT", "0");
  testing::internal::CaptureStderr();
  const ModuleResult r = rig.run();
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r.status, Status::Inconclusive);
  ASSERT_EQ(r.per_gpu.size(), 1u);
  EXPECT_EQ(r.per_gpu[0].evidence, "");
  EXPECT_EQ(metric(r.per_gpu[0], "p2p_peers_count"), 0);
  EXPECT_GT(metric(r.per_gpu[0], "device_to_device_gbps_median"), 0);
  EXPECT_NE(err.find("XK_P2P_INJECT is set, but the first card sent no timed pair"), std::string::npos) << err;
}

}  // namespace
}  // namespace xk::interconnect_module_test
