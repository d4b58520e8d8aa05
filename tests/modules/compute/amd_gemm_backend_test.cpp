/*
 * Runs the AMD GEMM backend and its known-answer instruction checks on simulated cards, with
 * faults injected so that chosen calls, copies or result words go wrong. AmdCard builds the
 * machine, selects device 0 and, unless told not to, creates the backend, which proves its
 * instructions before a test can ask it for a product. Tests then upload operands, run a product
 * and compare the download with a host result, or compare a refusal's kind and text. The
 * instruction-check tests skip backend creation, call the checks on the bare runtime and read the
 * verdict from a status record.
 */
#include "modules/compute/amd_gemm_backend.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "hal/sim/sim_runtime.h"
#include "modules/compute/amd_check_vocabulary.h"
#include "modules/compute/amd_instruction_checks.h"
#include "tests/support/sim_amd_card.h"

namespace xk::amd_gemm_backend_test {
namespace {

using P = GemmPrecision;

// The word index counts 32-bit elements of the 32 x 32 row-major output, so word 37 is reported as
// Out[1][5], because 37 = 1 * 32 + 5. A given value fixes the exact bits that land there; without
// one the tests only rely on that element coming out wrong.
SimFault wrongWord(const char* kernel, uint64_t word, std::optional<uint64_t> value = std::nullopt) {
  SimFault f;
  f.kind = SimFaultKind::wrong_word;
  f.kernel = kernel;
  f.word = word;
  f.set_value = value;
  return f;
}
constexpr uint64_t kHundred = 0x42C80000u;  // the float 100, which no known-answer element is

// nth counts from 1: failing hipMemcpy number 3 lets the two operand copies through and stops the
// output copy. The status must be nonzero, since upload and download treat 0 as success.
SimFault failsCall(const char* call, uint64_t nth) {
  SimFault f;
  f.kind = SimFaultKind::call_fails;
  f.call = simCallName(call);
  f.status = 2;
  f.nth = nth;
  return f;
}
// Names no kernel, so the first known-answer test of a family is the one that reports it: f16 on
// gfx11 and gfx12, f32 on gfx90a.
SimFault layoutFault() {
  SimFault f;
  f.kind = SimFaultKind::wrong_fragment_layout;
  return f;
}

using test::kCdnaProgram;

// One simulated AMD card, current on its runtime, and the backend creation's answer.
struct AmdCard {
  // With `create` false no backend is made (so no creation call counts toward a fault). `targets`:
  // the targets of the program's AMD code objects (empty: this program's own).
  explicit AmdCard(const std::string& gfx, std::vector<SimFault> faults = {}, bool create = true,
                   const std::string& targets = "") {
    machine = std::make_unique<SimMachine>(test::oneAmdCard(gfx, std::move(faults), targets));
    rt = &machine->runtime(Vendor::AMD);
    // Selected before creation, because creation already launches kernels on the runtime's current
    // device.
    rt->setDevice(0);
    if (create) made.emplace(createAmdGemmBackend(*rt));
  }
  // Valid only when `create` was true and creation succeeded: an empty `made` or a failed result
  // has no backend to dereference. Tests assert made->ok() first.
  AmdGemmBackend& backend() { return static_cast<AmdGemmBackend&>(*made->value()); }
  template <typename T>
  T* upload(const std::vector<T>& host) {
    void* p = nullptr;
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros need a function returning void. A
    // failed allocation is recorded and the test runs on.
    EXPECT_EQ(rt->malloc(&p, host.size() * sizeof(T)), 0);
    EXPECT_EQ(rt->memcpy(p, host.data(), host.size() * sizeof(T), CopyKind::HostToDevice), 0);
    allocations.push_back(p);
    return static_cast<T*>(p);
  }
  template <typename T>
  std::vector<T> download(const T* device, size_t count) {
    std::vector<T> host(count);
    EXPECT_EQ(rt->memcpy(host.data(), device, count * sizeof(T), CopyKind::DeviceToHost), 0);
    return host;
  }
  // Clearing the list makes a second call harmless, so a test may free early to read the leak
  // report and the destructor can still call this.
  void freeAll() {
    for (void* p : allocations) rt->free(p);
    allocations.clear();
  }
  ~AmdCard() {
    // The backend goes first, while the buffers it was given and the runtime it was created on
    // still exist. The machine, which owns that runtime, is destroyed after this body as a member.
    made.reset();
    freeAll();
  }
  std::unique_ptr<SimMachine> machine;
  // Points into `machine` and is valid no longer than it.
  GpuRuntime* rt = nullptr;
  // Empty when `create` is false; otherwise holds either the backend or the error that creation
  // ended with.
  std::optional<Result<std::unique_ptr<IBlasBackend>>> made;
  std::vector<void*> allocations;
};

// Flattens the capability answers into one line so a whole family can be compared with a single
// string. A card with FP32 alone and both exact checks observed gives "fp32 | fp64-observed
// fp32-observed". Certified is asked before observed, so a backend that answers yes to both shows
// as certified.
std::string supportRow(const IBlasBackend& b) {
  std::string s;
  for (P p : {P::fp32, P::tf32, P::fp16, P::bf16, P::fp8e4m3, P::fp8e5m2})
    if (b.supportsFloatGemm(p)) s += std::string(precisionName(p)) + " ";
  s += b.supportsInt8() ? "| int8 " : "| ";
  s += b.supportsInt4() ? "int4 " : "";
  s += b.fp64ExactCertified() ? "fp64-certified " : b.fp64ExactObserved() ? "fp64-observed " : "fp64-none ";
  s += b.fp32ExactCertified() ? "fp32-certified" : b.fp32ExactObserved() ? "fp32-observed" : "fp32-none";
  return s;
}

TEST(AmdGemmBackend, WhatEachFamilyRunsAndHowItsExactChecksCount) {
  const struct {
    const char* gfx;
    const char* row;
    std::string targets;
  } cases[] = {
      {"gfx1100", "fp32 fp16 bf16 | int8 int4 fp64-certified fp32-certified", ""},
      {"gfx1102", "fp32 fp16 bf16 | int8 int4 fp64-certified fp32-certified", ""},
      {"gfx1201", "fp32 fp16 bf16 fp8e4m3 | int8 int4 fp64-observed fp32-observed", ""},
      {"gfx1030", "fp32 | fp64-observed fp32-observed", ""},
      // Where the program carries their code: the matrix-core families, every precision on MFMA.
      {"gfx942", "fp32 fp16 bf16 fp8e4m3 | int8 fp64-none fp32-none", kCdnaProgram},
      {"gfx90a", "fp32 fp16 bf16 | int8 fp64-none fp32-none", kCdnaProgram},
      {"gfx908", "fp32 fp16 bf16 | int8 fp64-observed fp32-none", kCdnaProgram},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.gfx);
    AmdCard card(c.gfx, {}, true, c.targets);
    // Has to stop the test on failure, since the lines below go through backend().
    ASSERT_TRUE(card.made->ok()) << card.made->error().context;
    EXPECT_EQ(supportRow(card.backend()), c.row);
    EXPECT_EQ(card.backend().arch_name, c.gfx);
    EXPECT_EQ(card.backend().int4RefusalNote(), "");
    EXPECT_FALSE(card.backend().observes(P::fp16));
    EXPECT_EQ(card.backend().backendNote(), "");
    EXPECT_FALSE(card.backend().exactKernelCode(P::int8).available);
  }
}

// The same card is created successfully elsewhere in these tests when kCdnaProgram supplies its
// targets; with the default targets there is no code for it, and creation must say so as
// unsupported, not as a failed check.
TEST(AmdGemmBackend, ACardWithoutCodeObjectsIsUnsupported) {
  AmdCard card("gfx90a");
  ASSERT_FALSE(card.made->ok());
  EXPECT_EQ(card.made->error().kind, FailureKind::unsupported);
  EXPECT_EQ(card.made->error().context, "this build carries no gemm check kernels for gfx90a");
}

// The known-answer tests run in order (gfx12: 8, 9, 12, then 10, then 11; gfx11: 4, 5, then 6,
// then 7; gfx94x: 3, 13, 14, 18, then 17; gfx90a: 3, 13, 14, then 16; gfx908: 3, 13, 15, then 16);
// each row breaks one kernel, and the first test that meets it decides.
TEST(AmdGemmBackend, CreationProvesEachChosenInstructionInOrder) {
  // The tail that an inconclusive creation error must end with. It starts with the closing
  // parenthesis of the failure detail, so it overlaps by one character the contexts that are
  // spelled out up to "is right)".
  const std::string layout_note =
      "): the instruction's fragment layout is unverified on this family, so a wrong product of this tool's "
      "kernel cannot be told from the card computing wrong -- not checked";
  const struct {
    const char* gfx;
    std::vector<SimFault> faults;
    FailureKind kind;
    std::string context;
    std::string targets = "";
  } cases[] = {
      {"gfx1201", {layoutFault()}, FailureKind::inconclusive,
       "the gemm check's own known-answer test failed on this gfx1201 (wmma f16 16x16x16 (gfx12): "},
      {"gfx1100", {layoutFault()}, FailureKind::inconclusive,
       "the gemm check's own known-answer test failed on this gfx1100 (wmma f16 16x16x16 (gfx11): "},
      {"gfx1201", {wrongWord("gemmTileWmma12Fp8", 37, kHundred)}, FailureKind::inconclusive,
       "the gemm check's own known-answer test failed on this gfx1201 (wmma fp8 16x16x16 (gfx12): 1 of 1024 "
       "elements wrong, first Out[1][5] = "},
      {"gfx1201", {wrongWord("gemmTileWmma12I8", 37)}, FailureKind::inconclusive,
       "the gemm check's own known-answer test failed on this gfx1201 (wmma iu8 16x16x16 (gfx12): 1 of 1024 "
       "elements wrong, first Out[1][5] = "},
      {"gfx1100", {wrongWord("gemmTileWmma11Bf16", 0, kHundred)}, FailureKind::inconclusive,
       "the gemm check's own known-answer test failed on this gfx1100 (wmma bf16 16x16x16 (gfx11): 1 of 1024 "
       "elements wrong, first Out[0][0] = 100.000000 where -5 is right)"},
      {"gfx1201", {failsCall("hipLaunchKernel", 2)}, FailureKind::cuda_error,
       "the gemm check's known-answer test: the gemm kernel launch: "},
      {"gfx90a", {layoutFault()}, FailureKind::inconclusive,
       "the gemm check's own known-answer test failed on this gfx90a (mfma f32 16x16x4: ", kCdnaProgram},
      {"gfx942", {wrongWord("gemmTileMfmaFp8", 37, kHundred)}, FailureKind::inconclusive,
       "the gemm check's own known-answer test failed on this gfx942 (mfma fp8 16x16x32: 1 of 1024 "
       "elements wrong, first Out[1][5] = ",
       kCdnaProgram},
      {"gfx942", {wrongWord("gemmTileMfmaI8K32", 37)}, FailureKind::inconclusive,
       "the gemm check's own known-answer test failed on this gfx942 (mfma i8 16x16x32: 1 of 1024 "
       "elements wrong, first Out[1][5] = ",
       kCdnaProgram},
      {"gfx90a", {wrongWord("gemmTileMfmaI8K16", 37)}, FailureKind::inconclusive,
       "the gemm check's own known-answer test failed on this gfx90a (mfma i8 16x16x16: 1 of 1024 "
       "elements wrong, first Out[1][5] = ",
       kCdnaProgram},
      {"gfx908", {wrongWord("gemmTileMfmaBf16K8", 0, kHundred)}, FailureKind::inconclusive,
       "the gemm check's own known-answer test failed on this gfx908 (mfma bf16 16x16x8: 1 of 1024 "
       "elements wrong, first Out[0][0] = 100.000000 where -5 is right)",
       kCdnaProgram},
      {"gfx90a", {wrongWord("gemmTileMfmaBf16", 0, kHundred)}, FailureKind::inconclusive,
       "the gemm check's own known-answer test failed on this gfx90a (mfma bf16 16x16x16: 1 of 1024 "
       "elements wrong, first Out[0][0] = 100.000000 where -5 is right)",
       kCdnaProgram},
  };
  // Contexts are prefixes: several stop at "= " or earlier because the wrong value that follows
  // depends on the simulated fault. Only rows that fix the value at 100 and the element at
  // Out[0][0] spell out the whole detail.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    AmdCard card(c.gfx, c.faults, true, c.targets);
    ASSERT_FALSE(card.made->ok());
    EXPECT_EQ(card.made->error().kind, c.kind);
    // rfind with position 0 can match only at the start, so this tests for a prefix without
    // searching the rest of the text.
    EXPECT_EQ(card.made->error().context.rfind(c.context, 0), 0u) << card.made->error().context;
    // A failed launch is cuda_error and says nothing about the product, so the note on an
    // unverified layout is expected only for wrong results.
    if (c.kind == FailureKind::inconclusive) {
      const std::string& text = card.made->error().context;
      EXPECT_EQ(text.substr(text.size() - layout_note.size()), layout_note);
    }
    card.freeAll();
    // Nothing was uploaded in this test, so an entry here would be memory that the failed creation
    // did not release.
    EXPECT_EQ(card.machine->leakReport(), std::vector<std::string>{});
  }
}

