#include "modules/graphics/scan_vulkan_context.h"

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "hal/sim/sim_vulkan.h"
#include "modules/graphics/gfx_vulkan.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sim_child.h"

namespace xk::scan_vulkan_context_test {
namespace {

// One command buffer of the context's queue, recorded by `record` and submitted with a fence; the
// fence and the pool go with it.
struct OneSubmission {
  template <typename Record>
  OneSubmission(GfxVulkanContext& context, Record record) : c(context) {
    VkCommandPoolCreateInfo pci{};
    pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    pci.queueFamilyIndex = c.family;
    c.CreateCommandPool(c.device, &pci, nullptr, &pool);
    VkCommandBufferAllocateInfo cai{};
    cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    cai.commandPool = pool;
    cai.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    c.AllocateCommandBuffers(c.device, &cai, &cmd);
    VkCommandBufferBeginInfo begin{};
    begin.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    c.BeginCommandBuffer(cmd, &begin);
    record(cmd);
    c.EndCommandBuffer(cmd);
    VkFenceCreateInfo fci{};
    fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    c.CreateFence(c.device, &fci, nullptr, &fence);
    VkSubmitInfo submit{};
    submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
    submit.commandBufferCount = 1;
    submit.pCommandBuffers = &cmd;
    submitted = c.QueueSubmit(c.queue, 1, &submit, fence) == VK_SUCCESS;
  }
  ~OneSubmission() {
    c.DestroyFence(c.device, fence, nullptr);
    c.DestroyCommandPool(c.device, pool, nullptr);
  }
  OneSubmission(const OneSubmission&) = delete;
  OneSubmission& operator=(const OneSubmission&) = delete;

