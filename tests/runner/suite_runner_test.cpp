#include "runner/suite_runner.h"

#include <poll.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "core/write_fault.h"
#include "hal/inventory/accel_gate.h"
#include "records/cbor_document.h"
#include "records/integrity/record_log.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scripted_module.h"
#include "tests/support/temp_dir.h"

namespace xk::suite_runner_test {
namespace {

using test::passEach;
using test::scriptedFactory;

GpuContext card(int index, Vendor vendor = Vendor::NVIDIA, int runtime_index = -1) {
  GpuContext c;
  c.index = index;
  c.runtime_index = runtime_index;
  c.props.vendor = vendor;
  c.props.pci_bus_id = "00000000:0" + std::to_string(index + 1) + ":00.0";
  return c;
}

SuiteStep step(const std::string& name, bool two = false) {
  SuiteStep s;
  s.name = name;
  s.needs_two_gpus = two;
  return s;
}

// Cards whose ordinals are in `dead` stop answering the probe; `hang` never answers.
struct Probe {
  std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
  std::shared_ptr<std::set<int>> dead = std::make_shared<std::set<int>>();
  void kill(int ordinal) {
    std::lock_guard<std::mutex> lock(*mutex);
    dead->insert(ordinal);
  }
  std::function<Result<Unit>(int)> fn() const {
    auto m = mutex;
    auto d = dead;
    return [m, d](int ordinal) -> Result<Unit> {
      std::lock_guard<std::mutex> lock(*m);
      if (d->count(ordinal)) return makeError(FailureKind::cuda_error, "probe launch failed on " + std::to_string(ordinal));
      return Unit{};
    };
  }
};

struct SuiteRun {
  test::TempDir dir;
  std::string journal = dir.path() + "/r.progress.cbor";
  std::string part = dir.path() + "/part-group.cbor";
  Inventory inventory;
  TestConfig config;
  SuiteCallbacks callbacks;
  SuiteRunnerSettings settings;