// INT4 is the exception to the rule that a failed known-answer test fails creation. The backend is
// still made and INT8 stays, while supportsInt4 turns false, the note carries the reason and a
// later gemmInt4 call is refused.
TEST(AmdGemmBackend, AWrongInt4ProductTakesOnlyInt4Away) {
  for (const char* gfx : {"gfx1100", "gfx1201"}) {
    SCOPED_TRACE(gfx);
    // The output is integer here, so the fault writes a plain 100 and not the float bits in
    // kHundred. The note still prints it as 100.000000.
    AmdCard card(gfx, {wrongWord(std::string(gfx) == "gfx1100" ? "gemmTileWmma11I4" : "gemmTileWmma12I4", 37, 100)});
    ASSERT_TRUE(card.made->ok()) << card.made->error().context;
    const AmdGemmBackend& b = card.backend();
    EXPECT_FALSE(b.supportsInt4());
    EXPECT_TRUE(b.supportsInt8());
    const std::string name = std::string(gfx) == "gfx1100" ? "wmma iu4 16x16x16 (gfx11)" : "wmma iu4 16x16x16 (gfx12)";
    // Taken from the operands' own expected product, so the text follows any change to them. Index
    // 37 is row 1, column 5 of the 32 x 32 result.
    const int32_t right = amd_mma::makeKnownAnswerOperands().c[37];
    EXPECT_EQ(b.int4RefusalNote(), "INT4 not checked: the gemm check's own known-answer test of it failed on this " +
                                       std::string(gfx) + " (" + name +
                                       ": 1 of 1024 elements wrong, first Out[1][5] = 100.000000 where " +
                                       std::to_string(right) + " is right), so a wrong INT4 product of this tool's "
                                       "kernel cannot be told from the card computing wrong");
    // Null operands are enough, because the missing instruction must be noticed before they are
    // used.
    const Result<Unit> r = card.backend().gemmInt4(32, nullptr, nullptr, nullptr);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FailureKind::cuda_error);
    EXPECT_EQ(r.error().context, "INT4 GEMM asked of " + std::string(gfx) + ", which has no INT4 matrix instruction");
  }
}

