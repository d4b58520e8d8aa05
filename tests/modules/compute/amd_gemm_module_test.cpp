// The `gemm` step on simulated AMD cards through `rocm::GemmModule`, at n = 64: what each family
// walks, the cards a build cannot serve, and the verdicts of walks that a test backend breaks.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/metric_catalog.h"
#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_runtime.h"
#include "modules/compute/amd_gemm_backend.h"
#include "modules/compute/gemm_module.h"
#include "tests/support/scripted_gemm_backend.h"

namespace xk {
namespace amd_gemm_module_test {
namespace {

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : m_name(name) {
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() { unsetenv(m_name); }

 private:
  const char* m_name;
};

// A simulated machine of AMD cards of the given targets, run through the module at n = 64.
struct AmdModuleRun {
  explicit AmdModuleRun(const std::vector<std::string>& gfx, const std::string& targets = "",
                        std::vector<SimFault> first_card_faults = {})
      : inject_env("XK_GEMM_INJECT", nullptr), fp16_env("XK_FP16_INJECT", nullptr) {
    SimMachineSpec spec;
    spec.hip_targets = targets;
    for (size_t i = 0; i < gfx.size(); ++i) {
      SimCardSpec card = simCardDefaults(Vendor::AMD, int(i));
      card.gfx = gfx[i];
      card.vram_bytes = 64 << 20;
      if (i == 0) card.faults = first_card_faults;
      spec.cards.push_back(card);
    }
    machine = std::make_unique<SimMachine>(spec);
    overrideGpuRuntime(Vendor::AMD, &machine->runtime(Vendor::AMD));
    config.gemm_n = 64;
    config.gemm_exact_seed = 0x5eed;
    for (size_t i = 0; i < gfx.size(); ++i) {
      GpuContext gpu;
      gpu.index = int(i);
      gpu.runtime = &machine->runtime(Vendor::AMD);
      contexts.push_back(gpu);
    }
  }
  ~AmdModuleRun() { overrideGpuRuntime(Vendor::AMD, nullptr); }

  ModuleResult run() {
    rocm::GemmModule module;
    testing::internal::CaptureStderr();
    ModuleResult r = module.run(config, contexts);
    err = testing::internal::GetCapturedStderr();
    return r;
  }
  GpuRuntime& rt() { return machine->runtime(Vendor::AMD); }

