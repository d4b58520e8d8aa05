#include "hal/sim/sim_environment.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "hal/sim/sim_runtime.h"
#include "hal/sim/sim_visible_devices.h"
#include "tests/support/scoped_env.h"

namespace xk::sim_environment_test {
namespace {

namespace fs = std::filesystem;

TEST(SimEnvironment, ValuesReadAtTheStartHoldWhateverTheEnvironmentDoesLater) {
  struct Forget {
    ~Forget() { TEST_forgetSimEnvironment(); }
  } forget;
  test::ScopedEnv machine("XK_SIM_GPUS", "nvidia:1");
  test::ScopedEnv cuda("CUDA_VISIBLE_DEVICES", "1,0");
  test::ScopedEnv rocr("ROCR_VISIBLE_DEVICES", nullptr);
  test::ScopedEnv jit("CUDA_FORCE_PTX_JIT", nullptr);
  EXPECT_EQ(simEnv(SimEnvVariable::sim_gpus), "nvidia:1");  // not read yet: the environment's value
  readSimEnvironment();
  setenv("XK_SIM_GPUS", "", 1);
  setenv("CUDA_VISIBLE_DEVICES", "0", 1);
  setenv("ROCR_VISIBLE_DEVICES", "0", 1);
  setenv("CUDA_FORCE_PTX_JIT", "1", 1);
  EXPECT_EQ(simEnv(SimEnvVariable::sim_gpus), "nvidia:1");
  EXPECT_TRUE(simGpusRequested());
  EXPECT_EQ(simEnv(SimEnvVariable::force_ptx_jit), std::nullopt);
  const SimVisibleDevices lists = simVisibleDevicesFromEnvironment();
  EXPECT_EQ(lists.cuda, "1,0");
  EXPECT_EQ(lists.rocr, std::nullopt);
  TEST_forgetSimEnvironment();
  EXPECT_FALSE(simGpusRequested());  // forgotten: the environment's value again
  EXPECT_EQ(simVisibleDevicesFromEnvironment().rocr, "0");
}

// The folder asks the table: no other file of it reads the environment.
TEST(SimEnvironment, NoFileOfTheFolderReadsTheEnvironmentItself) {
  std::set<std::string> reading;
  for (const auto& entry : fs::directory_iterator(fs::path(XK_SOURCE_DIR) / "hal/sim")) {
    if (!entry.is_regular_file() || entry.path().filename() == "sim_environment.cpp") continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    if (std::regex_search(text.str(), std::regex("\\b(getenv|secure_getenv)\\s*\\(")))
      reading.insert(entry.path().filename().string());
  }
  EXPECT_EQ(reading, std::set<std::string>{});
}

}  // namespace
}  // namespace xk::sim_environment_test