// All operands are null, so a refusal that moved behind the first copy or launch would show up as
// a different error. Unsupported float precisions give unsupported and bad sizes inconclusive,
// while a missing INT8, INT4 or FP64 path gives cuda_error.
TEST(AmdGemmBackend, RefusalsComeBeforeAnyDeviceWork) {
  AmdCard gfx11("gfx1100"), gfx10("gfx1030"), gfx90a("gfx90a", {}, true, kCdnaProgram);
  ASSERT_TRUE(gfx11.made->ok());
  ASSERT_TRUE(gfx10.made->ok());
  ASSERT_TRUE(gfx90a.made->ok()) << gfx90a.made->error().context;
  // The calls run while this table is built; the loop below only compares their results. Sizes 0
  // and -32 leave no remainder when divided by 32 and are refused all the same, so the size rule
  // must also require a positive n.
  const struct {
    Result<Unit> r;
    FailureKind kind;
    const char* context;
  } cases[] = {
      {gfx11.backend().gemm(P::tf32, 32, nullptr, nullptr, nullptr), FailureKind::unsupported,
       "the AMD gemm check runs no tf32 on gfx1100"},
      {gfx11.backend().gemm(P::fp8e5m2, 32, nullptr, nullptr, nullptr), FailureKind::unsupported,
       "the AMD gemm check runs no fp8e5m2 on gfx1100"},
      {gfx11.backend().gemm(P::fp8e4m3, 32, nullptr, nullptr, nullptr), FailureKind::unsupported,
       "the AMD gemm check runs no fp8e4m3 on gfx1100"},
      {gfx11.backend().gemm(P::fp16, 48, nullptr, nullptr, nullptr), FailureKind::inconclusive,
       "n = 48 is not a multiple of 32, the check's tile and K"},
      {gfx11.backend().gemmInt8(0, nullptr, nullptr, nullptr), FailureKind::inconclusive,
       "n = 0 is not a multiple of 32, the check's tile and K"},
      {gfx11.backend().gemmFp64(-32, nullptr, nullptr, nullptr), FailureKind::inconclusive,
       "n = -32 is not a multiple of 32, the check's tile and K"},
      {gfx10.backend().gemmInt8(32, nullptr, nullptr, nullptr), FailureKind::cuda_error,
       "INT8 GEMM asked of gfx1030, which has no INT8 matrix instruction"},
      {gfx10.backend().gemm(P::fp16, 32, nullptr, nullptr, nullptr), FailureKind::unsupported,
       "the AMD gemm check runs no fp16 on gfx1030"},
      {gfx90a.backend().gemmFp64(32, nullptr, nullptr, nullptr), FailureKind::cuda_error,
       "FP64 GEMM asked of gfx90a, where this version runs no FP64 check"},
      {gfx90a.backend().gemmInt4(32, nullptr, nullptr, nullptr), FailureKind::cuda_error,
       "INT4 GEMM asked of gfx90a, which has no INT4 matrix instruction"},
      {gfx90a.backend().gemm(P::fp8e4m3, 32, nullptr, nullptr, nullptr), FailureKind::unsupported,
       "the AMD gemm check runs no fp8e4m3 on gfx90a"},
  };
  for (const auto& c : cases) {
    ASSERT_FALSE(c.r.ok()) << c.context;
    EXPECT_EQ(c.r.error().kind, c.kind) << c.context;
    EXPECT_EQ(c.r.error().context, c.context);
  }
}