  std::vector<ModuleResult> go(const std::vector<SuiteStep>& steps, const StepModuleFactory& factory,
                               const std::vector<GpuContext>& gpus) {
    return runSuite(steps, factory, config, gpus, inventory, callbacks, journal, part, RunInfo{}, settings);
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& r : readRecordLog(journal)) {
      std::string what = r.value("module", "");
      if (r.contains("status")) what.append("|").append(r["status"].get<std::string>());
      out.emplace_back(r.value("event", ""), what);
    }
    return out;
  }
};

const GpuModuleResult& entryOf(const ModuleResult& m, int gpu) {
  for (const auto& g : m.per_gpu)
    if (g.gpu_index == gpu) return g;
  throw std::runtime_error("no entry");
}

// A stop leaves the steps after the last one with a result; a run stopped before its first step
// leaves them all, and a step for two cards is none on one card.
TEST(SuiteRunner, TheStepsAStoppedRunDidNotReach) {
  const std::vector<SuiteStep> plan = {step("bandwidth"), step("interconnect", true), step("sm-check"), step("vram"),
                                       step("gemm")};
  auto ran = [](std::vector<std::string> names) {
    std::vector<ModuleResult> results;
    for (const std::string& name : names) {
      results.emplace_back();
      results.back().module = name;
    }
    return results;
  };
  struct Case {
    std::vector<std::string> ran;
    size_t cards;
    std::vector<std::string> left;
  } cases[] = {
      {{"bandwidth", "sm-check"}, 1, {"vram", "gemm"}},
      {{}, 1, {"bandwidth", "sm-check", "vram", "gemm"}},
      {{}, 2, {"bandwidth", "interconnect", "sm-check", "vram", "gemm"}},
      {{"bandwidth", "sm-check", "vram", "gemm", "device-probe"}, 1, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(stepsNotReached(plan, ran(c.ran), c.cards), c.left);
}

// A card that stops answering while the other answers was lost on its own (a driver restart takes
// every card): what it ran in that step is voided and its later steps say why they did not run; the
// run has no driver restart. The other card dying after B, with no card left to answer beside it,
// is the restart: B is voided on it and C skipped with the reason formed after B.
TEST(SuiteRunner, ACardThatDiesAloneIsLostAndARestartIsInferredOnlyWhenNoCardAnswers) {
  SuiteRun run;
  Probe probe;
  run.config.device_probe = probe.fn();
  std::vector<GpuContext> gpus{card(0), card(1)};
  bool restart_after_a = true;
  auto factory = scriptedFactory({
      {"A", [&](const TestConfig& c, const std::vector<GpuContext>& cards) {
         probe.kill(1);
         return passEach()(c, cards);
       }},
      {"B", [&](const TestConfig& c, const std::vector<GpuContext>& cards) {
         EXPECT_EQ(cards.size(), 1u);
         const nlohmann::json part = nlohmann::json::parse(loadRunJson(run.part), nullptr, false);
         restart_after_a = part.is_object() && part["run"].value("driver_reset_detected", false);
         probe.kill(0);
         return passEach()(c, cards);
       }},
      {"C", passEach()},
  });
  std::vector<ModuleResult> results = run.go({step("A"), step("B"), step("C")}, factory, gpus);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_FALSE(restart_after_a);
  const std::string lost =
      "the card stopped answering after 'A' (probe launch failed on 1) while the other cards still answered, so the "
      "driver did not restart: this card alone was lost and no later step can use it";
  const std::string reset = "device sanity probe failed after 'B': probe launch failed on 0";

  const GpuModuleResult& a1 = entryOf(results[0], 1);
  EXPECT_EQ(a1.status, Status::Inconclusive);
  EXPECT_EQ(a1.failure->context,
            "card lost mid-run: device sanity probe failed after 'A': probe launch failed on 1 -- this step ran as the "
            "card went away");
  EXPECT_TRUE(a1.metrics.empty());
  EXPECT_EQ(a1.evidence, "voided: card lost mid-run -- results untrusted, re-test");
  EXPECT_EQ(entryOf(results[0], 0).status, Status::Pass);
  EXPECT_EQ(results[0].status, Status::Inconclusive);

  EXPECT_EQ(entryOf(results[1], 1).failure->context, "'B' not run: " + lost);
  EXPECT_EQ(entryOf(results[1], 0).failure->context, "driver reset mid-run: " + reset + " -- this step ran on the dead context");
  EXPECT_EQ(entryOf(results[2], 1).failure->context, "'C' not run: " + lost);
  EXPECT_EQ(entryOf(results[2], 0).failure->context, "driver reset mid-run: 'C' skipped (" + reset + ")");
  EXPECT_EQ(results[2].status, Status::Inconclusive);

  auto ev = run.events();
  std::vector<std::pair<std::string, std::string>> expected = {
      {"module_start", "A"},
      {"module_done", "A|Pass"},
      {"card_lost", "A|probe launch failed on 1"},
      {"module_start", "B"},
      {"module_done", "B|Pass"},
      {"driver_reset", "B|probe launch failed on 0"},
      {"module_skipped", "C|driver_reset"},
  };
  EXPECT_EQ(ev, expected);
  const nlohmann::json document = nlohmann::json::parse(loadRunJson(run.part), nullptr, false);
  ASSERT_TRUE(document.is_object());
  EXPECT_TRUE(document["run"].value("driver_reset_detected", false));
}

// A card lost on its own after a last step that picks its own card, and so leaves it no result to
// void: the loss still reaches the results, through a device-probe entry, and no restart is recorded.
TEST(SuiteRunner, ACardLostAfterTheLastStepWithoutATraceGetsADeviceProbeEntry) {
  SuiteRun run;
  Probe probe;
  run.config.device_probe = probe.fn();
  SuiteStep own = step("gfx-verify");
  own.own_device_selection = true;
  auto factory = scriptedFactory({{"gfx-verify", [&](const TestConfig&, const std::vector<GpuContext>&) {
                                     probe.kill(0);
                                     return ModuleResult{};
                                   }}});
  std::vector<ModuleResult> results = run.go({own}, factory, {card(0), card(1)});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].module, "device-probe");
  ASSERT_EQ(results[1].per_gpu.size(), 1u);
  EXPECT_EQ(results[1].per_gpu[0].gpu_index, 0);
  EXPECT_EQ(results[1].per_gpu[0].failure->context,
            "card lost mid-run: device sanity probe failed after 'gfx-verify': probe launch failed on 0");
  const nlohmann::json document = nlohmann::json::parse(loadRunJson(run.part), nullptr, false);
  ASSERT_TRUE(document.is_object());
  EXPECT_FALSE(document["run"].value("driver_reset_detected", false));
}

TEST(SuiteRunner, ADeviceLossNamedByTheLastStepStaysAndGetsADeviceProbeEntry) {
  // A failed call naming a device loss, and a card the step failed as crashed (it saw the card stop
  // answering), are the step's own record of the loss; any other failure on the dead card is voided.
  const struct {
    FailureKind kind;
    bool stays;
  } cases[] = {{FailureKind::cuda_error, true}, {FailureKind::crashed, true}, {FailureKind::driver_error, false}};
  for (const auto& c : cases) {
    SuiteRun run;
    Probe probe;
    run.config.device_probe = probe.fn();
    auto factory = scriptedFactory({{"A", [&](const TestConfig&, const std::vector<GpuContext>& cards) {
                                       probe.kill(0);
                                       ModuleResult r;
                                       GpuModuleResult g;
                                       g.gpu_index = cards[0].index;
                                       g.status = Status::Fail;
                                       g.failure = Error{c.kind, "cudaMemcpy: an illegal memory access was encountered"};
                                       r.per_gpu.push_back(g);
                                       r.status = Status::Fail;
                                       return r;
                                     }}});
    std::vector<ModuleResult> results = run.go({step("A")}, factory, {card(0)});
    std::string reason = "device sanity probe failed after 'A': probe launch failed on 0";
    if (c.stays) {
      ASSERT_EQ(results.size(), 2u);
      EXPECT_EQ(results[0].per_gpu[0].status, Status::Fail);
      EXPECT_EQ(results[0].per_gpu[0].failure->kind, c.kind);
      EXPECT_EQ(results[1].module, "device-probe");
      EXPECT_EQ(results[1].stage, "");
      EXPECT_EQ(results[1].per_gpu[0].failure->context, "driver reset mid-run: " + reason);
    } else {
      ASSERT_EQ(results.size(), 1u);
      EXPECT_EQ(results[0].per_gpu[0].failure->context,
                "driver reset mid-run: " + reason + " -- this step ran on the dead context");
    }
  }
}

// A step's own illegal address is sticky in the card's context, so the probe after it fails with the
// same error: the card's later steps are not run and say why, the other card goes on, and nothing
// says the driver restarted (no reset in the part, no device-probe entry, no reset in the journal).
TEST(SuiteRunner, AStepsOwnIllegalAddressEndsOnlyItsCardsContext) {
  SuiteRun run;
  auto poisoned = std::make_shared<std::atomic<bool>>(false);
  run.config.device_probe = [poisoned](int ordinal) -> Result<Unit> {
    if (ordinal == 0 && poisoned->load())
      return makeError(FailureKind::cuda_error, "cudaSetDevice(index): an illegal memory access was encountered");
    return Unit{};
  };
  auto factory = scriptedFactory({{"A", [poisoned](const TestConfig&, const std::vector<GpuContext>& cards) {
                                     poisoned->store(true);
                                     ModuleResult r;
                                     for (const GpuContext& c : cards) {
                                       GpuModuleResult g;
                                       g.gpu_index = c.index;
                                       g.status = c.index == 0 ? Status::Inconclusive : Status::Pass;
                                       if (c.index == 0)
                                         g.failure = Error{FailureKind::cuda_error,
                                                           "cudaMemcpy: an illegal memory access was encountered"};
                                       r.per_gpu.push_back(g);
                                     }
                                     return r;
                                   }},
                                  {"B", passEach()}});
  std::vector<ModuleResult> results = run.go({step("A"), step("B")}, factory, {card(0), card(1)});
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(entryOf(results[0], 0).failure->context, "cudaMemcpy: an illegal memory access was encountered");
  EXPECT_EQ(entryOf(results[1], 1).status, Status::Pass);
  EXPECT_EQ(entryOf(results[1], 0).status, Status::Inconclusive);
  EXPECT_EQ(entryOf(results[1], 0).failure->context,
            "'B' not run: the card's CUDA context in this process was lost to an error in 'A' (cudaSetDevice(index): an "
            "illegal memory access was encountered), so no later step can use the card here");
  const nlohmann::json document = nlohmann::json::parse(loadRunJson(run.part), nullptr, false);
  ASSERT_TRUE(document.is_object());
  EXPECT_FALSE(document["run"].value("driver_reset_detected", false));
  const auto events = run.events();
  EXPECT_NE(std::find(events.begin(), events.end(),
                      std::make_pair(std::string("context_lost"),
                                     std::string("A|cudaSetDevice(index): an illegal memory access was encountered"))),
            events.end());
  for (const auto& [event, what] : events) EXPECT_NE(event, "driver_reset") << what;
}

// Virtual time that moves on by 100 ms at every look while a probe hangs, so the runner's wait
// reaches its deadline after a few dozen looks. A wait on a handle looks at it for real, briefly, so
// an answer that is already on its way is seen; the wait's length passes in virtual time.
class CreepingClock final : public Clock {
 public:
  int64_t nowMs() override {
    if (hung) m_now += 100;
    return m_now.load();
  }
  void sleepMs(int64_t ms) override {
    if (ms > 0) m_now += ms;
  }
  bool waitHandle(intptr_t handle, int64_t timeout_ms) override {
    pollfd p{static_cast<int>(handle), POLLIN, 0};
    const bool signalled = ::poll(&p, 1, 2) > 0;
    sleepMs(timeout_ms);
    return signalled;
  }
  std::atomic<bool> hung{false};

