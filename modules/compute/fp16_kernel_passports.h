// The passports of the exact FP16 kernel and their checks: whether the machine code the runtime
// says it will run on this card is the native code a row of its architecture confirmed, the
// wgmma kernel's code on rows that hold its digest, and the notes that name the card model and an
// architecture without a row.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "hal/runtime/gpu_runtime.h"
#include "modules/compute/exact_kernel_passports.h"
#include "rules/exact_kernels/fp16_kernel_rows.h"

namespace xk {

// The code `fp16ExactMma` would run on the current device.
struct Fp16KernelCode {
  int32_t arch = 0;           // major * 10 + minor; 0 when it could not be read
  std::string arch_error;     // the runtime's text when the architecture could not be read
  std::string force_ptx_jit;  // CUDA_FORCE_PTX_JIT when set and not "0"; "(empty)" for ""
  std::string error;          // the runtime's text when it refused the kernel's attributes
  int32_t code_version = 0;
  int32_t ptx_version = 0;
};

// The runtime's description of `fp16ExactWgmma` on the current device.
struct WgmmaKernelInfo {
  std::string error;  // empty when read
  int code_version = 0;
  int ptx_version = 0;
};

struct Fp16PassportVerdict {
  PassportKind kind = PassportKind::unconfirmed;
  const Fp16PassportRow* row = nullptr;  // null when none
  int32_t arch = 0;
  std::string note;
  bool wgmma_confirmed = false;
};

// Judges a description against the rows; an architecture without a row is unconfirmed with an
// empty note (callers add notCoveredNote).
Fp16PassportVerdict matchFp16Passport(const Fp16KernelCode& code,
                                      std::span<const Fp16PassportRow> rows = fp16KernelPassports());

// Describes `fp16ExactMma` on the calling thread's current device of `rt` and judges it. Failed
// runtime queries become part of the description and their last error is cleared.
Fp16PassportVerdict checkFp16KernelPassport(GpuRuntime& rt);

// Refines a confirmed verdict whose row holds a wgmma digest: confirmed wgmma code, or
// not_checked with the reason.
void checkWgmmaPassport(const WgmmaKernelInfo& info, Fp16PassportVerdict& verdict);

bool hasWgmmaHash(const Fp16PassportRow& row);

// The row's model names, split at '|'.
std::vector<std::string> passportModels(const Fp16PassportRow& row);
// True when `model` is not empty and equals one of the row's names byte for byte.
bool passportConfirmsModel(const Fp16PassportRow& row, const std::string& model);
// The note on a card model the row was not confirmed on.
std::string modelClassNote(const Fp16PassportRow& row, const std::string& model);

// The note on a row that leaves the C6 specials (subnormals, infinities, NaN) out of the plan; empty
// when the row has seen them.
std::string c6LeftOutNote(const Fp16PassportRow& row);

// The note on an architecture without a row.
std::string notCoveredNote(int arch);

}  // namespace xk
