#include "modules/graphics/gfx_verify_module.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "core/inject_spec.h"
#include "core/native_window.h"
#include "modules/graphics/gfx_scan_window.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/sim_child.h"
#include "tests/support/vulkan_test_env.h"
#include "tests/support/xvfb_display.h"

namespace xk::gfx_verify_module_test {
namespace {

namespace fs = std::filesystem;

double metricOr(const GpuModuleResult& g, const char* name, double none = -1) {
  auto it = g.metrics.find(name);
  return it == g.metrics.end() ? none : it->second.v;
}

// Runs the step for the configuration's NVIDIA card and prints what it answered (for a failing test).
GpuModuleResult runStep(int32_t frames, int32_t dim) {
  TestConfig config;
  config.selected_vendor = Vendor::NVIDIA;
  config.graphics_verify_frames_count = frames;
  config.graphics_verify_dimension_count = dim;
  const ModuleResult result = GfxVerifyModule().run(config, {});
  if (result.per_gpu.size() != 1 || result.module != "gfx-verify" || result.status != result.per_gpu[0].status) return {};
  const GpuModuleResult& g = result.per_gpu[0];
  std::fprintf(stderr, "status %s failure \"%s\" evidence \"%s\"\n", statusName(g.status),
               g.failure ? g.failure->context.c_str() : "", g.evidence.c_str());
  return g;
}

bool has(const std::string& text, const std::string& phrase) { return text.find(phrase) != std::string::npos; }

TEST(GfxVerifyModule, AHealthyCardPassesEveryFrameAndAllFourCopies) {
  EXPECT_TRUE(test::inSimChild("nvidia:1", [] {
    test::VulkanTestEnv env("nvidia:1");
    const GpuModuleResult g = runStep(0, 0);
    const bool ok = g.status == Status::Pass && g.evidence.empty() && metricOr(g, "graphics_verify_frames_count") == 8 &&
                    metricOr(g, "graphics_verify_dimension_count") == 512 &&
                    metricOr(g, "graphics_verify_mismatches_count") == 0 &&
                    metricOr(g, "graphics_verify_tiles_count") == 4 &&
                    metricOr(g, "graphics_verify_tiles_disagree_count") == 0 &&
                    metricOr(g, "graphics_verify_msaa_samples_count") == 4 &&
                    metricOr(g, "graphics_verify_scene_revision_code") == 2 &&
                    metricOr(g, "graphics_verify_first_bad_frame_code") == -1;
    const bool clean = env.validationClean();
    if (!ok || !clean) std::fprintf(stderr, "%s\n", env.finish().c_str());
    return ok && clean;
  }));
}

TEST(GfxVerifyModule, TheFrameSizeRoundsDownToSixteenAndSmallFramesSkipTheCopies) {
  const struct {
    int32_t dim, want;
    double tiles;  // -1: not written
  } cases[] = {{100, 96, 4}, {70, 64, -1}};
  for (const auto& c : cases) {
    EXPECT_TRUE(test::inSimChild("nvidia:1", [&c] {
      const GpuModuleResult g = runStep(2, c.dim);
      return g.status == Status::Pass && metricOr(g, "graphics_verify_dimension_count") == c.want &&
             metricOr(g, "graphics_verify_frames_count") == 2 && metricOr(g, "graphics_verify_tiles_count") == c.tiles;
    })) << c.dim;
  }
}

// Full-size scans (512, 8 + 64 frames, twice per row): minutes on the CPU renderer, so a Slow suite.
TEST(SlowGfxVerifyModule, TheSelfTestInjectorsGiveAnUnvalidatedWarningThatSaysSo) {
  struct Case {
    const char* variable;
    const char* value;
    std::vector<std::string> phrases;
    std::vector<const char*> flags;
  };
  const Case cases[] = {
      {"XK_GFX_VERIFY_INJECT",
       "3",
       {"the same frame rendered DIFFERENTLY on frame 4 of 8 (camera/light setup 0): pixel (256,256) read 0x",
        " 1 pixel differed in all. ",
        " An automatic re-scan of 64 more frames saw it AGAIN (1 frames differed), so this is reproducible, not a "
        "one-off."},
       {"graphics_verify_injected_flag", "graphics_verify_reproduced_flag", "graphics_verify_unvalidated_flag"}},
      {"XK_GFX_VERIFY_INJECT_TILE",
       "2",
       {"the SAME image drawn at 4 different places in one frame came back different in 1 of them",
        " Three copies agree and the one drawn at (5,251) does not, over 1 pixel -- so the fault sits"},
       {"graphics_verify_tile_injected_flag", "graphics_verify_unvalidated_flag"}},
  };
  for (const Case& c : cases) {
    EXPECT_TRUE(test::inSimChild("nvidia:1", [&c] {
      ::setenv(c.variable, c.value, 1);
      const GpuModuleResult g = runStep(0, 0);
      bool ok = g.status == Status::Warning && g.evidence.rfind(kSelfTestBanner, 0) == 0;
      for (const std::string& p : c.phrases) ok = ok && has(g.evidence, p);
      for (const char* flag : c.flags) ok = ok && metricOr(g, flag) == 1;
      return ok;
    })) << c.variable;
  }
}

// Faults of the card itself: a read-back copy that changes a word (frame 4, the first compared), a
// folded-values copy that does, and a render that never completes. Full-size scans, as above.
TEST(SlowGfxVerifyModule, TheCardsOwnFaultsAreWarningsOrAnInconclusiveStep) {
  test::ScratchDir dir;
  struct Case {
    std::string fault;
    Status status;
    std::vector<std::string> phrases;  // of the evidence, or of the failure
    double compute_only;               // -1: not written
  };
  // The upload's two mesh copies come before the frames' folded-values copies.
  const Case cases[] = {
      {R"({"kind": "wrong_word", "kernel": "vkCmdCopyImageToBuffer", "word": 40, "xor": 4, "nth": 5})",
       Status::Warning,
       {"the same frame rendered DIFFERENTLY on frame 4 of 8 (camera/light setup 0): pixel (40,0)",
        " An automatic re-scan of 64 more frames did NOT see it again (0 differed), so it did not reproduce on this "
        "pass."},
       0},
      {R"({"kind": "wrong_word", "kernel": "vkCmdCopyBuffer", "word": 2, "xor": 4, "nth": 7})",
       Status::Warning,
       {"the frame's pixels matched but the value the compute pass folded them into did NOT, on frame 4 of 8 "
        "(camera/light setup 0). Identical input"},
       1},
      {R"({"kind": "hang", "call": "vkQueueSubmit", "nth": 2})",
       Status::Inconclusive,
       {"frame submit failed (the GPU did not complete the render)"},
       -1},
  };
  for (const Case& c : cases) {
    dir.write("m.json", R"({"clock_scale": 1000, "cards": [{"vendor": "nvidia", "faults": [)" + c.fault + "]}]}");
    EXPECT_TRUE(test::inSimChild(dir.file("m.json"), [&c] {
      const GpuModuleResult g = runStep(0, 128);
      const std::string text = g.failure ? g.failure->context : g.evidence;
      bool ok = g.status == c.status && g.evidence.rfind(kSelfTestBanner, 0) != 0 &&
                metricOr(g, "graphics_verify_compute_only_flag") == c.compute_only;
      if (g.failure) ok = ok && g.failure->kind == FailureKind::cuda_error && g.metrics.empty();
      for (const std::string& p : c.phrases) ok = ok && has(text, p);
      return ok;
    })) << c.fault;
  }
}

TEST(GfxVerifyModule, ACardWithoutAVulkanDeviceIsInconclusiveAndSaysWhy) {
  test::ScratchDir dir;
  dir.write("m.json", R"({"cards": [{"vendor": "nvidia", "vulkan": false}, {"vendor": "amd", "gfx": "gfx1100"}]})");
  EXPECT_TRUE(test::inSimChild(dir.file("m.json"), [] {
    const GpuModuleResult g = runStep(0, 0);
    return g.status == Status::Inconclusive && g.failure && g.failure->kind == FailureKind::unsupported &&
           g.failure->context == "no Vulkan graphics device for the GPU under test" && g.metrics.empty();
  }));
}

// Shift mode draws each setup's frame at an offset of a larger target and keeps its colour alone:
// one probe line and one frame file per setup, and no three-copy check.
TEST(GfxVerifyScan, ShiftModeDumpsEachSetupsFrame) {
  test::ScratchDir dir;
  const std::string prefix = dir.file("d");
  EXPECT_TRUE(test::inSimChild("nvidia:1", [&prefix] {
    ::setenv("XK_GFX_VERIFY_SHIFT", "16", 1);
    ::setenv("XK_GFX_VERIFY_DUMP", prefix.c_str(), 1);
    auto context = openGfxVulkan(0, PciBusId{});
    testing::internal::CaptureStderr();
    const Result<GfxScanResult> scan = gfxVerifyScan(*context, 4, 64);
    const std::string said = testing::internal::GetCapturedStderr();
    closeGfxVulkan(std::move(context));
    std::error_code ec;
    const bool files = fs::file_size(prefix + ".v0.raw", ec) == 64 * 64 * 4 && fs::file_size(prefix + ".v1.raw", ec) == 64 * 64 * 4 &&
                       !fs::exists(prefix + ".v2.raw");
    std::fprintf(stderr, "%s", said.c_str());
    return scan.ok() && scan->frames == 4 && scan->mismatches == 0 && scan->tiles == 0 && files &&
           has(said, "gfx-verify shift-probe: shift=16 variant=0 hash=") &&
           has(said, "gfx-verify shift-probe: shift=16 variant=1 hash=");
  }));
}

// The first line a command prints (empty when it fails).
std::string firstLine(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  char buf[256] = {};
  const bool got = std::fgets(buf, sizeof(buf), p) != nullptr;
  ::pclose(p);
  std::string line = got ? buf : "";
  while (!line.empty() && line.back() == '\n') line.pop_back();
  return line;
}

// The window counts frames in its title, read here through the X server as any tool reads it; a close
// request ends the scan, which then reports the frames it rendered.
TEST(GfxVerifyScan, TheLiveWindowCountsFramesUntilItIsClosed) {
  test::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  EXPECT_TRUE(test::inSimChild("nvidia:1", [] {
    ::setenv("XK_GFX_VERIFY_WINDOW", "1", 1);
    auto context = openGfxVulkan(0, PciBusId{});
    if (!gfxVulkanReady(context.get()) || !context->presentable) return false;
    std::atomic<bool> done{false};
    std::atomic<int> seen{-1};  // the frames a title showed when the window was closed
    std::string title;
    std::thread watcher([&] {
      std::string id;
      while (!done && id.empty()) id = firstLine("xdotool search --name 'quenvale - artifact scan' 2>/dev/null");
      for (int n = 0; !done && n < 6000; ++n) {
        const std::string line = firstLine("xprop -id " + id + " WM_NAME 2>/dev/null");
        int frames = 0, mismatches = 0;
        if (std::sscanf(line.c_str(), "WM_NAME(STRING) = \"quenvale - artifact scan - %d frames, %d mismatch",
                        &frames, &mismatches) == 2 && frames >= 2) {
          title = line;
          seen = frames;
          NativeWindow::sendCloseRequest(std::stoul(id));
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      if (!id.empty()) NativeWindow::sendCloseRequest(std::stoul(id));  // never leave the scan running
    });
    const Result<GfxScanResult> scan = gfxVerifyScan(*context, 2, 512);
    done = true;
    watcher.join();
    closeGfxVulkan(std::move(context));
    const int frames = seen.load();
    const std::string want = "WM_NAME(STRING) = \"" + gfxScanWindowTitle(frames, 0) + "\"";
    std::fprintf(stderr, "title %s, scan %d frames\n", title.c_str(), scan.ok() ? scan->frames : -1);
    return scan.ok() && frames >= 2 && title == want && scan->frames >= frames && scan->mismatches == 0;
  }));
}

}  // namespace
}  // namespace xk::gfx_verify_module_test