 private:
  std::atomic<int64_t> m_now{1000};
};

TEST(SuiteRunner, AHungProbeCostsTheDeadlineAndTheRunGoesOn) {
  CreepingClock creeping;
  test::ScopedClock scoped(creeping);
  SuiteRun run;
  auto release = std::make_shared<std::promise<void>>();
  auto released = release->get_future().share();
  std::atomic<int> calls{0};
  std::atomic<int> card0_answers{0};
  run.config.device_probe = [&creeping, released, &calls, &card0_answers](int ordinal) -> Result<Unit> {
    if (ordinal == 0) {
      ++card0_answers;
      return Unit{};
    }
    if (calls.fetch_add(1) >= 1) {  // answers at start, hangs after the first step
      // The clock starts creeping once card 0 has given its answer of this round.
      for (int i = 0; i < 5000 && card0_answers.load() < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      creeping.hung = true;
      released.wait();
    }
    return Unit{};
  };
  std::vector<ModuleResult> results =
      run.go({step("A"), step("B")}, scriptedFactory({{"A", passEach()}, {"B", passEach()}}), {card(0), card(1)});
  release->set_value();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(entryOf(results[1], 1).failure->context,
            "'B' not run: the card stopped answering after 'A' (the driver did not answer the device sanity probe for "
            "8 s) while the other cards still answered, so the driver did not restart: this card alone was lost and no "
            "later step can use it");
  EXPECT_EQ(entryOf(results[1], 0).status, Status::Pass);
}

TEST(SuiteRunner, ACardTheRuntimeCannotUseIsExplainedInEveryStep) {
  SuiteRun run;
  run.settings.explain_unusable = [](const GpuContext& c, const Inventory&) {
    GpuModuleResult r;
    r.gpu_index = c.index;
    r.failure = Error{FailureKind::driver_error, "CUDA cannot use this card"};
    return r;
  };
  SuiteStep own = step("gfx-verify");
  own.own_device_selection = true;
  SuiteStep rt = step("raytrace");
  rt.own_device_selection = rt.needs_compute_runtime = true;
  int own_runs = 0;
  auto factory = scriptedFactory({{"gemm", passEach()},
                                  {"gfx-verify",
                                   [&](const TestConfig& c, const std::vector<GpuContext>& cards) {
                                     ++own_runs;
                                     EXPECT_TRUE(cards.empty());
                                     EXPECT_EQ(c.selected_gpu_index, 0);
                                     return ModuleResult{};
                                   }},
                                  {"raytrace", passEach()}});
  std::vector<ModuleResult> results = run.go({step("gemm"), own, rt}, factory, {card(0, Vendor::NVIDIA, -2)});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].per_gpu[0].failure->context, "CUDA cannot use this card");
  EXPECT_EQ(own_runs, 1);
  EXPECT_EQ(results[2].per_gpu[0].failure->context,
            "CUDA cannot use this card; its Vulkan path still enters the compute runtime, so it is not run on such a card");
}

