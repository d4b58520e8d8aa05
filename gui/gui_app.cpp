/*
 * Takes the desktop program from its options to the shell window and back to an exit code. The
 * profile name and the display are checked first, then both vendors' cards are searched for in a
 * loop. When no card turns up, the reasons are printed and a window may offer another search. The
 * discovery results stay in this function while the shell window runs and are released after it
 * closes. Every return before the shell window gives 3.
 */
#include "gui/gui_app.h"

#include "core/build_facts.h"
#include "core/texts.h"
#include "gui/model/run_state.h"
#include "gui/shell/gui_controller.h"
#include "gui/shell/no_cards_window.h"
#include "gui/shell/session_log.h"
#include "gui/shell/shell_window.h"
#include "hal/inventory/accel_discovery.h"
#include "hal/runtime/gpu_runtime.h"
#include "judge/card/ras_findings.h"
#include "modules/module_registry.h"
#include "net/upload_server.h"

#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace xk::gui {
namespace {

ToolIdentity toolIdentity() {
  ToolIdentity build;
  build.version = buildVersion();
  build.commit = buildCommit();
  build.built = buildTime();
  // Any text at all in the commit suffix marks the build as dirty.
  build.dirty = buildCommitSuffix()[0] != '\0';
  return build;
}

// The name must match a row exactly, capitals included; no match gives an empty result, which
// runGui reports as an unknown profile.
std::optional<Profile> profileNamed(const std::string& name) {
  for (const ProfileRow& row : profileRows()) {
    if (name == row.name) return row.id;
  }
  return std::nullopt;
}

}  // namespace

