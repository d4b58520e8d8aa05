// The collect command: discovers the cards, runs the step plan of a profile on them in this process,
// writes one sealed run record, prints the result screen and sends the record through the outbox.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/child_process.h"
#include "core/cli_options.h"
#include "core/collect_options.h"
#include "core/run_profile_plan.h"
#include "modules/module_registry.h"
#include "net/http_post.h"
#include "core/work_scale.h"
#include "records/run_recorder.h"

namespace xk {

// What collect takes from its surroundings; tests replace the module lookup and the transport.
struct CollectServices {
  ModuleLookup lookup = lookupModule;
  HttpPoster poster = httpPost;
  ChildRunner workers;  // starts the worker processes; empty: consoleChildRunner (collect_workers.h)
};

// "collect [--profile p] [--out-dir d] [--run-label l] [--soak s] [--isolate] [--watchdog-ms ms]
// [--fault-label f]... [--specimen-id id] [--note n]"; argv[1] is the command.
int runCollectCommand(CliOptions& options, int argc, char** argv, const CollectServices& services = {});
// "--no-gui": collect with the diagnostic profile into the working directory.
int runNoGuiCommand(CliOptions& options);

// watchdog_ms above 0: the whole worker's watchdog when the suite runs in a worker process (two or
// more cards of a vendor other than AMD); 0: the worker's plan decides.
int runCollect(const CliOptions& options, const std::string& profile, const std::string& out_dir,
               const std::string& run_label, int32_t soak_s, int32_t watchdog_ms, const CollectOptions& labels,
               const CollectServices& services = {});

// One worker process per card, one card after the other (NVIDIA only); watchdog_ms 0 = each worker's
// plan decides.
int runCollectIsolated(const CliOptions& options, const std::string& profile, const std::string& out_dir,
                       const std::string& run_label, int32_t soak_s, int32_t watchdog_ms,
                       const CollectOptions& labels, const CollectServices& services = {});

// What the shared beginning of collect hands to the path that runs the steps: the discovered vendor
// and inventory, the plan, and the recorder whose run directory is prepared and locked.
struct CollectRun {
  Vendor vendor;
  Inventory& inventory;
  std::string profile;
  int32_t soak_s;
  RunProfilePlan plan;  // with the machine's work scale applied
  RunRecorder& recorder;
  WorkScaling scaling;
  int32_t watchdog_ms = 0;  // "--watchdog-ms": the whole worker's watchdog, 0: its plan's total allowance
};

// The work-scale line of a simulated machine's run (nothing on real cards), after the plan.
void printWorkScaleLine(const WorkScaling& scaling);
using CollectBody = std::function<int(CollectRun&)>;

// The refusals, discovery, gate, output check, confirmation and run directory shared by both
// collect entry points, then the body; any refusal returns 3 before the body. isolated refuses AMD
// cards and asks to confirm "collect --isolate".
int beginCollect(const CliOptions& options, const std::string& profile, const std::string& out_dir,
                 const std::string& run_label, int32_t soak_s, const CollectOptions& labels, bool isolated,
                 const CollectBody& body);

// "--json" and "--telemetry" are refused before anything happens (true: refused, message printed).
bool refuseCollectOutputs(const CliOptions& options);
// No single-vendor filter is in force.
bool bothVendorsEnabled();

// The result screen from the written run file (and the peak table for "stress"); the exit class.
int showRunResult(const std::string& run_file, const std::vector<ModuleResult>& results,
                  const std::vector<std::string>& skipped, const std::string& profile);
// The error, the not-written notice (notice, or when empty "nothing was saved") and the result screen
// from the document in memory; 2 when its exit class is 2, else 3. A run that a failed write stopped
// (stopped_by: the texts of that failure) has said why in its line already: an error of the same
// reason is not said again.
int showUnwrittenRun(const std::string& error, const std::string& json_text, const std::vector<ModuleResult>& results,
                     const std::vector<std::string>& skipped, const std::string& profile,
                     const std::string& notice = "", const std::string& stopped_by = "");
// The texts of the outcomes of workers that a failed write stopped, one after another.
std::string writeFailuresOf(const std::vector<WorkerOutcome>& outcomes);

// The warning of a run whose record was written but whose ledgers (history, runs index) were not:
// the error, and the recover that completes the run from the parts folder it keeps.
void warnLedgersNotUpdated(const std::string& error, const RunPaths& paths);
// The notice of a run whose run file could not be written: the steps saved (what the part files on
// the disk hold) and the parts folder that keeps them for `recover`; "nothing was measured" when no
// step was saved.
std::string keptPartsNotice(const RunPaths& paths, const std::vector<ModuleResult>& saved);

// The peak-temperature table of every "burnin" result.
void printPeakTemps(const std::vector<ModuleResult>& results, const nlohmann::json& document);
// The localised limit text of the first assessment.not_evaluated code among codes; empty when none.
std::string notEvaluatedText(const nlohmann::json& document, const std::vector<std::string>& codes);
// The plan's steps the vendor has no module for (two-GPU steps only with more than one card).
std::vector<std::string> skippedPlanSteps(const RunProfilePlan& plan, Vendor vendor, size_t card_count);

}  // namespace xk
