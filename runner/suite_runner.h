// The in-process suite runner: walks a step plan on the cards of an inventory, annotates each
// step's result with the evidence around it, rewrites the in-progress run document after each and
// only then journals the step as done. Around every step it re-probes the cards with a deadline: a
// card that does not answer is dead, what ran on its context is voided, and every later step says
// why that card was not measured. A driver restart is a machine-wide event: it is inferred only when
// no card answered the probe; a card that stops answering while another answers was lost on its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"
#include "core/test_module.h"
#include "hal/inventory/inventory.h"
#include "modules/step_evidence.h"
#include "modules/suite_plan.h"
#include "records/run_document.h"
#include "records/run_queries.h"

namespace xk {

// Each may be empty; all are called on the runner's thread.
struct SuiteCallbacks {
  std::function<void(const SuiteStep&)> on_start;  // after "module_start", before the module runs
  std::function<void(const SuiteStep&, const ModuleResult&, const Inventory&)> on_done;
  std::function<std::shared_ptr<void>(const SuiteStep&)> make_progress;  // held while the module runs
  std::function<void(const SuiteStep&)> on_skipped;  // the factory has no module for the step
  // The part file could not be written (the error, with the system's reason); called once, and no
  // later step starts. The step whose result it would have kept gets no "module_done" and no on_done.
  std::function<void(const std::string& error)> on_write_failed;
};

// A card no step can measure: its index, Inconclusive and the reason.
using UnusableCardExplainer = std::function<GpuModuleResult(const GpuContext&, const Inventory&)>;

// What a runner takes from its surroundings; the defaults are the production ones.
struct SuiteRunnerSettings {
  int start_probe_s = 90;  // deadline of the probe before the first step
  int step_probe_s = 8;    // deadline of the re-probe after each step
  UnusableCardExplainer explain_unusable;  // empty: the run gate's explainUnusableCard
  CpuTimesReader cpu_times = readCpuTimes;
  KernelLogWatcher::Reader kernel_log;  // empty: the platform's reader
};

// Runs the steps in order; one result per step that ran or was skipped, plus a "device-probe" entry
// when a driver reset left no trace in the results. An empty journal path writes no journal record
// and sets no journal hook; an empty part path writes no document. run_info is the runner's own copy.
// An exception escaping a module or a callback becomes a crashed result of that step's cards.
std::vector<ModuleResult> runSuite(const std::vector<SuiteStep>& steps, const StepModuleFactory& factory,
                                   const TestConfig& config, const std::vector<GpuContext>& gpus,
                                   const Inventory& inventory, const SuiteCallbacks& callbacks,
                                   const std::string& journal_path, const std::string& part_path, RunInfo run_info,
                                   const SuiteRunnerSettings& settings = {});

// The planned steps a stopped run never reached: those after the last step with a result, in plan
// order (all of them when none has one); a step for two cards does not count on fewer cards.
std::vector<std::string> stepsNotReached(const std::vector<SuiteStep>& steps, const std::vector<ModuleResult>& results,
                                         size_t cards);

// Probes every ordinal on a detached thread of its own and waits for all of them until one shared
// deadline on the process clock. A probe that has not answered by then gives a timeout error and is
// abandoned; its late answer goes nowhere.
std::vector<Result<Unit>> probeDevices(const std::function<Result<Unit>(int)>& probe, const std::vector<int>& ordinals,
                                       int seconds);

// The journal hooks that modules call from their per-GPU threads; each hook serialises its appends.
std::function<void(int gpu, const std::string& pattern, int pass, uint64_t mismatches, bool measured)>
sweepPassCrumbs(const std::string& journal_path, const std::string& module);
std::function<void(int gpu, int rung, int planned, double freq_hz, int duty_pct)> didtRungCrumbs(
    const std::string& journal_path, const std::string& module);

}  // namespace xk
