#include "hal/runtime/hip_device.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "hal/sim/sim_runtime.h"
#include "hal/runtime/unavailable_gpu_runtime.h"

namespace xk {
namespace {

SimCardSpec amdCard(int position, const std::string& gfx, uint32_t bus = 0) {
  SimCardSpec c = simCardDefaults(Vendor::AMD, position);
  c.gfx = gfx;
  c.vram_bytes = 16 << 20;
  if (bus) c.pci_bus = bus;
  return c;
}

SimMachineSpec machineOf(std::vector<SimCardSpec> cards) {
  SimMachineSpec m;
  m.cards = std::move(cards);
  return m;
}

TEST(HipDevice, OverrideIsNeededOnlyWhenEveryTargetRunsTheGfx1030Code) {
  struct Case {
    std::vector<std::string> targets;
    bool needed;
  };
  const Case cases[] = {
      {{"gfx1032", "gfx1030"}, true},
      {{"gfx1031:sramecc-:xnack-"}, true},
      {{"gfx1036"}, true},
      {{"gfx1037"}, false},
      {{"gfx1032", "gfx1100"}, false},
      {{"gfx1030"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::vector<SimCardSpec> cards;
    for (const std::string& t : c.targets) cards.push_back(amdCard(static_cast<int>(cards.size()), t));
    if (cards.empty()) cards.push_back(simCardDefaults(Vendor::NVIDIA, 0));
    SimMachine m(machineOf(cards));
    EXPECT_EQ(needsHsaOverride(m.runtime(Vendor::AMD)), c.needed) << (c.targets.empty() ? "none" : c.targets[0]);
  }
  auto missing = makeUnavailableGpuRuntime(Vendor::AMD, "hip", 35, "not loaded");
  EXPECT_FALSE(needsHsaOverride(*missing));
}

GpuInfo cardAt(Vendor vendor, const std::string& bus_id) {
  GpuInfo card;
  card.ctx.props.vendor = vendor;
  card.ctx.props.pci_bus_id = bus_id;
  return card;
}

TEST(HipDevice, BindsByBusIdAndFillsOnlyWhatTheTelemetryLeftEmpty) {
  SimMachine m(machineOf({amdCard(0, "gfx1100:sramecc-", 0x0c), amdCard(1, "gfx1030", 0x0d)}));
  Inventory inv;
  inv.gpus.push_back(cardAt(Vendor::AMD, "0000:0d:00.0"));      // another text form: bound, not filled
  inv.gpus.push_back(cardAt(Vendor::AMD, "00000000:0c:00.0"));  // same text: bound and filled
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

TEST(HipDevice, CardsWithoutBusIdsAreBoundByPositionWhenTheCountsAgree) {
  SimMachine m(machineOf({amdCard(0, "gfx1100")}));
  Inventory inv;
  inv.gpus.push_back(cardAt(Vendor::AMD, ""));
  listHipDevices(inv, nullptr, m.runtime(Vendor::AMD));
  EXPECT_EQ(inv.gpus[0].ctx.runtime_index, kRuntimeIndexSameAsIndex);

  SimMachine none(machineOf({simCardDefaults(Vendor::NVIDIA, 0)}));
  std::string note;
  listHipDevices(inv, &note, none.runtime(Vendor::AMD));
  EXPECT_EQ(note, "hipGetDeviceCount: no GPU device is detected");
  EXPECT_EQ(inv.host.runtime_note, note);
  EXPECT_EQ(inv.gpus[0].ctx.runtime_index, kRuntimeIndexUnusable);
}

TEST(HipDevice, HipTelemetryNotesWhatTheRuntimeSaw) {
  unsetenv(kHsaOverrideVariable);
  auto zero = makeUnavailableGpuRuntime(Vendor::AMD, "hip", 0, "");
  std::string note;
  EXPECT_TRUE(openHipTelemetry(&note, *zero).devices.empty());
  EXPECT_EQ(note, "hipGetDeviceCount=0 (HIP runtime loaded, 0 AMD devices; HSA_OVERRIDE_GFX_VERSION=<unset>)");
  setenv(kHsaOverrideVariable, "10.3.0", 1);
  openHipTelemetry(&note, *zero);
  EXPECT_EQ(note, "hipGetDeviceCount=0 (HIP runtime loaded, 0 AMD devices; HSA_OVERRIDE_GFX_VERSION=10.3.0)");
  unsetenv(kHsaOverrideVariable);

  auto missing = makeUnavailableGpuRuntime(Vendor::AMD, "hip", 35, "the HIP runtime library is gone");
  openHipTelemetry(&note, *missing);
  EXPECT_EQ(note, "hipGetDeviceCount failed: hipErrorInsufficientDriver -- the HIP runtime library is gone");

  SimMachine m(machineOf({amdCard(0, "gfx1031", 0x21)}));
  AmdSmiSession s = openHipTelemetry(&note, m.runtime(Vendor::AMD));
  EXPECT_EQ(note, "1 HIP device(s)");
  ASSERT_EQ(s.devices.size(), 1u);
  EXPECT_EQ(s.host.vendor, Vendor::AMD);
  EXPECT_FALSE(s.host.driver_version.empty());
  auto id = s.devices[0]->identity();
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(id->pci_bus_id, "00000000:21:00.0");
  EXPECT_EQ(id->arch, "gfx1031");
}

TEST(HipDevice, SanityProbeUsesTheRuntimesMessages) {
  SimMachine m(machineOf({amdCard(0, "gfx1100")}));
  GpuRuntime& rt = m.runtime(Vendor::AMD);
  EXPECT_TRUE(rocm::sanityProbe(0, rt).ok());
  EXPECT_EQ(rocm::sanityProbe(4, rt).error().context, "sanity-probe set-device: invalid device ordinal");
  EXPECT_TRUE(m.leakReport().empty());
}

TEST(HipDevice, SmallTexts) {
  EXPECT_EQ(hipVersionText(60342134), "6.3");
  EXPECT_EQ(hipVersionText(0), "");
  EXPECT_EQ(archFromGcnName("gfx1100:sramecc-:xnack-"), "gfx1100");
  EXPECT_EQ(archFromGcnName("gfx1030"), "gfx1030");
}

}  // namespace
}  // namespace xk
