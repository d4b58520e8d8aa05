// The kept test times (tests/costs/) order a fresh build's tests: ctest reads each file up to its
// "---" line, and the listing of the ctest entries (cmake/test_groups.py) reads them the same way.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace kept_times_test {
namespace {

// What the entries listing's reader prints and its exit status, over `files`.
std::string readerOf(const std::string& files) {
  const std::string command = XK_TEST_PYTHON " -c 'import sys; sys.path.insert(0, \"" XK_SOURCE_DIR
                              "/cmake\"); import test_groups; print(len(test_groups.kept_times(sys.argv[1:])))' " +
                              files + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return "could not run " + command;
  std::string out;
  char buf[512];
  while (std::fgets(buf, sizeof buf, pipe) != nullptr) out += buf;
  out += "exit status " + std::to_string(::pclose(pipe)) + "\n";
  return out;
}

// Every line of both files is a time ctest reads: none follows a "---" line, after which ctest
// takes a line for the name of a test its last run failed.
TEST(KeptTimes, CtestReadsEveryLineOfBothFiles) {
  for (const char* name : {"release.txt", "sanitize.txt"}) {
    SCOPED_TRACE(name);
    std::ifstream in(std::string(XK_SOURCE_DIR) + "/tests/costs/" + name);
    ASSERT_TRUE(in) << name;
    int number = 0;
    int separator = 0;
    for (std::string line; std::getline(in, line);) {
      ++number;
      if (line == "---") {
        separator = number;
        continue;
      }
      EXPECT_EQ(separator, 0) << name << ":" << number << " follows the \"---\" line: " << line;
      std::istringstream fields(line);
      std::string test;
      int runs = 0;
      double seconds = 0;
      EXPECT_TRUE(fields >> test >> runs >> seconds) << name << ":" << number << ": " << line;
    }
  }
}

TEST(KeptTimes, TheEntriesListingRefusesATimeAfterTheSeparator) {
  xk::test::TempDir dir;
  dir.write("kept.txt", "Soak.Long 2 40.5\n---\n");
  EXPECT_EQ(readerOf(dir.path() + "/kept.txt"), "1\nexit status 0\n");
  dir.write("late.txt", "Soak.Long 2 40.5\n---\nCollect.Later 1 90.0\n");
  EXPECT_EQ(readerOf(dir.path() + "/late.txt"),
            dir.path() + "/late.txt:3: error: a kept time after the \"---\" line of line 2, where ctest reads the "
                         "names of the tests its last run failed, not times: move it above that line\n"
                         "exit status 256\n");
}

}  // namespace
}  // namespace kept_times_test
