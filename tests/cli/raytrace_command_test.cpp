#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::raytrace_command_test {
namespace {

using nlohmann::json;

struct RaytraceRun {
  test::ProgramRun run;
  json doc;
};

// `raytrace` on the machine (a short form, or a JSON description written to a file), with the
// injector set or unset.
RaytraceRun runRaytraceOn(const std::string& machine, const char* inject = nullptr) {
  test::TempDir dir;
  const std::string sim = machine.empty() || machine[0] != '{' ? machine : dir.write("machine.json", machine);
  const std::string record = dir.path() + "/r.cbor";
  std::map<std::string, std::optional<std::string>> env = {{"XK_DATA_DIR", dir.path() + "/store"},
                                                           {"XK_RAYTRACE_INJECT", std::nullopt},
                                                           {"XK_SIM_GPUS", std::nullopt}};
  if (!sim.empty()) env["XK_SIM_GPUS"] = sim;
  if (inject != nullptr) env["XK_RAYTRACE_INJECT"] = inject;
  RaytraceRun o;
  o.run = test::runProgram({"--json", record, "raytrace"}, env);
  o.doc = parseJsonBounded(loadRunJson(record));
  return o;
}

const json& raytraceEntry(const RaytraceRun& o) {
  static const json kNone;
  if (!o.doc.is_object() || !o.doc["modules"].is_array() || o.doc["modules"].size() != 1) return kNone;
  const json& per_gpu = o.doc["modules"][0]["per_gpu"];
  return per_gpu.is_array() && per_gpu.size() == 1 ? per_gpu[0] : kNone;
}

TEST(RaytraceCommand, TestsTheFirstCardAndAgreesWithTheHost) {
  const RaytraceRun o = runRaytraceOn("nvidia:2");
  EXPECT_EQ(o.run.exit_code, 0) << o.run.out << o.run.err;
  EXPECT_NE(o.run.out.find("  256 rays over 512 triangles; 0 mismatches vs CPU reference\n"), std::string::npos) << o.run.out;
  const json& gpu = raytraceEntry(o);
  ASSERT_TRUE(gpu.is_object()) << o.doc.dump();
  EXPECT_EQ(gpu["gpu_index"], 0);
  EXPECT_EQ(gpu["status"], "Pass");
  EXPECT_EQ(gpu["metrics"]["raytrace_rays_count"], 256);
  EXPECT_EQ(gpu["metrics"]["raytrace_triangles_count"], 512);
  EXPECT_EQ(gpu["metrics"]["raytrace_repetitions_count"], 1);
  EXPECT_EQ(gpu["metrics"]["raytrace_mismatches_count"], 0);
  EXPECT_FALSE(gpu["metrics"].contains("raytrace_injected_flag"));
}

TEST(RaytraceCommand, TheInjectorFailsTheCardAsASelfTest) {
  struct Case {
    const char* inject;
    const char* evidence;  // empty: none
    const char* warning;   // on stderr; empty: none expected
    int mismatches;
  };
  const Case cases[] = {
      {"0",
       "SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: the hit primitive of ray 0 XOR'd with 0x1 after "
       "the last trace and before the comparison (XK_RAYTRACE_INJECT)",
       "", 1},
      {"5:100000000", "the hit primitive of ray 5 XOR'd with 0x1",
       "XK_RAYTRACE_INJECT=5:100000000 has no mask bit in the 32-bit word -- using the default (0x1) at ray 5.", 1},
      {"100:ff", "the hit primitive of ray 100 XOR'd with 0xff", "", 1},
      {"256", "", "XK_RAYTRACE_INJECT names ray 256, and the check traced 256 ray(s) -- nothing was injected", 0},
  };
  for (const Case& c : cases) {
    const RaytraceRun o = runRaytraceOn("nvidia:1", c.inject);
    const json& gpu = raytraceEntry(o);
    ASSERT_TRUE(gpu.is_object()) << c.inject << o.run.err;
    EXPECT_EQ(gpu["metrics"]["raytrace_mismatches_count"], c.mismatches) << c.inject;
    EXPECT_EQ(gpu["status"], c.mismatches > 0 ? "Fail" : "Pass") << c.inject;
    EXPECT_EQ(gpu["metrics"].contains("raytrace_injected_flag"), *c.evidence != 0) << c.inject;
    const std::string evidence = gpu.value("evidence", "");
    EXPECT_NE(evidence.find(c.evidence), std::string::npos) << c.inject << ": " << evidence;
    if (*c.evidence != 0) {
      EXPECT_NE(o.run.out.find("  note: " + evidence + "\n"), std::string::npos) << o.run.out;
      EXPECT_EQ(evidence.rfind("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: ", 0), 0u) << evidence;
    }
    EXPECT_NE(o.run.err.find(c.warning), std::string::npos) << c.inject << ": " << o.run.err;
  }
}

// The simulated card's faults: a wrong hit word fails the card as a defect; a failing call, a
// failing submission and a submission that never completes leave it untested.
TEST(RaytraceCommand, TheCardsFaultsGiveTheirVerdicts) {
  struct Case {
    const char* faults;
    const char* status;
    const char* error;  // empty: none
  };
  const Case cases[] = {
      {R"([{"kind": "wrong_word", "kernel": "rayQuery", "word": 40}])", "Fail", ""},
      {R"([{"kind": "call_fails", "call": "vkCreateBuffer", "status": -2, "nth": 1}])", "Inconclusive",
       "fns.CreateBuffer(device, &bci, nullptr, &buf.buffer) = -2"},
      {R"([{"kind": "call_fails", "call": "vkQueueSubmit", "status": -4, "nth": 1}])", "Inconclusive",
       "ray-query submit = -4"},
      {R"([{"kind": "hang", "call": "vkQueueSubmit", "nth": 1}])", "Inconclusive", "ray-query submit = 2"},
  };
  for (const Case& c : cases) {
    const RaytraceRun o = runRaytraceOn(std::string(R"({"clock_scale": 1000, "cards": [{"vendor": "nvidia", "faults": )") +
                                    c.faults + "}]}");
    const json& gpu = raytraceEntry(o);
    ASSERT_TRUE(gpu.is_object()) << c.faults << o.run.out << o.run.err;
    EXPECT_EQ(gpu["status"], c.status) << c.faults;
    EXPECT_FALSE(gpu.value("evidence", "").find("SELF-TEST") != std::string::npos) << c.faults;
    if (*c.error != 0) {
      EXPECT_EQ(gpu["failure"]["context"], c.error) << c.faults;
      EXPECT_NE(o.run.out.find(std::string("  error: ") + c.error + "\n"), std::string::npos) << o.run.out;
      EXPECT_FALSE(gpu.contains("metrics") && !gpu["metrics"].empty()) << c.faults;
    } else {
      EXPECT_EQ(gpu["metrics"]["raytrace_mismatches_count"], 1) << c.faults;
    }
  }
}

TEST(RaytraceCommand, WithoutARayQueryDeviceTheCheckIsInconclusive) {
  struct Case {
    const char* machine;
    const char* error;
  };
  const Case cases[] = {
      {"", "no Vulkan ray-query device (no RT cores, or Vulkan loader absent)"},
      {R"({"cards": [{"vendor": "nvidia", "ray_query": false}]})",
       "no Vulkan ray-query device for the GPU under test (no RT cores, no Vulkan driver for it, or the card is not "
       "among the devices Vulkan lists)"},
  };
  for (const Case& c : cases) {
    const RaytraceRun o = runRaytraceOn(c.machine);
    EXPECT_NE(o.run.out.find(std::string("  error: ") + c.error + "\n"), std::string::npos) << o.run.out << o.run.err;
    const json& gpu = raytraceEntry(o);
    ASSERT_TRUE(gpu.is_object()) << c.machine << o.run.err;
    EXPECT_EQ(gpu["status"], "Inconclusive");
    EXPECT_EQ(gpu["failure"]["context"], c.error);
  }
}

TEST(RaytraceCommand, RefusesArguments) {
  const test::ProgramRun run = test::runProgram({"raytrace", "extra"}, {{"XK_SIM_GPUS", "nvidia:1"}});
  EXPECT_EQ(run.exit_code, 3);
  EXPECT_EQ(run.out.find("== TEST"), std::string::npos) << run.out;
}

}  // namespace
}  // namespace xk::raytrace_command_test
