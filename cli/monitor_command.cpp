/*
 * Reads the options, runs the diagnostics that environment switches ask for, then discovers the
 * cards once and repeats render, write and wait until the sample limit or a failed write.
 * Discovery is passed in as a function; the diagnostics call it anew and share no cards with the
 * loop. A MonitorCards value owns what its cards' telemetry rests on, so it has to stay in scope
 * while those cards are read. Samples and dumps go to standard output, messages to standard error.
 */
#include "cli/monitor_command.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "core/cli_options.h"
#include "core/clock.h"
#include "core/texts.h"
#include "hal/telemetry/adlx_bridge.h"
#include "hal/telemetry/gpu_metrics_dump.h"
#include "hal/inventory/machine_discovery.h"
#include "hal/telemetry/nvapi_sensors.h"
#include "report/prometheus_exposition.h"
#include "report/prometheus_textfile.h"
#include "cli/discover_command.h"

namespace xk {

namespace {

constexpr const char* kNothingExportable =
    "monitor: --nvml-only cannot export anything on this hardware -- every live axis of every GPU here reaches the "
    "card through a path with a single owner, so there is no subset a second reader may safely touch.\n"
    "  On Windows AMD that is the platform, not a gap: amd_smi ships no Windows DLL, so power/temperature/clocks all "
    "come from ADLX, which is the same library this tool reads.\n"
    "  Use a Linux host (amd_smi / rocm-smi are shared readers) or take the measurement from the run's own telemetry "
    "instead.\n";

// Looks at the first character alone: "1", "10" and "1x" switch on; "0", "true", an empty value
// and an unset variable leave it off.
bool switchOn(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] == '1';
}

// The AMD cards of a fresh discovery; none when it fails.
std::vector<GpuContext> amdCards(const MonitorDiscovery& discover, MonitorCards& holder) {
  std::vector<GpuContext> cards;
  Result<MonitorCards> found = discover();
  if (!found) return cards;
  // The discovery moves into the caller's holder because its owner keeps the telemetry devices of
  // the copied cards alive; left in this function's local, it would be released on return.
  holder = std::move(found.value());
  for (const GpuContext& card : holder.cards) {
    if (card.props.vendor == Vendor::AMD) cards.push_back(card);
  }
  return cards;
}

// XK_NVAPI_DUMP: the sensor library's own view, then what the backend answers for each card.
void nvapiDiagnostic(const MonitorDiscovery& discover) {
  {
    std::unique_ptr<NvapiLibrary> nvapi = openNvapiLibrary();
    std::fputs(nvapiDump(*nvapi).c_str(), stdout);
  }
  Result<MonitorCards> found = discover();
  if (found) {
    for (const GpuContext& card : found->cards) {
      if (card.telemetry == nullptr) continue;
      Reading hotspot = card.telemetry->hotspotTemperature();
      std::printf("  backend gpu=%d hotspot status=%d value=%.2f\n", card.index, static_cast<int>(hotspot.state),
                  static_cast<double>(hotspot.value));
    }
  }
  std::fflush(stdout);
}

void adlxDump(const MonitorDiscovery& discover, std::string (*dump)(const std::string& name)) {
  MonitorCards holder;
  for (const GpuContext& card : amdCards(discover, holder)) std::fputs(dump(card.props.model).c_str(), stdout);
  std::fflush(stdout);
}

void printRefusal(const std::string& refusal) {
  if (!refusal.empty()) std::fprintf(stderr, "%s\n", refusal.c_str());
}

// A value that is not a whole number of MHz is never sent: the driver would read it as 0 MHz.
void capMaxClock(const MonitorDiscovery& discover, const char* setting) {
  // Parsed ahead of discovery, so a refused setting ends here without a card being looked up.
  std::optional<int32_t> mhz = parseAdlxMaxClock(setting);
  if (!mhz) {
    printRefusal(adlxMaxClockSettingRefusal(setting));
    return;
  }
  MonitorCards holder;
  for (const GpuContext& card : amdCards(discover, holder)) {
    // A card that fails is reported and the loop goes on, so one run can leave some cards capped
    // and others not.
    AdlxTuningOutcome outcome = capAdlxMaxClock(card.props.model, *mhz);
    printRefusal(outcome.refusal);
    std::fprintf(stderr, "adlx-tuning: cap maxclock %d MHz on %s -> %s\n", *mhz, card.props.model.c_str(),
                 outcome.ok ? "ok" : "FAILED");
  }
}

void resetTuning(const MonitorDiscovery& discover) {
  MonitorCards holder;
  for (const GpuContext& card : amdCards(discover, holder)) {
    AdlxTuningOutcome outcome = resetAdlxTuning(card.props.model);
    printRefusal(outcome.refusal);
    std::fprintf(stderr, "adlx-tuning: reset %s -> %s\n", card.props.model.c_str(), outcome.ok ? "ok" : "FAILED");
  }
}

}  // namespace

