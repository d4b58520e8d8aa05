#include "hal/sim/sim_mma.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "core/host_vector_isa.h"
#include "hal/sim/sim_card.h"
#include "hal/sim/sim_mma_model.h"
#include "hal/sim/sim_runtime.h"
#include "tests/support/guarded_memory.h"
#include "tests/support/imma_kernel.h"
#include "tests/support/mma_shapes_kernel.h"
#include "tests/support/sim_nvidia_card.h"

namespace xk::sim_mma_test {
namespace {

struct Operands {
  uint32_t n;
  std::vector<int8_t> a, bt;  // A row-major, B transposed
  std::vector<int32_t> c0;
};

Operands randomOperands(uint32_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> v(-128, 127);
  Operands o{n, std::vector<int8_t>(n * n), std::vector<int8_t>(n * n), {}};
  for (auto& x : o.a) x = static_cast<int8_t>(v(rng));
  for (auto& x : o.bt) x = static_cast<int8_t>(v(rng));
  return o;
}

// The exact product over 64-bit integers, with the 32-bit result wrapped or clamped.
std::vector<int32_t> hostProduct(const Operands& o, bool satfinite) {
  std::vector<int32_t> c(o.n * o.n);
  for (uint32_t i = 0; i < o.n; ++i) {
    for (uint32_t j = 0; j < o.n; ++j) {
      int64_t sum = o.c0.empty() ? 0 : o.c0[i * o.n + j];
      for (uint32_t k = 0; k < o.n; ++k) sum += int64_t{o.a[i * o.n + k]} * o.bt[j * o.n + k];
      if (satfinite) {
        sum = std::clamp<int64_t>(sum, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max());
      }
      c[i * o.n + j] = static_cast<int32_t>(static_cast<uint32_t>(sum));
    }
  }
  return c;
}

// Runs one of the m16n8k32 GEMM kernels; answers the launch status and C.
int runGemm(SimMachine& m, const KernelInfo& kernel, const Operands& o, bool satfinite, std::vector<int32_t>* c) {
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  int8_t* d_a = test::deviceCopy(rt, o.a);
  int8_t* d_bt = test::deviceCopy(rt, o.bt);
  int32_t* d_c0 = o.c0.empty() ? nullptr : test::deviceCopy(rt, o.c0);
  int32_t* d_c = test::deviceCopy(rt, std::vector<int32_t>(o.n * o.n, 0x5A5A5A5A));
  const uint32_t warps = (o.n / 16) * (o.n / 8);
  const uint32_t blocks = (warps * 32 + test::kImmaThreads - 1) / test::kImmaThreads;
  int st = rt.launch(kernel, LaunchShape{{blocks, 1, 1}, {test::kImmaThreads, 1, 1}, 0, nullptr},
                     test::ImmaGemmArgs{d_a, d_bt, d_c0, d_c, o.n, satfinite});
  if (st == 0) st = rt.deviceSynchronize();
  c->assign(o.n * o.n, 0);
  if (st == 0) st = rt.memcpy(c->data(), d_c, c->size() * sizeof(int32_t), CopyKind::DeviceToHost);
  for (void* p : {static_cast<void*>(d_a), static_cast<void*>(d_bt), static_cast<void*>(d_c0), static_cast<void*>(d_c)}) {
    if (p) rt.free(p);
  }
  return st;
}

TEST(SimMma, IntegerM16n8k32ProductAtN64EqualsTheExactHostProduct) {
  Operands o = randomOperands(64, 1);
  SimMachine m(test::oneNvidiaCard(86));
  std::vector<int32_t> c;
  ASSERT_EQ(runGemm(m, test::kImmaGemmKernel, o, false, &c), 0) << m.card(0).kernelFailure();
  EXPECT_EQ(c, hostProduct(o, false));
}

// Accumulators near the ends of the 32-bit range: without satfinite the sum wraps, with it the
// sum stops at the end of the range; both equal the host's exact sum treated the same way.
TEST(SimMma, IntegerAccumulatorWrapsOrSaturates) {
  for (bool satfinite : {false, true}) {
    SCOPED_TRACE(satfinite);
    Operands o = randomOperands(32, 2);
    o.c0.resize(o.n * o.n);
    for (uint32_t i = 0; i < o.c0.size(); ++i) {
      o.c0[i] = i % 2 ? std::numeric_limits<int32_t>::max() - 1000 : std::numeric_limits<int32_t>::min() + 1000;
    }
    SimMachine m(test::oneNvidiaCard(90));
    std::vector<int32_t> c;
    ASSERT_EQ(runGemm(m, test::kImmaGemmKernel, o, satfinite, &c), 0) << m.card(0).kernelFailure();
    std::vector<int32_t> want = hostProduct(o, satfinite);
    EXPECT_EQ(c, want);
    int clamped = 0;
    for (int32_t v : want) clamped += v == std::numeric_limits<int32_t>::max() || v == std::numeric_limits<int32_t>::min();
    EXPECT_EQ(clamped > 0, satfinite);  // the data do overflow
  }
}

// A kernel that packs A's fragment with two registers swapped computes a wrong product here,
// as it would on a card: the simulated card reads fragments by the documented layout, not by
// the kernel's own packing.
TEST(SimMma, WrongFragmentPackingGivesAWrongProduct) {
  Operands o = randomOperands(64, 3);
  SimMachine m(test::oneNvidiaCard(86));
  std::vector<int32_t> c;
  ASSERT_EQ(runGemm(m, test::kImmaGemmWrongPackingKernel, o, false, &c), 0);
  std::vector<int32_t> want = hostProduct(o, false);
  size_t wrong = 0;
  for (size_t i = 0; i < c.size(); ++i) wrong += c[i] != want[i];
  EXPECT_GT(wrong, c.size() / 2);
}

// The instruction needs compute capability 8.0: on a 7.5 card the launch fails (on a card the
// kernel's image traps there).
TEST(SimMma, ACardWithoutTheInstructionFailsTheLaunch) {
  Operands o = randomOperands(32, 4);
  SimMachine m(test::oneNvidiaCard(75));
  std::vector<int32_t> c;
  EXPECT_EQ(runGemm(m, test::kImmaGemmKernel, o, false, &c), gpu_status::kLaunchFailure);
  EXPECT_NE(m.card(0).kernelFailure().find("mma m16n8k32 s8 needs compute capability 8.0; this card is 7.5"),
            std::string::npos)
      << m.card(0).kernelFailure();
}

// The element word of a small integer in a float format with the given exponent and fraction
// bits (exact for |v| <= 8), or an f32 word for tf32.
uint32_t floatWord(MmaKind kind, int v) {
  float x = static_cast<float>(v);
  uint32_t bits;
  std::memcpy(&bits, &x, 4);
  int eb = 5, fb = 10;
  switch (kind) {
    case MmaKind::kM16n8k8Tf32: return bits;
    case MmaKind::kM16n8k8Bf16:
    case MmaKind::kM16n8k16Bf16: return bits >> 16;
    case MmaKind::kM16n8k32E4m3: eb = 4, fb = 3; break;
    case MmaKind::kM16n8k32E5m2: eb = 5, fb = 2; break;
    default: break;
  }
  const uint32_t sign = bits >> 31;
  if (v == 0) return sign << (eb + fb);
  const int e = static_cast<int>((bits >> 23) & 0xFF) - 127 + (1 << (eb - 1)) - 1;
  return sign << (eb + fb) | static_cast<uint32_t>(e) << fb | (bits & 0x7FFFFF) >> (23 - fb);
}

// Every instruction on random tiles packed by the documented layouts: D equals C + A·B computed
// on the host (integer data, so the floating-point forms are exact under either card model).
TEST(SimMma, EveryInstructionComputesTheProductOfItsDocumentedFragments) {
  const MmaKind kinds[] = {MmaKind::kM8n8k16S8,   MmaKind::kM16n8k32S8,    MmaKind::kM8n8k32S4,
                           MmaKind::kM16n8k64S4,  MmaKind::kSpM16n8k64S8,  MmaKind::kM16n8k8F16,
                           MmaKind::kM16n8k16F16, MmaKind::kM16n8k8Bf16,   MmaKind::kM16n8k16Bf16,
                           MmaKind::kM16n8k8Tf32, MmaKind::kM16n8k32E4m3,  MmaKind::kM16n8k32E5m2};
  std::mt19937 rng(5);
  for (int cc : {89, 100}) {
    for (MmaKind kind : kinds) {
      SCOPED_TRACE(std::string(simMmaName(kind)) + " on " + std::to_string(cc));
      const test::MmaDims dims = test::mmaDims(kind);
      const bool sparse = kind == MmaKind::kSpM16n8k64S8;
      const bool integer = kind <= MmaKind::kSpM16n8k64S8;
      const int lo = !integer ? -8 : dims.bits == 4 ? -8 : -128, hi = !integer ? 8 : dims.bits == 4 ? 7 : 127;
      std::uniform_int_distribution<int> v(lo, hi);
      auto word = [&](int x) { return integer ? static_cast<uint32_t>(x) : floatWord(kind, x); };
      std::vector<int> a(dims.m * dims.k, 0), b(dims.k * dims.n), c(dims.m * dims.n);
      std::vector<uint32_t> a_words, b_words, c_words;
      std::vector<uint8_t> chunk_cols;
      for (uint32_t row = 0; row < dims.m; ++row) {
        for (uint32_t chunk = 0; chunk < dims.k / 4; ++chunk) {
          if (!sparse) {
            for (uint32_t col = chunk * 4; col < chunk * 4 + 4; ++col) a[row * dims.k + col] = v(rng);
            continue;
          }
          uint32_t first = rng() % 3, second = first + 1 + rng() % (3 - first);
          chunk_cols.push_back(static_cast<uint8_t>(first | second << 2));
          for (uint32_t col : {first, second}) {
            a[row * dims.k + chunk * 4 + col] = v(rng);
            a_words.push_back(word(a[row * dims.k + chunk * 4 + col]));
          }
        }
      }
      if (!sparse) {
        for (int x : a) a_words.push_back(word(x));
      }
      for (int& x : b) b_words.push_back(word(x = v(rng)));
      for (int& x : c) {
        x = integer ? static_cast<int>(rng() % 2000001) - 1000000 : v(rng);
        float f = static_cast<float>(x);
        uint32_t fw;
        std::memcpy(&fw, &f, 4);
        c_words.push_back(integer ? static_cast<uint32_t>(x) : fw);
      }
      std::vector<uint32_t> want(dims.m * dims.n);
      for (uint32_t i = 0; i < dims.m; ++i) {
        for (uint32_t j = 0; j < dims.n; ++j) {
          int64_t sum = c[i * dims.n + j];
          for (uint32_t kk = 0; kk < dims.k; ++kk) sum += int64_t{a[i * dims.k + kk]} * b[kk * dims.n + j];
          float f = static_cast<float>(sum);
          uint32_t fw;
          std::memcpy(&fw, &f, 4);
          want[i * dims.n + j] = integer ? static_cast<uint32_t>(sum) : (sum == 0 ? 0 : fw);
        }
      }

      SimMachine m(test::oneNvidiaCard(cc));
      GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
      uint32_t* d_a = test::deviceCopy(rt, a_words);
      uint32_t* d_b = test::deviceCopy(rt, b_words);
      uint32_t* d_c = test::deviceCopy(rt, c_words);
      uint8_t* d_cols = test::deviceCopy(rt, sparse ? chunk_cols : std::vector<uint8_t>(1));
      uint32_t* d_d = test::deviceCopy(rt, std::vector<uint32_t>(dims.m * dims.n, 0xDEADBEEF));
      ASSERT_EQ(rt.launch(test::kMmaShapesKernel, LaunchShape{{1, 1, 1}, {32, 1, 1}, 0, nullptr},
                          test::MmaShapesArgs{kind, d_a, d_cols, d_b, d_c, d_d, false}),
                0);
      ASSERT_EQ(rt.deviceSynchronize(), 0) << m.card(0).kernelFailure();
      std::vector<uint32_t> got(dims.m * dims.n);
      ASSERT_EQ(rt.memcpy(got.data(), d_d, got.size() * 4, CopyKind::DeviceToHost), 0);
      EXPECT_EQ(got, want);
    }
  }
}

// Every floating-point instruction on tiles of random words (any exponent, subnormals, infinities
// and NaNs): each word of D is the card model's fold of C's word with row i of A and column j of B.
TEST(SimMma, FloatInstructionsFoldEachRowAndColumnOfRandomWords) {
  struct Form {
    MmaKind kind;
    SimFloatFormat a, b;
  };
  const Form forms[] = {{MmaKind::kM16n8k8F16, kSimF16, kSimF16},     {MmaKind::kM16n8k16F16, kSimF16, kSimF16},
                        {MmaKind::kM16n8k8Bf16, kSimBf16, kSimBf16},   {MmaKind::kM16n8k16Bf16, kSimBf16, kSimBf16},
                        {MmaKind::kM16n8k8Tf32, kSimTf32, kSimTf32},   {MmaKind::kM16n8k32E4m3, kSimE4m3, kSimE4m3},
                        {MmaKind::kM16n8k32E5m2, kSimE5m2, kSimE5m2},
                        {MmaKind::kM16n8k32E5m2E4m3, kSimE5m2, kSimE4m3}};
  std::mt19937 rng(17);
  for (int cc : {89, 100}) {
    SimMachine m(test::oneNvidiaCard(cc));
    GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
    for (const Form& form : forms) {
      SCOPED_TRACE(std::string(simMmaName(form.kind)) + " on " + std::to_string(cc));
      const test::MmaDims dims = test::mmaDims(form.kind);
      const uint32_t mask = dims.bits == 32 ? ~0u : (1u << dims.bits) - 1;
      std::vector<uint32_t> a(dims.m * dims.k), b(dims.k * dims.n), c(dims.m * dims.n);
      for (uint32_t& w : a) w = rng() % 6 == 0 ? 0 : static_cast<uint32_t>(rng()) & mask;
      for (uint32_t& w : b) w = rng() % 6 == 0 ? 0 : static_cast<uint32_t>(rng()) & mask;
      for (uint32_t& w : c) w = rng() % 4 == 0 ? 0 : static_cast<uint32_t>(rng()) & 0xBFFFFFFFu;
      uint32_t* d_a = test::deviceCopy(rt, a);
      uint32_t* d_b = test::deviceCopy(rt, b);
      uint32_t* d_c = test::deviceCopy(rt, c);
      uint8_t* d_cols = test::deviceCopy(rt, std::vector<uint8_t>(1));
      uint32_t* d_d = test::deviceCopy(rt, std::vector<uint32_t>(dims.m * dims.n, 0xDEADBEEF));
      ASSERT_EQ(rt.launch(test::kMmaShapesKernel, LaunchShape{{1, 1, 1}, {32, 1, 1}, 0, nullptr},
                          test::MmaShapesArgs{form.kind, d_a, d_cols, d_b, d_c, d_d, false}),
                0);
      ASSERT_EQ(rt.deviceSynchronize(), 0) << m.card(0).kernelFailure();
      std::vector<uint32_t> got(dims.m * dims.n);
      ASSERT_EQ(rt.memcpy(got.data(), d_d, got.size() * 4, CopyKind::DeviceToHost), 0);
      const SimMmaModel& model = simMmaModelForCc(cc);
      for (uint32_t i = 0; i < dims.m; ++i) {
        for (uint32_t j = 0; j < dims.n; ++j) {
          std::vector<uint32_t> column(dims.k);
          for (uint32_t kk = 0; kk < dims.k; ++kk) column[kk] = b[kk * dims.n + j];
          EXPECT_EQ(got[i * dims.n + j], simMmaDot(model, form.a, form.b, c[i * dims.n + j], &a[i * dims.k],
                                                   column.data(), static_cast<int>(dims.k)))
              << "row " << i << " column " << j;
        }
      }
    }
  }
}

// Every instruction gives the same D in the vector form and in the baseline form, on random
// registers: any bits for the floating-point forms (subnormals, signed zeros, infinities, NaNs, and
// whole zero registers now and then), any integers with and without satfinite, valid sparse
// metadata, D written over C.
TEST(SimMma, EveryInstructionGivesTheSameBitsInBothForms) {
  std::mt19937 rng(114);
  for (int cc : {89, 100}) {
    for (int k = 0; k <= static_cast<int>(MmaKind::kM16n8k32E5m2E4m3); ++k) {
      const auto kind = static_cast<MmaKind>(k);
      for (const bool satfinite : {false, true}) {
        for (int trial = 0; trial < 20; ++trial) {
          SCOPED_TRACE(std::string(simMmaName(kind)) + " on " + std::to_string(cc) + (satfinite ? " satfinite" : "") +
                       " trial " + std::to_string(trial));
          uint32_t a[32][4], b[32][4], c[32][4], meta[32];
          for (int lane = 0; lane < 32; ++lane) {
            for (uint32_t* regs : {a[lane], b[lane], c[lane]}) {
              for (int r = 0; r < 4; ++r) {
                const uint32_t pick = rng() % 8;
                regs[r] = pick == 0 ? 0 : pick == 1 ? 0x80008000u : static_cast<uint32_t>(rng());
              }
            }
            meta[lane] = 0;
            for (int chunk = 0; chunk < 8; ++chunk) {
              const uint32_t first = rng() % 3, second = first + 1 + rng() % (3 - first);
              meta[lane] |= (first | second << 2) << (chunk * 4);
            }
          }
          uint32_t d[2][32][4];
          for (int form = 0; form < 2; ++form) {
            std::optional<ScopedBaselineIsa> forced;
            if (form == 1) forced.emplace();
            SimMmaLane lanes[32];
            for (int lane = 0; lane < 32; ++lane) {
              std::memcpy(d[form][lane], c[lane], sizeof c[lane]);
              lanes[lane] = SimMmaLane{a[lane], b[lane], d[form][lane], d[form][lane], meta[lane]};
            }
            ASSERT_EQ(simMma(kind, satfinite, lanes, cc), "");
          }
          const int c_elems = kind == MmaKind::kM8n8k16S8 || kind == MmaKind::kM8n8k32S4 ? 2 : 4;
          for (int lane = 0; lane < 32; ++lane) {
            for (int i = 0; i < c_elems; ++i)
              ASSERT_EQ(d[0][lane][i], d[1][lane][i]) << "lane " << lane << " register " << i;
          }
        }
      }
    }
  }
}

// The instruction reads only its lanes' A, B and C registers and writes only their D registers, in
// each lane's own registers and in a warp's register by register: every operand ends where a page
// that cannot be read or written begins, so an access past one ends the test in either build (the
// sanitized build leaves the fragment moves unchecked). Every instruction, in the vector form and
// the baseline form, gives the same D in both orders.
TEST(SimMma, TheFragmentMovesReachOnlyTheRegisters) {
  std::mt19937 rng(1147);
  for (int k = 0; k <= static_cast<int>(MmaKind::kM16n8k32E5m2E4m3); ++k) {
    const auto kind = static_cast<MmaKind>(k);
    const bool sparse = kind == MmaKind::kSpM16n8k64S8;
    const test::MmaDims dims = test::mmaDims(kind);
    const size_t a_regs = dims.a_elems * dims.bits / 32, b_regs = dims.b_elems * dims.bits / 32;
    const size_t c_regs = dims.m * dims.n / 32;
    std::vector<uint32_t> a(32 * a_regs), b(32 * b_regs), c(32 * c_regs), meta(32, 0);
    for (std::vector<uint32_t>* regs : {&a, &b, &c})
      for (uint32_t& w : *regs) w = rng() % 8 == 0 ? 0 : static_cast<uint32_t>(rng());
    for (uint32_t& m : meta)
      for (int chunk = 0; chunk < 8; ++chunk) {
        const uint32_t first = rng() % 3, second = first + 1 + rng() % (3 - first);
        m |= (first | second << 2) << (chunk * 4);
      }
    std::optional<std::vector<uint32_t>> first_d;  // lane by lane, register by register
    for (const bool warp_order : {false, true}) {
      if (sparse && warp_order) continue;  // the sparse form takes each lane's own registers
      for (const bool baseline : {false, true}) {
        SCOPED_TRACE(std::string(simMmaName(kind)) + (warp_order ? " register by register" : " lane by lane") +
                     (baseline ? " baseline" : " vector"));
        std::optional<ScopedBaselineIsa> forced;
        if (baseline) forced.emplace();
        std::vector<std::unique_ptr<test::Guarded<uint32_t>>> held;
        auto place = [&](const std::vector<uint32_t>& words, size_t first, size_t count) {
          held.push_back(std::make_unique<test::Guarded<uint32_t>>(count));
          for (size_t i = 0; i < count; ++i) (*held.back())[i] = words[first + i];
          return held.back()->data();
        };
        SimMmaLane lanes[32];
        uint32_t* d_lanes[32];
        if (warp_order) {
          uint32_t* wa = place(a, 0, a.size());
          uint32_t* wb = place(b, 0, b.size());
          uint32_t* wc = place(c, 0, c.size());
          uint32_t* wd = place(std::vector<uint32_t>(c.size(), 0xDEADBEEF), 0, c.size());
          for (uint32_t l = 0; l < 32; ++l) {
            lanes[l] = SimMmaLane{wa + l, wb + l, wc + l, wd + l, 0, 32};
            d_lanes[l] = wd + l;
          }
        } else {
          // Lane l's register r is the warp's register r of lane l.
          auto lane = [](const std::vector<uint32_t>& words, size_t regs, uint32_t l) {
            std::vector<uint32_t> own(regs);
            for (size_t r = 0; r < regs; ++r) own[r] = words[r * 32 + l];
            return own;
          };
          for (uint32_t l = 0; l < 32; ++l) {
            uint32_t* d = place(std::vector<uint32_t>(c_regs, 0xDEADBEEF), 0, c_regs);
            lanes[l] = SimMmaLane{place(lane(a, a_regs, l), 0, a_regs), place(lane(b, b_regs, l), 0, b_regs),
                                  place(lane(c, c_regs, l), 0, c_regs), d, meta[l], 1};
            d_lanes[l] = d;
          }
        }
        ASSERT_EQ(simMma(kind, false, lanes, 100), "");
        std::vector<uint32_t> d(c.size());
        for (uint32_t l = 0; l < 32; ++l)
          for (size_t r = 0; r < c_regs; ++r) d[r * 32 + l] = d_lanes[l][r * (warp_order ? 32 : 1)];
        if (!first_d) first_d = d;
        EXPECT_EQ(d, *first_d);
      }
    }
  }
}

// Sparse metadata that names a chunk's columns twice or in falling order has no defined result.
TEST(SimMma, DisorderedSparseMetadataFailsTheLaunch) {
  SimMachine m(test::oneNvidiaCard(80));
  GpuRuntime& rt = m.runtime(Vendor::NVIDIA);
  std::vector<uint8_t> cols(16 * 16, 0x4);  // columns 0 and 1 of every chunk
  cols[5 * 16 + 9] = 0x1;                   // row 5, chunk 9: columns 1 then 0
  uint32_t* d_a = test::deviceCopy(rt, std::vector<uint32_t>(16 * 32, 1));
  uint32_t* d_b = test::deviceCopy(rt, std::vector<uint32_t>(64 * 8, 1));
  uint32_t* d_c = test::deviceCopy(rt, std::vector<uint32_t>(16 * 8, 0));
  uint8_t* d_cols = test::deviceCopy(rt, cols);
  uint32_t* d_d = test::deviceCopy(rt, std::vector<uint32_t>(16 * 8, 0));
  ASSERT_EQ(rt.launch(test::kMmaShapesKernel, LaunchShape{{1, 1, 1}, {32, 1, 1}, 0, nullptr},
                      test::MmaShapesArgs{MmaKind::kSpM16n8k64S8, d_a, d_cols, d_b, d_c, d_d, false}),
            0);
  EXPECT_EQ(rt.deviceSynchronize(), gpu_status::kLaunchFailure);
  EXPECT_NE(m.card(0).kernelFailure().find("mma.sp m16n8k64 s8: the sparsity metadata of row 5 names a chunk's columns"),
            std::string::npos)
      << m.card(0).kernelFailure();
}

}  // namespace
}  // namespace xk::sim_mma_test

