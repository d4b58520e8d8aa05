#include "core/resource_files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "core/program_path.h"
#include "tests/support/temp_dir.h"

namespace xk::resource_files_test {
namespace {

TEST(ModulePath, NamesThisExecutable) {
  std::string path = modulePath();
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(std::filesystem::equivalent(path, "/proc/self/exe"));
}

TEST(ResourcePath, CandidatesInOrder) {
  test::TempDir env_dir, work_dir;
  std::string work_file = work_dir.write("resources/only-here.txt", "w");
  std::string env_file = env_dir.write("both.txt", "e");
  work_dir.write("resources/both.txt", "w");
  std::filesystem::current_path(work_dir.path());

  setenv("XK_RESOURCE_DIR", env_dir.path().c_str(), 1);
  EXPECT_EQ(resourcePath("both.txt"), env_file);
  EXPECT_EQ(resourcePath("only-here.txt"), "resources/only-here.txt");  // falls through to the working dir
  EXPECT_EQ(resourcePath("nowhere.txt"), "");

  setenv("XK_RESOURCE_DIR", "", 1);
  EXPECT_EQ(resourcePath("tmp"), "/tmp");  // an empty value still makes "/" + name the first candidate
}

TEST(ReadWholeFile, BytesUnchangedAndBounded) {
  test::TempDir dir;
  std::string crlf = dir.write("crlf", std::string("a\r\n\0b", 5));
  EXPECT_EQ(readWholeFile(crlf), std::string("a\r\n\0b", 5));
  EXPECT_EQ(readWholeFile(dir.path() + "/missing"), "");
  EXPECT_EQ(readWholeFile(crlf, 5), std::string("a\r\n\0b", 5));
  EXPECT_EQ(readWholeFile(crlf, 4), "");
}

}  // namespace
}  // namespace xk::resource_files_test
