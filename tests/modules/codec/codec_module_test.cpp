// The codec check on simulated cards through the simulated nvJPEG, with its injector and the
// cards' faults.
#include "modules/codec/codec_module.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "core/codec_inject.h"
#include "hal/sim/sim_nvjpeg.h"
#include "hal/sim/sim_runtime.h"

namespace xk::codec_module_test {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (value != nullptr) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() { unsetenv(m_name); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* m_name;
};

// NVIDIA cards described by `cards` (JSON objects without the vendor), run through the check.
struct Rig {
  explicit Rig(const std::vector<std::string>& cards = {"{}", "{}"}) {
    std::string list;
    for (size_t i = 0; i < cards.size(); ++i) {
      nlohmann::json card = nlohmann::json::parse(cards[i]);
      card["vendor"] = "nvidia";
      card["vram_bytes"] = 67108864;
      list += std::string(i ? "," : "") + card.dump();
      GpuContext gpu;
      gpu.index = static_cast<int32_t>(i);
      gpu.runtime_index = static_cast<int32_t>(i);
      gpu.props.vendor = Vendor::NVIDIA;
      contexts.push_back(gpu);
    }
    auto spec = parseSimMachineJson(R"({"clock_scale": 1000, "cards": [)" + list + "]}");
    EXPECT_TRUE(spec.ok()) << spec.error().context;
    machine = std::make_unique<SimMachine>(spec.value());
    fillSimulatedNvjpeg(lib, *machine);
  }
  ModuleResult run(const char* inject = nullptr) {
    ScopedEnv env(kCodecInjectVariable, inject);
    return runCodecCheck(machine->runtime(Vendor::NVIDIA), library ? &lib : nullptr, contexts);
  }

