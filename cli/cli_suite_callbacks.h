// The console's side of a suite run: the step banner at a step's start, the progress bar while a
// timed step runs, and its report at its end.
#pragma once

#include <functional>
#include <string>

#include "core/test_config.h"
#include "hal/inventory/inventory.h"
#include "runner/suite_runner.h"

namespace xk {

using AfterStepHook = std::function<void(const std::string& step, const ModuleResult&, const Inventory&)>;

// on_start prints the step's banner (for a timed step other than "pulse" the burn-in banner, then
// with XK_SHOW_LOAD the load blocks of the configuration as it is now); make_progress gives a timed
// step with planned seconds its bar (the soak's against its own clock, the pulse's against the
// length its sweep runs, pulseBarSeconds); on_done prints the soak report for a timed step other than
// "pulse" and hands any other step's result to the hook; on_skipped stays empty.
SuiteCallbacks makeCliSuiteCallbacks(const TestConfig& config, AfterStepHook after_step);

// The seconds a pulse step of pulse_seconds runs under this configuration (its work scale
// included), whole seconds rounded up: the length its bar is drawn against.
int32_t pulseBarSeconds(const TestConfig& config, int32_t pulse_seconds);

// The report of a finished step on the console, by the step's name; a step without a report
// ("burnin", whose soak report is printed on its own path) prints nothing here.
void onStepDone(const std::string& step, const ModuleResult& result, const Inventory& inventory);

// makeCliSuiteCallbacks with onStepDone as the after-step hook.
SuiteCallbacks cliSuiteHooks(const TestConfig& config);

}  // namespace xk