TEST(SuiteRunner, AStepThatPicksItsOwnCardIsNotStartedOnACardFoundDead) {
  SuiteRun run;
  Probe probe;
  run.config.device_probe = probe.fn();
  SuiteStep own = step("raytrace");
  own.own_device_selection = own.needs_compute_runtime = true;
  int own_runs = 0;
  auto factory = scriptedFactory({{"A",
                                   [&](const TestConfig& c, const std::vector<GpuContext>& cards) {
                                     probe.kill(0);
                                     return passEach()(c, cards);
                                   }},
                                  {"raytrace", [&](const TestConfig&, const std::vector<GpuContext>&) {
                                     ++own_runs;
                                     return ModuleResult{};
                                   }}});
  std::vector<ModuleResult> results = run.go({step("A"), own}, factory, {card(0), card(1)});
  EXPECT_EQ(own_runs, 0);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[1].module, "raytrace");
  EXPECT_EQ(entryOf(results[1], 0).failure->context,
            "'raytrace' not run: the card stopped answering after 'A' (probe launch failed on 0) while the other cards "
            "still answered, so the driver did not restart: this card alone was lost and no later step can use it");
}

TEST(SuiteRunner, WithoutAnExplainerTheGateExplainsTheUnusableCard) {
  SuiteRun run;
  GpuContext unusable = card(0, Vendor::NVIDIA, -2);
  std::vector<ModuleResult> results = run.go({step("gemm")}, scriptedFactory({{"gemm", passEach()}}), {unusable});
  ASSERT_EQ(results.size(), 1u);
  GpuModuleResult expected = explainUnusableCard(unusable, run.inventory);
  ASSERT_TRUE(results[0].per_gpu[0].failure.has_value());
  EXPECT_EQ(results[0].per_gpu[0].failure->context, expected.failure->context);
}