// Column-major n x n products with small integer entries, against the host's.
TEST(AmdGemmBackend, ProductsAreColumnMajorCEqualsAB) {
  // Two tiles of 32 per side, so a mistake in how tiles are placed shows, which a single-tile
  // product would hide.
  const int n = 64;
  const size_t count = size_t{n} * n;
  std::vector<float> a(count), b(count);
  for (size_t i = 0; i < count; ++i) {
    // Entries of a lie in -2..2 and those of b in -1..1, which each tested format, INT4 included,
    // holds exactly. No sum exceeds 64 * 2 * 1 = 128, so results can be compared for equality. The
    // remainder is cast to int before subtracting, because an unsigned 0 - 2 would wrap.
    a[i] = static_cast<float>(static_cast<int>(i * 7 % 5) - 2);
    b[i] = static_cast<float>(static_cast<int>(i * 11 % 3) - 1);
  }
  std::vector<double> right(count);
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) {
      double s = 0;
      // Column-major: row i, column k is at i + k * n. With the rows and columns of a swapped the
      // sums differ, since its pattern is not symmetric.
      for (int k = 0; k < n; ++k) s += double{a[size_t(i + k * n)]} * b[size_t(k + j * n)];
      right[size_t(i + j * n)] = s;
    }
  // The same values in the other element types, so the one host product serves as the answer for
  // each of them.
  std::vector<int8_t> a8(a.begin(), a.end()), b8(b.begin(), b.end());
  std::vector<double> ad(a.begin(), a.end()), bd(b.begin(), b.end());
  for (const char* gfx : {"gfx1100", "gfx1201", "gfx1030", "gfx942", "gfx90a", "gfx908"}) {
    AmdCard card(gfx, {}, true, kCdnaProgram);
    ASSERT_TRUE(card.made->ok()) << card.made->error().context;
    IBlasBackend& be = card.backend();
    for (P p : {P::fp32, P::fp16, P::bf16, P::fp8e4m3}) {
      if (!be.supportsFloatGemm(p)) continue;
      SCOPED_TRACE(std::string(gfx) + " " + precisionName(p));
      // Filled with -1 so that an output nobody wrote fails: the right value of element 0 is 1.
      float* c = card.upload(std::vector<float>(count, -1.0f));
      // Operands and output are float at each precision; narrowing to the tested format is the
      // backend's work. These uploads are released when the card goes out of scope.
      const Result<Unit> r = be.gemm(p, n, card.upload(a), card.upload(b), c);
      ASSERT_TRUE(r.ok()) << r.error().context;
      const std::vector<float> out = card.download(c, count);
      // Widened to double only to share the expected table; there is no tolerance.
      EXPECT_EQ(std::vector<double>(out.begin(), out.end()), right);
    }
    SCOPED_TRACE(gfx);
    if (be.fp64ExactCertified() || be.fp64ExactObserved()) {
      double* c64 = card.upload(std::vector<double>(count, -1.0));
      ASSERT_TRUE(be.gemmFp64(n, card.upload(ad), card.upload(bd), c64).ok());
      EXPECT_EQ(card.download(c64, count), right);
    }
    if (be.supportsInt8()) {
      // INT4 takes the same one-entry-per-byte operands as INT8, and the packing happens behind
      // the call. The output stays 32-bit in both cases.
      for (bool int4 : {false, true}) {
        if (int4 && !be.supportsInt4()) continue;
        int32_t* c32 = card.upload(std::vector<int32_t>(count, -1));
        const Result<Unit> r = int4 ? be.gemmInt4(n, card.upload(a8), card.upload(b8), c32)
                                    : be.gemmInt8(n, card.upload(a8), card.upload(b8), c32);
        ASSERT_TRUE(r.ok()) << r.error().context;
        const std::vector<int32_t> out = card.download(c32, count);
        EXPECT_EQ(std::vector<double>(out.begin(), out.end()), right) << (int4 ? "int4" : "int8");
      }
    }
  }
}

