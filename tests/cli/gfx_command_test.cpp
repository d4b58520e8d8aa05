#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace xk::gfx_command_test {
namespace {

using test::runProgram;

std::map<std::string, std::optional<std::string>> vulkanEnv(const std::string& machine) {
  return {{"XK_SIM_GPUS", machine}, {"LP_NUM_THREADS", "2"}, {"VK_INSTANCE_LAYERS", "VK_LAYER_KHRONOS_validation"}};
}

// A card of a machine that runs the burn's whole work, its output redirected: the summary, the
// trace, and no live-line frames (those are for a console).
TEST(GfxCommand, BurnsTheSimulatedCardAndSummarisesItsLoad) {
  test::ScratchDir dir;
  dir.write("machine.json", R"({"work_scale": 1, "cards": [{"vendor": "nvidia"}]})");
  auto env = vulkanEnv(dir.file("machine.json"));
  env["XK_GFX_TRACE"] = dir.file("t.cbor");
  const auto run = runProgram({"gfx", "3", "--gfx-electrons", "64"}, env);
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("== TEST: gfx (Vulkan graphics power-burn: rasterizer + ROP + shader cores)"), std::string::npos);
  EXPECT_NE(run.out.find("Mode: headless   budget: 3 s\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find('\r'), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("  load: "), std::string::npos) << run.out;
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
  // A child sent to a card the machine does not have renders on no other card.
  const auto elsewhere =
      runProgram({"gfx", "120", "--gfx-vendor-id", "4318", "--gfx-pci-bus-id", "00000000:05:00.0", "--gfx-no-telemetry"}, env);
  EXPECT_EQ(elsewhere.exit_code, 3) << elsewhere.out << elsewhere.err;
  EXPECT_NE(elsewhere.out.find("No usable Vulkan graphics device -- gfx burn did not run.\n"), std::string::npos)
      << elsewhere.out;
  EXPECT_EQ(elsewhere.out.find("Rendered "), std::string::npos) << elsewhere.out;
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

// On a simulated machine the burn renders the machine's share of its frames and says so, so that a
// burn of a second ends in seconds on a card the host's processor renders.
TEST(GfxCommand, ASimulatedMachineRendersItsShareOfTheFrames) {
  const auto run = runProgram({"gfx", "1"}, vulkanEnv("nvidia:1"));
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  EXPECT_NE(run.out.find("\nsimulated machine: repeated work scaled to 1/10000 (frames of 16 px, at most 3)\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Rendered 3 frames in "), std::string::npos) << run.out;
}

// The command keeps no run record: --json is refused in one line, and nothing runs.
TEST(GfxCommand, JsonIsRefusedByTheCommandsThatKeepNoRecord) {
  test::ScratchDir dir;
  for (const char* command : {"gfx", "didt"}) {
    SCOPED_TRACE(command);
    const auto run = runProgram({"--yes", "--no-upload", "--json", dir.file("r.run.cbor"), command}, vulkanEnv("nvidia:1"));
    EXPECT_EQ(run.exit_code, 3);
    EXPECT_EQ(run.err, std::string("--json does not apply to `quenvale ") + command + "`. Nothing was run.\n");
    EXPECT_EQ(run.out, "");
    EXPECT_FALSE(std::filesystem::exists(dir.file("r.run.cbor")));
  }
}

// Waits until the program printed `text` (or ended); answers whether it did.
bool printed(const test::StartedProgram& program, const std::string& text) {
  for (int i = 0; i < 2400; ++i) {
    if (program.out().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The operator's first stop ends the burn after its frame in flight: the summary of what it measured,
// the stop said, exit 3; a stop before the first frame says the same and never blames the device;
// a second stop ends the program at once with 130.
TEST(GfxCommand, TheFirstStopEndsTheBurnWithItsSummaryTheSecondAtOnce) {
  test::ScratchDir dir;
  dir.write("machine.json", R"({"work_scale": 1, "cards": [{"vendor": "nvidia"}]})");
  const auto env = vulkanEnv(dir.file("machine.json"));
  const struct {
    std::string what;
    int stops;
    int exit_code;
  } cases[] = {{"one stop", 1, 3}, {"two stops", 2, 130}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::StartedProgram gfx({"--yes", "--no-upload", "gfx", "600", "--gfx-electrons", "16"}, env);
    ASSERT_TRUE(printed(gfx, "Mode: headless   budget: 600 s\n")) << gfx.out();
    for (int i = 0; i < c.stops; ++i) {
      ::kill(gfx.pid(), SIGINT);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const test::ProgramRun r = gfx.finish();
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    EXPECT_NE(r.err.find("stopping -- finishing the step in flight"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("No usable Vulkan graphics device"), std::string::npos) << r.out;
    if (c.stops == 1) {
      EXPECT_NE(r.out.find("\nRendered "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find("\nStopped by hand after "), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(" of the 600 s budget: the figures above cover only that part of the burn.\n"),
                std::string::npos)
          << r.out;
    }
  }
}

// A frame the card never finishes (its submission hangs, so its fence never signals) ends the burn:
// the frames before it are summarised, the burn says it did not run its time, and it exits 3 rather
// than 0, so a soak that runs it as its graphics child does not count it as a finished load.
TEST(GfxCommand, AFrameThatNeverFinishesEndsTheBurnShort) {
  test::ScratchDir dir;
  // The burn's first two submissions upload its scene; the third is its first frame.
  dir.write("machine.json", R"({"cards": [{"vendor": "nvidia", "faults": [{"kind": "hang", "call": "vkQueueSubmit", "nth": 3}]}]})");
  const auto run = runProgram({"gfx", "10"}, vulkanEnv(dir.file("machine.json")));
  EXPECT_EQ(run.exit_code, 3) << run.out << run.err;
  EXPECT_NE(run.out.find("\nRendered 2 frames in "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("\nA frame never finished on the card (its fence did not signal within 2 s): the burn ended "
                         "after "),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find(" of the 10 s budget, so its load did not run its time.\n"), std::string::npos) << run.out;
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
}  // namespace xk::gfx_command_test
