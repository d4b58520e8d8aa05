#include "cli/cli_suite_callbacks.h"

#include <cstdio>

#include "report/check_report.h"
#include "report/test_banner.h"

namespace xk {

SuiteCallbacks makeCliSuiteCallbacks(const TestConfig& /*config*/, AfterStepHook after_step) {
  SuiteCallbacks callbacks;
  callbacks.on_start = [](const SuiteStep& step) {
    testBanner(step.timed && step.name != "pulse" ? std::string("burnin") : step.name);
    std::fflush(stdout);
  };
  callbacks.on_done = [hook = std::move(after_step)](const SuiteStep& step, const ModuleResult& result,
                                                      const Inventory& inventory) {
    if (hook) hook(step.name, result, inventory);
    std::fflush(stdout);
  };
  return callbacks;
}

void onStepDone(const std::string& step, const ModuleResult& result, const Inventory& inventory) {
  printCheckReport(step, result, inventory);
}

SuiteCallbacks cliSuiteHooks(const TestConfig& config) { return makeCliSuiteCallbacks(config, onStepDone); }

}  // namespace xk
