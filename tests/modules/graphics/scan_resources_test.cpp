#include "modules/graphics/scan_resources.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hal/sim/sim_vulkan.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sim_child.h"
#include "tests/support/vulkan_test_env.h"

namespace xk::scan_resources_test {
namespace {

TEST(ScanResources, MsaaIsTheLargestOfFourAndTwoBothTargetsOffer) {
  struct Case {
    VkSampleCountFlags colour, depth;
    uint32_t want;
  };
  const Case cases[] = {
      {VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT | VK_SAMPLE_COUNT_4_BIT | VK_SAMPLE_COUNT_8_BIT,
       VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT | VK_SAMPLE_COUNT_4_BIT, 4},
      {VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT | VK_SAMPLE_COUNT_8_BIT,
       VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_2_BIT | VK_SAMPLE_COUNT_4_BIT, 2},
      {VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_8_BIT, VK_SAMPLE_COUNT_1_BIT | VK_SAMPLE_COUNT_4_BIT, 1},
  };
  for (const Case& c : cases) EXPECT_EQ(scanMsaaSamples(c.colour, c.depth), c.want) << c.colour << " " << c.depth;
}

// Without multisampling the resolved pair is drawn into directly, so it is cleared; with it, the
// multisample pair is cleared and resolved into the pair, whose old contents do not matter.
TEST(ScanResources, TheMainPassHasThreeAttachmentsWithoutMultisamplingAndFiveWithIt) {
  const auto single = scanMainPassAttachments(1);
  ASSERT_EQ(single.size(), 3u);
  EXPECT_EQ(single[0].loadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
  EXPECT_EQ(single[0].finalLayout, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL);
  EXPECT_EQ(single[2].format, VK_FORMAT_D32_SFLOAT);

  const auto multi = scanMainPassAttachments(4);
  ASSERT_EQ(multi.size(), 5u);
  EXPECT_EQ(multi[0].samples, VK_SAMPLE_COUNT_4_BIT);
  EXPECT_EQ(multi[0].loadOp, VK_ATTACHMENT_LOAD_OP_CLEAR);
  EXPECT_EQ(multi[0].storeOp, VK_ATTACHMENT_STORE_OP_DONT_CARE);
  EXPECT_EQ(multi[2].samples, VK_SAMPLE_COUNT_1_BIT);
  EXPECT_EQ(multi[2].loadOp, VK_ATTACHMENT_LOAD_OP_DONT_CARE);
  EXPECT_EQ(multi[2].storeOp, VK_ATTACHMENT_STORE_OP_STORE);
  EXPECT_EQ(multi[4].samples, VK_SAMPLE_COUNT_4_BIT);
}

TEST(ScanResources, WhatTheDeviceLacksFallsBackToTheSimplerChoice) {
  EXPECT_EQ(scanShadowFilter(VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT), VK_FILTER_NEAREST);
  EXPECT_EQ(scanShadowFilter(VK_FORMAT_FEATURE_SAMPLED_IMAGE_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT),
            VK_FILTER_LINEAR);
  EXPECT_EQ(scanDetailFormat(false), VK_FORMAT_R8G8B8A8_UNORM);
  EXPECT_EQ(scanDetailFormat(true), VK_FORMAT_BC1_RGB_UNORM_BLOCK);
}

TEST(ScanResources, SizesOfTheFramesAndTheirReadBack) {
  GfxScanSizes z;
  z.dim = 512;
  EXPECT_EQ(z.readbackBufferBytes(), 1052676u);  // the frame, 1,024 cells and their total
  EXPECT_EQ(z.target(), 512u);
  z.dim = 64;
  EXPECT_EQ(z.readbackBytes(), 16384u + 68u);
  z.shift_mode = true;
  EXPECT_EQ(z.target(), 320u);
  EXPECT_EQ(z.readbackBytes(), 16384u);
  z.dim = 80;
  z.shift_mode = false;
  EXPECT_EQ(z.readbackBufferBytes(), 80u * 80u * 4u + 26u * 4u);  // the four 32 x 32 copies fit in the frame's
}

// Renders one frame of `setup` and answers its read-back bytes (empty when the submit failed).
std::vector<uint8_t> renderFrame(GfxScanResources& r, uint32_t setup) {
  GfxVulkanContext& c = *r.context;
  recordScanFrame(r, setup);
  if (c.EndCommandBuffer(r.cmd) != VK_SUCCESS || !submitAndWait(c, r.cmd)) return {};
  void* mapped = nullptr;
  if (c.MapMemory(c.device, r.readback.memory, 0, r.sizes.readbackBytes(), 0, &mapped) != VK_SUCCESS) return {};
  std::vector<uint8_t> bytes(static_cast<const uint8_t*>(mapped), static_cast<const uint8_t*>(mapped) + r.sizes.readbackBytes());
  c.UnmapMemory(c.device, r.readback.memory);
  return bytes;
}

TEST(ScanResources, ACardRendersEachSetupTheSameWayTwiceAndTheSetupsDiffer) {
  EXPECT_TRUE(test::inSimChild("nvidia:1", [] {
    test::VulkanTestEnv env("nvidia:1");
    auto c = openGfxVulkan(0x10DE, parsePciBusId("00000000:01:00.0"));
    bool ok = gfxVulkanReady(c.get());
    std::string why;
    if (ok) {
      auto built = buildGfxScanResources(*c, GfxScanSizes{});
      ok = built.ok();
      if (ok) {
        GfxScanResources& r = **built;
        std::vector<uint8_t> frames[4];
        for (uint32_t i = 0; i < 4; ++i) frames[i] = renderFrame(r, i / 2);
        const std::vector<uint8_t> black(r.sizes.imageBytes(), 0);
        ok = r.msaa == 4 && r.anisotropic && r.bc && !r.shadow_pcf && !frames[0].empty() && frames[0] == frames[1] &&
             frames[2] == frames[3] && frames[0] != frames[2] &&
             !std::equal(black.begin(), black.end(), frames[0].begin());
        if (!ok) why = "features or frames";
      } else {
        why = built.error().context;
      }
    } else {
      why = c->error;
    }
    closeGfxVulkan(std::move(c));
    const bool clean = env.validationClean();
    if (!ok || !clean) std::fprintf(stderr, "%s\n%s\n", why.c_str(), env.finish().c_str());
    return ok && clean;
  }));
}

// Each failing step answers its text and leaves nothing behind on the device.
TEST(ScanResources, AFailedBuildSaysWhichStepAndReleasesEverything) {
  test::ScratchDir dir;
  struct Case {
    std::string fault;
    std::string error;
  };
  const Case cases[] = {
      {R"({"kind": "call_fails", "call": "vkCreateImage", "status": -2, "nth": 1})", "could not create the shadow map"},
      {R"({"kind": "call_fails", "call": "vkCreateGraphicsPipelines", "status": -2, "nth": 1})",
       "graphics pipeline creation failed"},
      {R"({"kind": "hang", "call": "vkQueueSubmit", "nth": 1})", "scene upload failed"},
  };
  for (const Case& k : cases) {
    dir.write("m.json", R"({"clock_scale": 1000, "cards": [{"vendor": "nvidia", "faults": [)" + k.fault + "]}]}");
    EXPECT_TRUE(test::inSimChild(dir.file("m.json"), [&k] {
      auto c = openGfxVulkan(0, PciBusId{});
      if (!gfxVulkanReady(c.get())) return false;
      std::string got;
      {
        auto built = buildGfxScanResources(*c, GfxScanSizes{});
        got = built.ok() ? "built" : built.error().context;
        if (!built.ok() && built.error().kind != FailureKind::cuda_error) got += " (not cuda_error)";
      }
      closeGfxVulkan(std::move(c));
      const SimVulkanCounts counts = simVulkanCounts(0);
      std::fprintf(stderr, "got \"%s\", created %llu destroyed %llu\n", got.c_str(),
                   static_cast<unsigned long long>(counts.created), static_cast<unsigned long long>(counts.destroyed));
      return got == k.error && counts.created == counts.destroyed;
    })) << k.error;
  }
}

// A wrong word of a copy changes exactly that word of what the copy wrote, in the run it names.
TEST(ScanResources, TheCardsWrongCopyWordsReachTheReadBack) {
  test::ScratchDir dir;
  struct Case {
    std::string fault;
    bool image;  // the frame's image (else its folded values)
    size_t word;
  };
  // The upload's two copies of the mesh come first among the buffer copies.
  const Case cases[] = {
      {R"({"kind": "wrong_word", "kernel": "vkCmdCopyImageToBuffer", "word": 7, "xor": 256, "nth": 2})", true, 7},
      {R"({"kind": "wrong_word", "kernel": "vkCmdCopyBuffer", "word": 3, "xor": 256, "nth": 4})", false, 3},
  };
  for (const Case& k : cases) {
    dir.write("m.json", R"({"cards": [{"vendor": "nvidia", "faults": [)" + k.fault + "]}]}");
    EXPECT_TRUE(test::inSimChild(dir.file("m.json"), [&k] {
      auto c = openGfxVulkan(0, PciBusId{});
      if (!gfxVulkanReady(c.get())) return false;
      GfxScanSizes sizes;
      sizes.dim = 64;
      bool ok = false;
      {
        auto built = buildGfxScanResources(*c, sizes);
        if (built.ok()) {
          const std::vector<uint8_t> first = renderFrame(**built, 0);
          const std::vector<uint8_t> second = renderFrame(**built, 0);
          const size_t at = (k.image ? 0 : sizes.imageBytes()) + k.word * 4;
          std::vector<uint8_t> expected = first;
          if (expected.size() > at + 1) expected[at + 1] ^= 1;
          ok = !first.empty() && second == expected;
        }
      }
      closeGfxVulkan(std::move(c));
      return ok;
    })) << k.fault;
  }
}

}  // namespace
}  // namespace xk::scan_resources_test