namespace xk::sim_mma_test {
namespace {

// A tensor unit that miscomputes on one SM: every matrix instruction of a block placed there
// answers element 0 of its tile XOR-ed, and nothing else changes. At n = 32 each warp's tile takes
// one instruction; the two blocks run on SMs 0 and 1, the second computing the tiles of rows 16-31.
TEST(SimMma, AMiscomputingSmSpoilsOneWordOfEachTileItComputes) {
  Operands o = randomOperands(32, 7);
  const std::vector<int32_t> right = hostProduct(o, false);
  struct Case {
    const char* what;
    int sm;
    const char* kernel;
    std::vector<size_t> wrong;  // word indices, each XOR-ed with 0x10
  };
  const Case cases[] = {
      {"SM 1, every kernel", 1, "", {16 * 32 + 0, 16 * 32 + 8, 16 * 32 + 16, 16 * 32 + 24}},
      {"SM 0, this kernel", 0, test::kImmaGemmKernel.name, {0, 8, 16, 24}},
      {"SM 1, another kernel", 1, "otherKernel", {}},
      {"SM 5, which no block reaches", 5, "", {}},
  };
  for (const Case& c : cases) {
    SimMachineSpec spec = test::oneNvidiaCard(86);
    spec.cards[0].sm_count = 4;
    SimFault fault;
    fault.kind = SimFaultKind::sm_miscompute;
    fault.sm = c.sm;
    fault.kernel = c.kernel;
    fault.xor_mask = 0x10;
    spec.cards[0].faults.push_back(fault);
    SimMachine m(spec);
    std::vector<int32_t> got;
    ASSERT_EQ(runGemm(m, test::kImmaGemmKernel, o, false, &got), 0) << c.what;
    std::vector<int32_t> expected = right;
    for (size_t i : c.wrong) expected[i] ^= 0x10;
    EXPECT_EQ(got, expected) << c.what;
  }
}

}  // namespace
}  // namespace xk::sim_mma_test
