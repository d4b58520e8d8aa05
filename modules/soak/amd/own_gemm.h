// The AMD soak's own matrix products on the host side: the launcher the proof and the heater use,
// and `runOwnGemm`, which proves on the current device that a product computes: every output
// written, and 256 fixed sample outputs against an FP64 reference.
#pragma once

#include <cstdint>
#include <string>

#include "hal/runtime/gpu_runtime.h"
#include "modules/soak/kernels/own_gemm_kernels.h"

namespace xk {
namespace own_gemm {

// The sampled rows and columns (i, j in 0..15) of an n x n product.
int32_t sampleRow(int32_t i, int32_t n);
int32_t sampleColumn(int32_t j, int32_t n);

// Element k of a row of the precision's input, or of its output, widened to double.
double widenInput(OwnGemmPrec prec, const uint8_t* row, int64_t k);
double widenOutput(OwnGemmPrec prec, const uint8_t* row, int64_t k);

struct DotReference {
  double value = 0;
  double abs_sum = 0;  // the sum of the products' magnitudes
};
// The FP64 dot product of an A row and a B row (k = 0, 1, ... n - 1).
DotReference fp64DotReference(OwnGemmPrec prec, const uint8_t* a_row, const uint8_t* b_row, int32_t n);

// The failure text of the first sampled output outside its tolerance, else "". `a` holds the 16
// sampled rows of A, `b` the 16 of B, `c` the 16 sampled rows of C, each row after the other.
std::string checkOwnGemmSamples(OwnGemmPrec prec, int32_t n, const uint8_t* a, const uint8_t* b, const uint8_t* c);

// `text` + " (" + the error's name as a "hip" error text + ")".
std::string ownGemmFailureText(GpuRuntime& rt, const std::string& text, int code);

// Launches the precision's product with 256 threads a block over (n/256, n/128) blocks, or
// (n/128, n/128) for fp32, on `stream` after clearing the pending error; the error after it.
int launchOwnGemm(GpuRuntime& rt, OwnGemmPrec prec, int32_t n, const void* a, const void* b, void* c,
                  GpuStream stream);

// Runs one product on the current device and the default stream and proves it: "" when it did,
// else why not. A, B and C (device memory) stay the caller's.
std::string runOwnGemm(GpuRuntime& rt, OwnGemmPrec prec, int32_t n, const void* a, const void* b, void* c);

}  // namespace own_gemm
}  // namespace xk