TEST(SuiteRunner, StartProbeFailuresTwoGpuStepsAndMissingModules) {
  SuiteRun run;
  Probe probe;
  probe.kill(1);
  run.config.device_probe = probe.fn();
  std::vector<std::string> skipped;
  run.callbacks.on_skipped = [&](const SuiteStep& s) { skipped.push_back(s.name); };
  auto factory = scriptedFactory({{"interconnect", passEach()}});
  std::vector<ModuleResult> results =
      run.go({step("interconnect", true), step("codec")}, factory, {card(0), card(1)});
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(skipped, std::vector<std::string>{"codec"});
  EXPECT_FALSE(entryOf(results[0], 0).failure.has_value());
  EXPECT_EQ(entryOf(results[0], 0).evidence,
            "'interconnect' needs two GPUs that CUDA can use, and the run started with only this one");
  EXPECT_EQ(entryOf(results[0], 1).failure->context,
            "CUDA could not use this card when the run started (probe launch failed on 1), so no CUDA step can "
            "measure it");
  auto ev = run.events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0], (std::pair<std::string, std::string>{"start_probe_failed", "(start)|probe launch failed on 1"}));
  EXPECT_EQ(ev[1], (std::pair<std::string, std::string>{"module_skipped", "interconnect|no_usable_card"}));

  // With one card a two-GPU step leaves no trace at all.
  SuiteRun single;
  EXPECT_TRUE(single.go({step("interconnect", true), step("nccl", true)}, factory, {card(0)}).empty());
  EXPECT_TRUE(single.events().empty());
}

