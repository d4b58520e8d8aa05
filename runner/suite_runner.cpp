#include "runner/suite_runner.h"

#include <algorithm>
#include <exception>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "core/clock.h"
#include "core/platform.h"
#include "hal/inventory/accel_gate.h"
#include "modules/module_queries.h"
#include "modules/stage_catalog.h"
#include "records/progress_journal.h"

namespace xk {

namespace {

// How long one wait for a probe's answer lasts, on the process clock, before the deadline is looked at
// again.
constexpr int64_t kProbeSliceMs = 20;

const char* runtimeName(const GpuContext& card) { return card.props.vendor == Vendor::AMD ? "HIP" : "CUDA"; }

std::string probeTimeoutText(int seconds) {
  return "the driver did not answer the device sanity probe for " + std::to_string(seconds) + " s";
}

// The step's own record of the card going away, which a failed probe afterwards confirms rather
// than voids: a failed call naming a device loss, or a card the step failed as crashed (the di/dt
// sweep's card that stopped answering under a named rung).
bool namesDeviceLoss(const GpuModuleResult& r) {
  if (!r.failure) return false;
  if (r.failure->kind == FailureKind::crashed && r.status == Status::Fail) return true;
  return r.failure->kind == FailureKind::cuda_error && mentionsDeviceLoss(r.failure->context);
}

std::string describe(const std::exception_ptr& error, const std::string& where) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return "exception in " + where + ": " + e.what();
  } catch (...) {
    return "unknown exception in " + where;
  }
}

// One runSuite call's bookkeeping.
class Suite {
 public:
  Suite(const StepModuleFactory& factory, const TestConfig& config, const std::vector<GpuContext>& gpus,
        const Inventory& inventory, const SuiteCallbacks& callbacks, const std::string& journal_path,
        const std::string& part_path, RunInfo run_info, const SuiteRunnerSettings& settings)
      : m_factory(factory),
        m_config(config),
        m_gpus(gpus),
        m_inventory(inventory),
        m_callbacks(callbacks),
        m_journal(journal_path),
        m_part_path(part_path),
        m_info(std::move(run_info)),
        m_settings(settings),
        m_unusable(gpus.size(), false),
        m_start_failed(gpus.size(), false),
        m_start_text(gpus.size()),
        m_dead(gpus.size(), false),
        m_lost(gpus.size()),
        m_card_loss(gpus.size()) {}

  std::vector<ModuleResult> run(const std::vector<SuiteStep>& steps) {
    rewritePart();
    for (size_t i = 0; i < m_gpus.size(); ++i) m_unusable[i] = m_gpus[i].runtime_index == kRuntimeIndexUnusable;
    startProbe();
    selectCard();
    KernelLogWatcher watcher(m_inventory, m_settings.kernel_log);
    m_watcher = &watcher;
    for (const SuiteStep& step : steps) {
      if (m_config.should_stop && m_config.should_stop()) break;
      if (!m_write_failure.empty()) break;  // no step starts whose result could not be kept
      if (step.needs_two_gpus && m_gpus.size() < 2) continue;
      std::unique_ptr<ITestModule> module = m_factory(step.name);
      if (!module) {
        if (m_callbacks.on_skipped) m_callbacks.on_skipped(step);
        continue;
      }
      std::vector<GpuContext> eligible;
      for (size_t i = 0; i < m_gpus.size(); ++i)
        if (!m_unusable[i] && !m_start_failed[i] && !m_dead[i]) eligible.push_back(m_gpus[i]);
      if (step.own_device_selection) {
        if (step.needs_compute_runtime && !m_gpus.empty() && isUnusableNvidia(m_gpus[m_selected])) {
          skip(step, "; its Vulkan path still enters the compute runtime, so it is not run on such a card");
          continue;
        }
        // The card such a step picks for itself stopped answering earlier in the run: nothing new
        // starts on it.
        if (!m_gpus.empty() && m_dead[m_selected]) {
          skip(step, "");
          continue;
        }
      } else if (eligible.empty() || (step.needs_two_gpus && eligible.size() < 2)) {
        skip(step, "");
        continue;
      }
      runStep(step, *module, eligible);
    }
    const bool reset_untraced = m_info.driver_reset_detected && findDriverResetFailure(m_results).text.empty();
    std::vector<bool> loss_untraced(m_gpus.size(), false);
    for (size_t i = 0; i < m_gpus.size(); ++i) loss_untraced[i] = !m_card_loss[i].empty() && !lossTraced(i);
    if (reset_untraced || std::find(loss_untraced.begin(), loss_untraced.end(), true) != loss_untraced.end()) {
      ModuleResult probe;
      probe.module = "device-probe";
      probe.stage = "";
      probe.status = Status::Inconclusive;
      for (size_t i = 0; i < m_gpus.size(); ++i) {
        if (!m_dead[i] || !(loss_untraced[i] || (reset_untraced && m_card_loss[i].empty()))) continue;
        GpuModuleResult r;
        r.gpu_index = m_gpus[i].index;
        r.status = Status::Inconclusive;
        r.failure = loss_untraced[i] ? Error{FailureKind::driver_error, "card lost mid-run: " + m_card_loss[i]}
                                     : Error{FailureKind::driver_error, "driver reset mid-run: " + m_reason};
        probe.per_gpu.push_back(r);
      }
      m_results.push_back(probe);
      rewritePart();
    }
    return std::move(m_results);
  }

