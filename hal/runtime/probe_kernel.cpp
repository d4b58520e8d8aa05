#include "hal/runtime/probe_kernel.h"

XK_DECLARE_CUDA_KERNEL(kAddKernelCuda)

namespace xk {
namespace {

void addKernelTwin(KernelThread& t, const AddKernelArgs& a) {
  if (t.threadRank() == 0 && t.blockRank() == 0) a.out[0] = a.a + a.b;
}

std::span<std::byte> addKernelOutput(const void* args) {
  const auto* a = static_cast<const AddKernelArgs*>(args);
  return {reinterpret_cast<std::byte*>(a->out), sizeof(int)};
}

}  // namespace

const KernelInfo kAddKernel =
    makeKernel<AddKernelArgs, addKernelTwin>("addKernel", XK_CUDA_KERNEL(kAddKernelCuda), {}, &addKernelOutput);

}  // namespace xk