TEST(SuiteRunner, StopBeforeTheFirstStepAndAnEmptyPlan) {
  SuiteRun run;
  run.config.should_stop = [] { return true; };
  EXPECT_TRUE(run.go({step("A")}, scriptedFactory({{"A", passEach()}}), {card(0)}).empty());
  EXPECT_TRUE(run.events().empty());
  EXPECT_TRUE(std::filesystem::exists(run.part));  // written once before anything runs
}

// The modules of the in-progress part file on disk, in order.
std::vector<std::string> partModules(const std::string& part) {
  std::vector<std::string> names;
  const nlohmann::json document = nlohmann::json::parse(loadRunJson(part), nullptr, false);
  if (!document.is_object() || !document.contains("modules")) return names;
  for (const nlohmann::json& module : document["modules"]) names.push_back(module.value("module", ""));
  return names;
}

TEST(SuiteRunner, AStepIsJournalledDoneAndReportedOnlyOnceItsPartIsOnTheDisk) {
  SuiteRun run;
  std::vector<std::vector<std::string>> on_disk_when_reported;
  run.callbacks.on_done = [&](const SuiteStep& s, const ModuleResult&, const Inventory&) {
    EXPECT_EQ(run.events().back(), (std::pair<std::string, std::string>{"module_done", s.name + "|Pass"}));
    on_disk_when_reported.push_back(partModules(run.part));
  };
  run.go({step("A"), step("B")}, scriptedFactory({{"A", passEach()}, {"B", passEach()}}), {card(0)});
  EXPECT_EQ(on_disk_when_reported, (std::vector<std::vector<std::string>>{{"A"}, {"A", "B"}}));
}

TEST(SuiteRunner, APartThatCannotBeWrittenStopsTheRunAndIsJournalled) {
  SuiteRun run;
  std::vector<std::string> reported, failures;
  run.callbacks.on_done = [&](const SuiteStep& s, const ModuleResult&, const Inventory&) { reported.push_back(s.name); };
  run.callbacks.on_write_failed = [&](const std::string& error) { failures.push_back(error); };
  // The part's first write comes before any step, its second after A: the third, after B, fails.
  ::setenv(kWriteFaultVariable, "enospc:part-group.cbor:3", 1);
  std::vector<ModuleResult> results = run.go({step("A"), step("B"), step("C")},
                                             scriptedFactory({{"A", passEach()}, {"B", passEach()}, {"C", passEach()}}),
                                             {card(0)});
  ::unsetenv(kWriteFaultVariable);

  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0].rfind("cannot write " + run.part + ": No space left on device", 0), 0u) << failures[0];
  EXPECT_EQ(reported, std::vector<std::string>{"A"});
  EXPECT_EQ(results.size(), 2u);  // C never started
  EXPECT_EQ(partModules(run.part), std::vector<std::string>{"A"});
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"module_start", "A"}, {"module_done", "A|Pass"}, {"module_start", "B"}, {"write_failed", "B|" + failures[0]}};
  EXPECT_EQ(run.events(), expected);
}

