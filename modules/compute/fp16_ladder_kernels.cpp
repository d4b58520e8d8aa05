/*
 * Ties each ladder kernel body, instantiated for KernelThread, to its CUDA kernel in one
 * descriptor, with a function that reads the launch's type-erased arguments to locate its output
 * bytes.
 */
#include "modules/compute/fp16_ladder_kernels.h"

#include <span>

XK_DECLARE_CUDA_KERNEL(kFp16LadderFfmaCuda)
XK_DECLARE_CUDA_KERNEL(kFp16LadderSmMmaCuda)

namespace xk {
namespace {

std::span<std::byte> ffmaOutput(const void* args) {
  const auto* a = static_cast<const Fp16LadderFfmaArgs*>(args);
  return {reinterpret_cast<std::byte*>(a->out), static_cast<size_t>(a->count) * sizeof(float)};
}
// Spans the product C alone; tile_sm, which the kernel also writes, is left out.
std::span<std::byte> smMmaOutput(const void* args) {
  const auto* a = static_cast<const Fp16LadderSmMmaArgs*>(args);
  // Each n is widened before multiplying, since n * n as int overflows from n = 46341.
  return {reinterpret_cast<std::byte*>(a->c), static_cast<size_t>(a->n) * static_cast<size_t>(a->n) * sizeof(float)};
}

}  // namespace

const KernelInfo kFp16LadderFfma = makeBodyKernel<Fp16LadderFfmaArgs, NoShared, &fp16LadderFfmaBody<KernelThread>>(
    "fp16LadderFfma", XK_CUDA_KERNEL(kFp16LadderFfmaCuda), {}, &ffmaOutput);
const KernelInfo kFp16LadderSmMma = makeBodyKernel<Fp16LadderSmMmaArgs, NoShared, &fp16LadderSmMmaBody<KernelThread>>(
    "fp16LadderSmMma", XK_CUDA_KERNEL(kFp16LadderSmMmaCuda), KernelTraits{.barriers = true}, &smMmaOutput);

}  // namespace xk