TEST(AmdGemmBackend, IdentityProductsComeBackUnchangedThroughTheTransposition) {
  const int n = 32;
  std::vector<float> identity(size_t{n} * n, 0.0f), b(size_t{n} * n);
  for (int i = 0; i < n; ++i) identity[size_t(i * n + i)] = 1.0f;
  // Values run from -6 to 6, which fp8e4m3 holds without rounding. As 32 is no multiple of 13 the
  // matrix is not symmetric: element (1,0) is -5 while (0,1), at index 32, is 32 % 13 - 6 = 0, so
  // a result left transposed is noticed.
  for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<float>(static_cast<int>(i % 13) - 6);
  AmdCard card("gfx1201");
  ASSERT_TRUE(card.made->ok());
  for (P p : {P::fp16, P::bf16, P::fp8e4m3}) {
    SCOPED_TRACE(precisionName(p));
    float* c = card.upload(std::vector<float>(b.size(), 0.0f));
    ASSERT_TRUE(card.backend().gemm(p, n, card.upload(identity), card.upload(b), c).ok());
    EXPECT_EQ(card.download(c, b.size()), b);  // I · B = B
    ASSERT_TRUE(card.backend().gemm(p, n, card.upload(b), card.upload(identity), c).ok());
    EXPECT_EQ(card.download(c, b.size()), b);  // B · I = B
  }
}

