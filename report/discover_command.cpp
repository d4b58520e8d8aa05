/*
 * Runs the discover command: lists cards without testing them and returns the exit code.
 * runDiscoverCommand reads the options and runDiscover picks the mock or the real path. Both paths
 * build the run document as text first, parse it back for the console printout and hand the same
 * text to writeRunJson, so console and JSON come from one source. The exit code is 0 when cards
 * were listed and 3 for no cards or an unknown option.
 */
#include "report/discover_command.h"

#include <cstdio>
#include <cstring>

#include <nlohmann/json.hpp>

#include "hal/inventory_probe.h"
#include "hal/mock_telemetry.h"
#include "judge/ras_findings.h"
#include "report/inventory_printout.h"
#include "report/run_output.h"

namespace xk {

namespace {

constexpr int kMockCards = 2;

// With exceptions turned off, malformed text gives a discarded value instead of throwing.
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
  // Must come before the document is built, which takes the inventory as it stands at that point.
  attachRasFindings(inventory);

  std::string text = buildCommandRunDocument(options, "discover", Status::Inconclusive, inventory, {});
  nlohmann::json document = parseDocument(text);
  printInventory(inventory, document);
  printAuthenticityLines(document);
  std::printf("Summary: %zu GPU(s) enumerated (inventory only -- nothing was tested)\n", inventory.gpus.size());
  std::fflush(stdout);
  writeRunJson(options, text);
  return inventory.gpus.empty() ? 3 : 0;
}

// The machine's own cards. Device enumeration through the GPU runtimes is not part of this build
// yet, so the machine shows no card.
int runRealDiscover(const CliOptions& options) {
  Inventory inventory;
  // The empty inventory still goes through document, printout and JSON, so those outputs are
  // produced even though the command ends with 3.
  std::string text = buildCommandRunDocument(options, "discover", Status::Inconclusive, inventory, {});
  nlohmann::json document = parseDocument(text);
  printInventory(inventory, document);
  printAuthenticityLines(document);
  // Standard output may be buffered while stderr is not; flushing keeps the inventory ahead of the
  // error text where both reach one place.
  std::fflush(stdout);
  writeRunJson(options, text);
  std::fprintf(stderr, "error: %s\n",
               noAcceleratorText(true, "device enumeration is not available in this build", true, "").c_str());
  std::printf("Summary: no accelerators enumerated (inventory only -- nothing was tested)\n");
  return 3;
}

}  // namespace

// Starts with a fixed sentence and adds one indented line per allowed vendor, so with neither
// allowed it stands alone. An empty NVIDIA detail means the library loaded but found no GPU; an
// empty HIP note leaves out the brackets.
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
  // Starts at 2, past the program name and the command word. The first unknown option ends the
  // command before anything is listed.
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--mock") == 0) {
      mock = true;
    } else if (std::strcmp(argv[i], "--mock-amd") == 0) {
      // Implies --mock, so the option works alone and in either order with it.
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
