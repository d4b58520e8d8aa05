#include "modules/graphics/gfx_vulkan.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hal/sim/sim_vulkan.h"
#include "modules/graphics/gfx_pipelines.h"
#include "modules/graphics/gfx_resources.h"
#include "modules/graphics/gfx_shaders.h"
#include "tests/modules/graphics/gfx_test_session.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/vulkan_test_env.h"

namespace xk::gfx_vulkan_test {
namespace {

using test::GfxTestSession;
using test::VulkanTestEnv;

TEST(GfxShaders, EveryModulePassesSpirvVal) {
  test::ScratchDir dir;
  const auto names = gfxShaderNames();
  EXPECT_EQ(names.size(), 31u);
  for (const std::string& name : names) {
    const GfxShaderCode code = gfxShaderCode(name.c_str());
    ASSERT_GT(code.bytes, 0u) << name;
    dir.write(name + ".spv", std::string(reinterpret_cast<const char*>(code.words), code.bytes));
    const std::string command = "spirv-val --target-env vulkan1.2 '" + dir.file(name + ".spv") + "'";
    EXPECT_EQ(std::system(command.c_str()), 0) << name;
  }
}

// The vendor, and the card's PCI address when given, choose the device: a card of a vendor with
// two is found by its address, not taken as the vendor's first, and an address no card of the
// vendor has (or one that does not read as an address) chooses nothing.
TEST(GfxDevicePick, VendorChoosesTheCardAndTheCpuRendererIsNeverOne) {
  struct Case {
    std::string machine;
    uint32_t vendor;
    int want;  // position in the instance's list; -1 none
    std::string bus = "";
  };
  test::ScratchDir dir;
  dir.write("cpu.json", R"({"vulkan_cpu_device": true, "cards": [{"vendor": "nvidia"}, {"vendor": "amd", "gfx": "gfx1100"}]})");
  dir.write("novk.json", R"({"cards": [{"vendor": "nvidia", "vulkan": false}, {"vendor": "amd", "gfx": "gfx1100"}]})");
  const Case cases[] = {
      {"nvidia:1,amd:1", 0x10DE, 0}, {"nvidia:1,amd:1", 0, 0},   {"nvidia:1,amd:1", 0x1002, 1},
      {dir.file("cpu.json"), 0, 1},  {dir.file("novk.json"), 0x10DE, -1}, {"", 0, -1},
      {"", 0x10005, -1},
      {"nvidia:2", 0x10DE, 1, "00000000:02:00.0"}, {"nvidia:2", 0x10DE, 0, "00000000:01:00.0"},
      {"nvidia:2", 0, 1, "0000:02:00.0"},          {"nvidia:2", 0x10DE, -1, "00000000:03:00.0"},
      {"nvidia:1,amd:1", 0x1002, -1, "00000000:01:00.0"}, {"nvidia:2", 0x10DE, -1, "bus two"},
      {dir.file("cpu.json"), 0, 2, "00000000:02:00.0"},
  };
  for (const Case& c : cases) {
    // Each machine is the process's own: run the case in a child.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      VulkanTestEnv env(c.machine);
      GfxTestSession t(c.vendor, false, false, c.bus);
      const int got = t.picked ? t.pickedIndex() : -1;
      env.finish();
      _exit(got == c.want ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.machine << " vendor " << c.vendor << " at " << c.bus;
  }
}

TEST(GfxDevicePick, ACardsDeviceCarriesItsIdentity) {
  VulkanTestEnv env("nvidia:1");
  GfxTestSession t(0, false);
  ASSERT_TRUE(t.picked);
  auto bus = vkInfo<VkPhysicalDevicePCIBusInfoPropertiesEXT>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT);
  auto props = vkInfo<VkPhysicalDeviceProperties2>(VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PROPERTIES_2);
  props.pNext = &bus;
  auto get2 = reinterpret_cast<PFN_vkGetPhysicalDeviceProperties2>(
      t.session.fns.vkGetInstanceProcAddr(t.session.instance, "vkGetPhysicalDeviceProperties2"));
  get2(t.session.physical, &props);
  EXPECT_EQ(props.properties.vendorID, 0x10DEu);
  EXPECT_EQ(props.properties.deviceType, VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU);
  EXPECT_NE(std::string(props.properties.deviceName).find("4090"), std::string::npos) << props.properties.deviceName;
  EXPECT_EQ(bus.pciBus, 1u);
  EXPECT_TRUE(gfxDeviceHasExtension(t.session.fns, t.session.physical, "VK_EXT_pci_bus_info"));
  EXPECT_TRUE(env.validationClean()) << env.finish();
}

// A render pass over an R8G8B8A8 target (with a D32 depth attachment when asked) that leaves the
// colour ready to be copied out.
VkRenderPass makeRenderPass(GfxSession& s, GfxObjects& keep, bool depth, VkSampleCountFlagBits samples) {
  GfxRenderPassSpec spec;
  spec.samples = samples;
  spec.depth = depth;
  spec.colour_load = VK_ATTACHMENT_LOAD_OP_CLEAR;
  spec.colour_final = VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL;
  return createGfxRenderPass(s, keep, spec);
}

TEST(GfxPipelines, EveryCreatorSucceedsOnASimulatedCardAndReleasesWhatItMade) {
  VulkanTestEnv env("nvidia:1");
  {
    GfxTestSession t(0x10DE);
    ASSERT_TRUE(t.open);
    GfxSession& s = t.session;
    GfxObjects keep(s.fns, s.device);
    const GfxTextureSet textures = createGfxTextures(s, keep, 16, 256, false);
    ASSERT_TRUE(textures.ok);
    GfxStreamBuffers stream;
    ASSERT_TRUE(createStreamBuffers(s, keep, 16, stream));
    EXPECT_EQ(stream.vertex_count, 131070u);
    GfxPipelineTarget plain{makeRenderPass(s, keep, false, VK_SAMPLE_COUNT_4_BIT), 64, 64, VK_SAMPLE_COUNT_4_BIT};
    GfxPipelineTarget depth{makeRenderPass(s, keep, true, VK_SAMPLE_COUNT_4_BIT), 64, 64, VK_SAMPLE_COUNT_4_BIT};
    GfxPipeline p;
    EXPECT_TRUE(createTrianglePipeline(s, keep, plain, p));
    EXPECT_TRUE(createElectronsPipeline(s, keep, plain, textures.layout, true, p));
    EXPECT_TRUE(createStreamPipeline(s, keep, plain, p));
    EXPECT_TRUE(createKnotPipeline(s, keep, depth, textures.layout, true, false, false, p));
    EXPECT_TRUE(createKnotPipeline(s, keep, depth, textures.layout, false, true, true, p));
    EXPECT_TRUE(createRaymarchPipeline(s, keep, depth, textures.layout, p));
    EXPECT_TRUE(createEmberPipeline(s, keep, depth, textures.layout, true, false, false, p));
    const FurgridVariant variants[] = {{}, {4, 1, 0, 0, 8, 0, 0}, {0, 0, 8, 0, 0, 0, 0}, {0, 0, 0, 2, 0, 0, 0},
                                       {0, 0, 0, 0, 0, 32, 0}};
    for (const FurgridVariant& v : variants) {
      EXPECT_TRUE(createFurgridPipeline(s, keep, depth, textures.layout, false, false, v, p)) << furgridFragmentShader(v, false, false);
    }
    EXPECT_TRUE(createFurgridPipeline(s, keep, depth, textures.layout, true, false, {}, p));
    EXPECT_TRUE(createFurgridPipeline(s, keep, depth, textures.layout, false, true, {}, p));
    GfxChasePipeline chase;
    EXPECT_TRUE(createChasePipeline(s, keep, stream.vertices, stream.sink, chase));
    s.waitIdle();
  }
  const SimVulkanCounts counts = simVulkanCounts(0);
  EXPECT_GT(counts.created, 20u);
  EXPECT_EQ(counts.created, counts.destroyed);
  EXPECT_TRUE(env.validationClean()) << env.finish();
}

TEST(GfxPipelines, FurgridShadersFollowTheVariant) {
  FurgridVariant tap_and_wide;
  tap_and_wide.tap_n = 4;
  tap_and_wide.wide_n = 2;
  EXPECT_STREQ(furgridVertexShader(tap_and_wide), "furgrid_wide.vert");
  EXPECT_STREQ(furgridFragmentShader(tap_and_wide, false, false), "furgrid_tap.frag");
  FurgridVariant grid;
  grid.grid_n = 64;
  EXPECT_STREQ(furgridVertexShader(grid), "furgrid_grid.vert");
  EXPECT_STREQ(furgridFragmentShader(grid, true, true), "furgrid_miss.frag");
}

// The triangle scene's colour of one pixel as the host computes it.
std::array<double, 3> hostTriangleColour(double u, double v, uint32_t frame, uint32_t work) {
  float cx = static_cast<float>(u) + frame / 1024.0f, cy = static_cast<float>(v) + frame / 1024.0f;
  float a = cx + 0.123f, b = cy + 0.456f, d = cx * cy + 0.789f;
  for (uint32_t i = 0; i < work; ++i) {
    a = std::fma(a, 0.9999997f, 0.5f * std::sin(b));
    b = std::fma(b, 0.9999997f, 0.5f * std::cos(d));
    d = std::fma(d, 0.9999997f, 0.25f * std::exp2(a - std::floor(a)));
  }
  auto fract = [](float x) { return static_cast<double>(x - std::floor(x)); };
  return {fract(0.01f * a), fract(0.01f * b), fract(0.01f * d)};
}

TEST(GfxTriangle, ReadsBackTheHostsScalarChain) {
  VulkanTestEnv env("nvidia:1");
  constexpr uint32_t kSide = 16;
  std::vector<uint8_t> pixels(kSide * kSide * 4);
  {
    GfxTestSession t;
    ASSERT_TRUE(t.open);
    GfxSession& s = t.session;
    const GfxVulkanFns& fn = s.fns;
    GfxObjects keep(fn, s.device);
    VkImage image = VK_NULL_HANDLE;
    VkImageView view = VK_NULL_HANDLE;
    ASSERT_EQ(createGfxImage(s, keep, VK_FORMAT_R8G8B8A8_UNORM, {kSide, kSide}, VK_SAMPLE_COUNT_1_BIT,
                             VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT | VK_IMAGE_USAGE_TRANSFER_SRC_BIT,
                             VK_IMAGE_ASPECT_COLOR_BIT, image, view),
              nullptr);
    VkRenderPass pass = makeRenderPass(s, keep, false, VK_SAMPLE_COUNT_1_BIT);
    auto fi = vkInfo<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    fi.renderPass = pass;
    fi.attachmentCount = 1;
    fi.pAttachments = &view;
    fi.width = fi.height = kSide;
    fi.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    fn.vkCreateFramebuffer(s.device, &fi, nullptr, &framebuffer);
    keep.keep(framebuffer);
    GfxPipeline p;
    ASSERT_TRUE(createTrianglePipeline(s, keep, {pass, kSide, kSide, VK_SAMPLE_COUNT_1_BIT}, p));
    VkBuffer readback = VK_NULL_HANDLE;
    VkDeviceMemory readback_memory = VK_NULL_HANDLE;
    ASSERT_TRUE(createGfxBuffer(s, keep, pixels.size(), VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                                VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, readback,
                                readback_memory));
    auto pi = vkInfo<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pi.queueFamilyIndex = s.family;
    VkCommandPool pool = VK_NULL_HANDLE;
    fn.vkCreateCommandPool(s.device, &pi, nullptr, &pool);
    keep.keep(pool);
    auto ci = vkInfo<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ci.commandPool = pool;
    ci.commandBufferCount = 1;
    VkCommandBuffer cmd = VK_NULL_HANDLE;
    fn.vkAllocateCommandBuffers(s.device, &ci, &cmd);
    auto bi = vkInfo<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    fn.vkBeginCommandBuffer(cmd, &bi);
    VkClearValue clear{};
    auto rb = vkInfo<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
    rb.renderPass = pass;
    rb.framebuffer = framebuffer;
    rb.renderArea = {{0, 0}, {kSide, kSide}};
    rb.clearValueCount = 1;
    rb.pClearValues = &clear;
    fn.vkCmdBeginRenderPass(cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
    fn.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, p.pipeline);
    GfxPushConstants pc;
    pc.frame = 3;
    pc.work = 4;
    fn.vkCmdPushConstants(cmd, p.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(pc), &pc);
    fn.vkCmdDraw(cmd, 3, 32, 0, 0);
    fn.vkCmdEndRenderPass(cmd);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {kSide, kSide, 1};
    fn.vkCmdCopyImageToBuffer(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, readback, 1, &copy);
    fn.vkEndCommandBuffer(cmd);
    auto si = vkInfo<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    si.commandBufferCount = 1;
    si.pCommandBuffers = &cmd;
    ASSERT_EQ(fn.vkQueueSubmit(s.queue, 1, &si, VK_NULL_HANDLE), VK_SUCCESS);
    s.waitIdle();
    void* mapped = nullptr;
    fn.vkMapMemory(s.device, readback_memory, 0, pixels.size(), 0, &mapped);
    std::memcpy(pixels.data(), mapped, pixels.size());
    fn.vkUnmapMemory(s.device, readback_memory);
  }
  for (uint32_t y = 0; y < kSide; y += 5) {
    for (uint32_t x = 0; x < kSide; x += 5) {
      const auto want = hostTriangleColour((x + 0.5) / kSide, (y + 0.5) / kSide, 3, 4);
      for (int c = 0; c < 3; ++c) {
        EXPECT_NEAR(pixels[(y * kSide + x) * 4 + c] / 255.0, want[c], 3.0 / 255) << x << "," << y << " channel " << c;
      }
      EXPECT_EQ(pixels[(y * kSide + x) * 4 + 3], 255);
    }
  }
  EXPECT_TRUE(env.validationClean()) << env.finish();
}

TEST(GfxTextures, ProceduralTexturesFollowTheirFormulas) {
  const auto glow = makeGlowSprite(256);
  ASSERT_EQ(glow.size(), 256u * 256 * 4);
  // Texel (128, 128): x = y = 0.5 / 256 * 2 - ... close to the centre, d = sqrt(2) / 256.
  const double c = 0.5 / 256 * 2;
  const double d = std::sqrt(2 * c * c), f = 1 - d, g = 0.85 + 0.15 * std::sin(2 * c * 31);
  const uint8_t* centre = &glow[(128 * 256 + 128) * 4];
  EXPECT_EQ(centre[0], static_cast<uint8_t>(f * f * f * 255 * g));
  EXPECT_EQ(centre[1], static_cast<uint8_t>(f * f * f * 255 * 0.8 * g));
  EXPECT_EQ(centre[2], static_cast<uint8_t>((0.4 * f * f * f + 0.3 * f) * 255));
  EXPECT_EQ(centre[3], static_cast<uint8_t>(255 * f * f));
  EXPECT_EQ(glow[3], 0);  // a corner lies outside the disc
  const auto trace = makeTraceTexture(128);
  const std::pair<int, int> texels[] = {{0, 0}, {3, 40}, {40, 40}, {70, 2}};
  for (const auto& [i, j] : texels) {
    const int lines = (i % 64 < 7) + (j % 64 < 7);
    const double factor = lines == 2 ? 1.0 : lines == 1 ? 0.65 : 0.12;
    const double v = (0.9 + 0.1 * std::sin(j * 0.21 + i * 0.17)) * factor;
    const uint8_t* t = &trace[(i * 128 + j) * 4];
    EXPECT_EQ(t[0], static_cast<uint8_t>(std::min(255.0, v * 255))) << i << "," << j;
    EXPECT_EQ(t[1], static_cast<uint8_t>(v * 255 * 0.75)) << i << "," << j;
    EXPECT_EQ(t[2], static_cast<uint8_t>((0.4 * v + 0.3) * 255)) << i << "," << j;
    EXPECT_EQ(t[3], 255);
  }
}

// The format query of a device that cannot filter R8G8B8A8 linearly.
PFN_vkGetPhysicalDeviceFormatProperties g_real_format_properties = nullptr;
VKAPI_ATTR void VKAPI_CALL noLinearFilter(VkPhysicalDevice pd, VkFormat format, VkFormatProperties* out) {
  g_real_format_properties(pd, format, out);
  out->optimalTilingFeatures &= ~VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
}

TEST(GfxTextures, WithoutLinearFilteringTheTexturesHaveOneLevelAndSaySo) {
  VulkanTestEnv env("nvidia:1");
  {
    GfxTestSession t;
    ASSERT_TRUE(t.open);
    g_real_format_properties = t.session.fns.vkGetPhysicalDeviceFormatProperties;
    t.session.fns.vkGetPhysicalDeviceFormatProperties = &noLinearFilter;
    GfxObjects keep(t.session.fns, t.session.device);
    EXPECT_TRUE(createGfxTextures(t.session, keep, 1, 0, true).ok);
    t.session.waitIdle();
  }
  const std::string printed = env.finish();
  EXPECT_NE(printed.find("gfx: R8G8B8A8 lacks linear/blit features; no mips (trilinear off)"), std::string::npos);
  EXPECT_EQ(printed.find("Validation Error"), std::string::npos) << printed;
  const SimVulkanCounts counts = simVulkanCounts(0);
  EXPECT_EQ(counts.created, counts.destroyed);
}

}  // namespace
}  // namespace xk::gfx_vulkan_test
