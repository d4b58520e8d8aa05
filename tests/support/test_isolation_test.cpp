// The short tests of a suite share a process: each still starts with the environment and the
// working directory of the process's start. The two tests run in this order, in one process.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

namespace xk::test_isolation_test {
namespace {

TEST(TestIsolation, ATestChangesTheEnvironmentAndTheWorkingDirectory) {
  ASSERT_EQ(std::getenv("XK_ISOLATION_PROBE"), nullptr);
  ASSERT_EQ(setenv("XK_ISOLATION_PROBE", "set", 1), 0);
  ASSERT_EQ(setenv("PATH", "/nonexistent", 1), 0);
  ASSERT_EQ(::chdir("/"), 0);
}

TEST(TestIsolation, TheNextTestStartsAsTheProcessDid) {
  EXPECT_EQ(std::getenv("XK_ISOLATION_PROBE"), nullptr);
  ASSERT_NE(std::getenv("PATH"), nullptr);
  EXPECT_STRNE(std::getenv("PATH"), "/nonexistent");
  EXPECT_NE(std::filesystem::current_path(), std::filesystem::path("/"));
}

}  // namespace
}  // namespace xk::test_isolation_test
