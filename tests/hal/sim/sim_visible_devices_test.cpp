#include "hal/sim/sim_visible_devices.h"

#include <gtest/gtest.h>

#include "core/bounded_json.h"
#include "hal/sim/sim_card.h"
#include "hal/sim/sim_runtime.h"
#include "records/cbor_document.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::sim_visible_devices_test {
namespace {

TEST(SimVisibleDevices, AListShowsItsCardsInItsOrderUpToTheFirstInvalidEntry) {
  const std::vector<std::string> uuids = {"GPU-5a000000-0000-0000-0000-000000000000",
                                          "GPU-5a000000-0000-0000-0000-000000000001",
                                          "GPU-77000000-0000-0000-0000-000000000002"};
  const struct {
    std::optional<std::string> list;
    std::vector<size_t> shown;
  } cases[] = {
      {std::nullopt, {0, 1, 2}},
      {"", {}},
      {"1", {1}},
      {"2,0", {2, 0}},
      {"0, 2", {0, 2}},
      {"1,5,0", {1}},      // out of range
      {"1,x,0", {1}},      // not a device
      {"0,0,1", {0}},      // repeated
      {"0,", {0}},         // an empty entry
      {"-1,0", {}},
      {"GPU-77", {2}},
      {"gpu-5A000000-0000-0000-0000-000000000001,0", {1, 0}},
      {"GPU-5a,1", {}},    // two cards begin so
      {"GPU-,1", {}},
      {"MIG-1,0", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(visibleDevicePositions(c.list, uuids), c.shown) << c.list.value_or("(absent)");
  }
}

TEST(SimVisibleDevices, AmdRuntimesFilterByRocrThenByHipOrCuda) {
  const std::vector<std::string> uuids = {"GPU-a0", "GPU-b1", "GPU-c2"};
  const struct {
    SimVisibleDevices lists;
    std::vector<size_t> amd, nvidia;
  } cases[] = {
      {{}, {0, 1, 2}, {0, 1, 2}},
      {{"2", std::nullopt, std::nullopt}, {2}, {2}},
      {{"2", "0", std::nullopt}, {0}, {2}},                // HIP's list wins over CUDA's on AMD
      {{std::nullopt, std::nullopt, "2,1"}, {2, 1}, {0, 1, 2}},
      {{std::nullopt, "1", "2,1"}, {1}, {0, 1, 2}},        // HIP counts among the cards ROCR left
      {{std::nullopt, "2", "2,1"}, {}, {0, 1, 2}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(simRuntimeDevices(Vendor::AMD, c.lists, uuids), c.amd);
    EXPECT_EQ(simRuntimeDevices(Vendor::NVIDIA, c.lists, uuids), c.nvidia);
  }
}

// The runtimes renumber what they show; the machine keeps every card, as the management libraries
// see them, and a library handed a device number drives the card behind it.
TEST(SimVisibleDevices, TheRuntimeRenumbersTheCardsItShowsAndTheMachineKeepsThemAll) {
  Result<SimMachineSpec> spec = parseSimGpus("nvidia:3,amd:2");
  ASSERT_TRUE(spec.ok());
  SimMachine m(*spec, nullptr, SimVisibleDevices{"2,0", "0", "1"});
  EXPECT_EQ(m.cardCount(), 5u);
  int count = 0;
  ASSERT_EQ(m.runtime(Vendor::NVIDIA).getDeviceCount(&count), 0);
  EXPECT_EQ(count, 2);
  char first[32] = {}, second[32] = {};
  ASSERT_EQ(m.runtime(Vendor::NVIDIA).deviceGetPciBusId(first, sizeof first, 0), 0);
  ASSERT_EQ(m.runtime(Vendor::NVIDIA).deviceGetPciBusId(second, sizeof second, 1), 0);
  EXPECT_EQ(first, m.card(2).spec().pciBusIdText());
  EXPECT_EQ(second, m.card(0).spec().pciBusIdText());
  EXPECT_EQ(m.deviceCard(Vendor::NVIDIA, 0), &m.card(2));
  EXPECT_EQ(m.deviceCard(Vendor::NVIDIA, 2), nullptr);
  EXPECT_NE(m.runtime(Vendor::NVIDIA).setDevice(2), 0);

  ASSERT_EQ(m.runtime(Vendor::AMD).getDeviceCount(&count), 0);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(m.deviceCard(Vendor::AMD, 0), &m.card(4));

  SimMachine hidden(*spec, nullptr, SimVisibleDevices{"", std::nullopt, std::nullopt});
  EXPECT_NE(hidden.runtime(Vendor::NVIDIA).getDeviceCount(&count), 0);
  EXPECT_EQ(count, 0);
}

// A card CUDA_VISIBLE_DEVICES hides is listed by the management library and explained wherever a
// check would run on it; the card the runtime shows is checked as its device 0.
TEST(SimVisibleDevicesProgram, AHiddenCardIsListedAndExplainedAndTheShownOneChecked) {
  test::TempDir dir;
  const std::map<std::string, std::optional<std::string>> env = {
      {"XK_SIM_GPUS", "nvidia:2"}, {"CUDA_VISIBLE_DEVICES", "1"}, {"XK_DATA_DIR", dir.path()}, {"XK_VENDOR", std::nullopt}};
  const std::string hidden =
      "CUDA does not enumerate this card (CUDA_VISIBLE_DEVICES is set to \"1\", which hides it, or MIG hides it), so "
      "no CUDA step can measure it; to test it, unset that list or add the card to it";

  const test::ProgramRun discover = test::runProgram({"discover"}, env);
  EXPECT_EQ(discover.exit_code, 0) << discover.err;
  EXPECT_NE(discover.out.find("GPU 0: " + hidden + "\n"), std::string::npos) << discover.out;
  EXPECT_EQ(discover.out.find("GPU 1: CUDA does not"), std::string::npos) << discover.out;
  EXPECT_NE(discover.out.find("Summary: 2 GPU(s) enumerated"), std::string::npos) << discover.out;

  const std::string record = dir.path() + "/b.run.cbor";
  const test::ProgramRun bandwidth = test::runProgram({"--no-upload", "--json", record, "bandwidth"}, env);
  EXPECT_EQ(bandwidth.exit_code, 3) << bandwidth.out << bandwidth.err;  // one card could not be checked
  const nlohmann::json doc = parseJsonBounded(loadRunJson(record));
  ASSERT_TRUE(doc.is_object()) << bandwidth.err;
  std::map<int, nlohmann::json> cards;
  for (const nlohmann::json& g : doc["modules"][0]["per_gpu"]) cards[g["gpu_index"].get<int>()] = g;
  ASSERT_EQ(cards.size(), 2u);
  EXPECT_EQ(cards[0]["status"], "Inconclusive");
  EXPECT_EQ(cards[0]["failure"]["context"], hidden);
  EXPECT_EQ(cards[1]["status"], "Pass") << cards[1].dump();
  // The record keeps the runtime's numbers: none for the hidden card, 0 for the card shown.
  EXPECT_EQ(doc["gpus"][0]["runtime_index"], -2);
  EXPECT_EQ(doc["gpus"][1]["runtime_index"], 0);

  const test::ProgramRun didt = test::runProgram({"didt", "--didt-gpu", "0"}, env);
  EXPECT_EQ(didt.exit_code, 3);
  EXPECT_EQ(didt.err, "didt: " + hidden + "\n");
}

// A device list that hides every card is named, with its value, wherever the runtime's answer is
// shown.
TEST(SimVisibleDevicesProgram, AListThatHidesEveryCardIsNamedWithItsValue) {
  test::TempDir dir;
  const test::ProgramRun discover = test::runProgram(
      {"discover"},
      {{"XK_SIM_GPUS", "nvidia:1"}, {"CUDA_VISIBLE_DEVICES", "5"}, {"XK_DATA_DIR", dir.path()}, {"XK_VENDOR", std::nullopt}});
  EXPECT_EQ(discover.exit_code, 0) << discover.err;
  EXPECT_NE(discover.out.find("\nGPU 0: CUDA enumerates no device on this machine (cudaGetDeviceCount: no GPU device "
                              "is detected; CUDA_VISIBLE_DEVICES is set to \"5\", which may hide every card), so no "
                              "CUDA step can measure this card\n"),
            std::string::npos)
      << discover.out;
  EXPECT_NE(discover.out.find("\nCUDA runtime: no kernel ran - cudaSetDevice(index): invalid device ordinal "
                              "(CUDA_VISIBLE_DEVICES is set to \"5\")\n"),
            std::string::npos)
      << discover.out;
}

}  // namespace
}  // namespace xk::sim_visible_devices_test
