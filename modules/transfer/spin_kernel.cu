#include "hal/runtime/cuda_kernel.cuh"
#include "modules/transfer/spin_kernel.h"

namespace xk {
namespace {

__global__ void spinKernel(volatile int* latch, unsigned long long budget) {
  const unsigned long long start = static_cast<unsigned long long>(clock64());
  if (*latch != 0) return;
  if (budget == ~0ull) {
    while (*latch == 0) {
    }
    return;
  }
  const unsigned long long deadline = start + budget;
  for (;;) {
    if (static_cast<unsigned long long>(clock64()) > deadline) return;
    if (*latch != 0) return;
  }
}

}  // namespace
}  // namespace xk

XK_DEFINE_CUDA_KERNEL(kSpinKernelCuda, spinKernel, ::xk::SpinArgs, a.latch, a.budget)
