// The all-reduce check on simulated cards through the simulated collective, with its faults.
#include "modules/transfer/nccl_module.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/nccl_inject.h"
#include "hal/sim/sim_collective.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/mock_telemetry.h"
#include "modules/module_registry.h"
#include "tests/support/manual_clock.h"

namespace xk::nccl_module_test {
namespace {

// Runs the all-reduce check against a simulated collective and checks what each card's slot
// reports for clean, corrupted, hung and refused runs. Rig builds the machine and the contexts and
// hands runAllReduce a loader that fills a library table from that machine, so no real library is
// opened. Faults come from the machine's JSON or from the XK_NCCL_INJECT variable, and both must
// be in place before run(). Some tests install a process clock so that time limits pass in
// simulated time. The last tests call the version, capability and injector helpers directly and
// look up the AMD module in the registry.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) { setenv(name, value, 1); }
  // Unsets the variable without restoring an earlier value.
  ~ScopedEnv() { unsetenv(m_name); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  // Must outlive the object, because the destructor reads it again; the tests pass literals.
  const char* m_name;
};

// `count` simulated cards of compute capability `cc` with the collective described by
// `collective`; messages of 64 KiB unless a test says otherwise.
struct Rig {
  // `collective` is spliced into the JSON as it stands, so it must be a complete object; "{}"
  // means no faults and the simulator's defaults.
  explicit Rig(const std::string& collective = "{}", int count = 2, const char* cc = "8.9") {
    std::string cards;
    for (int i = 0; i < count; ++i) {
      // The comma goes before every card but the first, so the list has no trailing comma.
      // 268435456 bytes are 256 MiB, room for the default message of 64 MiB.
      cards += std::string(i ? "," : "") + R"({"vendor": "nvidia", "vram_bytes": 268435456, "compute_capability": ")" +
               cc + "\"}";
    }
    auto spec = parseSimMachineJson(R"({"clock_scale": 1000, "cards": [)" + cards + R"(], "collective": )" +
                                    collective + "}");
    EXPECT_TRUE(spec.ok()) << spec.error().context;
    machine = std::make_unique<SimMachine>(spec.value());
    for (int i = 0; i < count; ++i) {
      GpuContext gpu;
      gpu.index = i;
      gpu.runtime_index = i;
      gpu.props.vendor = Vendor::NVIDIA;
      // The same `cc` goes into the machine's JSON above, so the context and the simulated card
      // agree.
      gpu.props.compute_capability = cc;
      contexts.push_back(gpu);
    }
    config.nccl_message_bytes = 64 << 10;
    // Four warm-up all-reduces and sixteen timed ones give the 20 compared all-reduces that the
    // tests expect.
    config.warmup_iters = 4;
    config.inner_iters = 16;
  }
  // The destructor's body runs before the members are destroyed, so calls held by a hang fault are
  // let go while the machine still exists.
  ~Rig() { machine->releaseHangs(); }
  ModuleResult run() {
    ModuleResult r = runAllReduce(machine->runtime(Vendor::NVIDIA), config, contexts,
                                  [this](Vendor, std::string& reason) -> std::unique_ptr<CollectiveLibrary> {
                                    // Called from within runAllReduce. A null result with `reason`
                                    // filled in is how a loader reports that no library could be
                                    // opened.
                                    if (no_library) {
                                      reason = "libnccl.so.2: cannot open shared object file: No such file or directory";
                                      return nullptr;
                                    }
                                    auto lib = std::make_unique<CollectiveLibrary>();
                                    // The table works on this rig's machine, so the library must
                                    // not be used after the rig is gone.
                                    fillSimulatedCollective(*lib, *machine);
                                    return lib;
                                  });
    return r;
  }

