#include "report/prometheus_textfile.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "tests/support/manual_clock.h"
#include "tests/support/temp_dir.h"

namespace xk::prometheus_textfile_test {
namespace {

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TextfileWrite failing(int& calls) {
  return [&calls](const std::string&, const std::string&) -> Result<Unit> {
    ++calls;
    return makeError(FailureKind::driver_error, "disk full");
  };
}

class PrometheusTextfile : public ::testing::Test {
 protected:
  test::ManualClock m_clock;
  test::ScopedClock m_installed{m_clock};
  test::TempDir m_dir;
};

TEST_F(PrometheusTextfile, WritesTheWholeText) {
  const std::string path = m_dir.path() + "/gpu.prom";
  ASSERT_TRUE(writeTextfileAtomically(path, "a 1\n"));
  ASSERT_TRUE(writeTextfileAtomically(path, "a 2\n"));
  EXPECT_EQ(readFile(path), "a 2\n");
  EXPECT_EQ(m_clock.nowMs(), 1000);
}

TEST_F(PrometheusTextfile, MissingFolderFailsThreeTimesAndLeavesNothingToRemove) {
  const std::string path = m_dir.path() + "/absent/gpu.prom";
  testing::internal::CaptureStderr();
  EXPECT_FALSE(writeTextfileAtomically(path, "a 1\n"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(m_clock.nowMs(), 1000 + 2 * 150) << "three attempts, 150 ms apart";
  EXPECT_EQ(err.rfind("monitor: cannot write " + path + ": cannot create " + path + ".tmp.", 0), 0u) << err;
  EXPECT_NE(err.find(". The exporter stops.\n"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

TEST_F(PrometheusTextfile, RetriesUntilAWriteSucceeds) {
  const std::string path = m_dir.path() + "/gpu.prom";
  int calls = 0;
  auto flaky = [&](const std::string& p, const std::string& text) -> Result<Unit> {
    if (++calls < 3) return makeError(FailureKind::driver_error, "busy");
    std::ofstream(p) << text;
    return Unit{};
  };
  EXPECT_TRUE(writeTextfileAtomically(path, "a 1\n", flaky));
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(readFile(path), "a 1\n");
}

TEST_F(PrometheusTextfile, StaleFileIsRemoved) {
  const std::string path = m_dir.write("gpu.prom", "old 1\n");
  int calls = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(writeTextfileAtomically(path, "a 1\n", failing(calls)));
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "monitor: cannot write " + path + ": disk full. The exporter stops.\n"
            "The last file is removed, so no scrape reads its old values as live.\n");
  EXPECT_EQ(calls, 3);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(PrometheusTextfile, ALinkIsRemovedNotItsTarget) {
  const std::string target = m_dir.write("real.prom", "old 1\n");
  const std::string link = m_dir.path() + "/gpu.prom";
  std::filesystem::create_symlink(target, link);
  int calls = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(writeTextfileAtomically(link, "a 1\n", failing(calls)));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("The last file is removed"), std::string::npos);
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(readFile(target), "old 1\n");
}

TEST_F(PrometheusTextfile, StaleFileThatCannotBeRemovedIsSaid) {
  // A regular file that no process, root included, may unlink.
  const std::string path = "/proc/self/status";
  int calls = 0;
  testing::internal::CaptureStderr();
  EXPECT_FALSE(writeTextfileAtomically(path, "a 1\n", failing(calls)));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("\nThe last file could not be removed: a scrape still reads its old values as live. Remove it "
                     "by hand.\n"),
            std::string::npos)
      << err;
}

}  // namespace
}  // namespace xk::prometheus_textfile_test