// Options are stored as they are read: after a refusal, those before the refused argument are
// already in the struct, so the caller should drop it, as runMonitor does.
std::optional<Refusal> parseMonitorOptions(int argc, char** argv, MonitorOptions& options) {
  constexpr int32_t kMost = 2147483647;
  for (int i = 2; i < argc; ++i) {
    const char* arg = argv[i];
    if (std::strcmp(arg, "--interval") == 0) {
      if (std::optional<Refusal> bad = countOption(argc, argv, i, 0, kMost, options.interval_s)) return bad;
    } else if (std::strcmp(arg, "--samples") == 0) {
      if (std::optional<Refusal> bad = countOption(argc, argv, i, 0, kMost, options.samples)) return bad;
    } else if (std::strcmp(arg, "--prometheus") == 0) {
      const char* path = optionValue(argc, argv, i);
      if (path == nullptr) return Refusal{arg, "", "", ""};
      options.prometheus = path;
      ++i;
    } else if (std::strcmp(arg, "--nvml-only") == 0) {
      options.nvml_only = true;
    } else {
      return Refusal{arg, "", "", ""};
    }
  }
  return std::nullopt;
}

Result<MonitorCards> discoverMonitorCards() {
  // Shared so that found.owner can hold it as shared_ptr<void>: the type is erased, yet the last
  // release still destroys a MachineDiscovery, and until then the contexts copied into found.cards
  // keep what they rest on.
  auto machine = std::make_shared<MachineDiscovery>(discoverMachine());
  if (machine->inventory.gpus.empty()) {
    return makeError(FailureKind::unsupported, noAcceleratorText(machine->filter.nvidia, machine->nvidia_detail,
                                                                 machine->filter.amd, machine->hip_note));
  }
  MonitorCards found;
  for (const GpuInfo& card : machine->inventory.gpus) found.cards.push_back(card.ctx);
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
  if (cards.empty()) {
    std::fputs("monitor: no accelerators found\n", stderr);
    return 3;
  }
  if (options.nvml_only) {
    // A card counts when it has a telemetry device whose auxiliary library is not ADLX. With three
    // cards, one without a device and one on ADLX, exportable is 1: the loop runs and the notice
    // says 1 of 3.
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
  // The parser accepts 0; raising it to 1 keeps the loop from running without a pause.
  const int interval_s = std::max(options.interval_s, 1);
  const bool to_file = !options.prometheus.empty();
  std::fprintf(stderr, "monitor: %zu GPU(s), every %ds%s%s%s\n", cards.size(), interval_s,
               to_file ? " -> " : " -> stdout", to_file ? options.prometheus.c_str() : "",
               options.nvml_only ? " [shared readers only: single-owner axes NOT exported]" : "");

  // The count goes up in the body so that the wait can be skipped after the last sample: with
  // samples = 2 it writes, waits, writes and returns 0. The cards stay those found at the start.
  for (int32_t i = 0; options.samples == 0 || i < options.samples;) {
    std::string text = renderExposition(cards, options.nvml_only);
    if (to_file) {
      if (!writeTextfileAtomically(options.prometheus, text)) return 3;
    } else {
      std::fwrite(text.data(), 1, text.size(), stdout);
      // A piped standard output is buffered, so without the flush a reader could wait several
      // intervals for a sample.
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

void runMonitorDiagnostics(const MonitorDiscovery& discover) {
  if (switchOn("XK_NVAPI_DUMP")) nvapiDiagnostic(discover);
  if (switchOn("XK_ADLX_DUMP")) adlxDump(discover, adlxMetricsDump);
  if (switchOn("XK_ADLX_TUNING_DUMP")) adlxDump(discover, adlxTuningDump);
  if (const char* setting = std::getenv("XK_ADLX_SET_MAXCLK"); setting != nullptr && setting[0] != '\0') {
    capMaxClock(discover, setting);
  }
  // Runs after the cap, so with both variables set the cards are capped and then reset; the ADLX
  // dumps above show the state before either.
  if (switchOn("XK_ADLX_RESET_TUNING")) resetTuning(discover);
  if (switchOn("XK_GPU_METRICS_DUMP")) {
    std::fputs(gpuMetricsDump().c_str(), stdout);
    std::fflush(stdout);
  }
}

int runMonitor(int argc, char** argv) {
  MonitorOptions options;
  if (std::optional<Refusal> refused = parseMonitorOptions(argc, argv, options)) {
    return refuseArgument("monitor", *refused);
  }
  runMonitorDiagnostics(discoverMonitorCards);
  return runMonitorLoop(options, discoverMonitorCards);
}

}  // namespace xk
