#include "cli/module_command.h"

#include <cstdio>

#include "core/bounded_json.h"
#include "core/clock.h"
#include "core/command_dispatch.h"
#include "core/stop_handler.h"
#include "hal/inventory/accel_gate.h"
#include "judge/exit_class.h"
#include "modules/step_evidence.h"
#include "records/merge_parts.h"
#include "records/run_queries.h"
#include "records/run_recorder.h"
#include "cli/accelerator_discovery.h"
#include "cli/cli_suite_callbacks.h"
#include "report/run_output.h"
#include "report/run_screens.h"
#include "report/test_banner.h"

namespace xk {

ModuleResult runModuleWithEvidence(ITestModule& module, const TestConfig& config, const std::vector<GpuContext>& cards,
                                   const Inventory& inventory) {
  KernelLogWatcher watcher(inventory);
  TemperatureSnapshot temps = snapshotTemperatures(cards);
  CpuTimesSnapshot before = takeCpuTimesSnapshot(cards, inventory);
  const int64_t started = clock().nowMs();
  ModuleResult result = module.run(config, cards);
  result.seconds = static_cast<double>(clock().nowMs() - started) / 1000.0;
  recordStepKernelLog(result, cards, watcher);
  recordStepTemperatures(result, temps, cards);
  CpuTimesSnapshot after = takeCpuTimesSnapshot(cards, inventory);
  recordStepHostLoad(result, before, after);
  return result;
}

ModuleResult runModuleOnGpus(ITestModule& module, const TestConfig& config, const Inventory& inventory) {
  std::vector<GpuModuleResult> unusable;
  std::vector<GpuContext> cards;
  for (const GpuInfo& card : inventory.gpus) {
    if (card.ctx.runtime_index == kRuntimeIndexUnusable) {
      unusable.push_back(explainUnusableCard(card.ctx, inventory));
    } else {
      cards.push_back(card.ctx);
    }
  }
  ModuleResult result;
  if (cards.empty()) {
    result.module = module.name();
  } else {
    result = runModuleWithEvidence(module, config, cards, inventory);
  }
  if (!unusable.empty()) {
    for (GpuModuleResult& r : unusable) result.per_gpu.push_back(std::move(r));
    result.status = worstStatus(result.per_gpu);
  }
  return result;
}

int finishModuleCommand(const CliOptions& options, const std::string& command, const Inventory& inventory,
                        const ModuleResult& result, bool stopped) {
  std::vector<ModuleResult> results{result};
  Inventory refreshed = inventory;
  refreshHealth(refreshed);
  Status verdict = worstModuleStatus(results);
  std::string text = buildCommandRunDocument(options, command, verdict, refreshed, results);
  if (stopped) {
    WorkerOutcome stop;
    stop.gpu_index = result.per_gpu.empty() ? 0 : result.per_gpu.front().gpu_index;
    stop.kind = "operator_stop";
    stop.detail = "stopped by the operator";
    std::string partial = mergePartialRun({text}, stop, true);
    if (!partial.empty()) text = partial;
  }
  nlohmann::json document = parseJsonBounded(text);
  writeRunJson(options, text);
  std::printf("\n");
  printCardAssessments(document);
  printOutcomeLines(document);
  return exitClassCode(document);
}

void emitRunJson(const CliOptions& options, const std::string& command, Status verdict, const Inventory& inventory,
                 const std::vector<ModuleResult>& results) {
  if (options.json.empty()) return;
  writeRunJson(options, buildCommandRunDocument(options, command, verdict, inventory, results));
}

int runSingleModuleCommand(const CliOptions& options, const std::string& step, const TestConfig& config,
                           const ModuleLookup& lookup) {
  Result<AcceleratorDiscovery> discovery = discoverAccelerators(false);
  if (!discovery) {
    std::fprintf(stderr, "error: %s\n", discovery.error().context.c_str());
    return 3;
  }
  Inventory& inventory = discoveredInventory(*discovery);
  if (accelGate(inventory)) return 3;
  std::unique_ptr<ITestModule> module = lookup(step, discovery->vendor);
  if (!module) return notAvailable(step.c_str());
  installStopHandler(true);
  TestConfig copy = config;
  copy.should_stop = stopRequested;
  testBanner(step);
  ModuleResult result = runModuleOnGpus(*module, copy, inventory);
  if (result.module.empty()) result.module = step;
  onStepDone(step, result, inventory);
  return finishModuleCommand(options, step, inventory, result, stopRequested());
}

namespace {

bool anyVendorHasModule(const std::string& step) {
  for (Vendor v : {Vendor::NVIDIA, Vendor::AMD, Vendor::APPLE})
    if (lookupModule(step, v)) return true;
  return false;
}

}  // namespace

std::function<int(CliOptions&)> singleModuleHandler(const std::string& step) {
  return [step](CliOptions& options) {
    if (!anyVendorHasModule(step)) return notAvailable(step.c_str());
    return runSingleModuleCommand(options, step, TestConfig{});
  };
}

std::function<int(CliOptions&, const TestConfig&)> singleModuleHandlerWithConfig(const std::string& step) {
  return [step](CliOptions& options, const TestConfig& config) {
    if (!anyVendorHasModule(step)) return notAvailable(step.c_str());
    return runSingleModuleCommand(options, step, config);
  };
}

std::function<int(CliOptions&, const VramOptions&)> vramCommandHandler() {
  return [](CliOptions& options, const VramOptions& vram) {
    if (!anyVendorHasModule("vram")) return notAvailable("vram");
    TestConfig config;
    config.vram_retention_s = vram.retention_s;
    config.vram_soak_s = vram.vram_soak_s;
    config.vram_static_s = vram.vram_static_s;
    config.vram_mclk_sweep = vram.mclk_sweep;
    config.vram_thermal_locate = vram.thermal_locate;
    config.vram_thermal_level = vram.thermal_level;
    config.vram_thermal_max_c = vram.thermal_max_c;
    config.vram_thermal_secs = vram.thermal_secs;
    return runSingleModuleCommand(options, "vram", config);
  };
}

}  // namespace xk
