#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace xk {
namespace {

using test::runProgram;

std::map<std::string, std::optional<std::string>> vulkanEnv(const std::string& machine) {
  return {{"XK_SIM_GPUS", machine}, {"LP_NUM_THREADS", "2"}, {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"}};
}

TEST(GfxCommand, BurnsTheSimulatedCardAndSummarisesItsLoad) {
  test::ScratchDir dir;
  auto env = vulkanEnv("nvidia:1");
  env["XK_GFX_TRACE"] = dir.file("t.cbor");
  const auto run = runProgram({"gfx", "3", "--gfx-electrons", "64"}, env);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("== TEST: gfx (Vulkan graphics power-burn: rasterizer + ROP + shader cores)"), std::string::npos);
  EXPECT_NE(run.out.find("Mode: headless   budget: 3 s\n"), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\r  load: "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Rendered "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Board power: sustained mean "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Temps: edge peak "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("Thermal trace written to " + dir.file("t.cbor")), std::string::npos) << run.out;
  const size_t activity = run.out.find("gfx-activity mean ");
  ASSERT_NE(activity, std::string::npos) << run.out;
  EXPECT_GT(std::atoi(run.out.c_str() + activity + 18), 0) << run.out;
  EXPECT_EQ((run.out + run.err).find("Validation Error"), std::string::npos) << run.out << run.err;
  // The trace: its header, then samples of GPU 0, read by an independent CBOR reader.
  const std::string script = "import cbor2,sys\n"
                             "f=open(sys.argv[1],'rb')\n"
                             "items=[]\n"
                             "while True:\n"
                             "  try: items.append(cbor2.load(f))\n"
                             "  except Exception: break\n"
                             "head=items[0]\n"
                             "samples=[i for i in items[1:] if isinstance(i,dict) and i.get('gpu_index')==0]\n"
                             "print(head.get('module'), len(samples))\n";
  dir.write("read.py", script);
  const std::string command = std::string(XK_TEST_PYTHON) + " " + dir.file("read.py") + " " + dir.file("t.cbor") + " > " +
                              dir.file("out.txt");
  ASSERT_EQ(std::system(command.c_str()), 0);
  const std::string read = dir.read("out.txt");
  EXPECT_EQ(read.rfind("gfx ", 0), 0u) << read;
  EXPECT_GT(std::atoi(read.c_str() + 4), 0) << read;
}

TEST(GfxCommand, TheSoaksChildRendersOnItsOwnMachineClock) {
  test::ScratchDir dir;
  dir.write("machine.json", R"({"clock_scale": 100, "cards": [{"vendor": "nvidia"}]})");
  auto env = vulkanEnv(dir.file("machine.json"));
  env["XK_GFX_RAMP_START"] = "16";
  env["XK_GFX_RAMP_MAXN"] = "16";
  const auto nvidia = runProgram({"gfx", "120", "--gfx-vendor-id", "4318", "--gfx-no-telemetry"}, env);
  EXPECT_EQ(nvidia.exit_code, 0) << nvidia.out << nvidia.err;
  EXPECT_NE(nvidia.out.find("Rendered "), std::string::npos) << nvidia.out;
  const auto amd = runProgram({"gfx", "120", "--gfx-vendor-id", "4098", "--gfx-no-telemetry"}, env);
  EXPECT_EQ(amd.exit_code, 3) << amd.out << amd.err;
  EXPECT_NE(amd.out.find("No usable Vulkan graphics device -- gfx burn did not run.\n"), std::string::npos) << amd.out;
}

// A soak's child on a simulated machine renders the window's scaled load: a few frames of the
// smallest side, then it ends well inside its budget with the same summary.
TEST(GfxCommand, AScaledChildRendersItsScaledFramesAndEnds) {
  const auto run = runProgram({"gfx", "8", "--gfx-work-scale", "0.0002", "--gfx-no-telemetry"}, vulkanEnv("nvidia:1"));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("Rendered 3 frames in "), std::string::npos) << run.out;
  const auto refused = runProgram({"gfx", "8", "--gfx-work-scale", "0"}, vulkanEnv("nvidia:1"));
  EXPECT_EQ(refused.exit_code, 3) << refused.out << refused.err;
  EXPECT_EQ(refused.err, "gfx: --gfx-work-scale takes a number above 0 and at most 1, not '0'\n");
}

TEST(GfxCommand, TheEncodeCoHeaterIsSkippedWhereNoEncodePathExists) {
  const auto run = runProgram({"gfx", "1", "--gfx-electrons", "16", "--gfx-venc", "--gfx-no-telemetry"}, vulkanEnv("nvidia:1"));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.err.find("gfx: XK_GFX_VENC set but no working video-encode path -- skipping co-heater\n"), std::string::npos)
      << run.err;
  auto only = vulkanEnv("nvidia:1");
  only["XK_GFX_VENC_ONLY"] = "";
  const auto alone = runProgram({"gfx", "1", "--gfx-no-telemetry"}, only);
  EXPECT_EQ(alone.exit_code, 3) << alone.out << alone.err;
  EXPECT_NE(alone.out.find("No usable Vulkan graphics device -- gfx burn did not run.\n"), std::string::npos);
}

TEST(GfxCommand, AHeadlessOnlySceneRunsAsElectronsInAWindowlessTest) {
  auto env = vulkanEnv("nvidia:1");
  env["DISPLAY"] = std::nullopt;
  const auto run = runProgram({"gfx", "1", "--window", "--gfx-scene", "stream", "--gfx-no-telemetry"}, env);
  EXPECT_NE(run.err.find("gfx: this scene is headless-only; running electrons in the window\n"), std::string::npos)
      << run.err;
  EXPECT_NE(run.err.find("gfx: CreateWindow failed\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.exit_code, 3);
}

}  // namespace
}  // namespace xk
