// Machine-code passports of the exact checks: a wrong word is a verdict on the card only when the
// code that computed it is code that cards have already been seen to compute right. One row per
// format and architecture names the kernel whose native code was confirmed there; a description of
// the code that will run (ExactKernelCode, from the backend) is judged against the rows.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "modules/compute/exact_operands.h"
#include "modules/compute/gemm_backend.h"
#include "rules/exact_kernels/exact_kernel_rows.h"

namespace xk {

// "sm_" followed by the architecture (major * 10 + minor) in decimal: "sm_86".
std::string archName(int arch);

enum class PassportKind : int32_t {
  unconfirmed = 0,  // no row: the comparison is an observation
  confirmed = 1,    // the code is the row's, or there is no code description to compare
  not_checked = 2,  // the comparison must not be judged on this card; the note says why
};

struct PassportVerdict {
  PassportKind kind = PassportKind::confirmed;
  std::string note;
};

// Judges `code` against the rows of `key`. `label` names the check ("the exact INT8 check"),
// `consequence` ends the no-row sentence and `subject` the not-checked one.
PassportVerdict checkPassport(const char* key, const std::string& label, const std::string& consequence,
                              const std::string& subject, const ExactKernelCode& code,
                              std::span<const ExactPassportRow> rows);

// checkPassport with the key, label and sentences of one exact format (INT8, INT4, FP64, FP32).
PassportVerdict checkExactFormatPassport(ExactFormat format, const ExactKernelCode& code,
                                         std::span<const ExactPassportRow> rows = exactKernelPassports());

// The sentence of native code built from another architecture's PTX, shared with the FP16 rows.
std::string ptxVersionReason(int arch, int ptx_version);

}  // namespace xk
