#include "hal/inventory/runtime_binding.h"

#include <gtest/gtest.h>

#include "hal/runtime/unavailable_gpu_runtime.h"
#include "hal/sim/sim_runtime.h"
#include "tests/support/sim_cards.h"

namespace xk::runtime_binding_test {
namespace {

using test::amdCardOf;
using test::inventoryCardAt;
using test::machineOf;
using test::simCardOnBus;

// A card the telemetry has already named; binding a runtime must keep that name.
GpuInfo namedCardAt(Vendor vendor, const std::string& bus_id) {
  GpuInfo card = inventoryCardAt(vendor, bus_id);
  card.ctx.props.model = "from telemetry";
  return card;
}

TEST(RuntimeBinding, CudaBindsByBusIdWhenTheRuntimeListsCardsInAnotherOrder) {
  // The runtime lists bus 0x0b first; the inventory has bus 0x0a first.
  SimMachine m(machineOf({simCardOnBus(Vendor::NVIDIA, 0, 0x0b, 30), simCardOnBus(Vendor::NVIDIA, 1, 0x0a, 20)}));
  Inventory inv;
  inv.gpus.push_back(namedCardAt(Vendor::NVIDIA, "00000000:0a:00.0"));
  inv.gpus.push_back(namedCardAt(Vendor::NVIDIA, "00000000:0b:00.0"));
  bindCudaDevices(inv, m.runtime(Vendor::NVIDIA));
  EXPECT_EQ(inv.gpus[0].ctx.runtime_index, 1);
  EXPECT_EQ(inv.gpus[1].ctx.runtime_index, 0);
  EXPECT_EQ(inv.gpus[0].ctx.props.sm_count, 20);
  EXPECT_EQ(inv.gpus[1].ctx.props.sm_count, 30);
  EXPECT_EQ(inv.gpus[0].ctx.props.compute_capability, "8.9");
  EXPECT_EQ(inv.gpus[0].ctx.props.runtime_mem_bytes, 16u << 20);
  EXPECT_EQ(inv.gpus[0].ctx.props.model, "from telemetry");
  EXPECT_TRUE(inv.host.runtime_note.empty());
}


TEST(RuntimeBinding, CudaAHiddenCardIsUnusableAndAnAmdCardNeverTakesCudaFacts) {
  SimMachine m(machineOf({simCardOnBus(Vendor::NVIDIA, 0, 0x0a, 20)}));
  Inventory inv;
  inv.gpus.push_back(namedCardAt(Vendor::NVIDIA, "00000000:0b:00.0"));  // hidden from the runtime
  inv.gpus.push_back(namedCardAt(Vendor::AMD, "00000000:0a:00.0"));     // shares the CUDA device's id
  inv.gpus[1].ctx.runtime_index = 3;
  bindCudaDevices(inv, m.runtime(Vendor::NVIDIA));
  EXPECT_EQ(inv.gpus[0].ctx.runtime_index, kRuntimeIndexUnusable);
  EXPECT_EQ(inv.gpus[1].ctx.runtime_index, 3);
  EXPECT_EQ(inv.gpus[1].ctx.props.sm_count, 0);
  EXPECT_TRUE(inv.gpus[1].ctx.props.compute_capability.empty());
}


TEST(RuntimeBinding, CudaARuntimeWithoutDevicesSaysWhyAndAdvisesOnlyForAnOldDriver) {
  struct Case {
    int status;
    std::string driver;
    std::string note;
  };
  const std::string advice = " -- update the NVIDIA driver: this build's CUDA 13 runtime needs 580 or newer, this machine has ";
  const Case cases[] = {
      {35, "566.36", "cudaGetDeviceCount: driver too old" + advice + "566.36"},
      {35, "", "cudaGetDeviceCount: driver too old" + advice + "one that did not report its version"},
      {0, "566.36", "cudaGetDeviceCount: 0 devices"},
      {100, "580.10", "cudaGetDeviceCount: driver too old"},
  };
  for (const Case& c : cases) {
    auto rt = makeUnavailableGpuRuntime(Vendor::NVIDIA, "cuda", c.status, "driver too old");
    Inventory inv;
    inv.host.driver_version = c.driver;
    inv.gpus.push_back(namedCardAt(Vendor::NVIDIA, "00000000:01:00.0"));
    inv.gpus.push_back(namedCardAt(Vendor::AMD, "00000000:02:00.0"));
    bindCudaDevices(inv, *rt);
    EXPECT_EQ(inv.host.runtime_note, c.note);
    EXPECT_EQ(inv.gpus[0].ctx.runtime_index, kRuntimeIndexUnusable);
    EXPECT_EQ(inv.gpus[1].ctx.runtime_index, kRuntimeIndexSameAsIndex);
  }
}


TEST(RuntimeBinding, HipBindsByBusIdAndFillsOnlyWhatTheTelemetryLeftEmpty) {
  SimMachine m(machineOf({amdCardOf(0, "gfx1100:sramecc-", 0x0c), amdCardOf(1, "gfx1030", 0x0d)}));
  Inventory inv;
  inv.gpus.push_back(inventoryCardAt(Vendor::AMD, "0000:0d:00.0"));      // another text form: bound, not filled
  inv.gpus.push_back(inventoryCardAt(Vendor::AMD, "00000000:0c:00.0"));  // same text: bound and filled
  inv.gpus[1].ctx.props.arch = "RDNA3";
  std::string note = "untouched";
  listHipDevices(inv, &note, m.runtime(Vendor::AMD));
  EXPECT_EQ(note, "untouched");
  EXPECT_EQ(inv.gpus[0].ctx.runtime_index, 1);
  EXPECT_EQ(inv.gpus[1].ctx.runtime_index, 0);
  EXPECT_EQ(inv.gpus[0].ctx.props.sm_count, 0);
  EXPECT_EQ(inv.gpus[0].ctx.props.runtime_mem_bytes, 0u);
  const DeviceProps& filled = inv.gpus[1].ctx.props;
  EXPECT_EQ(filled.arch, "RDNA3");
  EXPECT_EQ(filled.sm_count, 16);
  EXPECT_EQ(filled.max_graphics_mhz, 2500u);
  EXPECT_EQ(filled.runtime_mem_bytes, 16u << 20);
  EXPECT_EQ(filled.integrated, false);
  EXPECT_EQ(inv.gpus[1].ctx.memory.total_bytes, 16u << 20);
}


TEST(RuntimeBinding, HipCardsWithoutBusIdsAreBoundByPositionWhenTheCountsAgree) {
  SimMachine m(machineOf({amdCardOf(0, "gfx1100")}));
  Inventory inv;
  inv.gpus.push_back(inventoryCardAt(Vendor::AMD, ""));
  listHipDevices(inv, nullptr, m.runtime(Vendor::AMD));
  EXPECT_EQ(inv.gpus[0].ctx.runtime_index, kRuntimeIndexSameAsIndex);

  SimMachine none(machineOf({simCardDefaults(Vendor::NVIDIA, 0)}));
  std::string note;
  listHipDevices(inv, &note, none.runtime(Vendor::AMD));
  EXPECT_EQ(note, "hipGetDeviceCount: no GPU device is detected");
  EXPECT_EQ(inv.host.runtime_note, note);
  EXPECT_EQ(inv.gpus[0].ctx.runtime_index, kRuntimeIndexUnusable);
}


}  // namespace
}  // namespace xk::runtime_binding_test