  GfxVulkanContext& c;
  VkCommandPool pool = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  bool submitted = false;
};

TEST(ScanVulkanContext, OpensTheCardsDeviceWithTheScansFeatures) {
  EXPECT_TRUE(test::inSimChild("nvidia:1", [] {
    auto c = openGfxVulkan(0x10DE, parsePciBusId("00000000:01:00.0"));
    const bool ok = gfxVulkanReady(c.get()) && c->properties.vendorID == 0x10DE && c->anisotropy && c->bc &&
                    !c->presentable && c->queue != VK_NULL_HANDLE;
    if (!ok) std::fprintf(stderr, "%s\n", c->error.c_str());
    closeGfxVulkan(std::move(c));
    return ok;
  }));
}

TEST(ScanVulkanContext, EveryFailureSaysWhy) {
  test::ScratchDir dir;
  dir.write("novk.json", R"({"cards": [{"vendor": "nvidia", "vulkan": false}, {"vendor": "amd", "gfx": "gfx1100"}]})");
  dir.write("cpu.json", R"({"vulkan_cpu_device": true, "cards": [{"vendor": "nvidia"}]})");
  struct Case {
    std::string machine;
    uint32_t vendor;
    std::string bus;
    bool no_loader;
    std::string error;  // empty: opens, on the card's device
  };
  const Case cases[] = {
      {"nvidia:1", 0x10DE, "", true, "Vulkan loader not present (no GPU Vulkan driver on this machine)"},
      {"", 0, "", false, "no Vulkan graphics device"},
      {dir.file("novk.json"), 0x10DE, "00000000:01:00.0", false, "no Vulkan graphics device for the GPU under test"},
      {dir.file("cpu.json"), 0, "", false, ""},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(test::inSimChild(c.machine, [&c] {
      auto ctx = openGfxVulkan(c.vendor, parsePciBusId(c.bus), c.no_loader ? nullptr : vulkanLoader());
      const bool ok = c.error.empty() ? gfxVulkanReady(ctx.get()) && ctx->properties.deviceType != VK_PHYSICAL_DEVICE_TYPE_CPU
                                      : !gfxVulkanReady(ctx.get()) && gfxVulkanError(*ctx) == c.error;
      if (!ok) std::fprintf(stderr, "got \"%s\"\n", ctx->error.c_str());
      closeGfxVulkan(std::move(ctx));
      return ok;
    })) << c.machine << " " << c.error;
  }
}

// A failing image creation answers its status and creates nothing; a hung submission's fence never
// signals, so a bounded wait runs out on the machine's clock.
TEST(ScanVulkanContext, TheCardsVulkanFaultsReachItsCalls) {
  test::ScratchDir dir;
  dir.write("m.json", R"({"clock_scale": 1000, "cards": [{"vendor": "nvidia", "faults": [)"
                      R"({"kind": "call_fails", "call": "vkCreateImage", "status": -2, "nth": 1},)"
                      R"({"kind": "hang", "call": "vkQueueSubmit", "nth": 1}]}]})");
  EXPECT_TRUE(test::inSimChild(dir.file("m.json"), [] {
    auto c = openGfxVulkan(0, PciBusId{});
    if (!gfxVulkanReady(c.get())) return false;
    VkImageCreateInfo ici{};
    ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    ici.imageType = VK_IMAGE_TYPE_2D;
    ici.format = VK_FORMAT_R8G8B8A8_UNORM;
    ici.extent = {4, 4, 1};
    ici.mipLevels = ici.arrayLayers = 1;
    ici.samples = VK_SAMPLE_COUNT_1_BIT;
    ici.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT;
    VkImage image = VK_NULL_HANDLE;
    const bool failed = c->CreateImage(c->device, &ici, nullptr, &image) == VK_ERROR_OUT_OF_DEVICE_MEMORY;
    const bool second = c->CreateImage(c->device, &ici, nullptr, &image) == VK_SUCCESS;
    c->DestroyImage(c->device, image, nullptr);
    bool submitted = false, ran_out = false;
    {
      OneSubmission work(*c, [](VkCommandBuffer) {});
      submitted = work.submitted;
      ran_out = c->WaitForFences(c->device, 1, &work.fence, VK_TRUE, uint64_t{120} * 1000000000) == VK_TIMEOUT;
    }
    closeGfxVulkan(std::move(c));
    const SimVulkanCounts counts = simVulkanCounts(0);
    std::fprintf(stderr, "failed %d second %d submitted %d ran_out %d counts %llu/%llu\n", failed, second, submitted,
                 ran_out, static_cast<unsigned long long>(counts.created), static_cast<unsigned long long>(counts.destroyed));
    return failed && second && submitted && ran_out && counts.created == counts.destroyed;
  }));
}

// A card renders in milliseconds what the CPU renderer underneath takes far longer for: a bounded
// wait for work the card completes waits for it (only a poll answers at once), so the renderer's
// slowness never reads as a fence that ran out.
TEST(ScanVulkanContext, ABoundedWaitOutlastsTheRenderersSlowness) {
  EXPECT_TRUE(test::inSimChild("nvidia:1", [] {
    auto c = openGfxVulkan(0, PciBusId{});
    if (!gfxVulkanReady(c.get())) return false;
    constexpr VkDeviceSize kBytes = VkDeviceSize{256} << 20;  // some tens of milliseconds to fill on the CPU
    VkBufferCreateInfo bci{};
    bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    bci.size = kBytes;
    bci.usage = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
    VkBuffer buffer = VK_NULL_HANDLE;
    VkDeviceMemory memory = VK_NULL_HANDLE;
    bool ok = c->CreateBuffer(c->device, &bci, nullptr, &buffer) == VK_SUCCESS;
    VkMemoryRequirements req{};
    if (ok) c->GetBufferMemoryRequirements(c->device, buffer, &req);
    const int32_t type = findMemoryType(c->memory, req.memoryTypeBits, 0);
    VkMemoryAllocateInfo mai{};
    mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    mai.allocationSize = req.size;
    mai.memoryTypeIndex = static_cast<uint32_t>(type);
    ok = ok && type >= 0 && c->AllocateMemory(c->device, &mai, nullptr, &memory) == VK_SUCCESS &&
         c->BindBufferMemory(c->device, buffer, memory, 0) == VK_SUCCESS;
    VkResult waited = VK_ERROR_UNKNOWN;
    if (ok) {
      OneSubmission work(*c, [&](VkCommandBuffer cmd) {
        for (int i = 0; i < 4; ++i) c->CmdFillBuffer(cmd, buffer, 0, VK_WHOLE_SIZE, 0x01010101u * static_cast<uint32_t>(i + 1));
      });
      ok = work.submitted;
      if (ok) waited = c->WaitForFences(c->device, 1, &work.fence, VK_TRUE, 1000);  // 1 us
    }
    c->DestroyBuffer(c->device, buffer, nullptr);
    c->FreeMemory(c->device, memory, nullptr);
    closeGfxVulkan(std::move(c));
    if (waited != VK_SUCCESS) std::fprintf(stderr, "ok %d waited %d\n", ok, static_cast<int>(waited));
    return ok && waited == VK_SUCCESS;
  }));
}

}  // namespace
}  // namespace xk::scan_vulkan_context_test