bool displayAvailable() {
  const char* name = std::getenv("DISPLAY");
  if (name == nullptr || name[0] == '\0') return false;
  // A set DISPLAY does not prove that a server answers, so a connection is really opened, and
  // closed again at once.
  Display* display = XOpenDisplay(name);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

int runGui(CliOptions& options, const std::string& profile, bool autoclose) {
  std::optional<Profile> autostart;
  // Checked before the display, so a mistyped profile is reported as such even on a machine
  // without a desktop.
  if (!profile.empty()) {
    autostart = profileNamed(profile);
    if (!autostart) {
      std::fprintf(stderr, "unknown profile: %s (use %s)\n", profile.c_str(), profileNameList().c_str());
      return 3;
    }
  }
  if (!displayAvailable()) {
    std::fprintf(stderr,
                 "error: no display available -- the GUI needs a desktop session; use `quenvale collect` for headless "
                 "runs.\n");
    return 3;
  }
  const std::string serverUrl = uploadServerUrl(options);
  const ToolIdentity build = toolIdentity();
  const VendorFilter filter = vendorFilterFromEnv();

  // The discovery results own the cards' telemetry: they live until the shell window has closed.
  std::optional<NvidiaDiscovery> nvidia;
  std::optional<AmdDiscovery> amd;
  Inventory combined;
  std::vector<HostInfo> hostsPerCard;
  while (true) {
    // Declared inside the loop, so every search starts with fresh reasons and an earlier failure
    // is not reported again.
    std::string nvidiaError = "skipped (vendor filter)";
    bool nvidiaAnswered = false;
    if (filter.nvidia) {
      Result<NvidiaDiscovery> found = enumerateCuda(attachRasFindings);
      if (found) {
        nvidiaAnswered = true;
        nvidia = std::move(found.value());
        if (!nvidia->inventory.gpus.empty()) {
          combined.host = nvidia->inventory.host;
          for (GpuInfo& card : nvidia->inventory.gpus) {
            // One host entry goes in for each card, in step with combined.gpus: entry i of one
            // list belongs to entry i of the other. The AMD branch below keeps the same pairing.
            hostsPerCard.push_back(nvidia->inventory.host);
            combined.gpus.push_back(card);
          }
        }
      } else {
        nvidiaError = found.error().context;
      }
    }
    std::string hipText, smiText;
    if (filter.amd) {
      std::optional<AmdDiscovery> found = enumerateHip(&hipText, &smiText, false, attachRasFindings);
      amd.reset();
      if (found) amd = std::move(*found);
      if (amd && !amd->inventory.gpus.empty()) {
        // With cards of both vendors the NVIDIA host stays in place; the AMD host is used only
        // when no NVIDIA card was added.
        if (combined.gpus.empty()) combined.host = amd->inventory.host;
        for (GpuInfo& card : amd->inventory.gpus) {
          hostsPerCard.push_back(amd->inventory.host);
          combined.gpus.push_back(card);
        }
      }
    }
    if (!combined.gpus.empty()) break;

    std::string message = "no accelerators found.";
    std::vector<VendorAnswer> rows;
    if (filter.nvidia) {
      message += "\n  NVIDIA (NVML): ";
      message += nvidiaAnswered ? std::string("loaded, but no NVIDIA GPU detected") : nvidiaError;
      rows.push_back({Vendor::NVIDIA, tr(nvidiaAnswered ? "gui.nogpu.nv_none" : "gui.nogpu.nv_failed")});
    }
    if (filter.amd) {
      message += "\n  AMD: no usable AMD GPU";
      if (!smiText.empty()) message += " (amdsmi: " + smiText + ")";
      if (!hipText.empty()) message += " (HIP: " + hipText + ")";
      // Tells an absent card from a failed query. An empty amdsmi text, or a HIP text naming zero
      // devices, counts as absent; an amdsmi error with any other HIP text counts as failed.
      const bool none = smiText.empty() || hipText.find("0 AMD devices") != std::string::npos ||
                        hipText.find("hipErrorNoDevice") != std::string::npos;
      rows.push_back({Vendor::AMD, tr(none ? "gui.nogpu.amd_none" : "gui.nogpu.amd_failed")});
    }
    std::fprintf(stderr, "error: %s\n", message.c_str());
    // A start with a profile or with autoclose ends here with the printed error instead of waiting
    // at a window.
    if (!profile.empty() || autoclose) return 3;
    openSessionLog(build);
    TopBarModel model = fillTopBarStorage(uploadPolicy(options.no_upload_by_flag, savedLocalOnly(), serverUrl));
    // The UTF-8 bytes of a long dash, shown in the picker in place of a card name.
    model.pickerLabel = "\xE2\x80\x94";
    const std::string title = std::string(tr("app.title")) + " v" + build.version;
    // False ends the program; true leads to another round of the loop.
    if (!showNoCardsWindow(std::move(rows), model, message, title)) return 3;
    // The old results go before the next search. combined.gpus is known to be empty here, so
    // hostsPerCard must be emptied too or the two lists would no longer match.
    nvidia.reset();
    amd.reset();
    hostsPerCard.clear();
  }

  ShellSetup setup;
  setup.hostsPerCard = std::move(hostsPerCard);
  setup.moduleFactory = vendorModuleFactory(combined.gpus);
  setup.build = build;
  setup.serverUrl = serverUrl;
  setup.autostart = autostart;
  setup.autoclose = autoclose;
  setup.probeFactory = [](Vendor vendor) { return deviceProbeFor(vendor, gpuRuntime(vendor)); };
  setup.unsupportedStepsFactory = [](Vendor vendor) { return unsupportedSteps(vendor); };
  // Vendors other than NVIDIA get an empty function, so the receiver has to test it before
  // calling.
  setup.jpegCounterFactory = [](Vendor vendor) {
    return vendor == Vendor::NVIDIA ? decoderCounterFor(vendor, gpuRuntime(vendor)) : std::function<int(int)>();
  };
  setup.cliNoUpload = options.no_upload_by_flag;
  const int code = runShellWindow(combined, std::move(setup));
  // The card copies go first and the discovery results after them, because those results own the
  // telemetry the cards rely on.
  combined.gpus.clear();
  amd.reset();
  nvidia.reset();
  return code;
}

}  // namespace xk::gui
