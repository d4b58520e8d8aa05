// The host wrappers that run the AMD tile kernels (amd_gemm_kernels.h) on the calling thread's
// current device, on the default stream, ending with a device-wide wait. A failed HIP call ends
// the wrapper with `hipCallError` of its step: "hipMalloc", "the operand copy to the device",
// "the gemm kernel launch" or "the gemm kernel". Device memory the wrapper takes is released on
// every way out; C is the caller's and is neither allocated nor cleared.
#pragma once

#include <vector>

#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/compute/amd_gemm_kernels.h"

namespace xk::amd_mma {

// Floating-point descriptors: narrows the host operands a and b (n·n floats each, row-major, b
// transposed: out[i·n + j] = sum over k of a[i·n + k]·b[j·n + k]) to the descriptor's element
// type, copies them to the device and runs the tile kernel into the device floats dC.
template <class Instr>
Result<Unit> runTileGemm(GpuRuntime& rt, const std::vector<float>& a, const std::vector<float>& b, float* dC, int n);

// INT8 descriptors: runs the tile kernel on device operands (n·n signed bytes each, laid out as
// for `runTileGemm`) into the device 32-bit integers dC.
template <class Instr>
Result<Unit> launchTileGemm(GpuRuntime& rt, const int8_t* dA, const int8_t* dB, int32_t* dC, int n);

// The launch of a kernel as the wrappers make it: discards a pending error, launches, reads the
// launch's error ("the gemm kernel launch") and waits for the device ("the gemm kernel").
template <typename Args>
Result<Unit> launchAndWait(GpuRuntime& rt, const KernelInfo& kernel, const LaunchShape& shape, const Args& args);

// The same by instruction index (amd_check_vocabulary.h): the floating-point indices 3, 4, 5, 8, 9,
// 12, 13, 14, 15, 18, resp. the INT8 indices 6, 10, 16, 17. Any other index answers {unsupported,
// "not a floating-point instruction of the gemm check"} resp. "not an integer instruction of the gemm
// check"}.
Result<Unit> runTileGemmOf(GpuRuntime& rt, int instruction, const std::vector<float>& a, const std::vector<float>& b,
                           float* dC, int n);
Result<Unit> launchTileGemmOf(GpuRuntime& rt, int instruction, const int8_t* dA, const int8_t* dB, int32_t* dC, int n);
bool isFloatTileInstruction(int instruction);
bool isIntTileInstruction(int instruction);

}  // namespace xk::amd_mma
