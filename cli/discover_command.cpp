/*
 * Lists the accelerators of the machine, or of a mocked one, as an inventory and not as a test
 * result. runDiscoverCommand reads the two mock switches and runDiscover picks the path; both
 * paths build one run document from an inventory, parse it back for the console printout and hand
 * the same text to writeRunJson. The real path also names the cards the compute runtime cannot
 * use, tries a CUDA kernel when an NVIDIA card is present and explains an empty machine through
 * noAcceleratorText. Exit code 3 means no card or an unknown option.
 */
#include "cli/discover_command.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>

#include <nlohmann/json.hpp>

#include "core/texts.h"
#include "hal/inventory/accel_discovery.h"
#include "hal/inventory/accel_gate.h"
#include "hal/inventory/inventory_probe.h"
#include "hal/inventory/machine_discovery.h"
#include "hal/runtime/cuda_device.h"
#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/mock_telemetry.h"
#include "judge/card/ras_findings.h"
#include "report/check_report.h"
#include "report/console_layout.h"
#include "report/inventory_printout.h"
#include "report/run_output.h"

namespace xk {

namespace {

constexpr int kMockCards = 2;

// The false argument turns exceptions off: malformed text yields a discarded json value rather
// than a throw.
nlohmann::json parseDocument(const std::string& text) { return nlohmann::json::parse(text, nullptr, false); }

int runMockDiscover(const CliOptions& options, bool mock_amd) {
  Vendor vendor = mock_amd ? Vendor::AMD : Vendor::NVIDIA;
  TelemetryDevices devices = createMockTelemetry(kMockCards, vendor);
  HostInfo host;
  host.vendor = vendor;
  host.driver_version = "mock";
  host.nvml_version = "mock";
  host.mock_host = true;
  Inventory inventory = probeInventory(devices, host);
  // Comes before the document is built, so whatever it adds to the inventory is there to be
  // reported; the real path passes the same function into discoverMachine.
  attachRasFindings(inventory);

  // The status is Inconclusive and the result list empty because listing cards proves nothing
  // about their health.
  std::string text = buildCommandRunDocument(options, "discover", Status::Inconclusive, inventory, {});
  nlohmann::json document = parseDocument(text);
  printInventory(inventory, document);
  printAuthenticityLines(document);
  std::printf("Summary: %zu GPU(s) enumerated (inventory only -- nothing was tested)\n", inventory.gpus.size());
  std::fflush(stdout);
  writeRunJson(options, text);
  return inventory.gpus.empty() ? 3 : 0;
}

// The machine's own cards (or the simulated machine's): NVIDIA through NVML and the CUDA runtime,
// AMD through AMD SMI or the HIP runtime, merged into one inventory.
int runRealDiscover(const CliOptions& options) {
  // The discovery record owns the telemetry devices the merged cards point at: it lives until the
  // command ends.
  MachineDiscovery machine = discoverMachine(attachRasFindings);
  const VendorFilter& filter = machine.filter;
  const Inventory& merged = machine.inventory;

  std::string text = buildCommandRunDocument(options, "discover", Status::Inconclusive, merged, {});
  nlohmann::json document = parseDocument(text);
  printInventory(merged, document);
  printAuthenticityLines(document);
  // The management library lists cards the compute runtime may not enumerate (a device list such
  // as CUDA_VISIBLE_DEVICES hides them): no check can run on those.
  for (const GpuInfo& card : merged.gpus) {
    if (card.ctx.runtime_index != kRuntimeIndexUnusable) continue;
    const GpuModuleResult why = explainUnusableCard(card.ctx, merged);
    if (why.failure) std::printf("GPU %d: %s\n", card.ctx.index, why.failure->context.c_str());
  }
  std::fflush(stdout);
  // Called before the empty check, so a machine without cards gets this far too and only then
  // returns 3.
  writeRunJson(options, text);
  if (merged.gpus.empty()) {
    std::fprintf(stderr, "error: %s\n",
                 noAcceleratorText(filter.nvidia, machine.nvidia_detail, filter.amd, machine.hip_note).c_str());
    std::printf("%s\n", tr("cli.discover.summary_none"));
    return 3;
  }
  bool has_nvidia = false;
  bool has_amd = false;
  for (const GpuInfo& card : merged.gpus) {
    has_nvidia = has_nvidia || card.ctx.props.vendor == Vendor::NVIDIA;
    has_amd = has_amd || card.ctx.props.vendor == Vendor::AMD;
  }
  if (has_nvidia) {
    // A failed kernel only changes the printed line: the command still returns 0, since cards were
    // found.
    auto self_test = cudaKernelSelfTest(0);
    if (self_test) {
      std::printf("%s\n", tr("cli.discover.cuda_ran"));
    } else {
      // A device list that hides the cards is the likeliest reason the runtime has none to run on.
      const std::string lists = deviceListsSet(Vendor::NVIDIA);
      // The temporary string behind the inner c_str() lives until the end of the whole printf
      // statement, so the pointer stays valid while formatText reads it.
      std::printf("%s\n", formatText(tr("cli.discover.cuda_failed"), self_test.error().context.c_str(),
                                      lists.empty() ? "" : (" (" + lists + ")").c_str())
                               .c_str());
    }
    if (has_amd) {
      // The two commands line up after the longer of the two labels.
      const std::string amd = tr("cli.discover.test_amd"), nvidia = tr("cli.discover.test_nvidia");
      // Widths are counted in display columns because the labels are translated text. The extra
      // column keeps a gap before the command: widths of 10 and 13 give 14.
      const int32_t column = std::max(displayWidth(amd), displayWidth(nvidia)) + 1;
      std::printf("\n%s\n  %squenvale --amd <command>     %s\n  %squenvale --nvidia <command>\n", tr("cli.discover.two_vendors"),
                  padToColumns(amd, column).c_str(),
                  formatText(tr("cli.discover.for_example"), "quenvale --amd collect --profile diagnostic").c_str(),
                  padToColumns(nvidia, column).c_str());
    }
  }
  if (simGpusRequested()) {
    std::printf("%s\n", tr("cli.discover.simulated"));
  }
  std::printf("%s\n", formatText(tr("cli.discover.summary"), std::to_string(merged.gpus.size()).c_str()).c_str());
  return 0;
}

}  // namespace

// Builds a heading and one indented entry per allowed vendor; a vendor the filter excludes is left
// out. An empty nvidia_detail is read as the library having loaded without finding a card, while
// an empty HIP note merely drops the bracket. The text has no trailing newline, which the caller
// adds.
std::string noAcceleratorText(bool nvidia_allowed, const std::string& nvidia_detail, bool amd_allowed,
                              const std::string& amd_hip_note) {
  std::string text = "no supported accelerator found.";
  if (nvidia_allowed) {
    text += "\n  NVIDIA (NVML): ";
    text += nvidia_detail.empty() ? "loaded, but no NVIDIA GPU detected" : nvidia_detail;
  }
  if (amd_allowed) {
    text += "\n  AMD: no usable AMD GPU";
    if (!amd_hip_note.empty()) text += " (HIP: " + amd_hip_note + ")";
  }
  return text;
}

int runDiscover(const CliOptions& options, bool mock, bool mock_amd) {
  return mock ? runMockDiscover(options, mock_amd) : runRealDiscover(options);
}

int runDiscoverCommand(CliOptions& options, int argc, char** argv) {
  bool mock = false;
  bool mock_amd = false;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mock") == 0) {
      mock = true;
    } else if (std::strcmp(argv[i], "--mock-amd") == 0) {
      // --mock-amd implies --mock, and as nothing resets either flag the two may come in any
      // order.
      mock = true;
      mock_amd = true;
    } else {
      std::fprintf(stderr, "unknown option: %s\n", argv[i]);
      return 3;
    }
  }
  return runDiscover(options, mock, mock_amd);
}

}  // namespace xk
