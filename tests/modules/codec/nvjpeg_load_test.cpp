// The codec test image, its error measure, the decoder count and the soak's codec load on a
// simulated card through the simulated nvJPEG.
#include "modules/codec/nvjpeg_load.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "hal/sim/sim_nvjpeg.h"
#include "hal/sim/sim_runtime.h"

namespace xk::nvjpeg_load_test {
namespace {

// One NVIDIA card with the given members (JSON without the vendor).
struct Card {
  explicit Card(const std::string& members = "{}") {
    nlohmann::json card = nlohmann::json::parse(members);
    card["vendor"] = "nvidia";
    card["vram_bytes"] = 67108864;
    auto spec = parseSimMachineJson(R"({"clock_scale": 1000, "cards": [)" + card.dump() + "]}");
    EXPECT_TRUE(spec.ok()) << spec.error().context;
    machine = std::make_unique<SimMachine>(spec.value());
    fillSimulatedNvjpeg(lib, *machine);
  }
  GpuRuntime& rt() { return machine->runtime(Vendor::NVIDIA); }

  std::unique_ptr<SimMachine> machine;
  NvjpegLibrary lib;
};

TEST(CodecImage, IsTheGradientOfItsFormula) {
  const std::vector<uint8_t> image = codecTestImage();
  ASSERT_EQ(image.size(), kCodecImageBytes);
  auto px = [&](int x, int y, int c) { return image[static_cast<size_t>(y) * 1536 + static_cast<size_t>(x) * 3 + c]; };
  EXPECT_EQ(px(0, 0, 0), 0);
  EXPECT_EQ(px(511, 0, 0), 255);
  EXPECT_EQ(px(256, 0, 0), 127);  // 255 * 256 / 511 = 127.75, truncated
  EXPECT_EQ(px(0, 511, 1), 255);
  EXPECT_EQ(px(511, 511, 2), 255);
  EXPECT_EQ(px(511, 0, 2), 127);  // 255 * 511 / 1022
  EXPECT_EQ(px(3, 7, 1), 3);      // 255 * 7 / 511 = 3.49
}

TEST(CodecImage, MeanAbsoluteErrorCoversTheShorterVector) {
  struct Case {
    std::vector<uint8_t> a, b;
    double mean;
  };
  const Case cases[] = {
      {{}, {1, 2}, 0},
      {{10, 20}, {}, 0},
      {{0, 255, 7}, {255, 0, 7}, 170},
      {{10, 10, 10, 10}, {18, 2}, 8},  // the last two bytes of the longer vector are not compared
  };
  for (const Case& c : cases) EXPECT_DOUBLE_EQ(meanAbsoluteError(c.a, c.b), c.mean);
}

TEST(JpegDecoderCount, IsTheQuerysEngineCountOrZero) {
  struct Case {
    const char* card;
    bool library;
    int32_t ordinal;
    uint32_t engines;
  };
  const Case cases[] = {
      {R"({"jpeg": {"engines": 5, "cores": 2}})", true, 0, 5},
      {R"({})", true, 0, 0},
      {R"({"jpeg": {"engines": 5, "query_status": 9}})", true, 0, 0},
      {R"({"jpeg": {"engines": 5}})", false, 0, 0},
      {R"({"jpeg": {"engines": 5}})", true, 3, 0},  // no such device
  };
  for (const Case& c : cases) {
    Card card(c.card);
    EXPECT_EQ(countJpegHardwareDecoders(card.rt(), c.library ? &card.lib : nullptr, c.ordinal), c.engines) << c.card;
    EXPECT_EQ(card.machine->leakReport(), std::vector<std::string>{}) << c.card;
  }
}

// The stop flag of the load below, set by its library's decode of pass `t_stop_at`.
std::atomic<uint8_t>* t_stop = nullptr;
uint32_t t_stop_at = 0;
uint32_t t_decodes = 0;
nvjpeg::FnDecode t_decode = nullptr;

int decodeThenStop(nvjpeg::Handle handle, nvjpeg::JpegState state, const unsigned char* data, size_t length,
                   int output_format, nvjpeg::Image* destination, nvjpeg::Stream stream) {
  const int status = t_decode(handle, state, data, length, output_format, destination, stream);
  if (++t_decodes == t_stop_at) t_stop->store(1);
  return status;
}

// Round trips until the stop is set in the middle of pass `pass` (by its decode), whatever the
// host's speed: the flag is read before each pass, so the pass under way completes and is the last.
CodecLoadResult loadUntilStoppedIn(Card& card, uint32_t pass) {
  std::atomic<uint8_t> stop{0};
  NvjpegLibrary lib = card.lib;
  t_stop = &stop;
  t_stop_at = pass;
  t_decodes = 0;
  t_decode = lib.nvjpegDecode;
  lib.nvjpegDecode = &decodeThenStop;
  return nvjpegRoundTripLoad(card.rt(), &lib, 0, stop);
}

TEST(NvjpegRoundTripLoad, RunsUntilStoppedAndKeepsTheWorstError) {
  struct Case {
    const char* card;
    double worst_from, worst_to;
    bool over_limit;
  };
  const Case cases[] = {
      {"{}", 0.4, 0.5, false},
      {R"({"jpeg": {"damage_from": 0, "damage_xor": 16}})", 8.0001, 40, true},
  };
  for (const Case& c : cases) {
    Card card(c.card);
    const CodecLoadResult r = loadUntilStoppedIn(card, 3);
    EXPECT_TRUE(r.ran) << c.card << r.setup_error;
    EXPECT_EQ(r.round_trips, 3u) << c.card;
    EXPECT_TRUE(r.worst_mean_error >= c.worst_from && r.worst_mean_error <= c.worst_to) << r.worst_mean_error;
    EXPECT_EQ(r.over_limit, c.over_limit) << c.card;
    EXPECT_EQ(r.setup_error, "");
    EXPECT_EQ(r.loop_error, "");
    EXPECT_EQ(card.machine->leakReport(), std::vector<std::string>{}) << c.card;
  }
}

TEST(NvjpegRoundTripLoad, AStopAlreadySetRunsNoRoundTrip) {
  Card card;
  std::atomic<uint8_t> stop{1};
  const CodecLoadResult r = nvjpegRoundTripLoad(card.rt(), &card.lib, 0, stop);
  EXPECT_TRUE(r.ran);
  EXPECT_EQ(r.round_trips, 0u);
  EXPECT_EQ(r.worst_mean_error, 0);
  EXPECT_EQ(card.machine->leakReport(), std::vector<std::string>{});
}

// A failure before the loop names its step and leaves nothing behind; one inside the loop keeps the
// round trips before it.
TEST(NvjpegRoundTripLoad, AFailingCallNamesItsStepAndReleasesEverything) {
  struct Case {
    const char* faults;
    bool library;
    bool ran;
    uint32_t round_trips;
    const char* setup_error;
    const char* loop_error;
  };
  const Case cases[] = {
      {R"([{"kind": "call_fails", "call": "nvjpegEncoderParamsSetSamplingFactors", "status": 2, "nth": 1}])", true,
       false, 0, "nvjpegEncoderParamsSetSamplingFactors: nvjpeg status 2", ""},
      {R"([{"kind": "call_fails", "call": "nvjpegCreateEx", "status": 5, "nth": 1}])", true, false, 0,
       "nvjpegCreateEx: nvjpeg status 5", ""},
      {R"([{"kind": "call_fails", "call": "cudaMalloc", "status": 2, "nth": 2}])", true, false, 0,
       "cudaMalloc (decoded image): out of memory", ""},
      {R"([{"kind": "call_fails", "call": "nvjpegDecode", "status": 6, "nth": 3}])", true, true, 2, "",
       "nvjpegDecode: nvjpeg status 6"},
      {"[]", false, false, 0, "the nvJPEG library libnvjpeg.so.13 could not be loaded", ""},
  };
  for (const Case& c : cases) {
    Card card(std::string(R"({"faults": )") + c.faults + "}");
    std::atomic<uint8_t> stop{0};
    const CodecLoadResult r = nvjpegRoundTripLoad(card.rt(), c.library ? &card.lib : nullptr, 0, stop);
    EXPECT_EQ(r.ran, c.ran) << c.faults;
    EXPECT_EQ(r.round_trips, c.round_trips) << c.faults;
    EXPECT_EQ(r.setup_error, c.setup_error) << c.faults;
    EXPECT_EQ(r.loop_error, c.loop_error) << c.faults;
    EXPECT_EQ(card.machine->leakReport(), std::vector<std::string>{}) << c.faults;
  }
}

// Handle creation goes through the process-wide lock: eight threads creating at once never meet
// inside the library, while the same calls made past the lock do.
TEST(NvjpegCreateLock, HandlesCreatedAtOnceNeverOverlap) {
  Card card;
  auto createFromEightThreads = [&](bool locked) {
    std::vector<std::thread> threads;
    std::vector<nvjpeg::Handle> handles(8, nullptr);
    std::atomic<int> waiting{0};
    for (size_t i = 0; i < handles.size(); ++i) {
      threads.emplace_back([&, i] {
        card.rt().setDevice(0);
        ++waiting;
        while (waiting.load() < 8) std::this_thread::yield();  // all start at once
        if (locked) {
          EXPECT_EQ(createNvjpegHandle(card.lib, &handles[i]), 0);
        } else {
          EXPECT_EQ(card.lib.nvjpegCreateEx(0, nullptr, nullptr, 0, &handles[i]), 0);
        }
      });
    }
    for (auto& t : threads) t.join();
    for (nvjpeg::Handle h : handles) EXPECT_EQ(card.lib.nvjpegDestroy(h), 0);
  };
  const uint64_t before = simNvjpegCreateOverlaps();
  createFromEightThreads(true);
  EXPECT_EQ(simNvjpegCreateOverlaps(), before);
  createFromEightThreads(false);
  EXPECT_GT(simNvjpegCreateOverlaps(), before);
  EXPECT_EQ(card.machine->leakReport(), std::vector<std::string>{});
}

}  // namespace
}  // namespace xk::nvjpeg_load_test