 private:
  void journal(const std::string& event, const std::string& module, const std::string& status) {
    if (!m_journal.path().empty()) (void)m_journal.stepEvent(event, module, status);
  }

  // Brings the part file up to date with every result so far. A part that cannot be written stops
  // the run before its next step (a step whose result cannot be kept is not worth running): the
  // failure is journalled when the journal still takes it, and told once through on_write_failed.
  bool rewritePart() {
    if (m_part_path.empty() || !m_write_failure.empty()) return m_write_failure.empty();
    m_info.verdict = worstModuleStatus(m_results);
    m_info.in_progress = true;
    std::string failure;
    try {
      Result<Unit> written = writeRunArtifact(m_part_path, m_info, m_inventory, m_results);
      if (written) return true;
      failure = written.error().context;
    } catch (const std::exception& e) {
      failure = std::string("cannot write ") + m_part_path + ": " + e.what();
    }
    m_write_failure = failure;
    journal("write_failed", m_results.empty() ? "(start)" : m_results.back().module, failure);
    if (m_callbacks.on_write_failed) m_callbacks.on_write_failed(failure);
    return false;
  }

  std::vector<int> ordinalsOf(const std::vector<size_t>& positions) const {
    std::vector<int> ordinals;
    for (size_t p : positions) {
      const GpuContext& g = m_gpus[p];
      ordinals.push_back(g.runtime_index == kRuntimeIndexSameAsIndex ? g.index : g.runtime_index);
    }
    return ordinals;
  }

  void startProbe() {
    if (!m_config.device_probe) return;
    std::vector<size_t> positions;
    for (size_t i = 0; i < m_gpus.size(); ++i)
      if (!m_unusable[i]) positions.push_back(i);
    std::vector<Result<Unit>> answers =
        probeDevices(m_config.device_probe, ordinalsOf(positions), m_settings.start_probe_s);
    for (size_t k = 0; k < positions.size(); ++k) {
      if (answers[k].ok()) continue;
      m_start_failed[positions[k]] = true;
      m_start_text[positions[k]] = answers[k].error().context;
      journal("start_probe_failed", "(start)", answers[k].error().context);
    }
  }

  void selectCard() {
    m_selected = 0;
    for (size_t i = 0; i < m_gpus.size(); ++i)
      if (!m_unusable[i] && !m_start_failed[i]) {
        m_selected = i;
        return;
      }
    for (size_t i = 0; i < m_gpus.size(); ++i)
      if (!m_unusable[i]) {
        m_selected = i;
        return;
      }
  }

