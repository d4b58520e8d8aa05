#include "hal/runtime/probe_kernel.h"

XK_DECLARE_CUDA_KERNEL(kAddKernelCuda)
XK_DECLARE_HIP_KERNEL(addKernel)

namespace xk {
namespace {

std::span<std::byte> addKernelOutput(const void* args) {
  const auto* a = static_cast<const AddKernelArgs*>(args);
  return {reinterpret_cast<std::byte*>(a->out), sizeof(int)};
}

}  // namespace

const KernelInfo kAddKernel = makeBodyKernel<AddKernelArgs, NoShared, &addKernelBody<KernelThread>>(
    "addKernel", XK_CUDA_KERNEL(kAddKernelCuda), XK_HIP_KERNEL(addKernel), {}, &addKernelOutput);

}  // namespace xk
