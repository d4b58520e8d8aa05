// Simulated cards behind the GPU runtime layer. Each card keeps its memory in host memory (its
// device addresses are host addresses, reserved at the card's memory size and filled on first
// touch), runs each stream's work in order on a worker thread of its own so asynchronous work
// overlaps the host, runs kernels through their CPU twins, stamps events with a `SimClock`, books
// every allocation, stream and event for the leak report, and applies the faults of its
// description (see sim_machine.h).
//
// Timing: a copy lasts its bytes over the link's rate (host link, memory, or the peer link), a
// kernel its modelled time (its `model_ns`, or its `work` over the card's rates, see gpu_kernel.h);
// the card's clock and timers are the machine's `SimClock`.
//
// Kernel images: an NVIDIA card loads the device code the CUDA driver would choose from the
// architectures the kernel was built for (sim_kernel_image.h); `CUDA_FORCE_PTX_JIT`
// (sim_environment.h) is taken when the machine is made, as the driver reads it when it starts. A card with no code for a kernel
// answers "no kernel image" to its launch, attributes, shared-memory limit and occupancy.
// Status numbers and texts follow the CUDA runtime for both vendors (the shared numbers of
// gpu_types.h).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "hal/runtime/gpu_runtime.h"
#include "hal/sim/sim_clock.h"
#include "hal/sim/sim_kernel_image.h"
#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_visible_devices.h"

namespace xk {

class SimCard;
struct SimHangGate;

class SimMachine {
 public:
  // clock: the machine's time; null makes one at the description's clock_scale. visible: the
  // device lists the runtimes enumerate by (sim_visible_devices.h); by default every card.
  explicit SimMachine(SimMachineSpec spec, std::shared_ptr<SimClock> clock = nullptr,
                      const SimVisibleDevices& visible = {});
  ~SimMachine();
  SimMachine(const SimMachine&) = delete;
  SimMachine& operator=(const SimMachine&) = delete;

  const SimMachineSpec& spec() const { return m_spec; }
  SimClock& clock() { return *m_clock; }
  // The vendor's cards its runtime enumerates, as devices 0, 1, ...: in description order unless a
  // device list of `visible` hides or reorders them.
  GpuRuntime& runtime(Vendor vendor);
  // The card behind a device number of the vendor's runtime (what a library given that device
  // number drives); null when the runtime has no such device.
  SimCard* deviceCard(Vendor vendor, int device);
  // One line per device or pinned allocation, stream and event still held; empty when clean.
  std::vector<std::string> leakReport() const;
  // Lets every hung call and kernel return (with a launch failure), so threads can end.
  void releaseHangs();
  size_t cardCount() const { return m_cards.size(); }
  SimCard& card(size_t position) { return *m_cards[position]; }

 private:
  friend class SimGpuRuntime;
  SimMachineSpec m_spec;
  std::vector<CudaImage> m_cuda_images;
  std::vector<std::string> m_hip_targets;
  bool m_force_ptx_jit = false;
  std::shared_ptr<SimClock> m_clock;
  std::shared_ptr<SimHangGate> m_hangs;
  std::vector<std::unique_ptr<SimCard>> m_cards;
  std::unique_ptr<GpuRuntime> m_nvidia;
  std::unique_ptr<GpuRuntime> m_amd;
};

// The machine `XK_SIM_GPUS` describes, made on first use and kept for the process, its runtimes
// enumerating by the device lists (CUDA_VISIBLE_DEVICES and the others, sim_visible_devices.h);
// every variable as sim_environment.h has it. Null when the variable is unset or empty, or when it
// cannot be read (then `simMachineError` says why).
SimMachine* simMachine();
std::string simMachineError();
// True when `XK_SIM_GPUS` is set and not empty.
bool simGpusRequested();

}  // namespace xk
