// Binding the inventory's cards to the GPU runtimes' device numbers (runtime_index) by PCI bus id,
// with the facts only a runtime knows filled into each card it binds. Every function works on the
// vendor's runtime of the GPU runtime layer (real or simulated) unless given another.
#pragma once

#include <string>

#include "hal/inventory/inventory.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

// Binds NVIDIA cards to CUDA ordinals (runtime_index) and enriches them. When the runtime lists no
// device every NVIDIA card gets -2 and the host's runtime_note says why. Never fails.
void bindCudaDevices(Inventory& inventory, GpuRuntime& rt);
void bindCudaDevices(Inventory& inventory);

// Binds the inventory's AMD cards to HIP devices (runtime_index) and fills what the telemetry left
// empty. Never fails; a runtime without devices leaves runtime_note and -2 on every AMD card.
void listHipDevices(Inventory& inventory, std::string* note, GpuRuntime& rt);
void listHipDevices(Inventory& inventory, std::string* note = nullptr);

}  // namespace xk