TEST(AmdGemmBackend, AnInputCopyThatSucceedsWithoutArrivingIsCaught) {
  SimFault drop;
  drop.kind = SimFaultKind::drop_copy;
  drop.copy_kind = 2;  // every device-to-host copy takes its time and moves nothing
  AmdCard card("gfx1100", {drop}, false);
  // Built directly, because the creation function would run known-answer tests that need copies to
  // the host themselves. Declared after the card, so it is destroyed before the runtime it uses.
  AmdGemmBackend backend(*card.rt, "gfx1100");
  const std::vector<float> ones(32 * 32, 1.0f);
  const Result<Unit> r = backend.gemm(P::fp16, 32, card.upload(ones), card.upload(ones), card.upload(ones));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, FailureKind::cuda_error);
  EXPECT_EQ(r.error().context, "the input copy to the host returned success and did not arrive");
}

// The floating-point test's boundary, the integer test's exactness and the status record.
TEST(AmdInstructionChecks, AnElementIsWrongPastAQuarterOrWhenNotANumberAndIntegersAreExact) {
  const int32_t right = amd_mma::makeKnownAnswerOperands().c[37];
  // Copies the float's bits unchanged and zero-extends them to the fault's 64-bit value.
  auto bitsOf = [](float f) {
    uint32_t u;
    std::memcpy(&u, &f, 4);
    return uint64_t{u};
  };
  // A difference of exactly 0.25 still passes on either side, and 1/1024 more does not. NaN
  // compares false with everything, so a plain "difference greater than 0.25" would let it
  // through; its row keeps that from happening.
  const struct {
    uint64_t word;
    bool wrong;
  } float_cases[] = {{bitsOf(static_cast<float>(right) + 0.25f), false},
                     {bitsOf(static_cast<float>(right) - 0.25f), false},
                     {bitsOf(static_cast<float>(right) + 0.25f + 1.0f / 1024), true},
                     {0x7FC00000u, true},
                     {0x7F800000u, true},
                     {0x7F7F7F7Fu, true}};
  for (const auto& c : float_cases) {
    SCOPED_TRACE(c.word);
    AmdCard card("gfx1100", {wrongWord("gemmTileWmma11F16", 37, c.word)}, false);
    const amd_mma::KnownAnswerOperands ops = amd_mma::makeKnownAnswerOperands();
    // Starts with a stale note and error, to show that a completed check overwrites the one and
    // clears the other.
    amd_mma::KnownAnswerStatus status{std::string("left over"), Error{FailureKind::timeout, "left over"}};
    const int index = 4;
    // Success here means only that the check ran. The verdict is in the note: empty for a right
    // product, text for a wrong one.
    ASSERT_TRUE(amd_mma::floatGemmInstructionCheck(*card.rt, 4, {&ops, &status, &index}).ok());
    ASSERT_TRUE(status.note.has_value());
    EXPECT_FALSE(status.error.has_value());
    EXPECT_EQ(!status.note->empty(), c.wrong) << *status.note;
  }
  // Off by one must already count as wrong for integers. Casting through uint32_t keeps a negative
  // value to 32 bits: -4 becomes 0xFFFFFFFC and is not sign-extended into the upper half of the
  // 64-bit value.
  AmdCard card("gfx1100", {wrongWord("gemmTileWmma11I8", 37, static_cast<uint64_t>(static_cast<uint32_t>(right + 1)))},
               false);
  const amd_mma::KnownAnswerOperands ops = amd_mma::makeKnownAnswerOperands();
  amd_mma::KnownAnswerStatus status;
  const int fields[6] = {1, 4, 5, 0, 6, 7};
  ASSERT_TRUE(amd_mma::intGemmInstructionCheck(*card.rt, 6, {&ops, &status, fields}).ok());
  EXPECT_EQ(*status.note, "wmma iu8 16x16x16 (gfx11): 1 of 1024 elements wrong, first Out[1][5] = " +
                              std::to_string(right + 1) + ".000000 where " + std::to_string(right) + " is right");
}