  std::unique_ptr<SimMachine> machine;
  NvjpegLibrary lib;
  bool library = true;
  std::vector<GpuContext> contexts;
};

double metric(const GpuModuleResult& slot, const char* key) {
  auto it = slot.metrics.find(key);
  return it == slot.metrics.end() ? -1 : it->second.v;
}

std::string failureOf(const GpuModuleResult& slot) { return slot.failure ? slot.failure->context : ""; }

// libjpeg-turbo 2.1.5 at quality 90, 4:4:4, on the test image: 19,630 bytes, a mean error of 0.45
// levels and a peak of 2.
TEST(CodecModule, HealthyCardsPassWithTheCodersRealError) {
  Rig rig;
  const ModuleResult r = rig.run();
  EXPECT_EQ(r.module, "codec");
  EXPECT_EQ(r.status, Status::Pass);
  ASSERT_EQ(r.per_gpu.size(), 2u);
  for (const GpuModuleResult& slot : r.per_gpu) {
    EXPECT_EQ(slot.status, Status::Pass) << failureOf(slot);
    EXPECT_EQ(metric(slot, "codec_image_pixels_count"), 262144);
    EXPECT_EQ(metric(slot, "codec_bytes_sum"), 19630);
    EXPECT_NEAR(metric(slot, "codec_absolute_error_levels_mean"), 0.45, 0.005);
    EXPECT_EQ(metric(slot, "codec_absolute_error_levels_peak"), 2);
    EXPECT_EQ(metric(slot, "codec_decoder_engines_count"), 0);  // no engine described: the CUDA-assisted path
    EXPECT_EQ(slot.metrics.count("codec_injected_flag"), 0u);
    EXPECT_TRUE(slot.evidence.empty()) << slot.evidence;
  }
  EXPECT_EQ(r.per_gpu[1].gpu_index, 1);
  EXPECT_EQ(rig.machine->leakReport(), std::vector<std::string>{});
}

// The injector flips the top bit of the decoded bytes from its byte on; the peak never decides.
TEST(CodecModule, TheInjectorFailsEveryCardFromItsByteOn) {
  struct Case {
    const char* inject;
    Status status;
    double mean_from, mean_to;
    bool injected;
    const char* stderr_note;  // empty: none
  };
  const Case cases[] = {
      {"0", Status::Fail, 127, 129, true, ""},
      {"100000", Status::Fail, 100, 120, true, ""},
      {"761856", Status::Pass, 4, 5, true, ""},  // the last 1/32 of the image: about 4 levels more
      {"786432", Status::Pass, 0.4, 0.5, false,
       "XK_CODEC_INJECT names byte 786432, and the decoded image holds 786432 -- nothing was injected, so a clean "
       "result below proves nothing about the detector.\n"},
  };
  Rig rig;
  for (const Case& c : cases) {
    testing::internal::CaptureStderr();
    const ModuleResult r = rig.run(c.inject);
    const std::string err = testing::internal::GetCapturedStderr();
    for (const GpuModuleResult& slot : r.per_gpu) {
      EXPECT_EQ(slot.status, c.status) << c.inject << failureOf(slot);
      const double mean = metric(slot, "codec_absolute_error_levels_mean");
      EXPECT_TRUE(mean >= c.mean_from && mean <= c.mean_to) << c.inject << ": " << mean;
      EXPECT_EQ(metric(slot, "codec_injected_flag"), c.injected ? 1 : -1) << c.inject;
      if (c.injected) {
        EXPECT_EQ(slot.evidence, std::string("SELF-TEST, FAULT INJECTED DELIBERATELY -- NOT A CARD DEFECT: the "
                                             "decoded image from byte ") +
                                     c.inject + " on had its top bit flipped before the comparison (XK_CODEC_INJECT)");
        EXPECT_GT(metric(slot, "codec_absolute_error_levels_peak"), 100) << c.inject;
      }
    }
    if (*c.stderr_note != 0) {
      EXPECT_NE(err.find(c.stderr_note), std::string::npos) << err;
    } else {
      EXPECT_EQ(err.find("nothing was injected"), std::string::npos) << err;
    }
  }
}

// The card's description: its decoder query's answer, a failing decode, a damaging decode, and a
// card the runtime cannot use beside a healthy one.
TEST(CodecModule, TheCardsDecoderAndFaultsGiveTheirResults) {
  struct Case {
    const char* card;
    Status status;
    double engines, cores, bytes;  // -1: absent
    const char* failure;           // empty: none
  };
  const Case cases[] = {
      {R"({"jpeg": {"engines": 5, "cores": 2}})", Status::Pass, 5, 2, 19630, ""},
      {R"({"jpeg": {"query_status": 9}})", Status::Pass, -1, -1, 19630, ""},
      {R"({"faults": [{"kind": "call_fails", "call": "nvjpegDecode", "status": 6, "nth": 1}]})", Status::Inconclusive,
       0, 0, 19630,
       "nvjpegDecode(handle, dec_state, jpeg.data(), jpeg_len, NVJPEG_OUTPUT_RGBI, &dst_img, stream): nvjpeg status 6"},
      {R"({"faults": [{"kind": "call_fails", "call": "nvjpegCreateEx", "status": 5, "nth": 1}]})", Status::Inconclusive,
       -1, -1, -1,
       "nvjpegCreateEx(NVJPEG_BACKEND_DEFAULT, nullptr, nullptr, NVJPEG_FLAGS_DEFAULT, &handle): nvjpeg status 5"},
      {R"({"jpeg": {"damage_from": 0, "damage_xor": 16}})", Status::Fail, 0, 0, 19630, ""},
  };
  for (const Case& c : cases) {
    Rig rig({"{}", c.card});
    const ModuleResult r = rig.run();
    ASSERT_EQ(r.per_gpu.size(), 2u);
    EXPECT_EQ(r.per_gpu[0].status, Status::Pass) << c.card << failureOf(r.per_gpu[0]);
    const GpuModuleResult& slot = r.per_gpu[1];
    EXPECT_EQ(slot.status, c.status) << c.card << failureOf(slot);
    EXPECT_EQ(r.status, c.status) << c.card;
    EXPECT_EQ(metric(slot, "codec_decoder_engines_count"), c.engines) << c.card;
    EXPECT_EQ(metric(slot, "codec_decoder_cores_count"), c.cores) << c.card;
    EXPECT_EQ(metric(slot, "codec_bytes_sum"), c.bytes) << c.card;
    EXPECT_EQ(failureOf(slot), c.failure) << c.card;
    if (*c.failure != 0) {
      EXPECT_EQ(slot.failure->kind, FailureKind::driver_error);
    }
    if (c.status == Status::Fail) {
      EXPECT_GT(metric(slot, "codec_absolute_error_levels_mean"), 8) << c.card;
    }
    EXPECT_EQ(rig.machine->leakReport(), std::vector<std::string>{}) << c.card;
  }
}

TEST(CodecModule, ACardTheRuntimeCannotUseIsInconclusiveWhileTheOthersRun) {
  Rig rig;
  rig.contexts[0].runtime_index = kRuntimeIndexUnusable;
  const ModuleResult r = rig.run();
  ASSERT_EQ(r.per_gpu.size(), 2u);
  EXPECT_EQ(r.per_gpu[0].status, Status::Inconclusive);
  EXPECT_EQ(r.per_gpu[0].failure->kind, FailureKind::cuda_error);
  EXPECT_EQ(failureOf(r.per_gpu[0]).rfind("cudaSetDevice: ", 0), 0u) << failureOf(r.per_gpu[0]);
  EXPECT_TRUE(r.per_gpu[0].metrics.empty());
  EXPECT_EQ(r.per_gpu[1].status, Status::Pass);
}

// Without the library every card is untested, and the run goes on.
TEST(CodecModule, WithoutTheLibraryEveryCardIsInconclusive) {
  Rig rig;
  rig.library = false;
  const ModuleResult r = rig.run();
  EXPECT_EQ(r.status, Status::Inconclusive);
  for (const GpuModuleResult& slot : r.per_gpu) {
    EXPECT_EQ(slot.status, Status::Inconclusive);
    ASSERT_TRUE(slot.failure.has_value());
    EXPECT_EQ(slot.failure->kind, FailureKind::unsupported);
    EXPECT_EQ(slot.failure->context, "the nvJPEG library libnvjpeg.so.13 could not be loaded");
    EXPECT_TRUE(slot.metrics.empty());
  }
}

}  // namespace
}  // namespace xk::codec_module_test
