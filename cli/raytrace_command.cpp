/*
 * Picks one card, runs the ray-tracing module on it or explains why it is not run, then prints the
 * result and hands it to finishModuleCommand for the document and exit code. The three ways to a
 * result meet in one ModuleResult, so reporting is the same for them.
 */
#include "cli/raytrace_command.h"

#include <vector>

#include "cli/accelerator_discovery.h"
#include "cli/module_command.h"
#include "cli/phase_lines.h"
#include "core/clock.h"
#include "core/stop_handler.h"
#include "core/test_config.h"
#include "hal/inventory/accel_gate.h"
#include "modules/graphics/raytrace_module.h"
#include "modules/module_registry.h"
#include "modules/suite_plan.h"
#include "report/pulse_graphics_reports.h"
#include "report/run_output.h"
#include "report/run_screens.h"
#include "report/test_banner.h"

namespace xk {

int runRaytrace(CliOptions& options) {
  if (refuseUnwritableRunJson(options)) return 3;
  testBanner(StepId::raytrace);
  Result<AcceleratorDiscovery> discovery = discoverAccelerators(true);
  Inventory empty;
  // A failed discovery goes on with an empty inventory instead of returning, so it ends in the
  // no-card branch and still yields a result to report.
  Inventory& inventory = discovery ? discoveredInventory(*discovery) : empty;
  printCardsNotTested(inventory);
  std::vector<GpuContext> cards;
  for (const GpuInfo& card : inventory.gpus) cards.push_back(card.ctx);

  RayTraceModule module;
  installStopHandler(true);
  TestConfig config;
  config.should_stop = stopRequested;
  hookConsolePhases(config);
  ModuleResult result;
  if (cards.empty()) {
    const int64_t started = clock().nowMs();
    // The module runs with no cards so that its own result says why; the duration is taken here
    // because runModuleWithEvidence is not involved.
    result = module.run(config, {});
    result.seconds = static_cast<double>(clock().nowMs() - started) / 1000.0;
  } else {
    const GpuContext& selected = cards[nextUsableGpu(cards, {})];
    // Tested after the choice because, with no usable card, the selection falls back to the first
    // one, which may be an NVIDIA card the runtime cannot use.
    if (isUnusableNvidia(selected)) {
      result.module = stepName(StepId::raytrace);
      GpuModuleResult why = explainUnusableCard(selected, inventory);
      if (why.failure) why.failure->context += "; its Vulkan path still enters the compute runtime, so it is not run on such a card";
      result.per_gpu.push_back(why);
      result.status = worstStatus(result.per_gpu);
    } else {
      result = runModuleWithEvidence(module, config, {selected}, inventory);
    }
  }
  printRaytraceResult(result, inventory);
  return finishModuleCommand(options, stepName(StepId::raytrace), inventory, result, stopRequested());
}

}  // namespace xk