// A wrong table index is the caller's mistake and is returned as an error, unlike a failed check,
// which is reported through the status. The status must keep what it held.
TEST(AmdInstructionChecks, AnIndexOutsideTheTableLeavesTheStatusAlone) {
  AmdCard card("gfx1100", {}, false);
  const amd_mma::KnownAnswerOperands ops = amd_mma::makeKnownAnswerOperands();
  amd_mma::KnownAnswerStatus status{std::string("kept"), std::nullopt};
  const int index = 6;
  for (unsigned i : {0u, 1u, 2u, 6u, 7u, 10u, 11u, 19u}) {
    const Result<Unit> r = amd_mma::floatGemmInstructionCheck(*card.rt, i, {&ops, &status, &index});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FailureKind::unsupported);
    EXPECT_EQ(r.error().context, "not a floating-point instruction of the gemm check");
  }
  // Index 6 is an integer entry and 4 a floating-point one, so each function refuses the other's.
  // Entries 7 and 11 are refused by both.
  for (unsigned i : {0u, 4u, 7u, 8u, 11u, 12u, 19u}) {
    const Result<Unit> r = amd_mma::intGemmInstructionCheck(*card.rt, i, {&ops, &status, &index});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().context, "not an integer instruction of the gemm check");
  }
  EXPECT_EQ(status.note, std::string("kept"));
  EXPECT_FALSE(status.error.has_value());
}