  GpuModuleResult notMeasured(size_t i, const std::string& step) const {
    const GpuContext& card = m_gpus[i];
    std::string rt = runtimeName(card);
    if (m_unusable[i]) {
      if (m_settings.explain_unusable) return m_settings.explain_unusable(card, m_inventory);
      return explainUnusableCard(card, m_inventory);
    }
    GpuModuleResult r;
    r.gpu_index = card.index;
    r.status = Status::Inconclusive;
    if (m_start_failed[i]) {
      r.failure = Error{FailureKind::driver_error, rt + " could not use this card when the run started (" +
                                                       m_start_text[i] + "), so no " + rt + " step can measure it"};
    } else if (!m_lost[i].empty()) {
      r.failure = Error{FailureKind::driver_error, "'" + step + "' not run: " + m_lost[i]};
    } else if (!m_reason.empty()) {
      r.failure = Error{FailureKind::driver_error, "driver reset mid-run: '" + step + "' skipped (" + m_reason + ")"};
    } else {
      r.evidence = "'" + step + "' needs two GPUs that " + rt + " can use, and the run started with only this one";
    }
    return r;
  }

  void skip(const SuiteStep& step, const std::string& note) {
    ModuleResult result;
    result.module = step.name;
    result.stage = stageKindName(step.stage_kind);
    result.status = Status::Inconclusive;
    for (size_t i = 0; i < m_gpus.size(); ++i) {
      GpuModuleResult r = notMeasured(i, step.name);
      if (!note.empty() && r.failure) r.failure->context += note;
      result.per_gpu.push_back(r);
    }
    m_results.push_back(std::move(result));
    if (rewritePart()) journal("module_skipped", step.name, m_reason.empty() ? "no_usable_card" : "driver_reset");
  }

  // The step's own result for the card at position i names the loss of its context (an illegal
  // address, a launch failure): the error is sticky in this process's context, so the probe after
  // the step fails with it too. That is the card's error, not a restart of the driver.
  bool stepLostContext(size_t i) const {
    if (m_results.empty()) return false;
    for (const GpuModuleResult& r : m_results.back().per_gpu) {
      if (r.gpu_index == m_gpus[i].index && r.failure && isDeviceLostError(*r.failure)) return true;
    }
    return false;
  }

  // A result of the card at position i, lost on its own, names its loss: the step's own record of it,
  // a result voided for it, or a later step that says it did not run for it.
  bool lossTraced(size_t i) const {
    for (const ModuleResult& m : m_results) {
      for (const GpuModuleResult& r : m.per_gpu) {
        if (r.gpu_index != m_gpus[i].index || !r.failure) continue;
        if (namesDeviceLoss(r) || r.failure->context.find(m_card_loss[i]) != std::string::npos ||
            r.failure->context.find(m_lost[i]) != std::string::npos)
          return true;
      }
    }
    return false;
  }

  TestConfig stepConfig(const SuiteStep& step) const {
    TestConfig copy = m_config;
    if (!m_gpus.empty()) {
      const GpuContext& selected = m_gpus[m_selected];
      copy.selected_vendor = selected.props.vendor;
      copy.selected_pci_bus_id = selected.props.pci_bus_id;
      copy.selected_gpu_index = selected.index;
    }
    if (step.seconds > 0) copy.soak_seconds = step.seconds;
    if (!m_journal.path().empty()) {
      copy.on_sweep_pass = sweepPassCrumbs(m_journal.path(), step.name);
      copy.on_didt_rung = didtRungCrumbs(m_journal.path(), step.name);
    }
    return copy;
  }

