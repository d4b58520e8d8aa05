/*
 * Builds the callbacks through which a suite run prints its banners, bars and reports on the
 * console. One predicate, a timed step that is not the pulse, picks the soak in all three
 * callbacks, so banner, bar and report agree on it. The start and progress callbacks hold their
 * own copy of the configuration, taken when they are built.
 */
#include "cli/cli_suite_callbacks.h"

#include <cmath>
#include <cstdio>

#include "cli/soak_progress.h"
#include "core/check_options.h"
#include "modules/module_registry.h"
#include "modules/pulse/pulse_module.h"
#include "modules/soak/soak_injectors.h"
#include "report/check_report.h"
#include "report/soak_report.h"
#include "report/test_banner.h"

namespace xk {
namespace {

// The soak's own report serves a timed step; the pulse is timed too but has a report of its own.
bool soakStep(const SuiteStep& step) { return step.timed && step.name != stepName(StepId::pulse); }

}  // namespace

int32_t pulseBarSeconds(const TestConfig& config, int32_t pulse_seconds) {
  TestConfig step = config;
  step.pulse_seconds = pulse_seconds;
  // Rounded up so that the bar is not full before the sweep ends: 41.2 planned seconds become 42.
  return static_cast<int32_t>(std::ceil(plannedDidtSeconds(pulseDidtOptions(step))));
}

SuiteCallbacks makeCliSuiteCallbacks(const TestConfig& config, AfterStepHook after_step) {
  SuiteCallbacks callbacks;
  callbacks.on_start = [config](const SuiteStep& step) {
    if (soakStep(step)) {
      testBanner(StepId::burnin);
      if (showLoadRequested()) std::printf("  loads         %s\n", loadBlockNames(config).c_str());
    } else {
      if (const StepSpec* spec = findStepSpec(step.name)) testBanner(spec->id);
    }
    // Stdout may be buffered; without the flush the banner could appear only after a long step.
    std::fflush(stdout);
  };
  callbacks.make_progress = [config](const SuiteStep& step) -> std::shared_ptr<void> {
    // Without planned seconds there is no length to draw a bar against.
    if (!step.timed || step.seconds <= 0) return nullptr;
    if (soakStep(step)) return std::make_shared<cli::SoakProgress>(step.seconds, true);
    return std::make_shared<cli::SoakProgress>(pulseBarSeconds(config, step.seconds), false);
  };
  callbacks.on_done = [hook = std::move(after_step)](const SuiteStep& step, const ModuleResult& result,
                                                      const Inventory& inventory) {
    if (soakStep(step))
      printSoakResult(result, inventory);
    else if (hook)
      hook(step.name, result, inventory);
    std::fflush(stdout);
  };
  return callbacks;
}

void onStepDone(const std::string& step, const ModuleResult& result, const Inventory& inventory) {
  printCheckReport(step, result, inventory);
}

SuiteCallbacks cliSuiteHooks(const TestConfig& config) { return makeCliSuiteCallbacks(config, onStepDone); }

}  // namespace xk
