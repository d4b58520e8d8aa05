/*
 * Launches a matrix product on the device and proves its result from the host. The proof fills C
 * with a marker byte, runs the product, has a second kernel count the outputs left unwritten, then
 * reads back 16 rows each of A, B and C and recomputes 256 outputs in double precision. Steps run
 * in that order and the first failure ends the proof with its text. The launcher also serves
 * callers that bring their own stream and do their own waiting.
 */
#include "modules/soak/amd/own_gemm.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "core/result.h"
#include "modules/check_toolkit.h"
#include "modules/compute/fp16_ladder_kernels.h"

namespace xk {
namespace own_gemm {

namespace {

constexpr int kThreads = 256;
constexpr int kCountBlocks = 1024;
constexpr int kSamples = 16;

float floatAt(const uint8_t* p) {
  float f;
  std::memcpy(&f, p, 4);
  return f;
}
uint16_t halfAt(const uint8_t* p) {
  uint16_t h;
  std::memcpy(&h, p, 2);
  return h;
}

}  // namespace

// Spreads the samples over 128-row tiles: i picks the tile, from the first to the last, and the
// other terms a place from 0 to 127 inside it. The first eight rows are even and the last eight
// odd. For n = 1024, i = 0 gives row 0, i = 7 gives 112 + 384 + 10 = 506 and i = 15 gives 240 +
// 896 + 12 - 127 = 1021.
int32_t sampleRow(int32_t i, int32_t n) {
  const int32_t b = i >= 8 ? 1 : 0;
  return 16 * i + 128 * ((n / 128 - 1) * i / 15) + 2 * ((3 * i + b) % 8) - 127 * b;
}

int32_t sampleColumn(int32_t j, int32_t n) {
  // An n under 256 (fp32 at 128) keeps the columns of n = 256, inside the matrix.
  const int32_t tiles = std::max(0, n / 256 - 1);
  // The first three terms equal 16 * (j / 4) + 64 * (j % 4) + (7 * j) % 16, a place from 0 to 255
  // in a 256-column tile, and the last picks the tile. For n = 1024, j = 1 gives 71 and j = 15
  // gives 249 + 768 = 1017.
  return 64 * j - 240 * (j / 4) + (7 * j) % 16 + 256 * (tiles * j / 15);
}

double widenInput(OwnGemmPrec prec, const uint8_t* row, int64_t k) {
  switch (prec) {
    // A bf16 value is the upper half of a binary32 one, so the shift widens it exactly.
    case OwnGemmPrec::bf16: return bitsFloat(uint32_t{halfAt(row + 2 * k)} << 16);
    case OwnGemmPrec::fp16: return halfBitsToFloat(halfAt(row + 2 * k));
    case OwnGemmPrec::fp32: return floatAt(row + 4 * k);
    case OwnGemmPrec::int8: return static_cast<int8_t>(row[k]);
  }
  return 0;
}

double widenOutput(OwnGemmPrec prec, const uint8_t* row, int64_t k) {
  if (prec != OwnGemmPrec::int8) return widenInput(prec, row, k);
  // Products of int8 are summed into 32-bit integers, which a double holds exactly.
  int32_t v;
  std::memcpy(&v, row + 4 * k, 4);
  return v;
}

DotReference fp64DotReference(OwnGemmPrec prec, const uint8_t* a_row, const uint8_t* b_row, int32_t n) {
  DotReference r;
  for (int32_t k = 0; k < n; ++k) {
    const double p = widenInput(prec, a_row, k) * widenInput(prec, b_row, k);
    r.value += p;
    // Large terms of opposite sign can cancel to a small value, so the rounding allowance is
    // scaled by this sum and not by the result.
    r.abs_sum += std::fabs(p);
  }
  return r;
}

std::string checkOwnGemmSamples(OwnGemmPrec prec, int32_t n, const uint8_t* a, const uint8_t* b, const uint8_t* c) {
  const size_t in_row = static_cast<size_t>(n) * inputBytes(prec);
  const size_t out_row = static_cast<size_t>(n) * outputBytes(prec);
  // Half a unit in the last place of the output format, relative to the value: the error of the
  // final rounding to bf16 or fp16. The other precisions have no such narrowing step.
  const double u = prec == OwnGemmPrec::bf16 ? std::ldexp(1.0, -8) : prec == OwnGemmPrec::fp16 ? std::ldexp(1.0, -11) : 0;
  for (int32_t i = 0; i < kSamples; ++i) {
    for (int32_t j = 0; j < kSamples; ++j) {
      const DotReference ref = fp64DotReference(prec, a + i * in_row, b + j * in_row, n);
      const size_t column = static_cast<size_t>(sampleColumn(j, n));
      const double m = widenOutput(prec, c + i * out_row, static_cast<int64_t>(column));
      // The first term allows for fp32 accumulation and the second for the final rounding. For n =
      // 1024 the factor on the magnitude sum is 2048 / 2^24, about 0.00012. Integer products must
      // match exactly.
      const double tolerance =
          prec == OwnGemmPrec::int8 ? 0 : ref.abs_sum * (2.0 * n * std::ldexp(1.0, -24)) + std::fabs(ref.value) * u;
      // The negated comparison also rejects a NaN tolerance, which a plain greater-than would let
      // pass.
      const bool bad = !std::isfinite(m) || !std::isfinite(ref.value) ||
                       (prec == OwnGemmPrec::int8 ? m != ref.value : !(std::fabs(m - ref.value) <= tolerance));
      if (!bad) continue;
      char text[160];
      std::snprintf(text, sizeof text, "C[%d][%zu] = %.9g against the FP64 reference %.9g (tolerance %.3g)",
                    sampleRow(i, n), column, m, ref.value, tolerance);
      return text;
    }
  }
  return "";
}

std::string ownGemmFailureText(GpuRuntime& rt, const std::string& text, int code) {
  const std::string name = rt.errorName(code);
  return text + " (" + errorText(name.empty() ? nullptr : name.c_str(), "hip", code) + ")";
}

int launchOwnGemm(GpuRuntime& rt, OwnGemmPrec prec, int32_t n, const void* a, const void* b, void* c,
                  GpuStream stream) {
  // Drops an error left by an earlier call, so that the one returned at the end belongs to this
  // launch. Success only means that the launch was accepted; a fault while running shows at the
  // caller's next synchronize.
  rt.getLastError();
  LaunchShape shape;
  shape.block = Dim3{kThreads, 1, 1};
  shape.stream = stream;
  if (prec == OwnGemmPrec::fp32) {
    shape.grid = Dim3{static_cast<uint32_t>(n / 128), static_cast<uint32_t>(n / 128), 1};
    rt.launch(kSgemmTnKernel, shape,
              SgemmTnArgs{static_cast<const float*>(a), static_cast<const float*>(b), static_cast<float*>(c), n, n});
  } else {
    // The divisions drop a remainder, so n must be a multiple of 256 here and of 128 for fp32, or
    // part of C gets no block.
    shape.grid = Dim3{static_cast<uint32_t>(n / 256), static_cast<uint32_t>(n / 128), 1};
    const KernelInfo& k = prec == OwnGemmPrec::fp16   ? kGemmWmmaF16Kernel
                          : prec == OwnGemmPrec::bf16 ? kGemmWmmaBf16Kernel
                                                      : kGemmWmmaI8Kernel;
    // The row length in 16-byte units: 1024 fp16 elements are 2048 bytes, or 128 units.
    const int32_t row = static_cast<int32_t>(static_cast<int64_t>(n) * inputBytes(prec) / 16);
    rt.launch(k, shape, GemmWmmaArgs{static_cast<const uint32_t*>(a), static_cast<const uint32_t*>(b), c, n, row});
  }
  return rt.getLastError();
}

std::string runOwnGemm(GpuRuntime& rt, OwnGemmPrec prec, int32_t n, const void* a, const void* b, void* c) {
  const uint64_t outputs = static_cast<uint64_t>(n) * static_cast<uint64_t>(n);
  const uint32_t out_bytes = outputBytes(prec);
  // Without the prefill, a correct result left in C by an earlier run could pass for this one's.
  if (int st = rt.memset(c, kUnwrittenOutputByte, outputs * out_bytes)) {
    return ownGemmFailureText(rt, "the output prefill was refused", st);
  }
  if (int st = launchOwnGemm(rt, prec, n, a, b, c, nullptr)) return ownGemmFailureText(rt, "the launch failed", st);
  if (int st = rt.deviceSynchronize()) return ownGemmFailureText(rt, "the kernel faulted", st);

  void* counter = nullptr;
  if (int st = rt.malloc(&counter, sizeof(uint64_t))) {
    rt.getLastError();
    return ownGemmFailureText(rt, "a counter allocation failed", st);
  }
  uint64_t unwritten = 0;
  // From here errors are gathered in `st` instead of returned, so that the counter is freed on
  // each path.
  int st = rt.memset(counter, 0, sizeof(uint64_t));
  if (st == gpu_status::kSuccess) {
    rt.getLastError();
    LaunchShape shape;
    shape.grid = Dim3{kCountBlocks, 1, 1};
    shape.block = Dim3{kThreads, 1, 1};
    rt.launch(kCountUnwrittenKernel, shape,
              CountUnwrittenArgs{static_cast<const uint8_t*>(c), outputs, static_cast<int32_t>(out_bytes),
                                 static_cast<uint64_t*>(counter)});
    st = rt.getLastError();
    if (st == gpu_status::kSuccess) st = rt.memcpy(&unwritten, counter, sizeof unwritten, CopyKind::DeviceToHost);
  }
  rt.free(counter);
  if (st != gpu_status::kSuccess) return ownGemmFailureText(rt, "the unwritten-output count failed", st);
  // No more outputs can be missing than exist, so a larger number is not a real count.
  if (unwritten > outputs) return "the unwritten-output count never came back from the device";
  if (unwritten > 0) {
    return std::to_string(unwritten) + " of the " + std::to_string(outputs) + " outputs were never written";
  }

  const size_t in_row = static_cast<size_t>(n) * inputBytes(prec);
  const size_t out_row = static_cast<size_t>(n) * out_bytes;
  std::vector<uint8_t> ha(kSamples * in_row), hb(kSamples * in_row), hc(kSamples * out_row);
  const auto* da = static_cast<const uint8_t*>(a);
  const auto* db = static_cast<const uint8_t*>(b);
  const auto* dc = static_cast<const uint8_t*>(c);
  // Copies 48 rows instead of three whole matrices: at n = 1024 in fp16 that is 96 KiB instead of
  // 6 MiB.
  for (int32_t i = 0; i < kSamples; ++i) {
    // Output C[r][col] is the dot product of row r of A and row col of B, so B is sampled by the
    // column index and C by the row index.
    const size_t r = static_cast<size_t>(sampleRow(i, n)), col = static_cast<size_t>(sampleColumn(i, n));
    int copy = rt.memcpy(ha.data() + i * in_row, da + r * in_row, in_row, CopyKind::DeviceToHost);
    if (copy == gpu_status::kSuccess)
      copy = rt.memcpy(hb.data() + i * in_row, db + col * in_row, in_row, CopyKind::DeviceToHost);
    if (copy == gpu_status::kSuccess)
      copy = rt.memcpy(hc.data() + i * out_row, dc + r * out_row, out_row, CopyKind::DeviceToHost);
    if (copy != gpu_status::kSuccess) return ownGemmFailureText(rt, "a sample read-back failed", copy);
  }
  return checkOwnGemmSamples(prec, n, ha.data(), hb.data(), hc.data());
}

}  // namespace own_gemm
}  // namespace xk