  void runStep(const SuiteStep& step, ITestModule& module, const std::vector<GpuContext>& eligible) {
    journal("module_start", step.name, "");
    TestConfig copy = stepConfig(step);
    std::vector<bool> dead_before = m_dead;
    static const std::vector<GpuContext> kNoCards;
    const std::vector<GpuContext>& handed = step.own_device_selection ? kNoCards : eligible;

    ModuleResult result;
    std::optional<std::string> crashed;
    std::shared_ptr<void> progress;
    try {
      if (m_callbacks.on_start) m_callbacks.on_start(step);
      if (m_callbacks.make_progress) progress = m_callbacks.make_progress(step);
    } catch (...) {
      crashed = describe(std::current_exception(), step.name);
    }
    TemperatureSnapshot temps = snapshotTemperatures(eligible);
    CpuTimesSnapshot cpu_before = takeCpuTimesSnapshot(eligible, m_inventory, m_settings.cpu_times);
    int64_t started = clock().nowMs();
    if (!crashed) {
      try {
        result = module.run(copy, handed);
      } catch (...) {
        crashed = describe(std::current_exception(), step.name);
      }
    }
    progress.reset();
    if (crashed) result = crashedResult(handed.empty() ? eligible : handed, *crashed);
    result.module = step.name;
    result.stage = stageKindName(step.stage_kind);
    result.seconds = static_cast<double>(clock().nowMs() - started) / 1000.0;

    recordStepKernelLog(result, m_gpus, *m_watcher);
    recordStepTemperatures(result, temps, m_gpus);
    CpuTimesSnapshot cpu_after = takeCpuTimesSnapshot(eligible, m_inventory, m_settings.cpu_times);
    recordStepHostLoad(result, cpu_before, cpu_after);

    // The journal says a step is done, and the console shows its report, only once its result is on
    // the disk: a process killed in between leaves a part that holds every step its journal names.
    m_results.push_back(std::move(result));
    if (!rewritePart()) return;
    journal("module_done", step.name, statusName(m_results.back().status));
    if (m_callbacks.on_done) {
      try {
        m_callbacks.on_done(step, m_results.back(), m_inventory);
      } catch (...) {
        ModuleResult& done = m_results.back();
        std::string what = describe(std::current_exception(), step.name + " report");
        for (GpuModuleResult& r : done.per_gpu) noteHostException(r, r.gpu_index, what);
        done.status = worseStatus(done.status, worstStatus(done.per_gpu));
        rewritePart();
      }
    }
    const std::vector<bool> dead_before_probe = m_dead;
    reprobe(step.name);
    bool changed = m_dead != dead_before_probe;
    if (!step.own_device_selection) changed = accountForCards(m_results.back(), step.name, dead_before) || changed;
    if (changed) rewritePart();
  }

  static ModuleResult crashedResult(const std::vector<GpuContext>& cards, const std::string& what) {
    ModuleResult result;
    for (const GpuContext& card : cards) {
      GpuModuleResult r;
      r.status = Status::Inconclusive;
      noteHostException(r, card.index, what);
      result.per_gpu.push_back(r);
    }
    result.status = worstStatus(result.per_gpu);
    return result;
  }

  void reprobe(const std::string& step) {
    if (!m_config.device_probe) return;
    std::vector<size_t> positions;
    for (size_t i = 0; i < m_gpus.size(); ++i)
      if (!m_dead[i] && !m_unusable[i] && !m_start_failed[i]) positions.push_back(i);
    if (positions.empty()) return;
    std::vector<Result<Unit>> answers =
        probeDevices(m_config.device_probe, ordinalsOf(positions), m_settings.step_probe_s);
    // A driver restart takes every card with it: a card that still answers this probe was not
    // restarted, so a card that does not answer beside it went away on its own.
    const bool another_answered =
        std::any_of(answers.begin(), answers.end(), [](const Result<Unit>& answer) { return answer.ok(); });
    for (size_t k = 0; k < positions.size(); ++k) {
      if (answers[k].ok()) continue;
      const std::string& text = answers[k].error().context;
      m_dead[positions[k]] = true;
      if (mentionsDeviceLoss(text) && stepLostContext(positions[k])) {
        m_lost[positions[k]] = "the card's " + std::string(runtimeName(m_gpus[positions[k]])) +
                               " context in this process was lost to an error in '" + step + "' (" + text +
                               "), so no later step can use the card here";
        journal("context_lost", step, text);
        continue;
      }
      if (another_answered) {
        m_card_loss[positions[k]] = "device sanity probe failed after '" + step + "': " + text;
        m_lost[positions[k]] = "the card stopped answering after '" + step + "' (" + text +
                               ") while the other cards still answered, so the driver did not restart: this card "
                               "alone was lost and no later step can use it";
        journal("card_lost", step, text);
        continue;
      }
      m_info.driver_reset_detected = true;
      if (m_reason.empty()) m_reason = "device sanity probe failed after '" + step + "': " + text;
      journal("driver_reset", step, text);
    }
  }

