// The device sanity probe's kernel: one thread writes a + b to out[0]. The same registration
// serves both vendors' probes and the discover command's runtime self-test.
#pragma once

#include "hal/runtime/gpu_kernel.h"

namespace xk {

struct AddKernelArgs {
  int* out;
  int a;
  int b;
};

extern const KernelInfo kAddKernel;

}  // namespace xk
