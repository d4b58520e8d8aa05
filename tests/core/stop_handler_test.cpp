#include "core/stop_handler.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <csignal>

namespace xk::stop_handler_test {
namespace {

TEST(StopHandler, FirstSignalRaisesTheFlagAndPrintsTheNotice) {
  installStopHandler(true);
  EXPECT_FALSE(stopRequested());
  testing::internal::CaptureStderr();
  ::raise(SIGTERM);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(stopRequested());
  EXPECT_EQ(err,
            "\nstopping -- finishing the step in flight, then writing what was measured.\n"
            "(press Ctrl-C again to abort immediately)\n");
}

TEST(StopHandlerDeathTest, SecondSignalEndsTheProcessWith130) {
  EXPECT_EXIT(
      {
        installStopHandler(true);
        ::raise(SIGINT);
        ::raise(SIGHUP);
      },
      testing::ExitedWithCode(130), "\nstopping now.\n");
}

TEST(StopHandlerDeathTest, AWorkerPrintsNeitherMessage) {
  EXPECT_EXIT(
      {
        installStopHandler(false);
        ::raise(SIGINT);
        if (!stopRequested()) ::_exit(1);
        ::raise(SIGINT);
      },
      testing::ExitedWithCode(130), "^$");
}

}  // namespace
}  // namespace xk::stop_handler_test
