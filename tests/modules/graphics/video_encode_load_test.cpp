// The H.264 encode load over a fake Vulkan driver with a video encoder (no simulated card has one).
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <set>
#include <string>

#include "hal/runtime/vulkan_loader.h"
#include "modules/graphics/video_encode_vulkan.h"
#include "tests/modules/graphics/fake_video_vulkan.h"
#include "tests/support/sim_child.h"

namespace xk::video_encode_load_test {
namespace {

namespace fv = test::fakevenc;

struct EncodeRun {
  uint64_t frames = 0;
  std::string log;  // the "[venc]" lines
  fv::Seen seen;
  bool unsynchronised = false;
};

// Runs the load (or the probe) on the fake machine with XK_VENC_DEBUG's lines captured.
EncodeRun driveOn(fv::Machine machine, const VideoEncodeLoadConfig& config, bool probe = false, bool debug = true,
                  bool stopped_before = false) {
  std::atomic<bool> stop{stopped_before};
  if (machine.stop_after_encodes > 0) machine.stop = &stop;
  fv::reset(machine);
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* log = open_memstream(&buffer, &size);
  VideoEncodeHost host;
  host.getInstanceProcAddr = fv::entry();
  host.debug = debug;
  host.log = log;
  EncodeRun run;
  run.frames = driveVideoEncode(config, &stop, probe, host);
  std::fclose(log);
  run.log.assign(buffer, size);
  std::free(buffer);
  std::lock_guard<std::mutex> lock(fv::state().mu);
  run.seen = fv::state().seen;
  run.unsynchronised = fv::state().unsynchronised.load();
  return run;
}

VideoEncodeLoadConfig sized(int32_t width, int32_t height, int32_t sessions = 1) {
  VideoEncodeLoadConfig config;
  config.width = width;
  config.height = height;
  config.sessions = sessions;
  return config;
}

TEST(VideoEncodeLoad, SessionsAreSpreadOverTheEncodersHardwareQueuesAndSubmitOneAtATime) {
  struct Case {
    uint32_t family_queues;
    int32_t sessions_asked;
    uint32_t sessions, hw_queues;
  };
  const Case cases[] = {{1, 4, 4, 1}, {2, 4, 4, 2}, {8, 3, 3, 3}, {4, 9, 4, 4}, {4, 0, 1, 1}, {3, -2, 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.family_queues << " queue(s), " << c.sessions_asked << " session(s) asked");
    fv::Machine machine;
    machine.gpus = {fv::encoderCard(c.family_queues)};
    machine.stop_after_encodes = 40;
    machine.stop_after_cmds = 2 * c.sessions;  // every session has encoded at least two frames
    const EncodeRun run = driveOn(machine, sized(1920, 1080, c.sessions_asked));

    EXPECT_EQ(run.frames, run.seen.encodes.size()) << "every frame submitted is counted";
    EXPECT_GE(run.frames, 40u);
    EXPECT_EQ(run.seen.session_extents.size(), c.sessions);
    EXPECT_EQ(run.seen.device_queues.at(1), c.hw_queues);
    std::set<VkQueue> used;
    for (const auto& e : run.seen.encodes) used.insert(e.queue);
    EXPECT_EQ(used.size(), c.hw_queues);
    EXPECT_FALSE(run.unsynchronised) << "two submissions reached one queue at once";
    const std::string line = "[venc] multi-session: " + std::to_string(c.sessions) + " sessions over " +
                             std::to_string(c.hw_queues) + " hw queue(s)\n";
    EXPECT_EQ(run.log.find(line) != std::string::npos, c.sessions > 1) << run.log;
    EXPECT_TRUE(run.seen.live.empty()) << run.seen.live.size() << " object(s) left";
  }
}

TEST(VideoEncodeLoad, ARequestedSizeIsRoundedToTheGranularityAndKeptWithinTheDriversLimits) {
  struct Case {
    int32_t width, height;
    VkExtent2D granularity, min_coded, max_coded;
    VkExtent2D coded;
  };
  const Case cases[] = {
      {1000, 1000, {16, 16}, {16, 16}, {4096, 4096}, {1008, 1008}},
      {1000, 1000, {0, 0}, {16, 16}, {4096, 4096}, {1008, 1008}},      // no granularity reported: 16
      {1000, 1000, {32, 64}, {16, 16}, {4096, 4096}, {1024, 1024}},
      {3840, 2160, {16, 16}, {16, 16}, {1920, 1088}, {1920, 1088}},     // lowered to the maximum
      {64, 48, {16, 16}, {128, 96}, {4096, 4096}, {128, 96}},           // raised to the minimum
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " granularity " << c.granularity.width << "x"
                                    << c.granularity.height);
    fv::Machine machine;
    machine.granularity = c.granularity;
    machine.min_coded = c.min_coded;
    machine.max_coded = c.max_coded;
    machine.stop_after_encodes = 3;
    const EncodeRun run = driveOn(machine, sized(c.width, c.height));
    ASSERT_EQ(run.seen.session_extents.size(), 1u);
    EXPECT_EQ(run.seen.session_extents[0].width, c.coded.width);
    EXPECT_EQ(run.seen.session_extents[0].height, c.coded.height);
    ASSERT_EQ(run.seen.encodes.size(), 3u);
    for (const auto& e : run.seen.encodes) {
      EXPECT_EQ(e.coded.width, c.coded.width);
      EXPECT_EQ(e.coded.height, c.coded.height);
    }
    EXPECT_EQ(run.seen.sps_width_mbs_minus1.at(0), c.coded.width / 16 - 1);
    EXPECT_EQ(run.seen.sps_height_map_units_minus1.at(0), c.coded.height / 16 - 1);
    EXPECT_EQ(run.seen.staging_bytes, uint64_t{c.coded.width} * c.coded.height * 3 / 2);
    EXPECT_NE(run.seen.noise_first_word, 0u) << "the picture was filled with noise";
    const std::string created = "[venc] CreateVideoSession -> 0 (coded " + std::to_string(c.coded.width) + "x" +
                                std::to_string(c.coded.height);
    EXPECT_NE(run.log.find(created), std::string::npos) << run.log;
  }
}

TEST(VideoEncodeLoad, ASetUpFailureEndsWithNoFramesAfterReleasingWhatExists) {
  struct Case {
    const char* call;  // fails at its n-th call, or is missing when `at` is 0
    int at;
    VkResult result;
  };
  const Case cases[] = {
      {"vkCreateInstance", 1, VK_ERROR_INITIALIZATION_FAILED},
      {"vkGetPhysicalDeviceVideoCapabilitiesKHR", 1, VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR},
      {"vkGetPhysicalDeviceVideoFormatPropertiesKHR", 1, VK_ERROR_FORMAT_NOT_SUPPORTED},  // source format
      {"vkGetPhysicalDeviceVideoFormatPropertiesKHR", 3, VK_ERROR_FORMAT_NOT_SUPPORTED},  // reference format
      {"vkCreateDevice", 1, VK_ERROR_EXTENSION_NOT_PRESENT},
      {"vkCreateVideoSessionKHR", 1, VK_ERROR_OUT_OF_DEVICE_MEMORY},
      {"vkAllocateMemory", 2, VK_ERROR_OUT_OF_DEVICE_MEMORY},  // the session's second memory
      {"vkBindVideoSessionMemoryKHR", 1, VK_ERROR_OUT_OF_DEVICE_MEMORY},
      {"vkCreateVideoSessionParametersKHR", 1, VK_ERROR_OUT_OF_HOST_MEMORY},
      {"vkCreateImage", 1, VK_ERROR_OUT_OF_DEVICE_MEMORY},
      {"vkAllocateMemory", 3, VK_ERROR_OUT_OF_DEVICE_MEMORY},  // the source picture's
      {"vkBindImageMemory", 1, VK_ERROR_OUT_OF_DEVICE_MEMORY},
      {"vkCreateImageView", 1, VK_ERROR_OUT_OF_HOST_MEMORY},
      {"vkCreateImage", 2, VK_ERROR_OUT_OF_DEVICE_MEMORY},
      {"vkBindImageMemory", 2, VK_ERROR_OUT_OF_DEVICE_MEMORY},
      {"vkCreateImageView", 2, VK_ERROR_OUT_OF_HOST_MEMORY},
      {"vkCreateBuffer", 1, VK_ERROR_OUT_OF_DEVICE_MEMORY},
      {"vkAllocateMemory", 5, VK_ERROR_OUT_OF_DEVICE_MEMORY},  // the bitstream's
      {"vkBindBufferMemory", 1, VK_ERROR_OUT_OF_DEVICE_MEMORY},
      {"vkCreateCommandPool", 1, VK_ERROR_OUT_OF_HOST_MEMORY},
      {"vkAllocateCommandBuffers", 1, VK_ERROR_OUT_OF_HOST_MEMORY},
      {"vkCreateFence", 2, VK_ERROR_OUT_OF_HOST_MEMORY},
      {"vkCreateCommandPool", 2, VK_ERROR_OUT_OF_HOST_MEMORY},  // the transfer pool
      {"vkAllocateCommandBuffers", 2, VK_ERROR_OUT_OF_HOST_MEMORY},
      {"vkCreateFence", 3, VK_ERROR_OUT_OF_HOST_MEMORY},  // the transfer fence
      {"vkCreateQueryPool", 1, VK_ERROR_OUT_OF_HOST_MEMORY},
      {"vkCreateBuffer", 2, VK_ERROR_OUT_OF_DEVICE_MEMORY},  // the staging buffer
      {"vkAllocateMemory", 6, VK_ERROR_OUT_OF_DEVICE_MEMORY},
      {"vkBindBufferMemory", 2, VK_ERROR_OUT_OF_DEVICE_MEMORY},
      {"vkQueueSubmit", 1, VK_ERROR_OUT_OF_HOST_MEMORY},  // the noise upload
      {"vkWaitForFences", 1, VK_TIMEOUT},                 // the noise upload never completes
      {"vkQueueSubmit", 2, VK_ERROR_OUT_OF_HOST_MEMORY},  // the preparation
      {"vkCreateInstance", 0, VK_SUCCESS},
      {"vkGetPhysicalDeviceVideoCapabilitiesKHR", 0, VK_SUCCESS},
      {"vkCmdEncodeVideoKHR", 0, VK_SUCCESS},
      {"vkCmdPipelineBarrier2", 0, VK_SUCCESS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.call << (c.at ? " fails at call " : " is missing") << c.at);
    fv::Machine machine;
    if (c.at) {
      machine.fail_call = c.call;
      machine.fail_at = c.at;
      machine.fail_result = c.result;
    } else {
      machine.missing = c.call;
    }
    machine.stop_after_encodes = 5;
    const EncodeRun run = driveOn(machine, sized(1000, 1000));
    EXPECT_EQ(run.frames, 0u);
    EXPECT_TRUE(run.seen.encodes.empty());
    EXPECT_TRUE(run.seen.live.empty()) << run.seen.live.size() << " object(s) left";
    if (c.at) {
      EXPECT_EQ(run.seen.calls.at(c.call), c.at) << "nothing after the failure retried it";
    }
  }
}

TEST(VideoEncodeLoad, AMappingFailureUploadsThePictureUnfilledAndEncodesOn) {
  fv::Machine machine;
  machine.fail_call = "vkMapMemory";
  machine.stop_after_encodes = 4;
  const EncodeRun run = driveOn(machine, sized(1000, 1000));
  EXPECT_EQ(run.frames, 4u);
  EXPECT_TRUE(run.seen.live.empty());
}

TEST(VideoEncodeLoad, TheProbeFindsTheFirstDeviceThatEncodesH264) {
  fv::Gpu cpu = fv::encoderCard();
  cpu.type = VK_PHYSICAL_DEVICE_TYPE_CPU;
  fv::Gpu h265_only = fv::encoderCard();
  h265_only.families[1].codec_ops = 0x00020000;
  fv::Gpu encode_without_transfer = fv::encoderCard();
  encode_without_transfer.families.erase(encode_without_transfer.families.begin());
  struct Case {
    const char* name;
    std::vector<fv::Gpu> gpus;
    bool debug, validation_layer;
    bool available;
    int device;  // the physical device the load then runs on
  };
  const Case cases[] = {
      {"an encoder card", {fv::encoderCard()}, false, true, true, 0},
      {"no device", {}, false, true, false, -1},
      {"a card without encoder", {fv::graphicsOnlyCard()}, false, true, false, -1},
      {"the second card encodes", {fv::graphicsOnlyCard(), fv::encoderCard()}, false, true, true, 1},
      {"a CPU device is never taken", {cpu}, false, true, false, -1},
      {"a CPU device before a card", {cpu, fv::encoderCard()}, false, true, true, 1},
      {"H.265 encode only", {h265_only}, false, true, false, -1},
      {"no family to upload on", {encode_without_transfer}, false, true, false, -1},
      {"debug with the validation layer", {fv::encoderCard()}, true, true, true, 0},
      {"debug without the validation layer", {fv::encoderCard()}, true, false, false, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fv::Machine machine;
    machine.gpus = c.gpus;
    machine.validation_layer = c.validation_layer;
    const EncodeRun probe = driveOn(machine, sized(3840, 2160), true, c.debug);
    EXPECT_EQ(probe.frames == 1, c.available);
    EXPECT_EQ(probe.seen.calls.count("vkCreateDevice"), 0u) << "the probe creates no device";
    EXPECT_EQ(probe.seen.layer_asked, c.debug);
    EXPECT_TRUE(probe.seen.live.empty());
    if (!c.available) continue;
    machine.stop_after_encodes = 2;
    const EncodeRun load = driveOn(machine, sized(3840, 2160), false, c.debug);
    EXPECT_EQ(load.frames, 2u);
    EXPECT_EQ(load.seen.device_physical, fv::physicalHandle(c.device));
  }
}

TEST(VideoEncodeLoad, TheFrameLoopEndsOnTheStopFlagATimeLimitALostDeviceAndAStalledEncoder) {
  struct Case {
    const char* name;
    bool stopped_before;
    double seconds;
    int failing_submit;  // the n-th vkQueueSubmit (1 is the upload, 2 the preparation, 3 frame 0)
    VkResult result;
    uint64_t hang_after;
    uint64_t frames;  // UINT64_MAX: some
    const char* line;
  };
  const Case cases[] = {
      {"stopped before the first frame", true, 0, 0, VK_SUCCESS, UINT64_MAX, 0, "[venc] encode loop done: 0 frames\n"},
      {"device lost at frame 2", false, 0, 5, VK_ERROR_DEVICE_LOST, UINT64_MAX, 2, "[venc] DEVICE_LOST at frame 2\n"},
      {"submission refused at frame 1", false, 0, 4, VK_ERROR_OUT_OF_HOST_MEMORY, UINT64_MAX, 1,
       "[venc] QueueSubmit -> -1 at frame 1\n"},
      // Frames 5 and 6 are in flight when frame 7 finds frame 5's fence unsignalled.
      {"encoder stalls after 5 frames", false, 0, 0, VK_SUCCESS, 5, 7, "[venc] encode loop done: 7 frames\n"},
      {"time limit", false, 0.05, 0, VK_SUCCESS, UINT64_MAX, UINT64_MAX, "[venc] first encode QueueSubmit -> 0\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fv::Machine machine;
    if (c.failing_submit) {
      machine.fail_call = "vkQueueSubmit";
      machine.fail_at = c.failing_submit;
      machine.fail_result = c.result;
    }
    machine.hang_after_encodes = c.hang_after;
    VideoEncodeLoadConfig config = sized(1920, 1080);
    config.seconds = c.seconds;
    const EncodeRun run = driveOn(machine, config, false, true, c.stopped_before);
    if (c.frames == UINT64_MAX) {
      EXPECT_GT(run.frames, 0u);
    } else {
      EXPECT_EQ(run.frames, c.frames);
    }
    EXPECT_EQ(run.seen.session_extents.size(), 1u) << "the whole set-up ran";
    EXPECT_EQ(run.seen.other_submits.size(), 2u) << "the noise upload and the preparation";
    EXPECT_NE(run.log.find(c.line), std::string::npos) << run.log;
    EXPECT_TRUE(run.seen.live.empty());
  }
}

TEST(VideoEncodeLoad, RateControlIsSwitchedOffWhereTheDriverAllowsAndTwoFramesAreInFlight) {
  struct Case {
    VkFlags modes;
    int32_t qp;
    VkFlags first_control;
    bool later_chained;
  };
  const Case cases[] = {
      {h264enc::kRateControlModeDisabled | 0x2, 10, h264enc::kCodingControlReset | h264enc::kCodingControlEncodeRateControl, true},
      {0x2 | 0x4, 0, h264enc::kCodingControlReset, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "rate control modes 0x" << std::hex << c.modes);
    fv::Machine machine;
    machine.rate_control_modes = c.modes;
    machine.stop_after_encodes = 6;
    const EncodeRun run = driveOn(machine, sized(1920, 1080));
    ASSERT_EQ(run.seen.encodes.size(), 6u);
    const auto& e = run.seen.encodes;
    EXPECT_EQ(e[0].control, c.first_control);
    EXPECT_FALSE(e[0].rate_control_chained);
    EXPECT_NE(e[0].fence, e[1].fence);
    EXPECT_NE(e[0].cmd, e[1].cmd);
    for (size_t i = 0; i < e.size(); ++i) {
      EXPECT_EQ(e[i].constant_qp, c.qp);
      if (i == 0) continue;
      EXPECT_EQ(e[i].control, 0u) << "frame " << i;
      EXPECT_EQ(e[i].rate_control_chained, c.later_chained) << "frame " << i;
      EXPECT_EQ(e[i].fence, e[i % 2].fence) << "frame " << i;
      EXPECT_EQ(e[i].cmd, e[i % 2].cmd) << "frame " << i;
    }
  }
}

// In a child process, as the other tests on the real loader: the CPU renderer keeps allocations past
// its unload, which the leak checker would count against this test.
TEST(VideoEncodeLoad, MesasCpuRendererOffersNoEncodePath) {
  EXPECT_TRUE(test::inSimChild("", [] {
    std::string reason;
    const auto loader = openVulkanLoader("libvulkan.so.1", reason);
    if (!loader) return false;
    VideoEncodeHost host;
    host.getInstanceProcAddr = reinterpret_cast<PFN_vkGetInstanceProcAddr>(loader->getInstanceProcAddr);
    VideoEncodeLoadConfig probe;
    std::atomic<bool> stop{false};
    return driveVideoEncode(probe, nullptr, true, host) == 0u && driveVideoEncode(probe, &stop, false, host) == 0u;
  }));
}

}  // namespace
}  // namespace xk::video_encode_load_test
