#include "modules/graphics/gfx_verify_scan.h"

#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "modules/graphics/gfx_scan_window.h"

namespace xk::gfx_verify_scan_test {
namespace {

TEST(GfxVerifyInject, EveryValueIsArmedOrDisarmedWithItsMessage) {
  struct Case {
    const char* value;
    int32_t frame, x, y;
    uint32_t mask;
    const char* message;  // a phrase of what standard error says; "" for nothing
  };
  const Case cases[] = {
      {"", -1, -1, -1, 1, ""},
      {"0", -1, -1, -1, 1, "XK_GFX_VERIFY_INJECT=0 does not name a valid index -- injector DISARMED."},
      {"abc", -1, -1, -1, 1, "XK_GFX_VERIFY_INJECT=abc does not name a valid index"},
      {"3x", -1, -1, -1, 1, "XK_GFX_VERIFY_INJECT=3x is not a valid spec -- injector DISARMED."},
      {"3", 3, -1, -1, 1, ""},
      {"3:10", 3, -1, -1, 1, ""},
      {"3:10,-1", 3, -1, -1, 1, "has an unusable texel -- falling back to the centre of the frame."},
      {"3:1,2:0", 3, 1, 2, 1, "has a zero or unparsable mask -- using the default."},
      {"3:10,20:ff", 3, 10, 20, 0xff, ""},
      {"3::ff", 3, -1, -1, 0xff, ""},
      {"0x10:600,600", 16, 600, 600, 1, ""},
  };
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const GfxInjectSpec spec = parseGfxVerifyInject(c.value);
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(spec.frame, c.frame) << c.value;
    EXPECT_EQ(spec.x, c.x) << c.value;
    EXPECT_EQ(spec.y, c.y) << c.value;
    EXPECT_EQ(spec.mask, c.mask) << c.value;
    if (*c.message == 0) {
      EXPECT_EQ(said, "") << c.value;
    } else {
      EXPECT_NE(said.find(c.message), std::string::npos) << c.value << ": " << said;
    }
  }
  EXPECT_EQ(parseGfxVerifyInject(nullptr).frame, -1);
}

TEST(GfxVerifyScan, FramesHashWithFnv1a) {
  EXPECT_EQ(frameHash(nullptr, 0), 0xCBF29CE484222325ull);
  const uint8_t a[] = {'a'};
  EXPECT_EQ(frameHash(a, 1), 0xAF63DC4C8601EC8Cull);
}

// A 4 x 3 frame with two pixels changed: the first in reading order is named, the box bounds both.
TEST(GfxVerifyScan, TheFirstDifferingPixelAndTheBoxOfAllOfThem) {
  std::vector<uint32_t> reference(12, 0x11223344u), frame = reference;
  frame[1] = 0x11223345u;       // (1, 0)
  frame[2 * 4 + 3] = 0xFFu;     // (3, 2)
  GfxScanResult r;
  const auto* f = reinterpret_cast<const uint8_t*>(frame.data());
  const auto* ref = reinterpret_cast<const uint8_t*>(reference.data());
  ASSERT_TRUE(firstDifferingPixel(f, ref, 48, 4, r));
  EXPECT_EQ(r.bad_x, 1);
  EXPECT_EQ(r.bad_y, 0);
  EXPECT_EQ(r.got, 0x11223345u);
  EXPECT_EQ(r.expected, 0x11223344u);
  differingPixelBox(f, ref, 48, 4, r);
  EXPECT_EQ(r.differing_pixels, 2);
  EXPECT_EQ(r.box_width, 3);
  EXPECT_EQ(r.box_height, 3);

  GfxScanResult same;
  EXPECT_FALSE(firstDifferingPixel(ref, ref, 48, 4, same));
  differingPixelBox(ref, ref, 48, 4, same);
  EXPECT_EQ(same.differing_pixels, 0);
  EXPECT_EQ(same.box_width, 0);
}

TEST(GfxVerifyTiles, TheCopiesSitAtOddUnalignedOrigins) {
  const std::pair<uint32_t, uint32_t> want[] = {{0, 0}, {249, 3}, {5, 251}, {255, 253}};
  for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(tileOrigin(k, 248), want[k]) << k;
  EXPECT_EQ(tileOrigin(5, 248), want[1]);
}

TEST(GfxVerifyTiles, TheVoteNamesAnOddCopyOnlyAgainstThreeThatAgree) {
  struct Case {
    uint64_t h[4];
    int32_t disagree, odd;
  };
  const Case cases[] = {
      {{7, 7, 7, 7}, 0, -1},
      {{7, 9, 7, 7}, 1, 1},
      {{9, 7, 7, 7}, 1, 0},  // the earliest of the majority need not be copy 0
      {{7, 7, 9, 9}, 2, -1},
      {{7, 7, 8, 9}, 2, -1},
      {{1, 2, 3, 4}, 4, -1},
  };
  for (const Case& c : cases) {
    const TileVote v = voteTiles(c.h);
    EXPECT_EQ(v.disagree, c.disagree) << c.h[0] << c.h[1] << c.h[2] << c.h[3];
    EXPECT_EQ(v.odd, c.odd) << c.h[0] << c.h[1] << c.h[2] << c.h[3];
  }
}

TEST(GfxScanWindow, TitleFormatAndPresentationChoices) {
  EXPECT_EQ(gfxScanWindowTitle(2, 0), "quenvale - artifact scan - 2 frames, 0 mismatches");
  EXPECT_EQ(gfxScanWindowTitle(9, 1), "quenvale - artifact scan - 9 frames, 1 mismatch");
  EXPECT_EQ(gfxScanWindowTitle(9, 2), "quenvale - artifact scan - 9 frames, 2 mismatches");
  EXPECT_EQ(chooseScanPresentMode({VK_PRESENT_MODE_FIFO_KHR}), VK_PRESENT_MODE_FIFO_KHR);
  EXPECT_EQ(chooseScanPresentMode({VK_PRESENT_MODE_FIFO_KHR, VK_PRESENT_MODE_MAILBOX_KHR}), VK_PRESENT_MODE_MAILBOX_KHR);
  EXPECT_EQ(chooseScanPresentMode({VK_PRESENT_MODE_MAILBOX_KHR, VK_PRESENT_MODE_IMMEDIATE_KHR}),
            VK_PRESENT_MODE_IMMEDIATE_KHR);
  VkSurfaceFormatKHR f{};
  EXPECT_FALSE(chooseScanSurfaceFormat({}, f));
  ASSERT_TRUE(chooseScanSurfaceFormat({{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}}, f));
  EXPECT_EQ(f.format, VK_FORMAT_B8G8R8A8_SRGB);
  ASSERT_TRUE(chooseScanSurfaceFormat({{VK_FORMAT_B8G8R8A8_SRGB, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR},
                                       {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR}},
                                      f));
  EXPECT_EQ(f.format, VK_FORMAT_B8G8R8A8_UNORM);
}

}  // namespace
}  // namespace xk::gfx_verify_scan_test
