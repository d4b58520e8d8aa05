#include "modules/common/sm_check_kernel.h"

XK_DECLARE_CUDA_KERNEL(kSmCheckKernelCuda)
XK_DECLARE_CUDA_KERNEL(kSmSlotCountKernelCuda)

namespace xk {
namespace {

// A launch's arithmetic on the simulated card: per thread and step, two fused multiply-adds
// (two operations each), a subtraction and the integer chain's dozen operations.
KernelWork smCheckWork(const void* args, const LaunchShape& shape) {
  const auto& a = *static_cast<const SmCheckArgs*>(args);
  const uint64_t steps = a.iterations > 0 ? static_cast<uint64_t>(a.iterations) : 0;
  return KernelWork{0, shape.grid.count() * shape.block.count() * steps * 17, KernelPrecision::fp32};
}

}  // namespace

const KernelInfo kSmCheckKernel =
    withWork(makeBodyKernel<SmCheckArgs, SmCheckShared, &smCheckBody<KernelThread>>(
                 "smCheckKernel", XK_CUDA_KERNEL(kSmCheckKernelCuda), KernelTraits{.barriers = true}),
             &smCheckWork);
const KernelInfo kSmSlotCountKernel = makeBodyKernel<SmSlotCountArgs, NoShared, &smSlotCountBody<KernelThread>>(
    "smSlotCountKernel", XK_CUDA_KERNEL(kSmSlotCountKernelCuda));

uint64_t expectedIntegerChainWord(int32_t iterations) { return integerChainRun(iterations); }

uint32_t expectedFmaChainWord(int32_t iterations) { return fmaChainRun(iterations); }

uint32_t roundChainWord(int32_t iterations, int32_t flip_step, uint32_t mask) {
  return roundChainRun(iterations, flip_step, mask);
}

void launchSmCheck(GpuRuntime& rt, uint32_t grid, uint32_t block, const SmCheckArgs& args) {
  // A block the tile cannot hold would overrun it; a launch of no threads is refused by the
  // runtime itself, which leaves its invalid-configuration status as the last error.
  const uint32_t threads = block <= kSmCheckMaxBlock ? block : 0;
  rt.launch(kSmCheckKernel, LaunchShape{Dim3{grid, 1, 1}, Dim3{threads, 1, 1}, 0, nullptr}, args);
}

void launchSmCheckKernel(GpuRuntime& rt, uint32_t grid, uint32_t block, uint64_t expected_integer,
                         uint32_t expected_fma, int32_t iterations, uint32_t* exec, uint32_t* fail, uint32_t sm_slots,
                         uint32_t inject_sm, uint64_t inject_mask, uint32_t* hits) {
  const SmCheckArgs args{expected_integer, expected_fma, iterations, exec, fail, sm_slots, inject_sm, inject_mask,
                         hits, SmCheckRound{}};
  launchSmCheck(rt, grid, block, args);
}

}  // namespace xk
