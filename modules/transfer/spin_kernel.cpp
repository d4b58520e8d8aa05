#include "modules/transfer/spin_kernel.h"

#include <atomic>
#include <thread>

XK_DECLARE_CUDA_KERNEL(kSpinKernelCuda)
XK_DECLARE_HIP_KERNEL(spinKernel)

namespace xk {
namespace {

int32_t readLatch(int32_t* latch) { return std::atomic_ref<int32_t>(*latch).load(std::memory_order_acquire); }

// The simulated card's form of the kernel: the same reads of the cycle counter and the latch.
void spinTwin(KernelThread& t, const SpinArgs& a) {
  const uint64_t start = t.clock64();
  if (readLatch(a.latch) != 0) return;
  if (a.budget == kSpinForever) {
    while (readLatch(a.latch) == 0) std::this_thread::yield();
    return;
  }
  const uint64_t deadline = start + a.budget;
  for (;;) {
    if (t.clock64() > deadline) return;
    if (readLatch(a.latch) != 0) return;
    std::this_thread::yield();
  }
}

}  // namespace

const KernelInfo kSpinKernel = makeKernel<SpinArgs, spinTwin>("spinKernel", XK_CUDA_KERNEL(kSpinKernelCuda),
                                                               XK_HIP_KERNEL(spinKernel));

}  // namespace xk
