#include "modules/graphics/gfx_burn.h"

#include <chrono>
#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "core/native_window.h"
#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_process_clock.h"
#include "hal/sim/sim_runtime.h"
#include "hal/sim/sim_vulkan.h"
#include "modules/graphics/gfx_render_paths.h"
#include "tests/support/build_paths.h"
#include "tests/support/manual_clock.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/vulkan_test_env.h"
#include "tests/support/xvfb_display.h"

namespace xk::gfx_burn_test {
namespace {

using test::VulkanTestEnv;

}  // namespace
// Small counts a CPU renderer draws in well under the frame wait.
GfxBurnOptions smallBurn(int32_t scene) {
  GfxBurnOptions o;
  o.budget_s = 2;
  o.scene = scene;
  o.electrons = 64;
  o.trace_dim = 256;
  o.stream_mb = 16;
  o.knot_verts = 576;
  o.work = 8;
  o.res = 64;
  if (scene == kGfxRaymarch) {
    // The CPU renderer takes about 10 us a fragment for each step of the raymarch's half-float chain.
    o.electrons = 2;
    o.work = 1;
  }
  return o;
}

namespace {
// Compares the settings a burn might be tempted to write back, such as the ramp and grid values
// that also have environment variables. Fields not listed here, the window size among them, are
// not compared.
bool sameOptions(const GfxBurnOptions& a, const GfxBurnOptions& b) {
  return a.scene == b.scene && a.electrons == b.electrons && a.trace_dim == b.trace_dim && a.ramp_start == b.ramp_start &&
         a.ramp_trace == b.ramp_trace && a.grid_n == b.grid_n && a.budget_s == b.budget_s && a.work == b.work;
}

class GfxBurnScene : public testing::TestWithParam<int32_t> {};

TEST_P(GfxBurnScene, RendersForItsBudgetAndReleasesEverything) {
  ::setenv("XK_GFX_RAMP_TRACE", "", 1);
  ::setenv("XK_GFX_GRID_N", "20", 1);
  VulkanTestEnv env("nvidia:1");
  const GfxBurnOptions options = smallBurn(GetParam());
  // The grid size is set through the environment above, and this copy shows that the burn does not
  // store such a value in the caller's options.
  const GfxBurnOptions before = options;
  const uint64_t frames = runGfxBurn(options, nullptr, {}, {});
  const std::string printed = env.finish();
  EXPECT_GT(frames, 0u) << printed;
  EXPECT_TRUE(sameOptions(options, before));
  const SimVulkanCounts counts = simVulkanCounts(0);
  // Without this, the equality below would also hold for a run that created nothing.
  EXPECT_GT(counts.created, 0u);
  EXPECT_EQ(counts.created, counts.destroyed);
  EXPECT_EQ(printed.find("Validation Error"), std::string::npos) << printed;
}

INSTANTIATE_TEST_SUITE_P(EveryScene, GfxBurnScene,
                         testing::Values(kGfxElectrons, kGfxTriangle, kGfxKnot, kGfxStream, kGfxRaymarch, kGfxEmber));

TEST(GfxBurn, FurGridRendersOffScreen) {
  VulkanTestEnv env("nvidia:1");
  GfxBurnOptions o = smallBurn(kGfxRaymarch);
  o.budget_s = 1;
  o.furgrid = true;
  o.electrons = 8;
  o.furmiss = true;
  EXPECT_GT(runGfxBurn(o, nullptr, {}, {}), 0u);
  // finish() is evaluated only when the check fails, to add the printed text to the message.
  EXPECT_TRUE(env.validationClean()) << env.finish();
}

TEST(GfxBurn, AvailabilityFollowsTheMachinesCards) {
  struct Case {
    std::string machine;
    uint32_t vendor;
    bool want;
  };
  test::ScratchDir dir;
  dir.write("novk.json", R"({"cards": [{"vendor": "nvidia", "vulkan": false}]})");
  // Vendor 0 accepts any card. 0x10DE and 0x1002 are the PCI vendor ids of NVIDIA and AMD, so an
  // NVIDIA card answers for the first and not for the second.
  const Case cases[] = {{"nvidia:1", 0, true},          {"nvidia:1", 0x10DE, true}, {"nvidia:1", 0x1002, false},
                        {dir.file("novk.json"), 0, false}, {"", 0, false}};
  for (const Case& c : cases) {
    // Each case runs in a child process, so Vulkan state that one machine leaves behind cannot
    // affect the next.
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      VulkanTestEnv env(c.machine);
      bool ok = vulkanGraphicsAvailable(c.vendor) == c.want;
      if (c.machine.empty()) ok = ok && runGfxBurn(smallBurn(kGfxTriangle), nullptr, {}, {}) == 0;
      env.finish();
      // _exit ends the child without running the test program's exit handlers; the result travels
      // back as the exit status.
      _exit(ok ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // WIFEXITED is checked as well, so a child that crashed counts as a failure.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.machine << " vendor " << c.vendor;
  }
}

TEST(GfxBurn, ShowLoadPrintsGpuFrameTimesAndTheChase) {
  if (test::libraryUnderAddressSanitizer()) {
    GTEST_SKIP() << "under the sanitizers the CPU renderer times no frame within the burn's one-second budget";
  }
  ::setenv("XK_SHOW_LOAD", "1", 1);
  VulkanTestEnv env("nvidia:1");
  GfxBurnOptions o = smallBurn(kGfxStream);
  o.budget_s = 1;
  // This count shows up as "x 4 warps" in the line checked below.
  o.comp_warps = 4;
  EXPECT_GT(runGfxBurn(o, nullptr, {}, {}), 0u);
  const std::string printed = env.finish();
  EXPECT_NE(printed.find("gfx gpu-frame: mean "), std::string::npos) << printed;
  EXPECT_NE(printed.find(" frames timed)"), std::string::npos) << printed;
  EXPECT_NE(printed.find(" dispatches x 4 warps x 20000 iters"), std::string::npos) << printed;
  EXPECT_EQ(printed.find("Validation Error"), std::string::npos) << printed;
}

TEST(GfxBurn, AStopFromAnotherThreadEndsTheBurn) {
  VulkanTestEnv env("nvidia:1");
  ::setenv("XK_GFX_RAMP_START", "16", 1);
  ::setenv("XK_GFX_RAMP_MAXN", "16", 1);
  GfxBurnOptions o = smallBurn(kGfxElectrons);
  // Zero leaves the count to the power ramp, which starts at 16 and may not pass 16, so frames
  // stay cheap for the CPU renderer.
  o.electrons = 0;
  o.budget_s = 0;  // until stopped
  std::atomic<bool> stop{false};
  std::atomic<bool> looping{false};
  // Waits for the frame loop before stopping, since a stop during setup could end the burn with no
  // frames. If the power callback were never called, neither this thread nor the burn would end,
  // and the test would hang rather than fail.
  std::thread stopper([&] {
    while (!looping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  // The power ramp asks for its first reading in the frame loop.
  const uint64_t frames = runGfxBurn(o, &stop, {}, [&] {
    looping = true;
    return GfxPower{100, 400};
  });
  stopper.join();
  const std::string printed = env.finish();
  EXPECT_GT(frames, 0u) << printed;
  const SimVulkanCounts counts = simVulkanCounts(0);
  EXPECT_EQ(counts.created, counts.destroyed);
  EXPECT_EQ(printed.find("Validation Error"), std::string::npos) << printed;
}

// On a clock that moves only while someone waits on it, as a simulated machine's stands still while
// the host emulates the cards' work: a burn with a gap between frames draws one frame a gap of that
// clock's time, however fast the renderer draws them, and still ends at its budget.
TEST(GfxBurn, AGapBetweenFramesKeepsTheFramesToTheClocksTime) {
  VulkanTestEnv env("nvidia:1");
  test::ManualClock manual;
  test::ScopedClock scoped(manual);
  GfxBurnOptions o = smallBurn(kGfxElectrons);
  o.budget_s = 0.5;
  o.min_frame_gap_ms = 5;
  const int64_t began_ms = manual.nowMs();
  const uint64_t frames = runGfxBurn(o, nullptr, {}, {});
  const std::string printed = env.finish();
  // 500 ms of budget at 5 ms a gap makes 100 frames.
  EXPECT_GE(frames, 100u) << printed;
  EXPECT_LE(frames, 102u) << printed;  // the frames before the loop's first, then one each 5 ms
  // The bounds allow the clock to end one gap short of the 500 ms budget or two gaps past it.
  EXPECT_GE(manual.nowMs() - began_ms, 495);
  EXPECT_LE(manual.nowMs() - began_ms, 510);
  EXPECT_EQ(printed.find("Validation Error"), std::string::npos) << printed;
}

// A scaled burn's frames stand a frame budget of the machine's time apart, and the card reads busy
// between them: a frame counts as load until the burn sees it complete, which it does only when it
// reuses the frame's slot. So the card is busy for at least the span from the first frame to the
// last, however soon the renderer finished each.
TEST(GfxBurn, TheCardReadsBusyBetweenTheFramesOfAScaledBurn) {
  ::setenv("XK_GFX_RAMP_START", "16", 1);
  ::setenv("XK_GFX_RAMP_MAXN", "64", 1);
  VulkanTestEnv env("nvidia:1");
  SimMachine* machine = simMachine();
  ASSERT_NE(machine, nullptr);
  SimProcessClock machine_time(machine->clock());  // as the program's, whose clock is the machine's
  test::ScopedClock scoped(machine_time);
  GfxBurnOptions o = smallBurn(kGfxElectrons);
  o.electrons = 0;
  o.budget_s = 0.5;
  o.min_frame_gap_ms = 16;
  // The ramp reads the power first just before the first frame: the frames' span begins there.
  uint64_t first_frame_ns = 0;
  const uint64_t frames = runGfxBurn(o, nullptr, {}, [&] {
    if (first_frame_ns == 0) first_frame_ns = machine->clock().nowNs();
    return GfxPower{100, 400};
  });
  const uint64_t ended_ns = machine->clock().nowNs();
  const std::string printed = env.finish();
  ASSERT_GE(frames, 2u) << printed;
  EXPECT_LE(frames, 33u) << printed;  // one a gap of the budget, and the one the budget's end admits
  ASSERT_GT(first_frame_ns, 0u);
  EXPECT_GE(machine->card(0).busyNs(first_frame_ns, ended_ns), (frames - 1) * 16'000'000ull) << frames;
  EXPECT_EQ(printed.find("Validation Error"), std::string::npos) << printed;
}

TEST(GfxBurn, TheRampMovesTheCountWithAPowerProvider) {
  ::setenv("XK_GFX_RAMP_TRACE", "1", 1);
  ::setenv("XK_GFX_RAMP_START", "16", 1);
  ::setenv("XK_GFX_RAMP_MAXN", "64", 1);
  VulkanTestEnv env("nvidia:1");
  GfxBurnOptions o = smallBurn(kGfxElectrons);
  o.electrons = 0;
  o.budget_s = 1;
  const GfxBurnOptions before = o;
  // A constant 100 W of 400 W is 25%, and the smoothed value equals it because the reading does
  // not change.
  const uint64_t frames = runGfxBurn(o, nullptr, {}, [] { return GfxPower{100, 400}; });
  const std::string printed = env.finish();
  EXPECT_GT(frames, 0u);
  EXPECT_TRUE(sameOptions(o, before));
  // n=64 is the ceiling set above, so the ramp has climbed all the way from its start of 16.
  EXPECT_NE(printed.find("[gfx-ramp] now=100W cap=400W pct=25.0% ema=25.0% n=64"), std::string::npos) << printed;
}

// Surface queries of a window system that offers FIFO only and leaves the extent to the swapchain.
PFN_vkGetPhysicalDeviceSurfacePresentModesKHR g_modes = nullptr;
// The real query, saved by the adjust_fns hook below. It must be set before openExtent can run.
PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR g_caps = nullptr;
VkPresentModeKHR g_chosen_mode = VK_PRESENT_MODE_MAX_ENUM_KHR;
VkExtent2D g_extent{};
PFN_vkCreateSwapchainKHR g_create_swapchain = nullptr;
// Offers a single mode, so a burn that prefers another one has to fall back to FIFO. The caller's
// array needs room for one entry.
VKAPI_ATTR VkResult VKAPI_CALL fifoOnly(VkPhysicalDevice, VkSurfaceKHR, uint32_t* n, VkPresentModeKHR* modes) {
  if (!modes) {
    *n = 1;
    return VK_SUCCESS;
  }
  modes[0] = VK_PRESENT_MODE_FIFO_KHR;
  *n = 1;
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL openExtent(VkPhysicalDevice pd, VkSurfaceKHR s, VkSurfaceCapabilitiesKHR* caps) {
  const VkResult r = g_caps(pd, s, caps);
  // In Vulkan this value means the surface takes its size from the swapchain, so the burn has to
  // use its own width and height.
  caps->currentExtent = {0xFFFFFFFFu, 0xFFFFFFFFu};
  return r;
}
// Records the mode and size the burn settled on, then passes the call to the real function. If the
// swapchain is created again, the last one counts.
VKAPI_ATTR VkResult VKAPI_CALL noteSwapchain(VkDevice d, const VkSwapchainCreateInfoKHR* info,
                                             const VkAllocationCallbacks* a, VkSwapchainKHR* out) {
  g_chosen_mode = info->presentMode;
  g_extent = info->imageExtent;
  return g_create_swapchain(d, info, a, out);
}

struct WindowedCase {
  int32_t scene;
  bool fifo_only;
};

TEST(GfxBurnWindowed, PresentsTheScenesAndHonoursTheSurface) {
  test::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  const WindowedCase cases[] = {{kGfxElectrons, false}, {kGfxKnot, true}, {kGfxEmber, false}};
  for (const WindowedCase& c : cases) {
    VulkanTestEnv env("nvidia:1");
    GfxBurnOptions o = smallBurn(c.scene);
    o.windowed = true;
    o.budget_s = 1;
    o.width = 160;
    o.height = 120;
    // Differs from the window size on purpose, to bring out the notice checked below that this
    // setting does not apply in a window.
    o.res = 512;
    GfxWindowHooks hooks;
    hooks.adjust_fns = [&](GfxVulkanFns& fns) {
      if (!c.fifo_only) {
        // The comparison lets the hook run more than once on a table. Saving the wrapper as its
        // own target would make noteSwapchain call itself without end.
        if (fns.vkCreateSwapchainKHR && fns.vkCreateSwapchainKHR != &noteSwapchain) {
          g_create_swapchain = fns.vkCreateSwapchainKHR;
          fns.vkCreateSwapchainKHR = &noteSwapchain;
        }
        return;
      }
      if (fns.vkGetPhysicalDeviceSurfacePresentModesKHR != &fifoOnly) {
        g_modes = fns.vkGetPhysicalDeviceSurfacePresentModesKHR;
        fns.vkGetPhysicalDeviceSurfacePresentModesKHR = &fifoOnly;
        g_caps = fns.vkGetPhysicalDeviceSurfaceCapabilitiesKHR;
        fns.vkGetPhysicalDeviceSurfaceCapabilitiesKHR = &openExtent;
      }
      if (fns.vkCreateSwapchainKHR && fns.vkCreateSwapchainKHR != &noteSwapchain) {
        g_create_swapchain = fns.vkCreateSwapchainKHR;
        fns.vkCreateSwapchainKHR = &noteSwapchain;
      }
    };
    std::atomic<int> titles{0};
    const uint64_t frames =
        runGfxWindowed(o, nullptr, [&] { return "burn " + std::to_string(++titles); }, {}, vulkanLoader(), &hooks);
    const std::string printed = env.finish();
    EXPECT_GT(frames, 0u) << c.scene << printed;
    // The caption is renewed about every half second, so a one-second run asks for it at most
    // three times, not once a frame.
    EXPECT_LE(titles.load(), 3) << c.scene;
    // Immediate mode is expected where the surface offers it, and FIFO where nothing else is
    // available.
    EXPECT_EQ(g_chosen_mode, c.fifo_only ? VK_PRESENT_MODE_FIFO_KHR : VK_PRESENT_MODE_IMMEDIATE_KHR) << c.scene;
    EXPECT_EQ(g_extent.width, 160u);
    EXPECT_EQ(g_extent.height, 120u);
    EXPECT_NE(printed.find("gfx: --gfx-res 512 is NOT honored under --window"), std::string::npos) << printed;
    EXPECT_NE(printed.find("this leg ran at 160x120"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("Validation Error"), std::string::npos) << printed;
  }
  const SimVulkanCounts counts = simVulkanCounts(0);
  EXPECT_EQ(counts.created, counts.destroyed);
}

TEST(GfxBurnWindowed, ClosingTheWindowEndsTheRunWithItsFrames) {
  test::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  VulkanTestEnv env("nvidia:1");
  GfxBurnOptions o = smallBurn(kGfxElectrons);
  o.windowed = true;
  // No time limit and no stop flag, so the close request is what ends this run.
  o.budget_s = 0;
  o.width = 128;
  o.height = 96;
  std::atomic<unsigned long> window{0};
  std::atomic<bool> looping{false};
  GfxWindowHooks hooks;
  // Stores the window id for the closing thread; it has to arrive before the first caption
  // request, which releases that thread.
  hooks.on_window = [&](unsigned long w) { window = w; };
  std::thread closer([&] {
    while (!looping) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    NativeWindow::sendCloseRequest(window);
  });
  // The caption is first asked for half a second into the frame loop.
  const uint64_t frames = runGfxWindowed(o, nullptr, [&] {
    looping = true;
    return std::string("closing");
  }, {}, vulkanLoader(), &hooks);
  closer.join();
  const std::string printed = env.finish();
  // Closing the window must still return the number of frames drawn so far.
  EXPECT_GT(frames, 1u) << printed;
  const SimVulkanCounts counts = simVulkanCounts(0);
  EXPECT_EQ(counts.created, counts.destroyed);
  EXPECT_EQ(printed.find("Validation Error"), std::string::npos) << printed;
}

}  // namespace
}  // namespace xk::gfx_burn_test
