#include "modules/graphics/raytrace_module.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "core/metric_ids.h"
#include "hal/sim/sim_vulkan.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sim_child.h"

namespace xk::raytrace_module_test {
namespace {

bool traceSays(bool ok, const std::string& what) {
  if (!ok) std::fprintf(stderr, "%s\n", what.c_str());
  return ok;
}

TEST(RayTraceModule, RepeatsTheTraceAndTakesTheTargetCardWithoutAList) {
  for (int iters : {0, 3}) {
    EXPECT_TRUE(test::inSimChild("nvidia:1,amd:1", [iters] {
      TestConfig config;
      config.raytrace_iters = iters;
      config.selected_vendor = Vendor::AMD;
      config.selected_pci_bus_id = "00000000:02:00.0";
      config.selected_gpu_index = 1;
      const ModuleResult r = RayTraceModule().run(config, {});
      if (!traceSays(r.per_gpu.size() == 1 && r.status == Status::Pass, "not one passing card")) return false;
      const GpuModuleResult& g = r.per_gpu[0];
      return traceSays(g.gpu_index == 1, "gpu index") &&
             traceSays(metricValueOrZero(g, "raytrace_repetitions_count") == (iters < 1 ? 1 : iters), "repetitions");
    })) << iters;
  }
}

// A build that fails part-way, or a trace whose submission never completes, leaves nothing behind
// on the card's device.
TEST(RayTraceModule, AFailedTraceReleasesWhatItCreated) {
  struct Case {
    const char* fault;
    const char* error;
  };
  const Case cases[] = {
      {R"({"kind": "call_fails", "call": "vkCreateShaderModule", "status": -3, "nth": 1})",
       "fns.CreateShaderModule(device, &smci, nullptr, &shader) = -3"},
      {R"({"kind": "call_fails", "call": "vkAllocateMemory", "status": -2, "nth": 4})",
       "fns.AllocateMemory(device, &mai, nullptr, &buf.memory) = -2"},
      {R"({"kind": "call_fails", "call": "vkCreateDevice", "status": -3, "nth": 1})",
       "fns.CreateDevice(phys, &dci, nullptr, &device) = -3"},
      {R"({"kind": "hang", "call": "vkQueueSubmit", "nth": 1})", "ray-query submit = 2"},
  };
  test::ScratchDir dir;
  for (const Case& c : cases) {
    dir.write("m.json", std::string(R"({"clock_scale": 1000, "cards": [{"vendor": "nvidia", "faults": [)") + c.fault + "]}]}");
    const std::string machine = dir.file("m.json");
    EXPECT_TRUE(test::inSimChild(machine, [&c] {
      const ModuleResult r = RayTraceModule().run(TestConfig{}, {});
      if (!traceSays(r.per_gpu.size() == 1 && r.per_gpu[0].failure.has_value(), "no failure")) return false;
      const SimVulkanCounts counts = simVulkanCounts(0);
      return traceSays(r.per_gpu[0].failure->context == c.error, r.per_gpu[0].failure->context) &&
             traceSays(r.per_gpu[0].metrics.empty(), "metrics written") &&
             traceSays(counts.created == counts.destroyed,
                 std::to_string(counts.created) + " created, " + std::to_string(counts.destroyed) + " destroyed");
    })) << c.fault;
  }
}

TEST(RayTraceLoad, SubmitsOnASimulatedCardAndNothingElse) {
  EXPECT_TRUE(test::inSimChild("nvidia:1", [] {
    const uint64_t n = runRayTraceLoad(0.05, nullptr);
    const SimVulkanCounts counts = simVulkanCounts(0);
    return traceSays(n > 0, "no submission") && traceSays(counts.created == counts.destroyed, "objects left");
  }));
  EXPECT_TRUE(test::inSimChild("nvidia:1", [] {
    std::atomic<bool> stop{true};
    return traceSays(runRayTraceLoad(10, &stop) == 0, "ran though stopped");
  }));
  EXPECT_TRUE(test::inSimChild("", [] { return traceSays(runRayTraceLoad(0.05, nullptr) == 0, "ran on the CPU renderer"); }));
}

}  // namespace
}  // namespace xk::raytrace_module_test
