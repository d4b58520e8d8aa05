/*
 * Finds the cards a run will use by trying each vendor's enumeration in table order and stopping
 * at the first that succeeds. An attempt fills its vendor's part of the discovery and sets the
 * vendor, which discoveredInventory later reads to pick the matching inventory. After a success
 * the other vendor is enumerated once more, just to name its cards as not tested. When nothing
 * succeeds, the status text left by each attempt is joined into one error, with advice added if an
 * AMD display adapter is present.
 */
#include "cli/accelerator_discovery.h"

#include <cstdio>
#include <string>

#include "hal/inventory/accel_discovery.h"
#include "judge/card/ras_findings.h"

namespace xk {

namespace {

// The unnamed flag is there so that the signature fits Backend::attempt. An enumeration that works
// but lists no card counts as a failure, which lets the loop go on to AMD; the discovery is left
// untouched in both failure cases.
bool tryNvidia(AcceleratorDiscovery& discovery, std::string& status, bool) {
  Result<NvidiaDiscovery> found = enumerateCuda(attachRasFindings);
  if (!found) {
    status = found.error().context;
    return false;
  }
  if (found->inventory.gpus.empty()) {
    status = "loaded, but no NVIDIA GPU detected";
    return false;
  }
  discovery.nvidia = std::move(found.value());
  discovery.vendor = Vendor::NVIDIA;
  return true;
}

bool tryAmd(AcceleratorDiscovery& discovery, std::string& status, bool hip_required) {
  std::string hip_note, smi_failure;
  std::optional<AmdDiscovery> found = enumerateHip(&hip_note, &smi_failure, hip_required, attachRasFindings);
  if (found) {
    discovery.amd = std::move(*found);
    discovery.vendor = Vendor::AMD;
    // A HIP failure does not lose the cards here: the attempt still succeeds and the note goes to
    // stderr.
    if (!hip_note.empty())
      std::fprintf(stderr,
                   "note: AMD identity enrich skipped -- HIP runtime did not enumerate (%s); arch/VRAM backfilled "
                   "from amdsmi/sysfs where possible\n",
                   hip_note.c_str());
    return true;
  }
  // Without a stated smi failure the status says that no card was detected; a HIP note is added on
  // its own indented line.
  status = smi_failure.empty() ? "loaded, but no AMD GPU detected" : smi_failure;
  if (!hip_note.empty()) status += "\n  AMD (HIP runtime): " + hip_note;
  return false;
}

// Ties a backend's printed name to its switch in the vendor filter and to the function that tries
// it.
struct Backend {
  const char* name;
  bool VendorFilter::*slot;
  bool (*attempt)(AcceleratorDiscovery&, std::string&, bool);
};

// The order is the preference, and the index is shared with the status array: discoverAccelerators
// reads status[1] as AMD's.
const Backend kBackends[] = {
    {"NVIDIA (NVML)", &VendorFilter::nvidia, tryNvidia},
    {"AMD (ROCm/amdsmi)", &VendorFilter::amd, tryAmd},
};

// The cards of the other vendor beside the cards a run tests, whether the run chose its vendor or
// the vendor filter (--amd, --nvidia) left the others out.
void noteCardsNotTested(AcceleratorDiscovery& discovery) {
  CardsNotTested cards;
  if (discovery.vendor == Vendor::NVIDIA) {
    // This look is optional, so its failure is dropped without a message and the run's own
    // inventory stays as it was.
    std::optional<AmdDiscovery> amd = enumerateHip(nullptr, nullptr, false);
    if (!amd) return;
    cards.vendor = Vendor::AMD;
    for (const GpuInfo& card : amd->inventory.gpus) cards.models.push_back(card.ctx.props.model);
  } else {
    Result<NvidiaDiscovery> nvidia = enumerateCuda();
    if (!nvidia) return;
    cards.vendor = Vendor::NVIDIA;
    for (const GpuInfo& card : nvidia->inventory.gpus) cards.models.push_back(card.ctx.props.model);
  }
  if (!cards.models.empty()) discoveredInventory(discovery).host.cards_not_tested.push_back(std::move(cards));
}

}  // namespace

Result<AcceleratorDiscovery> discoverAccelerators(bool hip_required) {
  VendorFilter filter = vendorFilterFromEnv();
  AcceleratorDiscovery discovery;
  // A backend the filter leaves out is never attempted and so keeps this text in the final report.
  std::string status[2] = {"skipped (vendor filter)", "skipped (vendor filter)"};
  for (size_t i = 0; i < 2; ++i) {
    if (!(filter.*kBackends[i].slot)) continue;
    if (kBackends[i].attempt(discovery, status[i], hip_required)) {
      noteCardsNotTested(discovery);
      return discovery;
    }
  }
  std::string text = "no supported accelerator found.";
  for (size_t i = 0; i < 2; ++i) text += std::string("\n  ") + kBackends[i].name + ": " + status[i];
  std::string amd = findAmdDisplayAdapter();
  if (!amd.empty()) {
    text += "\n  note: an AMD GPU is present (PCI " + amd + ") and no compute backend could use it.";
    // The advice hangs on the words "not found" in AMD's status, so rewording that message where
    // it is made would change which text is printed.
    if (status[1].size() >= 9 && status[1].find("not found") != std::string::npos) {
      text +=
          " The AMD runtime did not LOAD at all, which says nothing about whether this card is supported -- install "
          "the AMD software (Adrenalin, or the HIP SDK) and retry. If the card is a Radeon RX 7000/9000 it is "
          "expected to work on Windows.";
    } else {
      text +=
          " The runtime loaded but did not enumerate it, which on Windows usually means AMD's own HIP SDK support "
          "list: RDNA3 Radeon RX 7000 (gfx110x) and RDNA4 RX 9000 (gfx120x) are supported; RDNA2 RX 6000 (gfx1030) "
          "is Linux-only, and older Navi / Ryzen APUs are unsupported. All of these DO work with the Linux build of "
          "this tool.";
    }
  }
  return makeError(FailureKind::unsupported, text);
}

// Any vendor but AMD gets the NVIDIA part. The reference points into the discovery, which must
// outlive it.
Inventory& discoveredInventory(AcceleratorDiscovery& discovery) {
  return discovery.vendor == Vendor::AMD ? discovery.amd.inventory : discovery.nvidia.inventory;
}

}  // namespace xk
