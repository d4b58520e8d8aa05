#include "modules/graphics/renderdoc_hooks.h"

#include <dlfcn.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/build_paths.h"
#include "tests/support/manual_clock.h"

namespace xk::renderdoc_hooks_test {
namespace {

TEST(RenderDocOffsets, CommasSeparateAndAnythingElseEndsTheList) {
  EXPECT_EQ(parseRenderDocOffsets("5,1"), (std::vector<double>{5, 1}));
  EXPECT_EQ(parseRenderDocOffsets("-1,2.5"), (std::vector<double>{2.5}));
  EXPECT_EQ(parseRenderDocOffsets("3;7"), (std::vector<double>{3}));
  EXPECT_TRUE(parseRenderDocOffsets("abc").empty());
  EXPECT_EQ(parseRenderDocOffsets(" 1e0, 2"), (std::vector<double>{1, 2}));
}

TEST(RenderDocHooks, CapturesAtEachOffsetUnderRenderDoc) {
  ASSERT_NE(dlopen(XK_FAKE_RENDERDOC, RTLD_NOW | RTLD_GLOBAL), nullptr);
  test::ManualClock clock;
  test::ScopedClock scoped(clock);
  ::setenv("XK_RDC_CAPTURE_AT", "5,1", 1);
  ::unsetenv("XK_RDC_CAPTURE_PATH");
  testing::internal::CaptureStdout();
  attachRenderDoc("gfx");
  // On the manual clock the capture thread's waits pass at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("[renderdoc] attached; capture at 2 offset(s), first 5.0 s -> xk_gfx\n"), std::string::npos) << out;
  EXPECT_NE(out.find("[renderdoc] capture requested at t=5.0 s\n[renderdoc] capture requested at t=1.0 s\n"),
            std::string::npos)
      << out;
}

TEST(RenderDocHooks, AListWithoutNumbersSetsOnlyThePath) {
  ASSERT_NE(dlopen(XK_FAKE_RENDERDOC, RTLD_NOW | RTLD_GLOBAL), nullptr);
  ::setenv("XK_RDC_CAPTURE_AT", "abc", 1);
  ::setenv("XK_RDC_CAPTURE_PATH", "/tmp/caps/run", 1);
  testing::internal::CaptureStdout();
  attachRenderDoc("gfx");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  ASSERT_NE(renderDocApi(), nullptr);
  EXPECT_STREQ(renderDocApi()->GetCaptureFilePathTemplate(), "/tmp/caps/run");
}

TEST(RenderDocHooks, WithoutRenderDocNothingHappens) {
  ::setenv("XK_RDC_CAPTURE_AT", "0", 1);
  testing::internal::CaptureStdout();
  attachRenderDoc("gfx");
  EXPECT_EQ(renderDocApi(), nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
}  // namespace xk::renderdoc_hooks_test
