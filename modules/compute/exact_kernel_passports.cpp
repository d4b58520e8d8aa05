/*
 * Compares the description of the kernel code about to run with the passport rows, to settle
 * whether a comparison made with it may be judged. checkExactFormatPassport turns a format into a
 * row key and sentence parts and passes them to checkPassport, which finds the row and then looks
 * for a reason why the running code is not that row's code. Nothing is kept between calls; the
 * verdict and its note are the whole result.
 */
#include "modules/compute/exact_kernel_passports.h"

#include <cstring>

namespace xk {

std::string archName(int arch) { return "sm_" + std::to_string(arch); }

std::string ptxVersionReason(int arch, int ptx_version) {
  return "our kernel's " + archName(arch) + " machine code was made from compute_" + std::to_string(ptx_version) +
         " PTX -- by the driver or another build line -- not the code the passport's hash holds";
}

// The first test that applies decides: no description, no row, then the chain of reasons. An empty
// reason at the end means that the code matched its row.
PassportVerdict checkPassport(const char* key, const std::string& label, const std::string& consequence,
                              const std::string& subject, const ExactKernelCode& code,
                              std::span<const ExactPassportRow> rows) {
  if (!code.available) return {PassportKind::confirmed, ""};
  const ExactPassportRow* row = nullptr;
  // The loop does not stop at a match, so of two rows with the same architecture and format the
  // later one counts.
  for (const ExactPassportRow& r : rows)
    if (r.arch == code.arch && std::strcmp(r.format, key) == 0) row = &r;
  if (row == nullptr)
    return {PassportKind::unconfirmed, label + "'s machine code on " + archName(code.arch) +
                                           " is in no passport row (spec/rules/exact_kernels): no card confirmed it, so " +
                                           consequence};
  const char* kernel = code.kernel != nullptr ? code.kernel : "";
  std::string reason;
  // The forced JIT is tested first because the description still shows the native cubin and could
  // pass every comparison below. With arch 86, code_version 80 gives the missing sm_86 reason,
  // while code_version 86 with ptx_version 80 gives the PTX one.
  if (!code.force_ptx_jit.empty())
    reason = "CUDA_FORCE_PTX_JIT=" + code.force_ptx_jit +
             " asks the driver to compile our kernel from PTX, machine code no card of the " + archName(code.arch) +
             " row ran, and the runtime describes that code as the native cubin: which one runs is not known";
  else if (!code.error.empty())
    reason = "the CUDA runtime could not describe our kernel's machine code on this card (" + code.error + ")";
  else if (std::strcmp(kernel, row->kernel) != 0)
    reason = std::string("this build launches ") + kernel + " on " + archName(code.arch) +
             ", and the passport's row holds " + row->kernel;
  else if (code.code_version != code.arch)
    reason = "this build carries no " + archName(code.arch) + " machine code of our kernel: the driver would run " +
             archName(code.code_version) + " code, which no card of the row ran";
  else if (code.ptx_version != code.arch)
    reason = ptxVersionReason(code.arch, code.ptx_version);
  if (reason.empty()) return {PassportKind::confirmed, ""};
  return {PassportKind::not_checked, label + " cannot run on this card: " + reason + ", so " + subject + " was not checked"};
}

PassportVerdict checkExactFormatPassport(ExactFormat format, const ExactKernelCode& code,
                                         std::span<const ExactPassportRow> rows) {
  const char* key = "";
  switch (format) {
    case ExactFormat::int8: key = "int8"; break;
    case ExactFormat::int4: key = "int4"; break;
    case ExactFormat::fp64: key = "fp64"; break;
    case ExactFormat::fp32: key = "fp32"; break;
  }
  const std::string name = exactFormatName(format);
  const std::string consequence =
      "its comparison is an observation and " + name +
      (format == ExactFormat::fp32 ? " is judged by its tolerance alone" : " is not certified");
  return checkPassport(key, "the exact " + name + " check", consequence, name, code, rows);
}

}  // namespace xk