  // Answers whether the result changed.
  bool accountForCards(ModuleResult& result, const std::string& step, const std::vector<bool>& dead_before) {
    bool changed = false;
    for (size_t i = 0; i < m_gpus.size(); ++i) {
      if (m_unusable[i] || m_start_failed[i] || dead_before[i]) {
        result.per_gpu.push_back(notMeasured(i, step));
        changed = true;
        continue;
      }
      if (!m_dead[i]) continue;
      const bool lost = !m_card_loss[i].empty();
      for (GpuModuleResult& r : result.per_gpu) {
        if (r.gpu_index != m_gpus[i].index || namesDeviceLoss(r)) continue;
        r.status = Status::Inconclusive;
        r.failure = lost ? Error{FailureKind::driver_error,
                                 "card lost mid-run: " + m_card_loss[i] + " -- this step ran as the card went away"}
                         : Error{FailureKind::driver_error,
                                 "driver reset mid-run: " + m_reason + " -- this step ran on the dead context"};
        r.metrics.clear();
        r.fault_units.clear();
        r.mismatches.clear();
        if (!r.evidence.empty()) r.evidence += "  ";
        r.evidence += lost ? "voided: card lost mid-run -- results untrusted, re-test"
                           : "voided: driver reset mid-run -- results untrusted, re-test";
        changed = true;
      }
    }
    if (changed) result.status = worstStatus(result.per_gpu);
    return changed;
  }

  const StepModuleFactory& m_factory;
  const TestConfig& m_config;
  const std::vector<GpuContext>& m_gpus;
  const Inventory& m_inventory;
  const SuiteCallbacks& m_callbacks;
  ProgressJournal m_journal;
  std::string m_part_path;
  RunInfo m_info;
  const SuiteRunnerSettings& m_settings;
  std::vector<bool> m_unusable;
  std::vector<bool> m_start_failed;
  std::vector<std::string> m_start_text;
  std::vector<bool> m_dead;
  // Per card: why no later step can use it, when that was the card's own loss rather than a restart of
  // the driver (a step's own error that ended its context, or a card that alone stopped answering).
  std::vector<std::string> m_lost;
  std::vector<std::string> m_card_loss;  // per card that alone stopped answering: the probe's failure after its step
  std::string m_reason;
  size_t m_selected = 0;
  KernelLogWatcher* m_watcher = nullptr;
  std::vector<ModuleResult> m_results;
  std::string m_write_failure;  // the first part write that failed
};

}  // namespace

std::vector<std::string> stepsNotReached(const std::vector<SuiteStep>& steps, const std::vector<ModuleResult>& results,
                                         size_t cards) {
  size_t first = 0;
  for (size_t i = 0; i < steps.size(); ++i) {
    for (const ModuleResult& result : results) {
      if (result.module == steps[i].name) first = i + 1;
    }
  }
  std::vector<std::string> left;
  for (size_t i = first; i < steps.size(); ++i) {
    if (!(steps[i].needs_two_gpus && cards < 2)) left.push_back(steps[i].name);
  }
  return left;
}