  std::unique_ptr<SimMachine> machine;
  std::vector<GpuContext> contexts;
  TestConfig config;
  // Read when the loader is called, so a test sets it before run().
  bool no_library = false;
};

// Returns -1 for a key that was not written, which keeps a missing count from passing as 0.
double metric(const GpuModuleResult& slot, const char* key) {
  auto it = slot.metrics.find(key);
  return it == slot.metrics.end() ? -1 : it->second.v;
}

std::string failureOf(const GpuModuleResult& slot) { return slot.failure ? slot.failure->context : ""; }

// The default message of 64 MiB: every element of 20 all-reduces is compared on both cards.
TEST(NcclModule, TwoCleanCardsPassEveryComparedAllReduce) {
  Rig rig;
  rig.config.nccl_message_bytes = 0;  // the default 64 MiB
  const ModuleResult r = rig.run();
  EXPECT_EQ(r.module, "nccl");
  EXPECT_EQ(r.status, Status::Pass);
  for (const GpuModuleResult& slot : r.per_gpu) {
    EXPECT_EQ(slot.status, Status::Pass) << failureOf(slot) << slot.evidence;
    EXPECT_EQ(metric(slot, "allreduce_checked_count"), 20);
    EXPECT_EQ(metric(slot, "allreduce_message_bytes"), 67108864);
    EXPECT_EQ(metric(slot, "allreduce_mismatches_count"), 0);
    EXPECT_EQ(metric(slot, "allreduce_input_changed_count"), 0);
    EXPECT_GT(metric(slot, "allreduce_bus_bandwidth_gbps_mean"), 0);
    // Bus bandwidth is algorithm bandwidth times 2(n-1)/n, which is exactly 1 for two cards, so
    // the two must be equal here.
    EXPECT_EQ(metric(slot, "allreduce_bus_bandwidth_gbps_mean"), metric(slot, "allreduce_algorithm_bandwidth_gbps_mean"));
    // The sustained keys belong to runs that ask for nccl_seconds.
    EXPECT_EQ(slot.metrics.count("allreduce_sustained_s"), 0u);
  }
  // Rig::run() does not check for leaks, so this test does it itself.
  EXPECT_EQ(rig.machine->leakReport(), std::vector<std::string>{});
}

// At a simulated machine's work scale one all-reduce warms up, and the timed ones are compared as
// before: both cards pass every one of them.
TEST(NcclModule, AtAWorkScaleOneAllReduceWarmsUp) {
  Rig rig;
  // The scale cuts the rig's four warm-up all-reduces to one but leaves the sixteen timed ones, so
  // 17 are compared.
  rig.config.work_scale = 1e-4;
  const ModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Pass);
  for (const GpuModuleResult& slot : r.per_gpu) {
    EXPECT_EQ(slot.status, Status::Pass) << failureOf(slot) << slot.evidence;
    EXPECT_EQ(metric(slot, "allreduce_checked_count"), 1 + 16);
    EXPECT_EQ(metric(slot, "allreduce_mismatches_count"), 0);
  }
}

TEST(NcclModule, ASustainedRunWritesItsTimeKeys) {
  Rig rig;
  // Makes the step's seconds the machine's seconds. Both objects are declared after the rig, so
  // the clock is uninstalled before the machine it reads is destroyed.
  SimProcessClock machine_time(rig.machine->clock());
  test::ScopedClock installed(machine_time);
  rig.config.nccl_seconds = 5;
  const ModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Pass);
  for (const GpuModuleResult& slot : r.per_gpu) {
    EXPECT_EQ(metric(slot, "allreduce_sustained_asked_s"), 5);
    // The loop ends with 5 s of all-reduces or 20 s in all, whichever comes first.
    const double timed = metric(slot, "allreduce_sustained_timed_s");
    const double wall = metric(slot, "allreduce_sustained_s");
    EXPECT_GT(timed, 0);
    // The wall time covers the whole loop and the timed part only its all-reduces, so it can never
    // be the smaller of the two.
    EXPECT_GE(wall, timed);
    EXPECT_TRUE(timed >= 5 || wall >= 20) << timed << " " << wall;
    EXPECT_GT(metric(slot, "allreduce_iterations_count"), 0);
    EXPECT_GT(metric(slot, "allreduce_bus_bandwidth_gbps_floor"), 0);
    EXPECT_LE(metric(slot, "allreduce_bus_bandwidth_gbps_floor"), metric(slot, "allreduce_bus_bandwidth_gbps_mean"));
  }
}

// "5:ff" is element 5 with the hexadecimal mask 0xff. One element of the answer and one of the
// input change, so each count is 1, and card 1 must not notice.
TEST(NcclModule, TheInjectorMarksCardZerosFirstAnswerAndInput) {
  Rig rig;
  ScopedEnv inject("XK_NCCL_INJECT", "5:ff");
  const ModuleResult r = rig.run();
  const GpuModuleResult& first = r.per_gpu[0];
  EXPECT_EQ(first.status, Status::Fail);
  EXPECT_EQ(first.evidence,
            "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: element 5 of this card's answer to the first "
            "all-reduce and of its input XOR'd with 0xff on the card, before its comparison (XK_NCCL_INJECT)");
  EXPECT_EQ(metric(first, "nccl_injected_flag"), 1);
  EXPECT_EQ(metric(first, "allreduce_mismatches_count"), 1);
  EXPECT_EQ(metric(first, "allreduce_input_changed_count"), 1);
  EXPECT_EQ(r.per_gpu[1].status, Status::Pass);
  EXPECT_EQ(r.per_gpu[1].metrics.count("nccl_injected_flag"), 0u);
}

