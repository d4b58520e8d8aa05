#include "hal/runtime/hsa_override.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/program_path.h"

namespace xk::hsa_override_test {
namespace {

struct Rerun {
  std::vector<std::string> argv;
  std::string override_seen;
  std::optional<int32_t> answer;
  ChildToCompletion runner() {
    return [this](const std::vector<std::string>& a) {
      argv = a;
      const char* v = std::getenv("HSA_OVERRIDE_GFX_VERSION");
      override_seen = v ? v : "<unset>";
      return answer;
    };
  }
};

char* const kArgs[] = {const_cast<char*>("quenvale"), const_cast<char*>("--amd"), const_cast<char*>("discover")};

TEST(HsaOverride, ReRunsItselfWithTheOverrideAndAnswersTheChildsStatus) {
  unsetenv("HSA_OVERRIDE_GFX_VERSION");
  Rerun child;
  child.answer = 2;
  auto status = hsaOverrideReexecWith(3, const_cast<char**>(kArgs), [] { return true; }, child.runner());
  EXPECT_EQ(status, 2);
  EXPECT_EQ(child.override_seen, "10.3.0");
  EXPECT_EQ(child.argv, (std::vector<std::string>{modulePath(), "--amd", "discover"}));
}

TEST(HsaOverride, GoesOnWithoutTheOverrideWhenTheChildCannotStart) {
  unsetenv("HSA_OVERRIDE_GFX_VERSION");
  Rerun child;
  auto status = hsaOverrideReexecWith(3, const_cast<char**>(kArgs), [] { return true; }, child.runner());
  EXPECT_FALSE(status);
  EXPECT_EQ(child.override_seen, "10.3.0");
  EXPECT_EQ(std::getenv("HSA_OVERRIDE_GFX_VERSION"), nullptr);
}

TEST(HsaOverride, NoReRunWhenTheVariableIsSetOrNoCardNeedsIt) {
  Rerun child;
  unsetenv("HSA_OVERRIDE_GFX_VERSION");
  EXPECT_FALSE(hsaOverrideReexecWith(3, const_cast<char**>(kArgs), [] { return false; }, child.runner()));
  setenv("HSA_OVERRIDE_GFX_VERSION", "11.0.0", 1);
  bool asked = false;
  EXPECT_FALSE(hsaOverrideReexecWith(3, const_cast<char**>(kArgs), [&] { return asked = true; }, child.runner()));
  EXPECT_FALSE(asked);
  EXPECT_TRUE(child.argv.empty());
  EXPECT_STREQ(std::getenv("HSA_OVERRIDE_GFX_VERSION"), "11.0.0");
  unsetenv("HSA_OVERRIDE_GFX_VERSION");
}

}  // namespace
}  // namespace xk::hsa_override_test