std::vector<ModuleResult> runSuite(const std::vector<SuiteStep>& steps, const StepModuleFactory& factory,
                                   const TestConfig& config, const std::vector<GpuContext>& gpus,
                                   const Inventory& inventory, const SuiteCallbacks& callbacks,
                                   const std::string& journal_path, const std::string& part_path, RunInfo run_info,
                                   const SuiteRunnerSettings& settings) {
  Suite suite(factory, config, gpus, inventory, callbacks, journal_path, part_path, std::move(run_info), settings);
  return suite.run(steps);
}

namespace {

// Set by a probe's thread once its answer is stored; shared with that thread, which may outlive the
// wait when the probe hangs.
struct ProbeAnswered {
  intptr_t event = os::createEvent();
  ProbeAnswered() = default;
  ProbeAnswered(const ProbeAnswered&) = delete;
  ProbeAnswered& operator=(const ProbeAnswered&) = delete;
  ~ProbeAnswered() {
    if (event >= 0) os::closeEvent(event);
  }
};

}  // namespace

std::vector<Result<Unit>> probeDevices(const std::function<Result<Unit>(int)>& probe, const std::vector<int>& ordinals,
                                       int seconds) {
  // The deadline runs from the moment the probes are sent, before any of them can answer or hang.
  int64_t deadline = clock().nowMs() + static_cast<int64_t>(seconds) * 1000;
  std::vector<std::future<Result<Unit>>> futures;
  std::vector<std::shared_ptr<ProbeAnswered>> answered;
  std::vector<bool> started;
  for (int ordinal : ordinals) {
    // The task owns copies of what it uses, so an abandoned probe never touches this frame.
    std::packaged_task<Result<Unit>()> task([probe, ordinal] { return probe(ordinal); });
    futures.push_back(task.get_future());
    answered.push_back(std::make_shared<ProbeAnswered>());
    try {
      std::thread([task = std::move(task), done = answered.back()]() mutable {
        task();
        if (done->event >= 0) os::setEvent(done->event);
      }).detach();
      started.push_back(true);
    } catch (const std::system_error&) {
      started.push_back(false);
    }
  }
  std::vector<Result<Unit>> answers;
  for (size_t i = 0; i < futures.size(); ++i) {
    if (!started[i]) {
      answers.push_back(makeError(FailureKind::driver_error, "the device sanity probe could not be started"));
      continue;
    }
    bool ready = false;
    for (;;) {
      if (futures[i].wait_for(std::chrono::milliseconds(0)) == std::future_status::ready) {
        ready = true;
        break;
      }
      int64_t left = deadline - clock().nowMs();
      if (left <= 0) break;
      const int64_t slice = std::min(left, kProbeSliceMs);
      if (answered[i]->event >= 0) {
        clock().waitHandle(answered[i]->event, slice);
      } else {
        futures[i].wait_for(std::chrono::milliseconds(slice));
      }
    }
    if (!ready) {
      answers.push_back(makeError(FailureKind::timeout, probeTimeoutText(seconds)));
      continue;
    }
    try {
      answers.push_back(futures[i].get());
    } catch (...) {
      answers.push_back(makeError(FailureKind::crashed, describe(std::current_exception(), "the device sanity probe")));
    }
  }
  return answers;
}

std::function<void(int, const std::string&, int, uint64_t, bool)> sweepPassCrumbs(const std::string& journal_path,
                                                                                  const std::string& module) {
  auto journal = std::make_shared<ProgressJournal>(journal_path);
  return [journal, module](int gpu, const std::string& pattern, int pass, uint64_t mismatches, bool measured) {
    (void)journal->sweepPass(module, gpu, pattern, pass, mismatches, measured);
  };
}

std::function<void(int, int, int, double, int)> didtRungCrumbs(const std::string& journal_path,
                                                               const std::string& module) {
  auto journal = std::make_shared<ProgressJournal>(journal_path);
  return [journal, module](int gpu, int rung, int planned, double freq_hz, int duty_pct) {
    (void)journal->didtRung(module, gpu, rung, planned, freq_hz, duty_pct);
  };
}

}  // namespace xk
