#include "core/platform_utils.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/sysinfo.h>

#include <thread>

#include "core/proc_files.h"

namespace xk::platform_utils_test {
namespace {

TEST(PlatformUtils, ContainsNoCase) {
  EXPECT_TRUE(containsNoCase("PCI\\VEN_1002&DEV_744C", "ven_1002"));
  EXPECT_TRUE(containsNoCase("Advanced Micro Devices, Inc.", "advanced micro devices"));
  EXPECT_TRUE(containsNoCase("anything", ""));
  EXPECT_FALSE(containsNoCase("ven_10de", "ven_1002"));
  EXPECT_FALSE(containsNoCase("", "x"));
}

TEST(PlatformUtils, LoadsLibrariesByNameOnly) {
  EXPECT_TRUE(loadLibrary("libm.so.6"));
  EXPECT_NE(librarySymbol("libm.so.6", "cos"), nullptr);
  EXPECT_EQ(librarySymbol("libm.so.6", "no_such_entry_point"), nullptr);
  EXPECT_FALSE(loadLibrary("libxk_absent_vendor.so.1"));
  EXPECT_EQ(librarySymbol("libxk_absent_vendor.so.1", "cos"), nullptr);
  // Relative paths would be looked up under the working directory.
  EXPECT_FALSE(loadLibrary("./libm.so.6"));
  EXPECT_FALSE(loadLibrary("lib/libm.so.6"));
  EXPECT_FALSE(loadLibrary(""));
}

TEST(PlatformUtils, ParsesMeminfo) {
  const HostMemory m = os::parseMeminfo(
      "MemTotal:       32768000 kB\nMemFree:  100 kB\nMemAvailable:   16384000 kB\nHugePages_Total: 0\n");
  EXPECT_EQ(m.total_bytes, uint64_t{32768000} * 1024);
  EXPECT_EQ(m.available_bytes, uint64_t{16384000} * 1024);
  const HostMemory none = os::parseMeminfo("garbage\n");
  EXPECT_FALSE(none.total_bytes);
  EXPECT_FALSE(none.available_bytes);
}

TEST(PlatformUtils, HostMemoryMatchesTheSystem) {
  const HostMemory m = hostMemory();
  ASSERT_TRUE(m.total_bytes && m.available_bytes);
  struct sysinfo info{};
  ASSERT_EQ(sysinfo(&info), 0);
  EXPECT_EQ(*m.total_bytes / (1 << 20), uint64_t{info.totalram} * info.mem_unit / (1 << 20));
  EXPECT_LE(*m.available_bytes, *m.total_bytes);
}

TEST(PlatformUtils, ParsesPerProcessorTimesIn100nsUnits) {
  const std::string stat =
      "cpu  10 0 10 100 0 0 0 0 0 0\n"
      "cpu0 1 2 3 4 5 6 7 8 9 10\n"
      "cpu3 100 0 50 1000\n"
      "cpu9 bad\n"
      "intr 12345\n";
  const std::vector<CoreTimes> cores = os::parseProcStat(stat, 100);
  ASSERT_EQ(cores.size(), 2u);
  // user..steal = 36 ticks, of which idle + iowait = 9; one tick of 1/100 s is 100000 units.
  EXPECT_EQ(cores[0].index, 0);
  EXPECT_EQ(cores[0].total, 36 * 100000);
  EXPECT_EQ(cores[0].busy, 27 * 100000);
  EXPECT_EQ(cores[1].index, 3);
  EXPECT_EQ(cores[1].total, 1150 * 100000);
  EXPECT_EQ(cores[1].busy, 150 * 100000);
}

TEST(PlatformUtils, ReadsEveryProcessorOfThisMachine) {
  const std::vector<CoreTimes> cores = readCpuTimes();
  ASSERT_EQ(static_cast<int>(cores.size()), get_nprocs());
  for (const CoreTimes& c : cores) {
    EXPECT_GE(c.busy, 0);
    EXPECT_GE(c.total, c.busy);
  }
}

// A thread started with a one-processor mask counts one processor, whatever the machine has; the
// mask of the test's own thread is left alone.
TEST(PlatformUtils, CountsTheProcessorsThisProcessMayRunOn) {
  cpu_set_t all;
  CPU_ZERO(&all);
  ASSERT_EQ(sched_getaffinity(0, sizeof(all), &all), 0);
  EXPECT_EQ(hostCpusOfThisProcess(), static_cast<unsigned>(CPU_COUNT(&all)));
  int first = 0;
  while (!CPU_ISSET(first, &all)) ++first;
  unsigned pinned = 0;
  std::thread([&] {
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (sched_setaffinity(0, sizeof(one), &one) == 0) pinned = hostCpusOfThisProcess();
  }).join();
  EXPECT_EQ(pinned, 1u);
}

TEST(PlatformUtils, NeutralAnswersNeverFail) {
  EXPECT_TRUE(hypervisorPresent().has_value());
  const std::string driver = amdDriverVersion();
  EXPECT_EQ(driver.find('\n'), std::string::npos);
  // Without a login manager on the system bus the hold is simply not taken.
  setenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/xk-bus", 1);
  EXPECT_EQ(keepAwake(), nullptr);
}

}  // namespace
}  // namespace xk::platform_utils_test
