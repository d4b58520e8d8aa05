// The monitor command: every card's live telemetry as Prometheus text, sampled every interval, on
// standard output or atomically into a text file. It never loads a card. Environment switches
// print diagnostic dumps of the auxiliary sensor libraries before it starts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/cli_options.h"
#include "core/gpu_context.h"
#include "core/result.h"

namespace xk {

struct MonitorOptions {
  int32_t interval_s = 5;  // the loop waits at least 1 s
  int32_t samples = 0;     // 0: no limit
  std::string prometheus;  // empty: standard output
  bool nvml_only = false;  // only readings a second reader may take while another process owns the card
};

// Reads the arguments after the command name (argv[1]). Answers the refusal of the first argument
// not taken: an unknown one, an option without its value, or an --interval or --samples value that
// is not a whole number from 0 to 2147483647; nullopt when all were taken. A repeated option keeps
// its last value.
std::optional<Refusal> parseMonitorOptions(int argc, char** argv, MonitorOptions& options);

// The cards to watch, in order, and whatever keeps their telemetry devices alive.
struct MonitorCards {
  std::shared_ptr<void> owner;
  std::vector<GpuContext> cards;
};
using MonitorDiscovery = std::function<Result<MonitorCards>()>;

// Every card of the machine, both vendors merged; no card at all is the discovery's error.
Result<MonitorCards> discoverMonitorCards();

// From discovery to the last sample: the header line on standard error, then the samples with
// the interval between them on the process clock. Answers the exit code: 0, or 3 when discovery
// fails or finds no card, nothing may be exported under nvml_only, or the file cannot be written.
int runMonitorLoop(const MonitorOptions& options, const MonitorDiscovery& discover);

// The diagnostic switches, in this order, each with a discovery of its own where it needs the
// cards: XK_NVAPI_DUMP, XK_ADLX_DUMP, XK_ADLX_TUNING_DUMP (on "1..."), XK_ADLX_SET_MAXCLK (when
// set and not empty), XK_ADLX_RESET_TUNING, XK_GPU_METRICS_DUMP. Dumps go to standard output,
// tuning outcomes to standard error.
void runMonitorDiagnostics(const MonitorDiscovery& discover);

// "monitor [--interval S] [--samples N] [--prometheus FILE] [--nvml-only]"; argv[1] is the
// command name. A refused option is exit 3 before anything runs.
int runMonitor(int argc, char** argv);

}  // namespace xk