TEST(SuiteRunner, AnExceptionFromAModuleOrACallbackBecomesACrashAndTheRunGoesOn) {
  SuiteRun run;
  int done_calls = 0;
  run.callbacks.on_done = [&](const SuiteStep& s, const ModuleResult&, const Inventory&) {
    ++done_calls;
    if (s.name == "B") throw std::runtime_error("printer jam");
  };
  auto factory = scriptedFactory({{"A", [](const TestConfig&, const std::vector<GpuContext>&) -> ModuleResult {
                                     throw std::runtime_error("boom");
                                   }},
                                  {"B", passEach()},
                                  {"C", passEach(Status::Fail)}});
  std::vector<ModuleResult> results = run.go({step("A"), step("B"), step("C")}, factory, {card(0)});
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].per_gpu[0].failure->kind, FailureKind::crashed);
  EXPECT_EQ(results[0].per_gpu[0].failure->context, "exception in A: boom");
  EXPECT_EQ(results[0].module, "A");
  EXPECT_EQ(results[1].per_gpu[0].failure->context, "exception in B report: printer jam");
  EXPECT_EQ(results[1].status, Status::Inconclusive);
  EXPECT_EQ(results[2].status, Status::Fail);
  EXPECT_EQ(done_calls, 3);
  EXPECT_EQ(worstModuleStatus(results), Status::Fail);
}

TEST(SuiteRunner, SweepPassesFromManyThreadsAreWholeRecordsAndCleanOnesAreThinned) {
  test::ManualClock manual;
  test::ScopedClock scoped(manual);
  SuiteRun run;
  auto factory = scriptedFactory({{"vram", [](const TestConfig& c, const std::vector<GpuContext>& cards) {
                                     std::vector<std::thread> threads;
                                     for (const GpuContext& g : cards)
                                       threads.emplace_back([&c, g] {
                                         for (int p = 0; p < 50; ++p) c.on_sweep_pass(g.index, "walk", p, p % 10 == 9 ? 3 : 0, true);
                                       });
                                     for (auto& t : threads) t.join();
                                     return passEach()(c, cards);
                                   }}});
  run.go({step("vram")}, factory, {card(0), card(1), card(2)});
  std::map<int, int> clean, dirty;
  for (const auto& r : readRecordLog(run.journal)) {
    if (r.value("event", "") != "sweep_pass") continue;
    EXPECT_EQ(r.value("module", ""), "vram");
    (r.value("mismatches", 0) > 0 ? dirty : clean)[r.value("gpu_index", -1)]++;
  }
  for (int g = 0; g < 3; ++g) {
    EXPECT_EQ(clean[g], 1) << g;
    EXPECT_EQ(dirty[g], 5) << g;
  }
}

TEST(WorstModuleStatus, RunOrder) {
  auto mod = [](Status s, std::optional<FailureKind> k = std::nullopt) {
    ModuleResult m;
    m.status = s;
    GpuModuleResult g;
    if (k) g.failure = Error{*k, "x"};
    m.per_gpu.push_back(g);
    return m;
  };
  EXPECT_EQ(worstModuleStatus({}), Status::Inconclusive);
  EXPECT_EQ(worstModuleStatus({mod(Status::Pass), mod(Status::Inconclusive)}), Status::Pass);
  EXPECT_EQ(worstModuleStatus({mod(Status::Pass), mod(Status::Inconclusive, FailureKind::crashed)}),
            Status::Inconclusive);
  EXPECT_EQ(worstModuleStatus({mod(Status::Warning), mod(Status::Inconclusive, FailureKind::timeout)}),
            Status::Inconclusive);
  EXPECT_EQ(worstModuleStatus({mod(Status::Warning), mod(Status::Fail)}), Status::Fail);
  EXPECT_EQ(worstModuleStatus({mod(Status::Warning), mod(Status::Pass)}), Status::Warning);
}

}  // namespace
}  // namespace xk::suite_runner_test
