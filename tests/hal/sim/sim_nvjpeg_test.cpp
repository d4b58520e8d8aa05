// The simulated nvJPEG's own answers: what it reads of a stream, what it refuses, and the objects
// it lists when they are left behind.
#include "hal/sim/sim_nvjpeg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "hal/sim/sim_jpeg_coder.h"
#include "hal/sim/sim_runtime.h"

namespace xk::sim_nvjpeg_test {
namespace {

struct NvjpegCard {
  NvjpegCard() {
    auto spec = parseSimMachineJson(R"({"clock_scale": 1000, "cards": [{"vendor": "nvidia", "vram_bytes": 16777216}]})");
    EXPECT_TRUE(spec.ok()) << spec.error().context;
    machine = std::make_unique<SimMachine>(spec.value());
    fillSimulatedNvjpeg(lib, *machine);
    machine->runtime(Vendor::NVIDIA).setDevice(0);
  }
  std::unique_ptr<SimMachine> machine;
  NvjpegLibrary lib;
};

TEST(SimNvjpeg, ReadsAStreamsFrameAndRefusesWhatIsNotOne) {
  NvjpegCard c;
  nvjpeg::Handle h = nullptr;
  ASSERT_EQ(c.lib.nvjpegCreateEx(nvjpeg::kBackendDefault, nullptr, nullptr, 0, &h), 0);
  std::vector<uint8_t> rgb(48 * 3 * 32, 100), jpeg;
  ASSERT_TRUE(simJpegEncode(rgb.data(), 48, 32, 48 * 3, 90, 2, 2, jpeg));  // 4:2:0
  int comps = 0, css = -1, w[4] = {}, hts[4] = {};
  ASSERT_EQ(c.lib.nvjpegGetImageInfo(h, jpeg.data(), jpeg.size(), &comps, &css, w, hts), 0);
  EXPECT_EQ(comps, 3);
  EXPECT_EQ(css, 2);
  EXPECT_EQ(w[0], 48);
  EXPECT_EQ(w[1], 24);
  EXPECT_EQ(hts[2], 16);
  const std::vector<uint8_t> garbage(200, 0x5A);
  EXPECT_EQ(c.lib.nvjpegGetImageInfo(h, garbage.data(), garbage.size(), &comps, &css, w, hts), nvjpeg::kBadJpeg);

  // A destination outside the card's memory is refused before anything is queued.
  nvjpeg::JpegState s = nullptr;
  ASSERT_EQ(c.lib.nvjpegJpegStateCreate(h, &s), 0);
  std::vector<uint8_t> host(48 * 3 * 32);
  nvjpeg::Image dst;
  dst.channel[0] = host.data();
  dst.pitch[0] = 48 * 3;
  EXPECT_EQ(c.lib.nvjpegDecode(h, s, jpeg.data(), jpeg.size(), nvjpeg::kOutputRgbi, &dst, nullptr),
            nvjpeg::kInvalidParameter);
  std::vector<std::string> leaks = c.machine->leakReport();
  std::sort(leaks.begin(), leaks.end());
  EXPECT_EQ(leaks, (std::vector<std::string>{"NVIDIA card 0: nvJPEG decoder state not destroyed",
                                             "NVIDIA card 0: nvJPEG handle not destroyed"}));
  EXPECT_EQ(c.lib.nvjpegJpegStateDestroy(s), 0);
  EXPECT_EQ(c.lib.nvjpegDestroy(h), 0);
  EXPECT_EQ(c.lib.nvjpegDestroy(h), nvjpeg::kInvalidParameter);  // already gone
  EXPECT_EQ(c.machine->leakReport(), std::vector<std::string>{});
}

}  // namespace
}  // namespace xk::sim_nvjpeg_test
