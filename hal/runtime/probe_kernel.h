// The device sanity probe's kernel: one thread writes a + b to out[0]. The same registration
// serves both vendors' probes and the discover command's runtime self-test.
#pragma once

#include "hal/runtime/gpu_kernel.h"
#include "hal/runtime/kernel_source.h"

namespace xk {

struct AddKernelArgs {
  int* out;
  int a;
  int b;
};

template <class Thread>
XK_HD void addKernelBody(Thread& t, const AddKernelArgs& a) {
  if (t.threadIdx.x == 0 && t.blockIdx.x == 0) a.out[0] = a.a + a.b;
}

extern const KernelInfo kAddKernel;

}  // namespace xk
