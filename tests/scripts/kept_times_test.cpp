// The kept test times (tests/costs/) order a fresh build's tests: ctest reads each file up to its
// "---" line, and the listing of the ctest entries (cmake/test_groups.py) reads them the same way.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/run_capture.h"
#include "tests/support/temp_dir.h"

namespace xk::kept_times_test {
namespace {

// What the entries listing's reader of kept times says over `file`: how many times it read, or
// why it refused them; and its exit status.
test::Captured readerOf(const std::string& file) {
  return test::runCapture({XK_TEST_PYTHON, "-c",
                           "import sys\n"
                           "sys.path.insert(0, '" XK_SOURCE_DIR "/cmake')\n"
                           "import test_groups\n"
                           "try:\n"
                           "    print(len(test_groups.kept_times(sys.argv[1:])))\n"
                           "except SystemExit as refused:\n"
                           "    print(refused)\n"
                           "    sys.exit(1)\n",
                           file});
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
  test::TempDir dir;
  dir.write("kept.txt", "Soak.Long 2 40.5\n---\n");
  const test::Captured kept = readerOf(dir.path() + "/kept.txt");
  EXPECT_EQ(kept.exit_code, 0);
  EXPECT_EQ(kept.out, "1\n");
  dir.write("late.txt", "Soak.Long 2 40.5\n---\nCollect.Later 1 90.0\n");
  const test::Captured late = readerOf(dir.path() + "/late.txt");
  EXPECT_EQ(late.exit_code, 1);
  EXPECT_EQ(late.out, dir.path() + "/late.txt:3: error: a kept time after the \"---\" line of line 2, where ctest "
                                   "reads the names of the tests its last run failed, not times: move it above that "
                                   "line\n");
}

}  // namespace
}  // namespace xk::kept_times_test
