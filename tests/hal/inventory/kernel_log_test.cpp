#include "hal/inventory/kernel_log.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "hal/inventory/xid_log.h"
#include "tests/support/temp_dir.h"

namespace xk::kernel_log_test {
namespace {

namespace fs = std::filesystem;

class KernelLogFile : public ::testing::Test {
 protected:
  void SetUp() override {
    m_old = kernelLogPath();
    setKernelLogPath(m_path.string());
  }
  void TearDown() override { setKernelLogPath(m_old); }
  void write(const std::string& text) { m_dir.write("kmsg", text); }

  test::TempDir m_dir;
  fs::path m_path = fs::path(m_dir.path()) / "kmsg";
  std::string m_old;
};

TEST_F(KernelLogFile, RecordsBecomeTimedLinesTheXidParserReads) {
  write(
      "6,100,5250000,-;NVRM: loading NVIDIA UNIX x86_64 Kernel Module\n"
      " SUBSYSTEM=pci\n"
      " DEVICE=+pci:0000:01:00.0\n"
      "3,101,912345678,-;NVRM: Xid (PCI:0000:01:00): 79, pid=1234, GPU has fallen off the bus.\n"
      "[   42.000001] a line already in dmesg form\n");
  KernelLog log = readKernelLog(400);
  EXPECT_EQ(log.state, ReadingState::collected);
  EXPECT_EQ(log.source, m_path.string());
  ASSERT_EQ(log.lines.size(), 3u);
  EXPECT_EQ(log.lines[0], "[    5.250000] NVRM: loading NVIDIA UNIX x86_64 Kernel Module");
  EXPECT_FALSE(log.truncated);

  auto events = xidEventsForCard(log.lines, "00000000:01:00.0");
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].code, 79);
  EXPECT_EQ((*events)[0].uptime_s, 912.345678);
  EXPECT_EQ(newestUptime(log.lines), 912.345678);
}

TEST_F(KernelLogFile, KeepsTheNewestLinesUpToTheLimit) {
  std::string text;
  for (int i = 0; i < 10; ++i) text += "6," + std::to_string(i) + "," + std::to_string(i) + "000000,-;line " + std::to_string(i) + "\n";
  write(text);
  KernelLog log = readKernelLog(4);
  ASSERT_EQ(log.lines.size(), 4u);
  EXPECT_EQ(log.lines.front(), "[    6.000000] line 6");
  EXPECT_EQ(log.lines.back(), "[    9.000000] line 9");
  EXPECT_TRUE(log.truncated);
}

TEST_F(KernelLogFile, MissingLogIsNotSupported) {
  KernelLog log = readKernelLog(400);
  EXPECT_EQ(log.state, ReadingState::not_supported);
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(log.reason.empty());
  EXPECT_FALSE(log.errno_text.empty());
}

TEST_F(KernelLogFile, UnreadableLogIsPermissionDenied) {
  write("6,1,1,-;x\n");
  fs::permissions(m_path, fs::perms::none);
  fs::permissions(m_dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
  // Read in a child; a superuser child first becomes the unprivileged "nobody" account, since
  // permission bits do not bind the superuser. Exit 0: permission_denied with its errno text.
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(3);
    KernelLog log = readKernelLog(400);
    ::_exit(log.state != ReadingState::permission_denied ? 1 : log.errno_text.empty() ? 2 : 0);
  }
  int status = 0;
  ASSERT_GT(pid, 0);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(KernelLog, FormatKmsgRecord) {
  EXPECT_EQ(formatKmsgRecord("4,7,1,-;short"), "[    0.000001] short");
  EXPECT_EQ(formatKmsgRecord("4,7,123456789012,c,extra;long"), "[123456.789012] long");
  EXPECT_EQ(formatKmsgRecord("no header here"), "no header here");
  EXPECT_EQ(formatKmsgRecord("4,7,x,-;bad time"), "4,7,x,-;bad time");
}

}  // namespace
}  // namespace xk::kernel_log_test
