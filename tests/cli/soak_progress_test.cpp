#include "cli/soak_progress.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/manual_clock.h"

namespace xk::soak_progress_test {
namespace {

const std::string kClear = "\r" + std::string(96, ' ') + "\r";

TEST(ProgressLine, CellsPercentSecondsAndLabel) {
  const struct {
    double elapsed;
    int total;
    const char* label;
    std::string line;
  } cases[] = {
      {0, 20, "", "\r  [" + std::string(32, '.') + "]   0%  0s / 20s      "},
      {10, 20, "", "\r  [" + std::string(16, '#') + std::string(16, '.') + "]  50%  10s / 20s      "},
      {19.95, 20, "fp16 exact", "\r  [" + std::string(31, '#') + "." + "] 100%  20s / 20s  Stress: fp16 exact      "},
      // Past its time the bar stays full while the seconds count on.
      {27.2, 20, "", "\r  [" + std::string(32, '#') + "] 100%  27s / 20s      "},
  };
  for (const auto& c : cases) EXPECT_EQ(cli::progressLine(c.elapsed, c.total, c.label), c.line) << c.elapsed;
}

// What a bar wrote, in order; once it has a line showing `until` it slows down to real time so that
// the thread does not flood the test while it decides to stop.
class Screen {
 public:
  explicit Screen(std::string until) : m_until(std::move(until)) {}
  cli::ProgressWriter writer() {
    return [this](const std::string& text) {
      bool seen;
      {
        std::lock_guard<std::mutex> hold(m_lock);
        m_writes.push_back(text);
        seen = m_seen = m_seen || text.find(m_until) != std::string::npos;
      }
      if (seen) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
  }
  void waitForMark() {
    for (int i = 0; i < 5000 && !seen(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(seen()) << "the bar never showed " << m_until;
  }
  std::vector<std::string> writes() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_writes;
  }

 private:
  bool seen() {
    std::lock_guard<std::mutex> hold(m_lock);
    return m_seen;
  }
  std::mutex m_lock;
  std::vector<std::string> m_writes;
  std::string m_until;
  bool m_seen = false;
};

TEST(SoakProgress, DrawsEveryQuarterSecondPastItsTimeThenClearsAndForgetsTheLabel) {
  test::ManualClock clock;
  test::ScopedClock use(clock);
  TestConfig config;
  hookStressLabel(config);
  config.on_stress_label("hbm");
  Screen screen("] 100%  9s / 5s  Stress: hbm");
  {
    cli::SoakProgress bar(5, screen.writer());
    screen.waitForMark();
    bar.stop();
    EXPECT_EQ(currentStressLabel(), "");
  }  // the destructor after stop clears nothing more
  const std::vector<std::string> writes = screen.writes();
  ASSERT_GE(writes.size(), 30u);
  EXPECT_EQ(writes[0], cli::progressLine(0, 5, "hbm"));
  EXPECT_EQ(writes[1], cli::progressLine(0.25, 5, "hbm"));
  EXPECT_EQ(writes[20], cli::progressLine(5, 5, "hbm"));
  EXPECT_EQ(writes[28], cli::progressLine(7, 5, "hbm"));
  EXPECT_EQ(writes.back(), kClear);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), kClear), 1);

  // The next step's bar starts without the label until a module sets one.
  Screen next("  1s / 3s");
  cli::SoakProgress second(3, next.writer());
  next.waitForMark();
  second.stop();
  EXPECT_EQ(next.writes().front(), cli::progressLine(0, 3, ""));
}

TEST(SoakProgress, NoBarWithoutPlannedSecondsOrOnARedirectedOutput) {
  std::vector<std::string> writes;
  for (int seconds : {0, -4}) {
    cli::SoakProgress bar(seconds, [&](const std::string& text) { writes.push_back(text); });
    bar.stop();
    bar.stop();
  }
  EXPECT_TRUE(writes.empty());
  testing::internal::CaptureStdout();
  {
    cli::SoakProgress bar(30);
  }
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(SoakProgress, AStepShorterThanOnePeriodLeavesOneLineAndTheClear) {
  std::vector<std::string> writes;
  std::mutex lock;
  {
    cli::SoakProgress bar(10, [&](const std::string& text) {
      std::lock_guard<std::mutex> hold(lock);
      writes.push_back(text);
    });
    for (int i = 0; i < 2000; ++i) {
      {
        std::lock_guard<std::mutex> hold(lock);
        if (!writes.empty()) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // One line at 0 % (a loaded host may let a second period pass before the stop is seen), then the clear.
  ASSERT_GE(writes.size(), 2u);
  EXPECT_EQ(writes[0], cli::progressLine(0, 10, ""));
  EXPECT_EQ(writes.back(), kClear);
  EXPECT_EQ(std::count(writes.begin(), writes.end(), kClear), 1);
}

// A soak's bar shows the soak's own clock, whatever the process clock does meanwhile: 0 s of its
// planned seconds until the soak publishes, then what it published; a bar made later forgets what
// an earlier soak published.
TEST(SoakProgress, ASoaksBarShowsWhatTheSoakPublishesOfItsClock) {
  test::ManualClock clock;
  test::ScopedClock use(clock);
  TestConfig config;
  hookSoakClock(config);
  config.on_soak_clock(5, 5);  // an earlier soak's last reading
  Screen screen("  3s / 8s");
  {
    cli::SoakProgress bar(10, screen.writer(), true);
    for (int i = 0; i < 5000 && screen.writes().size() < 8; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    config.on_soak_clock(3.2, 8);
    screen.waitForMark();
    bar.stop();
  }
  const std::vector<std::string> writes = screen.writes();
  ASSERT_GE(writes.size(), 3u);
  for (const std::string& text : writes)
    EXPECT_TRUE(text == cli::progressLine(0, 10, "") || text == cli::progressLine(3.2, 8, "") || text == kClear)
        << text;
  EXPECT_EQ(writes.front(), cli::progressLine(0, 10, ""));
  EXPECT_EQ(writes.back(), kClear);
}

}  // namespace
}  // namespace xk::soak_progress_test
