/*
 * Runs the GPU memory, stream and event owners against a simulated card and judges them by the
 * machine's leak report, which lists what is still allocated. Each test builds its own Card first
 * and keeps the owners in an inner scope, so their destructors run while the machine still exists
 * and the report can be read afterwards.
 */
#include "modules/gpu_owners.h"

#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>

#include "hal/sim/sim_runtime.h"

namespace xk::gpu_owners_test {
namespace {

// One simulated card whose second allocation of each kind fails.
struct Card {
  Card() {
    SimCardSpec card = simCardDefaults(Vendor::NVIDIA, 0);
    // One fault per call name, so device and pinned allocations each have a second call that
    // fails.
    for (const char* call : {"cudaMalloc", "cudaHostAlloc"}) {
      SimFault f;
      f.kind = SimFaultKind::call_fails;
      f.call = simCallName(call);
      f.status = gpu_status::kOutOfMemory;
      f.nth = 2;
      card.faults.push_back(f);
    }
    SimMachineSpec spec;
    spec.cards = {card};
    machine = std::make_unique<SimMachine>(spec);
    rt().setDevice(0);
  }
  GpuRuntime& rt() { return machine->runtime(Vendor::NVIDIA); }
  std::unique_ptr<SimMachine> machine;
};

TEST(GpuOwners, AllocateFreesTheOldMemoryAndAFailureLeavesTheOwnerEmpty) {
  Card card;
  {
    DeviceBuffer<uint64_t> device(card.rt());
    PinnedBuffer<int32_t> pinned(card.rt());
    EXPECT_EQ(device.get(), nullptr);
    ASSERT_EQ(device.allocate(16), 0);
    ASSERT_EQ(pinned.allocate(4, kHostAllocPortable | kHostAllocMapped), 0);
    EXPECT_EQ(device.count(), 16u);
    EXPECT_EQ(card.machine->leakReport().size(), 2u);

    // The second allocation of each kind fails: the first is already gone, the owner is empty.
    EXPECT_EQ(device.allocate(32), gpu_status::kOutOfMemory);
    EXPECT_EQ(pinned.allocate(8, kHostAllocPortable), gpu_status::kOutOfMemory);
    EXPECT_EQ(device.get(), nullptr);
    EXPECT_EQ(device.count(), 0u);
    EXPECT_EQ(pinned.get(), nullptr);
    EXPECT_EQ(pinned.count(), 0u);
    EXPECT_TRUE(card.machine->leakReport().empty());

    // The fault hits the second call alone, so these later device allocations succeed again.
    ASSERT_EQ(device.allocate(8), 0);
    ASSERT_EQ(device.allocate(4), 0);
    EXPECT_EQ(card.machine->leakReport().size(), 1u);  // one allocation, never two
    // This count times eight bytes does not fit in 64 bits, so the request has to be refused as
    // invalid. The four elements held before it are gone as well.
    EXPECT_EQ(device.allocate(std::numeric_limits<uint64_t>::max()), gpu_status::kInvalidValue);
    EXPECT_EQ(device.count(), 0u);
  }
  EXPECT_TRUE(card.machine->leakReport().empty());
}

TEST(GpuOwners, EverythingIsReleasedWhenAnExceptionUnwinds) {
  Card card;
  try {
    DeviceBuffer<float> device(card.rt());
    PinnedBuffer<std::byte> pinned(card.rt());
    StreamOwner stream(card.rt());
    EventOwner event(card.rt());
    ASSERT_EQ(device.allocate(1024), 0);
    ASSERT_EQ(pinned.allocate(1024, kHostAllocPortable), 0);
    ASSERT_EQ(card.rt().streamCreateWithFlags(&stream.s, kStreamNonBlocking), 0);
    ASSERT_EQ(card.rt().eventCreate(&event.e), 0);
    // Device memory, pinned memory, stream and event: four live objects just before the throw, so
    // the empty report below proves that unwinding released them.
    EXPECT_EQ(card.machine->leakReport().size(), 4u);
    throw std::runtime_error("worker failed");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(card.machine->leakReport().empty());
}

}  // namespace
}  // namespace xk::gpu_owners_test
