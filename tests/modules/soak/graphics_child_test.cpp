// The soak's graphics child (run as a stub program with chosen exit codes and sleeps) and the probe
// soaks' decisions.
#include "modules/soak/graphics_child.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/manual_clock.h"
#include "tests/support/stub_gfx_child.h"
#include "tests/support/temp_dir.h"

namespace xk::graphics_child_test {
namespace {

TEST(GraphicsChild, ArgumentsAndWatchdog) {
  EXPECT_EQ(graphicsChildArgs("/opt/q/quenvale", 8, 0x10DE, false),
            (std::vector<std::string>{"/opt/q/quenvale", "gfx", "8", "--gfx-vendor-id", "4318"}));
  EXPECT_EQ(graphicsChildArgs("/opt/q/quenvale", 8, 0, true),
            (std::vector<std::string>{"/opt/q/quenvale", "gfx", "8", "--temp-n-power"}));
  EXPECT_EQ(graphicsChildArgs("q", 7.5, 0, false)[2], "8");
  // The card's address follows its vendor, so the child renders on that card.
  EXPECT_EQ(graphicsChildArgs("q", 8, 0x10DE, false, 0.0002, "00000000:02:00.0"),
            (std::vector<std::string>{"q", "gfx", "8", "--gfx-vendor-id", "4318", "--gfx-pci-bus-id",
                                      "00000000:02:00.0", "--gfx-work-scale", "0.0002"}));
  EXPECT_EQ(graphicsChildWatchdogMs(7.5), 8000 + 11250);
  // A simulated machine's child renders the window's scaled load; a real card's is asked nothing more.
  const struct {
    double scale;
    std::vector<std::string> tail;
  } scales[] = {{1.0 / 5000, {"--gfx-work-scale", "0.0002"}},
                {1.0 / 3, {"--gfx-work-scale", "0.3333333333333333"}},
                {1.0, {}},
                {0.0, {}}};
  for (const auto& c : scales) {
    std::vector<std::string> expected = {"q", "gfx", "8", "--gfx-vendor-id", "4318"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(graphicsChildArgs("q", 8, 0x10DE, false, c.scale), expected) << c.scale;
  }
}

TEST(GraphicsChild, OnlyACleanExitOrTheWindowsStopIsSuccess) {
  test::TempDir dir;
  const struct {
    const char* body;
    bool ok;
  } cases[] = {{"exit 0", true}, {"exit 2", false}, {"kill -SEGV $$", false}, {"exit 9", false}};
  for (const auto& c : cases)
    EXPECT_EQ(runGraphicsChild(test::stubGraphicsChild(dir, c.body), 1, nullptr, 0, false), c.ok) << c.body;
  EXPECT_TRUE(runGraphicsChild(dir.path() + "/missing", 0, nullptr, 0, false)) << "no budget starts nothing";
  EXPECT_FALSE(runGraphicsChild(dir.path() + "/missing", 1, nullptr, 0, false));

  std::atomic<bool> stop{false};
  std::thread window([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
  });
  EXPECT_TRUE(runGraphicsChild(test::stubGraphicsChild(dir, "sleep 30"), 20, &stop, 0, false)) << "ended by the window's stop";
  window.join();
}

TEST(GraphicsChild, AHungChildKilledByTheWatchdogIsAFailure) {
  test::TempDir dir;
  test::ManualClock clock;  // the watchdog's 8.15 s pass in virtual time
  test::ScopedClock scoped(clock);
  EXPECT_FALSE(runGraphicsChild(test::stubGraphicsChild(dir, "sleep 30"), 0.1, nullptr, 0, false));
}

TEST(ProbeSoaks, TheGraphicsProbeAndTheDieProbeDecideOnPower) {
  EXPECT_FALSE(graphicsProbeAnswer(300, 290));
  EXPECT_TRUE(graphicsProbeAnswer(300, 292));
  EXPECT_TRUE(graphicsProbeAnswer(0, 0)) << "no baseline: graphics on";
  EXPECT_FALSE(graphicsProbeAnswer(300, 0));

  EXPECT_EQ(dieProbeChoice(10, 20, true, 400, 397), 20);
  EXPECT_EQ(dieProbeChoice(10, 20, true, 400, 395), 10);
  EXPECT_EQ(dieProbeChoice(37, 42, false, 200, 201), 37);
  EXPECT_EQ(dieProbeChoice(37, 42, false, 200, 202), 42);
  EXPECT_EQ(dieProbeChoice(37, 42, false, 0, 250), 37);
}

}  // namespace
}  // namespace xk::graphics_child_test
