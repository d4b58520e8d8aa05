#include "hal/telemetry/amd_smi_loader.h"

#include "core/platform_utils.h"

namespace xk {
namespace {

struct Entry {
  const char* name;
  void** slot;
};

template <typename Fn>
void** slotOf(Fn& fn) {
  return reinterpret_cast<void**>(&fn);
}

#define XK_AMDSMI_ENTRY(name) Entry{#name, slotOf(api.name)}

std::vector<Entry> entryTable(AmdSmiEntryPoints& api) {
  return {
      XK_AMDSMI_ENTRY(amdsmi_init),
      XK_AMDSMI_ENTRY(amdsmi_shut_down),
      XK_AMDSMI_ENTRY(amdsmi_get_socket_handles),
      XK_AMDSMI_ENTRY(amdsmi_get_processor_handles),
      XK_AMDSMI_ENTRY(amdsmi_get_gpu_asic_info),
      XK_AMDSMI_ENTRY(amdsmi_get_gpu_board_info),
      XK_AMDSMI_ENTRY(amdsmi_get_gpu_device_uuid),
      XK_AMDSMI_ENTRY(amdsmi_get_gpu_bdf_id),
      XK_AMDSMI_ENTRY(amdsmi_get_gpu_vram_info),
      XK_AMDSMI_ENTRY(amdsmi_get_gpu_driver_info),
      XK_AMDSMI_ENTRY(amdsmi_get_temp_metric),
      XK_AMDSMI_ENTRY(amdsmi_get_power_info),
      XK_AMDSMI_ENTRY(amdsmi_get_power_cap_info),
      XK_AMDSMI_ENTRY(amdsmi_get_clock_info),
      XK_AMDSMI_ENTRY(amdsmi_get_gpu_activity),
      XK_AMDSMI_ENTRY(amdsmi_get_gpu_fan_rpms),
      XK_AMDSMI_ENTRY(amdsmi_get_gpu_total_ecc_count),
      XK_AMDSMI_ENTRY(amdsmi_get_gpu_ecc_enabled),
      XK_AMDSMI_ENTRY(amdsmi_get_gpu_bad_page_threshold),
      XK_AMDSMI_ENTRY(amdsmi_get_gpu_virtualization_mode),
      XK_AMDSMI_ENTRY(amdsmi_get_pcie_info),
  };
}

#undef XK_AMDSMI_ENTRY

}  // namespace

AmdSmiLibrary::~AmdSmiLibrary() {
  if (initialised && api.amdsmi_shut_down != nullptr) api.amdsmi_shut_down();
}

AmdLibraryNames& amdLibraryNames() {
  static AmdLibraryNames names;
  return names;
}

Result<std::unique_ptr<AmdSmiLibrary>> loadAmdSmiLibrary() {
  auto library = std::make_unique<AmdSmiLibrary>();
  for (const auto& name : amdLibraryNames().amd_smi) {
    if (loadLibrary(name)) {
      library->module = name;
      break;
    }
  }
  if (library->module.empty()) return makeError(FailureKind::driver_error, kAmdSmiNotFound);

  AmdSmiEntryPoints& api = library->api;
  for (const Entry& e : entryTable(api)) *e.slot = librarySymbol(library->module, e.name);
  if (!api.amdsmi_init || !api.amdsmi_shut_down || !api.amdsmi_get_socket_handles ||
      !api.amdsmi_get_processor_handles) {
    return makeError(FailureKind::driver_error, "amdsmi is missing required entry points");
  }

  if (api.amdsmi_init(amdsmi::kInitAmdGpus) != amdsmi::kSuccess) {
    return makeError(FailureKind::driver_error, "amdsmi_init failed");
  }
  library->initialised = true;

  uint32_t socket_count = 0;
  if (api.amdsmi_get_socket_handles(&socket_count, nullptr) != amdsmi::kSuccess) {
    return makeError(FailureKind::driver_error, "amdsmi_get_socket_handles failed");
  }
  std::vector<amdsmi::Handle> sockets(socket_count, nullptr);
  if (socket_count > 0 && api.amdsmi_get_socket_handles(&socket_count, sockets.data()) != amdsmi::kSuccess) {
    return makeError(FailureKind::driver_error, "amdsmi_get_socket_handles (fetch) failed");
  }
  // The fetch may report fewer sockets than first counted; never more than the array holds.
  if (socket_count < sockets.size()) sockets.resize(socket_count);

  for (amdsmi::Handle socket : sockets) {
    uint32_t count = 0;
    if (api.amdsmi_get_processor_handles(socket, &count, nullptr) != amdsmi::kSuccess || count == 0) continue;
    std::vector<amdsmi::Handle> processors(count, nullptr);
    if (api.amdsmi_get_processor_handles(socket, &count, processors.data()) != amdsmi::kSuccess) continue;
    if (count < processors.size()) processors.resize(count);
    library->processors.insert(library->processors.end(), processors.begin(), processors.end());
  }
  return library;
}

}  // namespace xk
