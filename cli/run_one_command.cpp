#include "cli/run_one_command.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cli/cli_suite_callbacks.h"
#include "cli/soak_progress.h"
#include "core/stop_handler.h"
#include "hal/inventory/accel_discovery.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/sim/sim_runtime.h"
#include "judge/card/ras_findings.h"
#include "modules/module_registry.h"
#include "modules/plan_work_scale.h"
#include "modules/suite_plan.h"
#include "records/owner_lock.h"
#include "records/run_queries.h"
#include "report/run_output.h"
#include "report/run_screens.h"
#include "runner/suite_runner.h"
#include "runner/worker_clock.h"
#include "runner/worker_supervisor.h"

namespace xk {

namespace {

constexpr const char* kNeeds = "__run-one needs --gpu-index <i> (or --gpu-indices <csv>) --out <path>\n";

bool parseSeed(const char* text, std::optional<uint64_t>& out) {
  uint64_t value = 0;
  const char* end = text + std::strlen(text);
  auto [stop, ec] = std::from_chars(text, end, value);
  if (text == end || ec != std::errc() || stop != end) return false;
  out = value;
  return true;
}

}  // namespace

int runRunOneCommand(CliOptions& options, int argc, char** argv) {
  std::vector<int> gpus;
  std::string profile = "diagnostic", out, progress;
  int32_t soak = 0;
  RunInfo fields;
  std::optional<uint64_t> gemm_seed, soak_seed;
  for (int i = 2; i < argc; ++i) {
    if (parseRunFieldOption(argc, argv, i, fields)) continue;
    const std::string arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (value == nullptr) {
      std::fprintf(stderr, "unknown __run-one option: %s\n", argv[i]);
      return 3;
    }
    if (arg == "--gpu-index") {
      gpus.push_back(std::atoi(value));
    } else if (arg == "--gpu-indices") {
      std::string list = value;
      size_t start = 0;
      while (start <= list.size()) {
        size_t comma = list.find(',', start);
        if (comma == std::string::npos) comma = list.size();
        std::string piece = list.substr(start, comma - start);
        if (!piece.empty()) gpus.push_back(std::atoi(piece.c_str()));
        start = comma + 1;
      }
    } else if (arg == "--profile") {
      profile = value;
    } else if (arg == "--out") {
      out = value;
    } else if (arg == "--progress") {
      progress = value;
    } else if (arg == "--soak") {
      if (std::atoi(value) > 0) soak = std::atoi(value);
    } else if (arg == "--gemm-exact-seed" || arg == "--soak-exact-seed") {
      if (!parseSeed(value, arg == "--gemm-exact-seed" ? gemm_seed : soak_seed)) {
        std::fprintf(stderr, "__run-one: %s is not a number: %s\n", arg.c_str(), value);
        return 3;
      }
    } else {
      std::fprintf(stderr, "unknown __run-one option: %s\n", argv[i]);
      return 3;
    }
    ++i;
  }
  if (gpus.empty() || out.empty()) {
    std::fputs(kNeeds, stderr);
    return 3;
  }
  return runOneWorker(gpus, profile, out, soak, progress, options.redact, options.production, fields, gemm_seed,
                      soak_seed);
}

int runOneWorker(const std::vector<int>& gpu_indices, const std::string& profile, const std::string& out_path,
                 int32_t soak_s, const std::string& progress_path, bool redact, bool production, RunInfo run_fields,
                 std::optional<uint64_t> gemm_exact_seed, std::optional<uint64_t> soak_exact_seed) {
  // Held until this process ends: while it is, crash recovery leaves the run alone.
  OwnerLockResult alive = acquireOwnerLock(workerLockPath(out_path));
  if (!alive.lock)
    std::fprintf(stderr, "warning: could not lock %s (%s)\n", workerLockPath(out_path).c_str(), alive.error.c_str());
  Result<NvidiaDiscovery> discovery = enumerateCuda(attachRasFindings);
  if (!discovery) {
    std::fprintf(stderr, "error: %s\n", discovery.error().context.c_str());
    return 3;
  }
  Inventory inventory;
  inventory.host = discovery->inventory.host;
  for (int index : gpu_indices) {
    bool found = false;
    for (const GpuInfo& card : discovery->inventory.gpus) {
      if (card.ctx.index != index) continue;
      inventory.gpus.push_back(card);
      found = true;
    }
    if (!found) {
      std::fprintf(stderr, "error: gpu index %d not found\n", index);
      return 3;
    }
  }
  std::vector<GpuContext> contexts;
  for (const GpuInfo& card : inventory.gpus) contexts.push_back(card.ctx);

  RunProfilePlan plan = profilePlan(profile, soak_s);
  const Vendor vendor = contexts.front().props.vendor;
  RunInfo info = std::move(run_fields);
  info.work_scaling = applyWorkScale(plan, gpuRuntime(vendor).workScale());
  info.command = "collect";
  info.profile = profile;
  stampToolVersion(info);
  info.generated_at_unix_ms = nowUnixMs();
  info.redacted = redact;
  info.production = production;
  info.soak_profile_s = plan.soak_profile_s;
  info.soak_override_s = soak_s;

  TestConfig config = makeTestConfig(plan);
  config.gemm_exact_seed = gemm_exact_seed;
  config.soak_exact_seed = soak_exact_seed;
  config.telemetry_path = out_path + ".telemetry.cbor";
  config.run_id = info.run_id;
  installStopHandler(false);
  config.should_stop = stopRequested;
  hookStressLabel(config);
  hookSoakClock(config);
  config.device_probe = deviceProbeFor(vendor, gpuRuntime(vendor));
  StepModuleFactory factory = moduleFactoryFor(vendor, contexts);

  // Simulated cards: the supervisor's watchdog counts this worker's allowances in its clock.
  const WorkerClockBeat beat(simGpusRequested() && !progress_path.empty() ? workerClockPath(progress_path) : "");
  SuiteCallbacks hooks = cliSuiteHooks(config);
  std::string write_failure;
  // What was kept is the collecting process's to say, once, when the run ends.
  hooks.on_write_failed = [&write_failure](const std::string& error) {
    write_failure = error;
    std::fprintf(stderr, "error: %s -- no further step starts\n", error.c_str());
    std::fflush(stderr);
  };
  std::vector<ModuleResult> results =
      runSuite(suiteModulesFor(plan), factory, config, contexts, inventory, hooks, progress_path, out_path, info);
  if (!write_failure.empty() || stopRequested()) return 3;

  info.verdict = worstModuleStatus(results);
  info.driver_reset_detected = !findDriverResetFailure(results).text.empty();
  Result<Unit> written = writeRunArtifact(out_path, info, inventory, results);
  if (!written) {
    std::fprintf(stderr, "error: %s\n", written.error().context.c_str());
    return 3;
  }
  return exitCodeForStatus(info.verdict);
}

}  // namespace xk
