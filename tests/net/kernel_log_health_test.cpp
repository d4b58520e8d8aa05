// The host's GPU driver history read from the kernel's log, the journal first and the kernel ring
// buffer where no journal is kept, from logs the tests write.
#include "net/kernel_log_health.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "hal/inventory/kernel_log.h"
#include "tests/support/temp_dir.h"

namespace xk::kernel_log_health_test {
namespace {

// A few weeks of a repair bench's kernel log: two cards' driver errors among ordinary lines.
const std::vector<std::string> kBenchLog = {
    "2026-12-01T10:00:00+0000 host kernel: Linux version 6.1.0",
    "2026-12-01T10:05:00+0000 host kernel: NVRM: Xid (PCI:0000:01:00): 13, pid=1234, name=python, Graphics Exception",
    "2026-12-02T11:00:00+0000 host kernel: NVRM: Xid (PCI:0000:01:00): 79, pid=0, GPU has fallen off the bus.",
    "2026-12-03T09:00:00+0000 host kernel: amdgpu 0000:03:00.0: amdgpu: [gfxhub] page fault (src_id:0 ring:24)",
    "2026-12-03T09:00:00+0000 host kernel: amdgpu 0000:03:00.0: amdgpu:   VM_L2_PROTECTION_FAULT_STATUS:0x00301031",
    "2026-12-03T09:00:10+0000 host kernel: [drm:amdgpu_job_timedout [amdgpu]] *ERROR* ring gfx_0.0.0 timeout",
    "2026-12-03T09:00:11+0000 host kernel: amdgpu 0000:03:00.0: amdgpu: GPU reset begin!",
    "2026-12-03T09:00:14+0000 host kernel: amdgpu 0000:03:00.0: amdgpu: GPU reset(1) succeeded!",
    "2026-12-04T08:00:00+0000 host kernel: usb 1-1: new high-speed USB device number 2",
};

TEST(KernelLogHealth, CountsTheDriversResetsAndErrorsAndKeepsTheirNewestLines) {
  const struct {
    const char* what;
    std::vector<std::string> lines;
    size_t max_kept;
    int resets, errors;
    std::vector<std::string> kept;
  } cases[] = {
      {"a bench's log", kBenchLog, 30, 2, 4, {kBenchLog[1], kBenchLog[2], kBenchLog[3], kBenchLog[5], kBenchLog[6]}},
      {"only the newest lines are kept", kBenchLog, 2, 2, 4, {kBenchLog[5], kBenchLog[6]}},
      {"a quiet log", {kBenchLog[0], kBenchLog[8]}, 30, 0, 0, {}},
  };
  for (const auto& c : cases) {
    HostEventCounts counts;
    std::vector<std::string> kept;
    countDriverEvents(c.lines, counts, kept, c.max_kept);
    EXPECT_EQ(counts.host_driver_reset_count, c.resets) << c.what;
    EXPECT_EQ(counts.host_gpu_driver_error_count, c.errors) << c.what;
    EXPECT_EQ(counts.host_dirty_reboot_count + counts.host_stop_error_count +
                  counts.host_machine_check_uncorrectable_count,
              0)
        << c.what;
    EXPECT_EQ(kept, c.kept) << c.what;
  }
}

TEST(KernelLogHealth, ALogReadIsCollectedAndNoLogIsUnavailable) {
  DiagFacts facts;
  const std::string os_log = collectKernelLogHealth(facts, {"journal", kBenchLog});
  EXPECT_EQ(facts.health_read, ReadingState::collected);
  EXPECT_EQ(facts.health_source, "journal");
  EXPECT_EQ(facts.counts_total.host_driver_reset_count, 2);
  EXPECT_FALSE(facts.since_card);
  EXPECT_EQ(os_log.rfind("--- journal (GPU driver lines) ---\n" + kBenchLog[1] + "\n", 0), 0u) << os_log;

  DiagFacts unread;
  unread.counts_total.host_driver_reset_count = 7;
  EXPECT_EQ(collectKernelLogHealth(unread, {}), "");
  EXPECT_EQ(unread.health_read, ReadingState::unavailable);
  EXPECT_EQ(unread.counts_total.host_driver_reset_count, 0);
}

// A stand-in for journalctl, first on PATH: prints journal.txt (newest first when asked), or fails
// when there is none (a host that keeps no journal).
class FakeJournal : public testing::Test {
 protected:
  void SetUp() override {
    const std::string tool = m_dir.write(
        "bin/journalctl", "#!/bin/sh\ncase \"$*\" in *_TRANSPORT=kernel*) ;; *) exit 2 ;; esac\n"
                          "[ -f \"" + m_dir.path() + "/journal.txt\" ] || exit 1\n"
                          "case \"$*\" in *--reverse*) tac \"" + m_dir.path() + "/journal.txt\" ;; *) cat \"" +
                              m_dir.path() + "/journal.txt\" ;; esac\n");
    ::chmod(tool.c_str(), 0755);
    const char* path = std::getenv("PATH");
    setenv("PATH", (m_dir.path() + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    m_old_ring = kernelLogPath();
  }
  void TearDown() override { setKernelLogPath(m_old_ring); }
  test::TempDir m_dir;
  std::string m_old_ring;
};

TEST_F(FakeJournal, TheJournalIsReadFirstAndTheRingBufferWhereNoJournalIsKept) {
  m_dir.write("journal.txt", kBenchLog[2] + "\n" + kBenchLog[8] + "\n");
  setKernelLogPath(m_dir.write("kmsg", "4,100,5250000,-;NVRM: Xid (PCI:0000:01:00): 43, pid=9, Ch 00000010\n"));
  KernelLogLines log = readHostKernelLog();
  EXPECT_EQ(log.source, "journal");
  EXPECT_EQ(log.lines, (std::vector<std::string>{kBenchLog[2], kBenchLog[8]}));

  std::remove((m_dir.path() + "/journal.txt").c_str());
  log = readHostKernelLog();
  EXPECT_EQ(log.source, "kernel ring buffer");
  EXPECT_EQ(log.lines, (std::vector<std::string>{"[    5.250000] NVRM: Xid (PCI:0000:01:00): 43, pid=9, Ch 00000010"}));

  setKernelLogPath(m_dir.path() + "/no-such-log");
  EXPECT_EQ(readHostKernelLog().source, "");
}

}  // namespace
}  // namespace xk::kernel_log_health_test