// When a runtime call fails the check still returns success, but drops the earlier note and stores
// the error. An absent note therefore means no verdict, which differs from the empty note of a
// pass.
TEST(AmdInstructionChecks, AFailedStepLeavesNoNoteAndReleasesEverything) {
  const struct {
    const char* call;
    uint64_t nth;
    bool integer;
    const char* context;
  } cases[] = {
      {"hipMemcpy", 3, false, "the output copy to the host: "},  // two operand copies come first
      {"hipMemcpy", 1, true, "the operand copy to the device: "},
      {"hipMemset", 1, true, "hipMemset: "},
      {"hipMalloc", 2, true, "hipMalloc: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.context);
    AmdCard card("gfx1100", {failsCall(c.call, c.nth)}, false);
    GpuRuntime& rt = *card.rt;
    const amd_mma::KnownAnswerOperands ops = amd_mma::makeKnownAnswerOperands();
    amd_mma::KnownAnswerStatus status{std::string("earlier"), std::nullopt};
    const int fields[6] = {1, 4, 5, 0, 6, 7};
    const int index = 4;
    const Result<Unit> r = c.integer ? amd_mma::intGemmInstructionCheck(rt, 6, {&ops, &status, fields})
                                     : amd_mma::floatGemmInstructionCheck(rt, 4, {&ops, &status, &index});
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(status.note.has_value());
    ASSERT_TRUE(status.error.has_value());
    EXPECT_EQ(status.error->kind, FailureKind::cuda_error);
    EXPECT_EQ(status.error->context.rfind(c.context, 0), 0u) << status.error->context;
    // Read while the card is still alive. Failing the second hipMalloc is the telling case: the
    // first buffer already exists and has to be released on the way out.
    EXPECT_EQ(card.machine->leakReport(), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace xk::amd_gemm_backend_test
