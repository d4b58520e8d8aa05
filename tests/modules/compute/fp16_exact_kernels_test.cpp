/*
 * Runs the FP16 product kernels on a simulated NVIDIA card and holds their answers to
 * predictFp16Product bit for bit. A typical test builds A, B and sometimes C0 from fixed seeds,
 * hands the kernel A and the transpose of B packed two halves to a 32-bit word, and compares the
 * raw words of C with the prediction or with a second run. The predictor takes B as it is while
 * the kernels take it transposed, so both must be derived from the same matrix. Further tests
 * confine the two injectors to words a kernel has written, and the wgmma launcher to sizes it
 * accepts.
 */
#include "modules/compute/fp16_exact_kernels.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/host_vector_isa.h"
#include "hal/runtime/warp_thread.h"
#include "hal/sim/sim_mma.h"
#include "hal/sim/sim_runtime.h"
#include "modules/check_toolkit.h"
#include "modules/compute/fp16_models.h"
#include "tests/support/guarded_memory.h"
#include "tests/support/sim_nvidia_card.h"
#include "tests/support/warp_matrix_host.h"

namespace xk::fp16_exact_kernels_test {
namespace {

// randomHalves and transposed are tied to this size. A test with another n has to build its own
// matrices, as the guarded-memory test below does.
constexpr int kN = 64;
constexpr uint64_t kCount = uint64_t(kN) * kN;

// FP16 words of magnitude 2^-4 .. 2^3 and either sign, so products and sums stay finite and the
// groups' alignment matters.
std::vector<uint16_t> randomHalves(uint32_t seed) {
  std::mt19937 gen(seed);
  std::vector<uint16_t> v(kCount);
  // The exponent field runs from 11 to 18; less the bias of 15 that gives 2^-4 to 2^3, which
  // excludes zeros, subnormals, infinities and NaNs. C++ leaves the order of the three gen() draws
  // open, so expected values must be computed from the returned vector and not written down as
  // constants.
  for (uint16_t& w : v)
    w = static_cast<uint16_t>(((gen() & 1u) << 15) | ((11u + gen() % 8u) << 10) | (gen() & 0x3FFu));
  return v;
}

// Row j of the result is column j of m. With B stored this way, a row of A and a column of B both
// lie contiguous in memory, which is the layout the kernels are given.
std::vector<uint16_t> transposed(const std::vector<uint16_t>& m) {
  std::vector<uint16_t> t(m.size());
  for (size_t i = 0; i < kN; ++i)
    for (size_t j = 0; j < kN; ++j) t[j * kN + i] = m[i * kN + j];
  return t;
}

using Card = test::SimNvidiaCard;

// Comparing bit patterns instead of floats makes +0 differ from -0 and lets a NaN equal an
// identical NaN; a float comparison would get both wrong for an exact check.
std::vector<uint32_t> wordsOf(const std::vector<float>& v) {
  std::vector<uint32_t> w(v.size());
  std::memcpy(w.data(), v.data(), v.size() * sizeof(float));
  return w;
}

TEST(Fp16ExactKernels, EachKernelWritesTheWordsOfItsCardClassModel) {
  const std::vector<uint16_t> a = randomHalves(1), b = randomHalves(2);
  std::vector<float> c0(kCount);
  // Gives multiples of 0.375 from -1.125 to 1.125, all exact in binary, zero included (i = 3).
  // Since 64 % 7 is 1, the pattern shifts by one column per row, so a C0 read from the wrong row
  // would show up.
  for (size_t i = 0; i < c0.size(); ++i) c0[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.375f;
  const struct {
    const char* what;
    int cc;
    int pass;
    bool accumulate;
    const char* model;
  } cases[] = {
      {"fp16ExactMma on sm_86", 86, 0, false, "ampere_ada"},
      {"fp16AccumMma on sm_86", 86, 0, true, "ampere_ada"},
      {"fp16ExactMma on sm_90", 90, 0, false, "hopper_blackwell"},
      {"fp16AccumMma on sm_90, pass 1", 90, 1, true, "hopper_blackwell"},
      {"fp16ExactWgmma on sm_90", 90, 1, false, "hopper_blackwell"},
  };
  // Each case gets a fresh card of its own compute capability. The pass number matters together
  // with it: on 90 the plain product appears twice, with pass 0 for the mma kernel and pass 1 for
  // the wgmma one.
  for (const auto& c : cases) {
    Card card(c.cc);
    const auto* dA = reinterpret_cast<const uint32_t*>(card.upload(a));
    const auto* dBt = reinterpret_cast<const uint32_t*>(card.upload(transposed(b)));
    float* dC = card.upload(std::vector<float>(kCount));
    // A null C0 asks for a product that starts from +0; the prediction below gets a null pointer
    // in the same case, and the two must agree.
    const float* dC0 = c.accumulate ? card.upload(c0) : nullptr;
    std::vector<float> got;
    // Starts true so that the expectation below proves the call cleared it; a call that left the
    // flag alone would fail.
    bool injected = true;
    ASSERT_TRUE(runFp16Call(*card.rt, c.pass, dA, dBt, dC, false, ExactInject{}, &injected, nullptr, got, dC0, kN).ok())
        << c.what;
    EXPECT_FALSE(injected);
    const std::vector<uint32_t> predicted =
        predictFp16Product(*findFp16Model(c.model), kFp16Format, a, b, kN, c.accumulate ? &c0 : nullptr);
    EXPECT_EQ(wordsOf(got), predicted) << c.what;
  }
}

TEST(Fp16ExactKernels, TheInjectionCorruptsWrittenWordsOnly) {
  const std::vector<uint16_t> a = randomHalves(3), b = randomHalves(4);
  // Word 70 (row 1, column 6) comes back unwritten from the kernel.
  SimFault unwritten;
  // The fault overwrites word 70 with the fill pattern after the kernel has computed it, so the
  // host sees a word that looks never written (70 = 1 * 64 + 6).
  unwritten.kind = SimFaultKind::wrong_word;
  unwritten.kernel = "fp16ExactMma";
  unwritten.word = 70;
  unwritten.set_value = kUnwrittenWord32;
  const struct {
    const char* what;
    int64_t element;
    bool injected;
  } cases[] = {{"a written word", 69, true}, {"an unwritten word", 70, false}, {"past the product", 1 << 20, false}};
  for (const auto& c : cases) {
    Card card(86, {unwritten});
    const auto* dA = reinterpret_cast<const uint32_t*>(card.upload(a));
    const auto* dBt = reinterpret_cast<const uint32_t*>(card.upload(transposed(b)));
    float* dC = card.upload(std::vector<float>(kCount));
    ExactInject inject;
    inject.index = c.element;
    // Flips the sign bit only, so the expected word is the clean one XOR 0x80000000.
    inject.mask = 0x80000000u;
    std::vector<float> clean, got;
    bool injected = false;
    // The same card runs the product twice, first with the injection switched off and then on. The
    // fault strikes both runs, so the difference between the two answers is the injection alone.
    ASSERT_TRUE(runFp16Call(*card.rt, 0, dA, dBt, dC, false, inject, &injected, nullptr, clean, nullptr, kN).ok());
    ASSERT_TRUE(runFp16Call(*card.rt, 0, dA, dBt, dC, true, inject, &injected, nullptr, got, nullptr, kN).ok());
    EXPECT_EQ(injected, c.injected) << c.what;
    const std::vector<uint32_t> before = wordsOf(clean), after = wordsOf(got);
    // Makes sure the simulated fault really struck; otherwise the "unwritten word" case would be
    // testing an ordinary word.
    EXPECT_EQ(before[70], kUnwrittenWord32);
    for (size_t i = 0; i < kCount; ++i) {
      // Zero for all but the hit element, so this one comparison checks both that the target
      // flipped and that no other word moved.
      const uint32_t flipped = (c.injected && int64_t(i) == c.element) ? 0x80000000u : 0u;
      ASSERT_EQ(after[i], before[i] ^ flipped) << c.what << " word " << i;
    }
  }
}

TEST(Fp16ExactKernels, SingleWordInjectionsOfBothKinds) {
  Card card(86);
  const float words[3] = {2.0f, 0.0f, 0.0f};
  float* out = card.upload(std::vector<float>(words, words + 3));
  // The fill pattern is copied as an integer, so its bits reach the card without passing through a
  // float.
  uint32_t unwritten = kUnwrittenWord32;
  ASSERT_EQ(card.rt->memcpy(out + 2, &unwritten, 4, CopyKind::HostToDevice), 0);
  const struct {
    const char* what;
    int64_t at;
    double magnitude;
    bool injected;
    float after;
  } cases[] = {
      {"plus half the magnitude", 0, 3.0, true, 3.5f},
      {"plus one without a magnitude", 1, 0.0, true, 1.0f},
      {"an unwritten word stays", 2, 3.0, false, 0.0f},
      {"at the count", 3, 3.0, false, 0.0f},
      {"a negative index", -1, 3.0, false, 0.0f},
  };
  for (const auto& c : cases) {
    // Starts as the opposite of the expected answer, so the call has to set the flag in both
    // directions.
    bool injected = !c.injected;
    ASSERT_TRUE(injectDeviceWord(*card.rt, out, 3, c.at, c.magnitude, &injected).ok()) << c.what;
    EXPECT_EQ(injected, c.injected) << c.what;
    // The word is read back only when an injection is expected: indexes 3 and -1 lie outside the
    // three-word buffer, and reading there would leave it.
    if (c.injected) {
      float now = 0;
      ASSERT_EQ(card.rt->memcpy(&now, out + c.at, 4, CopyKind::DeviceToHost), 0);
      EXPECT_EQ(now, c.after) << c.what;
    }
  }
}

// Operands for the two forms: mostly moderate words, with every eighth drawn from the whole 16-bit
// range (infinities, NaNs of either sign and payload, subnormals and zeros among them).
std::vector<uint16_t> mixedHalves(uint32_t seed) {
  std::vector<uint16_t> v = randomHalves(seed);
  std::mt19937 gen(seed + 100);
  // In a 64-column matrix the raw words fall in columns 0, 8, 16 and so on of each row. For a
  // matrix that is then transposed, as B is below, they fill whole rows 0, 8, 16 instead. A
  // separate generator leaves the moderate words equal to those of randomHalves(seed).
  for (size_t i = 0; i < v.size(); i += 8) v[i] = static_cast<uint16_t>(gen());
  return v;
}

// The simulated card runs a warp's 32 lanes of these bodies at once (the warp form); one lane at a
// time it runs them as threads that meet at each matrix call. Both give the same words, the same
// miscomputing SM's flipped word and the same refusal, with the same text, on a card without the
// instruction.
TEST(Fp16ExactKernels, TheWarpFormAnswersAsTheLanesOneByOne) {
  const std::vector<uint16_t> a = mixedHalves(3), bt = transposed(mixedHalves(4));
  std::vector<float> c0(kCount);
  for (size_t i = 0; i < c0.size(); ++i) c0[i] = static_cast<float>(static_cast<int>(i % 5) - 2) * 0.25f;
  const struct {
    const char* what;
    const char* card;  // the machine description's card, without its closing brace
    bool refused;
    bool flipped;  // some word differs from the healthy 8.6 card's
  } cases[] = {
      {"a healthy 8.6 card", R"({"vendor": "nvidia", "compute_capability": "8.6")", false, false},
      {"a 9.0 card", R"({"vendor": "nvidia", "compute_capability": "9.0")", false, true},
      {"an SM whose tensor unit miscomputes",
       R"({"vendor": "nvidia", "compute_capability": "8.6", "sm_count": 4,
           "faults": [{"kind": "sm_miscompute", "sm": 1, "site": "mma", "xor": 4096}])",
       false, true},
      {"a 7.5 card, which has no m16n8k16", R"({"vendor": "nvidia", "compute_capability": "7.5")", true, false},
  };
  // Holds the first case's words for each kernel, against which the later cards are compared. The
  // healthy 8.6 card must therefore stay first in the list.
  std::map<const KernelInfo*, std::vector<uint32_t>> healthy;
  for (const auto& c : cases) {
    for (const KernelInfo* kernel : {&kFp16ExactMma, &kFp16AccumMma}) {
      SCOPED_TRACE(std::string(c.what) + ", " + kernel->name);
      ASSERT_NE(kernel->warp_twin, nullptr);
      // Works on a copy, since the kernel descriptions are shared. Clearing warp_twin is what
      // makes the runtime fall back to running the lanes one by one.
      KernelInfo lane_by_lane = *kernel;
      lane_by_lane.warp_twin = nullptr;
      std::vector<uint32_t> words[2];
      int status[2] = {};
      std::string warnings[2];
      for (int form = 0; form < 2; ++form) {
        // Each form gets its own machine, so no state or fault carries over. The added text closes
        // the card object, the list of cards and the whole description, which is why the case
        // strings omit their brace.
        auto spec = parseSimMachineJson(std::string(R"({"cards": [)") + c.card + "}]}");
        ASSERT_TRUE(spec.ok()) << spec.error().context;
        SimMachine machine(spec.value());
        GpuRuntime& rt = machine.runtime(Vendor::NVIDIA);
        ASSERT_EQ(rt.setDevice(0), 0);
        const auto* dA = reinterpret_cast<const uint32_t*>(test::deviceCopy(rt, a));
        const auto* dBt = reinterpret_cast<const uint32_t*>(test::deviceCopy(rt, bt));
        const float* dC0 = test::deviceCopy(rt, c0);
        float* dC = test::deviceCopy(rt, std::vector<float>(kCount, -1.0f));
        const KernelInfo& k = form == 0 ? *kernel : lane_by_lane;
        // Capture starts just before the launch and ends after deviceSynchronize, because a
        // refusal surfaces there: the launch itself is expected to return 0 even on the 7.5 card.
        testing::internal::CaptureStderr();
        if (kernel == &kFp16AccumMma)
          EXPECT_EQ(rt.launch(k, fp16MmaShape(kN, nullptr), Fp16AccumArgs{dA, dBt, dC0, dC, kN}), 0);
        else
          EXPECT_EQ(rt.launch(k, fp16MmaShape(kN, nullptr), Fp16MmaArgs{dA, dBt, dC, kN}), 0);
        status[form] = rt.deviceSynchronize();
        warnings[form] = testing::internal::GetCapturedStderr();
        // After a refusal both vectors stay empty, so the comparison of words below still holds;
        // the status and the warning text carry the check for that card.
        if (status[form] == 0) words[form] = wordsOf(test::hostCopy(rt, dC, kCount));
      }
      EXPECT_EQ(status[0], status[1]);
      EXPECT_EQ(status[0] != 0, c.refused);
      EXPECT_EQ(warnings[0], warnings[1]);
      EXPECT_EQ(warnings[0].find("mma m16n8k16 f16 needs compute capability 8.0; this card is 7.5") != std::string::npos,
                c.refused)
          << warnings[0];
      EXPECT_EQ(words[0], words[1]);
      if (healthy.count(kernel) == 0) healthy[kernel] = words[0];
      if (!c.refused) {
        EXPECT_EQ(words[0] != healthy[kernel], c.flipped);
      }
    }
  }
}

// The warp form reads only A's and B's n x n halves and C0's n x n words and writes only C's: each
// array ends where a page that cannot be read or written begins, so an access past one ends the
// test in either build (the sanitized build leaves the warp form unchecked). Products of one to
// three tiles of 32 columns, from +0 and from C0, hold every word of C to the card class's model.
TEST(Fp16ExactKernels, TheWarpFormReachesOnlyItsOperands) {
  if (!hostHasAvx2Fma()) GTEST_SKIP() << "the warp form runs only on a processor with AVX2 and FMA";
  test::WarpMatrixHost host;
  std::mt19937 gen(1149);
  const Fp16InstructionModel& model = *findFp16Model("ampere_ada");
  for (const int n : {32, 64, 96}) {
    const size_t count = size_t(n) * n;
    std::vector<uint16_t> a(count), b(count), bt(count);
    for (std::vector<uint16_t>* m : {&a, &b})
      for (uint16_t& w : *m)
        w = static_cast<uint16_t>(((gen() & 1u) << 15) | ((11u + gen() % 8u) << 10) | (gen() & 0x3FFu));
    // The transpose is written out here because the helper above works for n = 64 only.
    for (int i = 0; i < n; ++i)
      for (int j = 0; j < n; ++j) bt[size_t(j) * n + i] = b[size_t(i) * n + j];
    std::vector<float> c0(count);
    for (size_t i = 0; i < count; ++i) c0[i] = static_cast<float>(static_cast<int>(i % 7) - 3) * 0.375f;
    for (const KernelInfo* kernel : {&kFp16ExactMma, &kFp16AccumMma}) {
      const bool accumulate = kernel == &kFp16AccumMma;
      SCOPED_TRACE(std::string(kernel->name) + " n " + std::to_string(n));
      ASSERT_NE(kernel->warp_twin, nullptr);
      // Two halves share one 32-bit word, so count halves need count / 2 words: 512 for n = 32.
      // The size must be exact, or the protected page would not start right behind the last
      // operand.
      test::Guarded<uint32_t> ga(count / 2), gbt(count / 2), gc(count);
      test::Guarded<float> gc0(count);
      std::memcpy(ga.data(), a.data(), count * sizeof(uint16_t));
      std::memcpy(gbt.data(), bt.data(), count * sizeof(uint16_t));
      std::memcpy(gc0.data(), c0.data(), count * sizeof(float));
      // Prefills C with the unwritten pattern, so a word the warp form skips shows up as a
      // mismatch with the prediction.
      for (size_t i = 0; i < count; ++i) gc[i] = kUnwrittenWord32;
      auto* c = reinterpret_cast<float*>(gc.data());
      const Fp16MmaArgs exact{ga.data(), gbt.data(), c, n};
      const Fp16AccumArgs from_c0{ga.data(), gbt.data(), gc0.data(), c, n};
      const LaunchShape shape = fp16MmaShape(n, nullptr);
      // Stands in for the runtime's launch: visits each block of the grid and, within a block,
      // each warp by its first lane x0 in steps of 32. Leaving out a warp would leave its tile of
      // C at the fill.
      for (uint32_t y = 0; y < shape.grid.y; ++y)
        for (uint32_t x = 0; x < shape.grid.x; ++x)
          for (uint32_t x0 = 0; x0 < shape.block.x; x0 += 32) {
            const WarpStart start{Dim3{x, y, 0}, shape.block, shape.grid, x0, 0, 0, &host};
            // The twin receives its arguments as an untyped pointer, so nothing but this choice
            // matches the struct to the kernel: Fp16AccumArgs has C0 in it, Fp16MmaArgs has not.
            kernel->warp_twin(start, accumulate ? static_cast<const void*>(&from_c0) : &exact);
          }
      const std::vector<uint32_t> want = predictFp16Product(model, kFp16Format, a, b, n, accumulate ? &c0 : nullptr, 1);
      EXPECT_EQ(std::vector<uint32_t>(gc.data(), gc.data() + count), want);
    }
  }
}

TEST(Fp16ExactKernels, TheWgmmaLauncherRefusesSizesItsTilesCannotCover) {
  Card card(90);
  // 1000 is no multiple of 64, and 32 shows that a multiple of 32 is not enough. 0 and -64 do
  // divide by 64, so a remainder test alone would let them through. The null pointers are harmless
  // only because the refusal comes before any use of them.
  for (int n : {1000, 0, -64, 32}) EXPECT_EQ(launchFp16ExactWgmma(*card.rt, nullptr, nullptr, nullptr, n, nullptr), 1) << n;
  WgmmaKernelInfo info;
  describeWgmmaKernel(*card.rt, info);
  EXPECT_EQ(info.error, "");
  EXPECT_EQ(info.code_version, 90);
}

}  // namespace
}  // namespace xk::fp16_exact_kernels_test
