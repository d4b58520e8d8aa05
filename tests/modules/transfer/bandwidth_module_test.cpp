#include "modules/transfer/bandwidth_module.h"

#include <gtest/gtest.h>

#include "core/metric_catalog.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/sim/sim_runtime.h"
#include "modules/module_registry.h"

namespace xk::bandwidth_module_test {
namespace {

// The registry's bandwidth module of each vendor runs on that vendor's cards: here one simulated
// card per vendor with different host links, so each rate tells which runtime measured it.
TEST(BandwidthModule, RegistryGivesEachVendorItsOwnRuntimesModule) {
  SimMachineSpec spec;
  spec.clock_scale = 50;
  spec.cards = {simCardDefaults(Vendor::NVIDIA, 0), simCardDefaults(Vendor::AMD, 1)};
  spec.cards[0].host_gbps = 12;
  spec.cards[1].host_gbps = 6;
  SimMachine machine(spec);
  overrideGpuRuntime(Vendor::NVIDIA, &machine.runtime(Vendor::NVIDIA));
  overrideGpuRuntime(Vendor::AMD, &machine.runtime(Vendor::AMD));

  TestConfig config;
  config.buffer_bytes = 1 << 16;
  config.samples = 1;
  GpuContext card;
  card.runtime_index = 0;
  const struct {
    Vendor vendor;
    bool nvidia_class;
    double gbps;
  } cases[] = {{Vendor::NVIDIA, true, 12}, {Vendor::AMD, false, 6}};
  for (const auto& c : cases) {
    std::unique_ptr<ITestModule> module = lookupModule("bandwidth", c.vendor);
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(module->name(), "bandwidth");
    EXPECT_EQ(dynamic_cast<cuda::BandwidthModule*>(module.get()) != nullptr, c.nvidia_class);
    EXPECT_EQ(dynamic_cast<rocm::BandwidthModule*>(module.get()) != nullptr, !c.nvidia_class);
    card.runtime = &machine.runtime(c.vendor);
    const ModuleResult r = module->run(config, {card});
    ASSERT_EQ(r.per_gpu.size(), 1u);
    EXPECT_EQ(r.status, Status::Pass);
    EXPECT_NEAR(r.per_gpu[0].metrics.at(metricName(metric::host_to_device_gbps_median)).v, c.gbps, 0.05);
  }
  overrideGpuRuntime(Vendor::NVIDIA, nullptr);
  overrideGpuRuntime(Vendor::AMD, nullptr);
  EXPECT_EQ(machine.leakReport(), std::vector<std::string>{});
}

}  // namespace
}  // namespace xk::bandwidth_module_test