TEST(NcclModule, WrongAndUnwrittenElementsOfTheCollective) {
  struct Case {
    const char* name;
    const char* collective;
    Status card1;
    const char* evidence_start;
  };
  // `nth` counts from 1 and the evidence from 0, so the third all-reduce is reported as
  // "all-reduce 2". A wrong value is a Fail; an answer that never arrived is Inconclusive, as
  // there is nothing to compare.
  const Case cases[] = {
      {"a wrong element", R"({"faults": [{"kind": "wrong_element", "rank": 1, "element": 7, "nth": 3}]})", Status::Fail,
       "1 elements of this card's answer differed from the exact sum, in 1 of 20 compared all-reduces, first in "
       "all-reduce 2"},
      {"an unwritten element", R"({"faults": [{"kind": "unwritten_element", "rank": 1, "element": 7}]})",
       Status::Inconclusive, "all-reduce reported success, but part of its answer never reached this device"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own machine, so one case's fault cannot reach the next.
    Rig rig(c.collective);
    const ModuleResult r = rig.run();
    // Both faults name rank 1, so card 0 must pass.
    EXPECT_EQ(r.per_gpu[0].status, Status::Pass) << r.per_gpu[0].evidence;
    EXPECT_EQ(r.per_gpu[1].status, c.card1);
    EXPECT_EQ(r.per_gpu[1].evidence.rfind(c.evidence_start, 0), 0u) << r.per_gpu[1].evidence;
  }
}

// Runs once with a library that can abort its communicators and once with one that cannot; only
// the end of the evidence may differ.
TEST(NcclModule, AHungAllReduceTimesOutOnTheProcessClock) {
  for (bool abort : {true, false}) {
    SCOPED_TRACE(abort);
    // 22809 splits into 2, 28 and 09, the "2.28.9" expected below. The fault hangs the second
    // all-reduce.
    Rig rig(std::string(R"({"version": 22809, "abort": )") + (abort ? "true" : "false") +
            R"(, "faults": [{"kind": "hang", "nth": 2}]})");
    // The 120 s limit runs out on this clock, so the test does not have to wait for it in real
    // time.
    test::ManualClock manual;
    test::ScopedClock installed(manual);
    const ModuleResult r = rig.run();
    for (const GpuModuleResult& slot : r.per_gpu) {
      EXPECT_EQ(slot.status, Status::Inconclusive);
      ASSERT_TRUE(slot.failure.has_value());
      EXPECT_EQ(slot.failure->kind, FailureKind::timeout);
      EXPECT_EQ(slot.failure->context, "NCCL all-reduce did not complete within 120 s (NCCL 2.28.9)");
      EXPECT_EQ(slot.evidence, abort ? "all-reduce TIMED OUT (wedged fabric/link?); comms aborted"
                                     : "all-reduce TIMED OUT (wedged fabric/link?); the library has no ncclCommAbort, "
                                       "so the comms could not be aborted and were left as they were");
      // The first all-reduce finished, but a run that timed out reports no figures from it.
      EXPECT_TRUE(slot.metrics.empty());
    }
    EXPECT_GE(manual.nowMs(), 1000 + 120000);
  }
}

TEST(NcclModule, RunsThatCannotStart) {
  {
    // The card count is checked before the injector is read: the malformed value must not produce
    // a message on stderr.
    Rig rig("{}", 1);
    ScopedEnv inject("XK_NCCL_INJECT", "nonsense");
    testing::internal::CaptureStderr();
    const ModuleResult r = rig.run();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    ASSERT_EQ(r.per_gpu.size(), 1u);
    EXPECT_EQ(r.per_gpu[0].evidence, "nccl needs >= 2 GPUs (no fabric to exercise on one)");
    EXPECT_FALSE(r.per_gpu[0].failure.has_value());
  }
  {
    Rig rig;
    rig.no_library = true;
    const ModuleResult r = rig.run();
    for (const GpuModuleResult& slot : r.per_gpu) {
      EXPECT_EQ(slot.status, Status::Inconclusive);
      // The loader's reason is appended word for word, so the evidence tells what the system could
      // not open.
      EXPECT_EQ(slot.evidence,
                "no NCCL library could be opened (the Linux packages carry one): libnccl.so.2: cannot open shared "
                "object file: No such file or directory");
      EXPECT_TRUE(slot.metrics.empty());
    }
  }
  {
    // Version 2.26.1 is one patch short of the 2.26.2 that capability 12.0 needs, so the run is
    // refused as unsupported.
    Rig rig(R"({"version": 22601})", 2, "12.0");
    const ModuleResult r = rig.run();
    for (const GpuModuleResult& slot : r.per_gpu) {
      EXPECT_EQ(slot.evidence, "not run: the NCCL library on this computer cannot run on these cards");
      ASSERT_TRUE(slot.failure.has_value());
      EXPECT_EQ(slot.failure->kind, FailureKind::unsupported);
      EXPECT_EQ(slot.failure->context,
                "NCCL 2.26.1 cannot run on compute capability 12.0 cards; NCCL 2.26.2 or newer, built for CUDA 12.8 "
                "or later, is needed");
    }
  }
  {
    Rig rig(R"({"init_status": 2})");
    const ModuleResult r = rig.run();
    for (const GpuModuleResult& slot : r.per_gpu) {
      EXPECT_EQ(slot.evidence, "the collective could not set up its communicators (fabric/peer init)");
      // Only the start and the version at the end are checked; the text for the status code
      // between them is left open.
      EXPECT_EQ(failureOf(slot).rfind("ncclCommInitAll failed: ", 0), 0u) << failureOf(slot);
      EXPECT_NE(failureOf(slot).find(" (NCCL 2.28.9)"), std::string::npos) << failureOf(slot);
    }
  }
}

// Two number layouts are read: 22602 as 2*10000 + 26*100 + 2, and the older 2804 as 2*1000 + 8*100
// + 4.
TEST(NcclModule, VersionTextsAndTheCapabilityGate) {
  EXPECT_EQ(ncclVersionText(22602), "2.26.2");
  EXPECT_EQ(ncclVersionText(2804), "2.8.4");
  EXPECT_EQ(ncclVersionText(0), "unknown");
  EXPECT_EQ(ncclCapabilityRefusal(22602, {"12.0"}), "");
  // An empty text means "may run". An unknown version is not refused; below, a single 12.0 card
  // among others is enough to refuse the set.
  EXPECT_EQ(ncclCapabilityRefusal(0, {"12.0"}), "");
  EXPECT_EQ(ncclCapabilityRefusal(22601, {"8.6"}), "");
  EXPECT_NE(ncclCapabilityRefusal(22601, {"8.6", "12.0"}), "");
}

// The contexts carry no runtime and no telemetry: on this path the module only fills in its
// outcome.
TEST(NcclModule, AmdCardsGetTheAmdOutcome) {
  std::vector<GpuContext> cards(2);
  for (int i = 0; i < 2; ++i) {
    cards[i].index = i;
    cards[i].props.vendor = Vendor::AMD;
  }
  auto module = lookupModule("nccl", Vendor::AMD);
  ASSERT_NE(module, nullptr);
  EXPECT_EQ(module->name(), "nccl");
  ScopedEnv inject("XK_NCCL_INJECT", "x");
  testing::internal::CaptureStderr();
  const ModuleResult r = module->run(TestConfig{}, cards);
  // The injector variable is still answered on stderr, so someone who set it learns of it although
  // no all-reduce runs.
  EXPECT_NE(testing::internal::GetCapturedStderr().find("XK_NCCL_INJECT=x"), std::string::npos);
  EXPECT_EQ(r.status, Status::Inconclusive);
  for (const GpuModuleResult& slot : r.per_gpu) {
    EXPECT_EQ(slot.status, Status::Inconclusive);
    EXPECT_EQ(slot.evidence,
              "no RCCL all-reduce: this version runs the all-reduce check through NCCL on NVIDIA cards only, so no "
              "collective library was opened for these cards");
    EXPECT_FALSE(slot.failure.has_value());
    EXPECT_TRUE(slot.metrics.empty());
  }
}

TEST(NcclInject, AMaskWithoutABitInTheWordFallsBackToOne) {
  // An unset variable gives element -1, which stands for no injection.
  EXPECT_EQ(parseNcclInject(nullptr).element, -1);
  const NcclInject plain = parseNcclInject("5:ff");
  EXPECT_EQ(plain.element, 5);
  EXPECT_EQ(plain.mask, 0xffu);
  testing::internal::CaptureStderr();
  // 0x100000000 is bit 32, just above the 32-bit word. Its low 32 bits are 0, and XOR with 0
  // changes nothing, so the mask becomes 1 and the element is kept.
  const NcclInject high = parseNcclInject("3:100000000");
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "XK_NCCL_INJECT=3:100000000 has no mask bit in the 32-bit word -- using the default (0x1) at element 3. "
            "Such a mask would arm the marker and corrupt nothing.\n");
  EXPECT_EQ(high.element, 3);
  EXPECT_EQ(high.mask, 1u);
}

}  // namespace
}  // namespace xk::nccl_module_test
