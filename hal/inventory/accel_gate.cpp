#include "hal/inventory/accel_gate.h"

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <span>

namespace xk {
namespace {

int leadingInt(const std::string& s) {
  int v = 0;
  for (char c : s) {
    if (!std::isdigit(static_cast<unsigned char>(c))) break;
    v = v * 10 + (c - '0');
    if (v > 100000) break;
  }
  return v;
}

std::string withoutDots(std::string s) {
  std::string out;
  for (char c : s) {
    if (c != '.') out.push_back(c);
  }
  return out;
}

std::atomic<bool> g_host_warning_printed{false};

}  // namespace

std::vector<DeviceList> setDeviceLists(Vendor vendor) {
  static const char* const kCuda[] = {"CUDA_VISIBLE_DEVICES"};
  static const char* const kAmd[] = {"HIP_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES"};
  const bool amd = vendor == Vendor::AMD;
  std::vector<DeviceList> lists;
  for (const char* name : amd ? std::span<const char* const>(kAmd) : std::span<const char* const>(kCuda)) {
    if (const char* value = std::getenv(name)) lists.push_back({name, value});
  }
  return lists;
}

std::string deviceListsSet(Vendor vendor) {
  std::string text;
  for (const DeviceList& list : setDeviceLists(vendor))
    text += (text.empty() ? "" : " and ") + list.name + " is set to \"" + list.value + "\"";
  return text;
}

GpuModuleResult explainUnusableCard(const GpuContext& card, const Inventory& inventory) {
  bool amd = card.props.vendor == Vendor::AMD;
  std::string rt = amd ? "HIP" : "CUDA";
  const std::string lists = deviceListsSet(card.props.vendor);
  std::string text;
  if (!inventory.host.runtime_note.empty()) {
    text = rt + " enumerates no device on this machine (" + inventory.host.runtime_note + "; " +
           (!lists.empty() ? lists + ", which may hide every card"
            : amd          ? "check HIP_VISIBLE_DEVICES, ROCR_VISIBLE_DEVICES and access to /dev/kfd"
                           : "check CUDA_VISIBLE_DEVICES and the driver") +
           "), so no " + rt + " step can measure this card";
  } else if (!card.props.pci_bus_id.empty() && !lists.empty()) {
    text = rt + " does not enumerate this card (" + lists + ", which hides it" + (amd ? "" : ", or MIG hides it") +
           "), so no " + rt + " step can measure it; to test it, unset that list or add the card to it";
  } else if (!card.props.pci_bus_id.empty()) {
    text = rt + " does not enumerate this card (" +
           (amd ? "HIP_VISIBLE_DEVICES or ROCR_VISIBLE_DEVICES hides it" : "CUDA_VISIBLE_DEVICES or MIG hides it") +
           ", or this " + rt + " runtime does not support its architecture), so no " + rt + " step can measure it";
  } else {
    text = "the driver could not say which card this is (" +
           (card.identity_error.empty() ? std::string("it gave no PCI location") : card.identity_error) +
           "), so nothing tells which " + rt + " device it is and no " + rt + " step can measure it";
  }
  GpuModuleResult r;
  r.gpu_index = card.index;
  r.status = Status::Inconclusive;
  r.failure = makeError(FailureKind::driver_error, text);
  return r;
}

bool belowSm75Floor(const GpuInfo& card) {
  const std::string& cc = card.ctx.props.compute_capability;
  auto dot = cc.find('.');
  if (cc.empty() || dot == std::string::npos) return false;
  int major = leadingInt(cc.substr(0, dot));
  int minor = leadingInt(cc.substr(dot + 1));
  return major > 0 && (major < 7 || (major == 7 && minor < 5));
}

bool allCardsBelowSm75Floor(const Inventory& inventory) {
  if (inventory.gpus.empty()) return false;
  for (const GpuInfo& card : inventory.gpus) {
    if (!belowSm75Floor(card)) return false;
  }
  return true;
}

void warnBelowSm75Floor(const Inventory& inventory) {
  for (const GpuInfo& card : inventory.gpus) {
    if (!belowSm75Floor(card)) continue;
    const std::string& cc = card.ctx.props.compute_capability;
    std::fprintf(stderr,
                 "\nWARNING: %s is compute capability %s (sm_%s) -- BELOW this build's sm_75 (Turing)\n"
                 "         kernel floor. This GPU is NOT SUPPORTED: compute/correctness tests cannot run\n"
                 "         on it (no kernel image for its arch), so it is not tested. Nothing to fix --\n"
                 "         the card is simply older than the tool's minimum (see /supported).\n",
                 card.ctx.props.model.c_str(), cc.c_str(), withoutDots(cc).c_str());
  }
}

bool accelGate(const Inventory& inventory) {
  if (!inventory.host.runtime_note.empty() && !inventory.gpus.empty()) {
    GpuModuleResult why = explainUnusableCard(inventory.gpus.front().ctx, inventory);
    if (why.failure) std::fprintf(stderr, "\nWARNING: %s.\n", why.failure->context.c_str());
  }
  warnBelowSm75Floor(inventory);
  if (allCardsBelowSm75Floor(inventory)) {
    std::fprintf(stderr, "\nNo supported accelerator on this machine -- nothing measured, exiting.\n");
    return true;
  }
  return false;
}

void warnDriverOnce(const std::function<std::string()>& host_warning) {
  if (g_host_warning_printed.load() || !host_warning) return;
  std::string warning = host_warning();
  if (warning.empty()) return;
  if (g_host_warning_printed.exchange(true)) return;
  std::fprintf(stderr, "\nWARNING: %s\n", warning.c_str());
}

}  // namespace xk
