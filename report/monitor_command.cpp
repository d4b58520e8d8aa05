/*
 * Exports GPU telemetry as Prometheus text, to stdout or to a file, at a fixed interval until a
 * sample count is reached. runMonitor parses the arguments, runs the diagnostics chosen by
 * environment variables, then gives runMonitorLoop a discovery function, so the loop itself does
 * not depend on where the cards come from. Discovery runs once, ahead of the first sample, and its
 * result stays alive for the whole loop. Refused arguments, missing cards and a failed file write
 * end with code 3, a completed count with 0.
 */
#include "report/monitor_command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/cli_options.h"
#include "core/clock.h"
#include "core/texts.h"
#include "hal/machine_discovery.h"
#include "hal/nvapi_sensors.h"
#include "hal/prometheus_exposition.h"
#include "hal/prometheus_textfile.h"
#include "report/discover_command.h"

namespace xk {

namespace {

constexpr const char* kNothingExportable =
    "monitor: --nvml-only cannot export anything on this hardware -- every live axis of every GPU here reaches the "
    "card through a path with a single owner, so there is no subset a second reader may safely touch.\n"
    "  On Windows AMD that is the platform, not a gap: amd_smi ships no Windows DLL, so power/temperature/clocks all "
    "come from ADLX, which is the same library this tool reads.\n"
    "  Use a Linux host (amd_smi / rocm-smi are shared readers) or take the measurement from the run's own telemetry "
    "instead.\n";

// Looks at the first character alone: "1" and "10" switch it on, while an unset variable, an empty
// one or "true" leaves it off.
bool switchOn(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '1';
}

// XK_NVAPI_DUMP: the sensor library's own view, then what the backend answers for each card.
void nvapiDiagnostic() {
  if (std::unique_ptr<NvapiLibrary> nvapi = openNvapiLibrary()) {
    std::fputs(nvapiDump(*nvapi).c_str(), stdout);
  }
  // A discovery of its own, released on return; runMonitorLoop discovers the cards again.
  Result<MonitorCards> found = discoverMonitorCards();
  if (found) {
    for (const GpuContext& card : found->cards) {
      if (card.telemetry == nullptr) continue;
      Reading hotspot = card.telemetry->hotspotTemperature();
      std::printf("  backend gpu=%d hotspot status=%d value=%.2f\n", card.index, static_cast<int>(hotspot.state),
                  static_cast<double>(hotspot.value));
    }
  }
  // With file output the loop does not flush stdout, so the dump could otherwise sit in the buffer
  // for as long as the monitor runs.
  std::fflush(stdout);
}

void runDiagnosticSwitches() {
  if (switchOn("XK_NVAPI_DUMP")) nvapiDiagnostic();
}

}  // namespace

// Returns null when all arguments are accepted, else the refused one, which points into argv.
// Options parsed before the refusal keep their new values. Scanning starts at 2, after the program
// and command names.
const char* parseMonitorOptions(int argc, char** argv, MonitorOptions& options) {
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--interval") == 0) {
      // Unlike the --prometheus branch there is no ++i here: stepping over the number is left to
      // intOption.
      if (!intOption(argc, argv, i, arg, options.interval_s)) return arg;
    } else if (std::strcmp(arg, "--samples") == 0) {
      if (!intOption(argc, argv, i, arg, options.samples)) return arg;
    } else if (std::strcmp(arg, "--prometheus") == 0) {
      const char* path = optionValue(argc, argv, i);
      if (path == nullptr) return arg;
      options.prometheus = path;
      // Steps over the path, which the next turn would otherwise refuse as an unknown option.
      ++i;
    } else if (std::strcmp(arg, "--nvml-only") == 0) {
      options.nvml_only = true;
    } else {
      return arg;
    }
  }
  return nullptr;
}

Result<MonitorCards> discoverMonitorCards() {
  auto machine = std::make_shared<MachineDiscovery>(discoverMachine());
  if (machine->inventory.gpus.empty()) {
    return makeError(FailureKind::unsupported, noAcceleratorText(machine->filter.nvidia, machine->nvidia_detail,
                                                                 machine->filter.amd, machine->hip_note));
  }
  MonitorCards found;
  for (const GpuInfo& card : machine->inventory.gpus) found.cards.push_back(card.ctx);
  // The cards are copies of each ctx, so the shared owner keeps the discovery they came from alive
  // for as long as the caller holds the result.
  found.owner = machine;
  return found;
}

int runMonitorLoop(const MonitorOptions& options, const MonitorDiscovery& discover) {
  Result<MonitorCards> found = discover();
  if (!found) {
    std::fprintf(stderr, "monitor: %s\n", found.error().context.c_str());
    return 3;
  }
  const std::vector<GpuContext>& cards = found->cards;
  // discover is supplied by the caller and may succeed with an empty list, so this is checked
  // apart from the error above.
  if (cards.empty()) {
    std::fputs("monitor: no accelerators found\n", stderr);
    return 3;
  }
  if (options.nvml_only) {
    // With three cards, one of them read through ADLX and the others with telemetry, this gives 2:
    // the export goes on and the notice below says 2 of 3.
    size_t exportable = std::count_if(cards.begin(), cards.end(), [](const GpuContext& card) {
      return card.telemetry != nullptr && card.telemetry->auxLibrary() != AuxLibrary::adlx;
    });
    if (exportable == 0) {
      std::fputs(kNothingExportable, stderr);
      return 3;
    }
    if (exportable < cards.size()) {
      std::fprintf(stderr,
                   "monitor: --nvml-only is exporting %zu of %zu GPU(s) -- the rest declare their whole live path "
                   "single-owner and are withheld.\n",
                   exportable, cards.size());
    }
  }
  // Zero or a negative interval becomes one second, so the loop cannot spin without a pause.
  const int interval_s = std::max(options.interval_s, 1);
  const bool to_file = !options.prometheus.empty();
  std::fprintf(stderr, "monitor: %zu GPU(s), every %ds%s%s%s\n", cards.size(), interval_s,
               to_file ? " -> " : " -> stdout", to_file ? options.prometheus.c_str() : "",
               options.nvml_only ? " [shared readers only: single-owner axes NOT exported]" : "");

  // The counter advances in the body, so that the pause can be skipped after the last sample: with
  // samples = 2 the loop writes, sleeps, writes and returns. Zero means no limit.
  for (int32_t i = 0; options.samples == 0 || i < options.samples;) {
    std::string text = renderExposition(cards, options.nvml_only);
    if (to_file) {
      if (!writeTextfileAtomically(options.prometheus, text)) return 3;
    } else {
      std::fwrite(text.data(), 1, text.size(), stdout);
      std::fflush(stdout);
    }
    ++i;
    if (options.samples == 0 || i < options.samples) {
      // The next sample starts one interval after this one was written.
      const int64_t next = clock().nowMs() + int64_t{interval_s} * 1000;
      clock().sleepMs(next - clock().nowMs());
    }
  }
  return 0;
}

int runMonitor(int argc, char** argv) {
  MonitorOptions options;
  if (const char* refused = parseMonitorOptions(argc, argv, options)) {
    // The translated text is itself the format string, so every translation has to take two
    // strings: the command name, then the refused argument.
    std::fprintf(stderr, tr("cli.option.refused"), "monitor", refused);
    std::fputs("\n", stderr);
    return 3;
  }
  runDiagnosticSwitches();
  return runMonitorLoop(options, discoverMonitorCards);
}

}  // namespace xk
