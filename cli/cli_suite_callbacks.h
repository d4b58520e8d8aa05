// The console's side of a suite run: the step banner at a step's start and its report at its end.
#pragma once

#include <functional>
#include <string>

#include "core/test_config.h"
#include "hal/inventory/inventory.h"
#include "runner/suite_runner.h"

namespace xk {

using AfterStepHook = std::function<void(const std::string& step, const ModuleResult&, const Inventory&)>;

// on_start prints the step's banner (the burn-in banner for a timed step other than "pulse");
// on_done hands the result to the hook; make_progress holds no bar yet; on_skipped stays empty.
SuiteCallbacks makeCliSuiteCallbacks(const TestConfig& config, AfterStepHook after_step);

// The report of a finished step on the console, by the step's name; a step without a report
// ("burnin", whose soak report is printed on its own path) prints nothing here.
void onStepDone(const std::string& step, const ModuleResult& result, const Inventory& inventory);

// makeCliSuiteCallbacks with onStepDone as the after-step hook.
SuiteCallbacks cliSuiteHooks(const TestConfig& config);

}  // namespace xk