  ScopedEnv inject_env, fp16_env;
  std::unique_ptr<SimMachine> machine;
  TestConfig config;
  std::vector<GpuContext> contexts;
  std::string err;
};

constexpr const char* kNoCredible = "the compute check produced no credible result on this card";

TEST(AmdComputeModule, IsTheGemmStepOfAmdCardsAndNamesTheExactFp16CheckItDoesNotRun) {
  AmdModuleRun m({"gfx1100"});
  ScopedEnv fp16("XK_FP16_INJECT", "0");
  const ModuleResult r = m.run();
  EXPECT_EQ(rocm::GemmModule().name(), "gemm");
  EXPECT_EQ(r.module, "gemm");
  ASSERT_EQ(r.per_gpu.size(), 1u);
  EXPECT_EQ(r.per_gpu[0].status, Status::Pass) << r.per_gpu[0].evidence;
  EXPECT_EQ(m.err,
            "XK_FP16_INJECT names the exact FP16 check, which this build does not run on these cards -- NOT armed.\n");
  EXPECT_EQ(r.per_gpu[0].evidence.find("exact FP16"), std::string::npos);
  EXPECT_EQ(m.machine->leakReport(), std::vector<std::string>{});
}

// Cards this build has no gemm kernels for end at once; with their targets' code, the matrix-core
// cards walk their MFMA paths: no INT4, FP64 or FP32 exact check, FP8 (and its chain) on gfx942.
TEST(AmdComputeModule, WhatEachFamilyWalksWhereTheProgramCarriesItsCode) {
  const struct {
    const char* gfx;
    std::string targets;
  } unsupported[] = {{"gfx90a", ""}, {"gfx1201", "gfx1030 gfx1100 gfx1101 gfx1102"}};
  for (const auto& c : unsupported) {
    AmdModuleRun m({c.gfx}, c.targets);
    const GpuModuleResult card = m.run().per_gpu.at(0);
    EXPECT_EQ(card.status, Status::Inconclusive) << c.gfx;
    ASSERT_TRUE(card.failure.has_value()) << c.gfx;
    EXPECT_EQ(card.failure->kind, FailureKind::unsupported);
    EXPECT_EQ(card.failure->context, std::string("this build carries no gemm check kernels for ") + c.gfx);
    EXPECT_TRUE(card.metrics.empty());
  }

  AmdModuleRun cdna({"gfx90a", "gfx942"}, "gfx90a gfx942");
  const ModuleResult r = cdna.run();
  ASSERT_EQ(r.per_gpu.size(), 2u);
  for (const GpuModuleResult& card : r.per_gpu) {
    SCOPED_TRACE(card.gpu_index);
    EXPECT_EQ(card.status, Status::Pass) << card.evidence;
    EXPECT_NE(card.evidence.find("exact INT8 check: seed 0x0000000000005eed, n=64"), std::string::npos);
    for (const char* absent : {"exact INT4", "exact FP64", "exact FP32", "exact FP16"})
      EXPECT_EQ(card.evidence.find(absent), std::string::npos) << absent << ": " << card.evidence;
    EXPECT_EQ(findMetricValue(card, "gemm_mismatches_count_int8"), 0.0);
  }
  EXPECT_FALSE(findMetricValue(r.per_gpu[0], "accuracy_chain_layers_count").has_value());
  EXPECT_EQ(findMetricValue(r.per_gpu[1], "accuracy_chain_layers_count"), 6.0);
  EXPECT_TRUE(findMetricValue(r.per_gpu[1], "gemm_tolerance_ratio_fp8e4m3").has_value());
}

TEST(AmdComputeModule, ACardThatCannotServeTheWalkLeavesTheOtherCardItsVerdict) {
  SimFault layout;
  layout.kind = SimFaultKind::wrong_fragment_layout;
  AmdModuleRun m({"gfx1100", "gfx1100"}, "", {layout});
  m.contexts[1].runtime_index = 7;  // no such device
  const ModuleResult r = m.run();
  ASSERT_EQ(r.per_gpu.size(), 2u);
  ASSERT_TRUE(r.per_gpu[0].failure.has_value());
  EXPECT_EQ(r.per_gpu[0].failure->kind, FailureKind::inconclusive);
  EXPECT_EQ(r.per_gpu[0].failure->context.rfind("the gemm check's own known-answer test failed on this gfx1100 (", 0),
            0u);
  ASSERT_TRUE(r.per_gpu[1].failure.has_value());
  EXPECT_EQ(r.per_gpu[1].failure->context.rfind("cudaSetDevice: ", 0), 0u) << r.per_gpu[1].failure->context;

  // A size the tiles cannot cut ends the walk on the backend's refusal.
  AmdModuleRun odd({"gfx1100", "gfx1100"});
  odd.config.gemm_n = 48;
  const ModuleResult refused = odd.run();
  for (const GpuModuleResult& card : refused.per_gpu) {
    EXPECT_EQ(card.status, Status::Inconclusive);
    EXPECT_EQ(findMetricValue(card, "gemm_walk_stopped_flag"), 1.0) << card.evidence;
  }
}

// Broken walks through a test backend in the card's context, which the step borrows and leaves
// usable.
TEST(AmdComputeModule, VerdictsOfWalksABrokenBackendGives) {
  const struct {
    const char* what;
    void (*script)(ScriptedGemmBackend&);
    Status status;
    std::optional<std::string> failure;
    std::vector<std::string> clauses;
    bool stopped, noexec;
  } cases[] = {
      {"nothing written at two certified precisions, no INT8",
       [](ScriptedGemmBackend& b) {
         b.exact_formats = false;
         b.products = {{GemmPrecision::fp32, ScriptedProduct::unwritten}, {GemmPrecision::fp16, ScriptedProduct::unwritten}};
         b.only_listed = true;
       },
       Status::Inconclusive, std::string(kNoCredible), {"compute did not execute: every certified precision"}, false,
       true},
      {"lost device after an out-of-tolerance precision",
       [](ScriptedGemmBackend& b) {
         b.products = {{GemmPrecision::fp32, ScriptedProduct::one_infinity},
                       {GemmPrecision::fp16, ScriptedProduct::runtime_failure}};
         b.failure_text = "hipDeviceSynchronize(): unspecified launch failure";
       },
       Status::Inconclusive, std::string("hipDeviceSynchronize(): unspecified launch failure"),
       {"a certified precision measured outside its envelope before the device was lost"}, true, false},
      {"another stop after an out-of-tolerance precision",
       [](ScriptedGemmBackend& b) {
         b.products = {{GemmPrecision::fp32, ScriptedProduct::one_infinity},
                       {GemmPrecision::fp16, ScriptedProduct::runtime_failure}};
         b.failure_text = "hipMemcpy(): invalid argument";
       },
       Status::Fail, std::nullopt,
       {"a certified precision measured outside its envelope before the walk stopped (hipMemcpy(): invalid argument)"},
       true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    AmdModuleRun m({"gfx1100"});
    m.rt().setDevice(0);
    std::unique_ptr<IBlasBackend> card = std::move(createAmdGemmBackend(m.rt())).value();
    ScriptedGemmBackend scripted(*card, m.rt());
    c.script(scripted);
    m.contexts[0].blas = &scripted;
    const GpuModuleResult r = m.run().per_gpu.at(0);
    EXPECT_EQ(r.status, c.status) << r.evidence;
    EXPECT_EQ(r.failure.has_value(), c.failure.has_value());
    if (r.failure && c.failure) {
      EXPECT_EQ(r.failure->context, *c.failure);
    }
    for (const std::string& clause : c.clauses) EXPECT_NE(r.evidence.find(clause), std::string::npos) << r.evidence;
    EXPECT_EQ(findMetricValue(r, "gemm_walk_stopped_flag").has_value(), c.stopped);
    EXPECT_EQ(findMetricValue(r, "compute_noexec_flag").has_value(), c.noexec);
    EXPECT_EQ(r.evidence.find("die state"), std::string::npos);
    // The borrowed backend still multiplies.
    m.rt().setDevice(0);
    std::vector<float> ones(64 * 64, 1.0f);
    void *a = nullptr, *out = nullptr;
    ASSERT_EQ(m.rt().malloc(&a, ones.size() * sizeof(float)), 0);
    ASSERT_EQ(m.rt().malloc(&out, ones.size() * sizeof(float)), 0);
    ASSERT_EQ(m.rt().memcpy(a, ones.data(), ones.size() * sizeof(float), CopyKind::HostToDevice), 0);
    EXPECT_TRUE(card->gemm(GemmPrecision::fp32, 64, static_cast<float*>(a), static_cast<float*>(a),
                           static_cast<float*>(out))
                    .ok());
    std::vector<float> back(ones.size());
    ASSERT_EQ(m.rt().memcpy(back.data(), out, back.size() * sizeof(float), CopyKind::DeviceToHost), 0);
    EXPECT_EQ(back[0], 64.0f);
    m.rt().free(a);
    m.rt().free(out);
  }
}

// A backend whose products throw, as a host allocation that fails deep in a walk would.
class ThrowingBackend : public ScriptedGemmBackend {
 public:
  using ScriptedGemmBackend::ScriptedGemmBackend;
  Result<Unit> gemm(GemmPrecision, int, const float*, const float*, float*) override {
    throw std::runtime_error("host allocation failed");
  }
};

TEST(AmdComputeModule, AnExceptionInOneWorkerFailsThatCardAlone) {
  AmdModuleRun m({"gfx1100", "gfx1100"});
  m.rt().setDevice(1);
  std::unique_ptr<IBlasBackend> card = std::move(createAmdGemmBackend(m.rt())).value();
  ThrowingBackend throwing(*card, m.rt());
  m.contexts[1].blas = &throwing;
  const ModuleResult r = m.run();
  ASSERT_EQ(r.per_gpu.size(), 2u);
  EXPECT_EQ(r.per_gpu[0].status, Status::Pass) << r.per_gpu[0].evidence;
  EXPECT_EQ(r.per_gpu[1].gpu_index, 1);
  EXPECT_EQ(r.per_gpu[1].status, Status::Inconclusive);
  ASSERT_TRUE(r.per_gpu[1].failure.has_value());
  EXPECT_EQ(r.per_gpu[1].failure->kind, FailureKind::crashed);
  EXPECT_NE(r.per_gpu[1].failure->context.find("host allocation failed"), std::string::npos)
      << r.per_gpu[1].failure->context;
}

}  // namespace
}  // namespace amd_gemm_module_test
}  // namespace xk
