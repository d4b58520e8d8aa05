// One simulated NVIDIA card for tests that drive kernels, checks and backends directly, and the
// copies to and from its memory.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "hal/runtime/gpu_runtime.h"
#include "hal/sim/sim_card.h"
#include "hal/sim/sim_runtime.h"

namespace xk::test {

// A machine of one NVIDIA card of compute capability `cc` (86 is 8.6) with `faults`, whose program
// carries the images `architectures` lists (empty: this build's own).
inline SimMachineSpec oneNvidiaCard(int cc = 86, std::vector<SimFault> faults = {}, std::string architectures = "") {
  SimMachineSpec spec;
  spec.cuda_architectures = std::move(architectures);
  SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
  card.cc_major = cc / 10;
  card.cc_minor = cc % 10;
  card.faults = std::move(faults);
  spec.cards.push_back(card);
  return spec;
}

template <typename T>
T* deviceCopy(GpuRuntime& rt, const std::vector<T>& host) {
  void* p = nullptr;
  EXPECT_EQ(rt.malloc(&p, host.size() * sizeof(T)), 0);
  EXPECT_EQ(rt.memcpy(p, host.data(), host.size() * sizeof(T), CopyKind::HostToDevice), 0);
  return static_cast<T*>(p);
}

template <typename T>
std::vector<T> hostCopy(GpuRuntime& rt, const T* device, size_t count) {
  std::vector<T> host(count);
  EXPECT_EQ(rt.memcpy(host.data(), device, count * sizeof(T), CopyKind::DeviceToHost), 0);
  return host;
}

// That card, current on its machine's NVIDIA runtime; the memory `upload` and `space` took is freed
// with it.
struct SimNvidiaCard {
  explicit SimNvidiaCard(int cc = 86, std::vector<SimFault> faults = {}, std::string architectures = "")
      : machine(std::make_unique<SimMachine>(oneNvidiaCard(cc, std::move(faults), std::move(architectures)))),
        rt(&machine->runtime(Vendor::NVIDIA)) {
    rt->setDevice(0);
  }
  SimNvidiaCard(const SimNvidiaCard&) = delete;
  SimNvidiaCard& operator=(const SimNvidiaCard&) = delete;
  ~SimNvidiaCard() {
    for (void* p : allocations) rt->free(p);
  }

  template <typename T>
  T* upload(const std::vector<T>& host) {
    T* p = deviceCopy(*rt, host);
    allocations.push_back(p);
    return p;
  }
  template <typename T>
  T* space(size_t count) {
    return upload(std::vector<T>(count, T{}));
  }
  template <typename T>
  std::vector<T> download(const T* device, size_t count) {
    return hostCopy(*rt, device, count);
  }

  std::unique_ptr<SimMachine> machine;
  GpuRuntime* rt = nullptr;
  std::vector<void*> allocations;
};

}  // namespace xk::test
