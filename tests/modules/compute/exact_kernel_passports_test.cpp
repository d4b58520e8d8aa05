#include "modules/compute/exact_kernel_passports.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>

namespace xk::exact_kernel_passports_test {
namespace {

// A description of native code of `kernel` built for `arch` from compute_`arch`.
ExactKernelCode native(int arch, const char* kernel) {
  ExactKernelCode code;
  code.available = true;
  code.arch = arch;
  code.kernel = kernel;
  code.code_version = arch;
  code.ptx_version = arch;
  return code;
}

TEST(ExactKernelPassports, RowsAreTheFixedTableInOrder) {
  const auto rows = exactKernelPassports();
  ASSERT_EQ(rows.size(), 36u);
  std::string order;
  std::set<std::pair<std::string, int>> seen;
  for (const ExactPassportRow& r : rows) {
    order += std::string(r.format) + ":" + std::to_string(r.arch) + ":" + r.kernel + " ";
    EXPECT_TRUE(seen.insert({r.format, r.arch}).second) << r.format << " " << r.arch;
  }
  EXPECT_EQ(order.substr(0, 60), "int8:75:exactS8K16 int8:80:exactS8K32 int8:86:exactS8K32 int");
  EXPECT_NE(order.find("int4:89:exactS4K64 fp64:75:fmaGemmFp64 fp64:86:fmaGemmFp64 fp64:89:fmaGemmFp64 "
                       "fp64:103:fmaGemmFp64"),
            std::string::npos);
  EXPECT_NE(order.find("int8sp:121:sparseMmaKernel int4:75:exactS4K32 int4:80:exactS4K64"), std::string::npos);
  EXPECT_EQ(order.substr(order.size() - 21), "fp32:121:fmaGemmFp32 ");
}

TEST(ExactKernelPassports, VerdictsOfTheDescribedCode) {
  ExactKernelCode jit = native(86, "exactS8K32");
  jit.force_ptx_jit = "1";
  ExactKernelCode jit_empty = jit;
  jit_empty.force_ptx_jit = "(empty)";
  ExactKernelCode refused = native(86, "exactS8K32");
  refused.error = "invalid device function";
  refused.code_version = refused.ptx_version = 0;
  ExactKernelCode sm121 = native(121, "exactS8K32");
  sm121.code_version = 120;
  ExactKernelCode from_ptx80 = native(86, "exactS8K32");
  from_ptx80.ptx_version = 80;
  const struct {
    const char* what;
    ExactFormat format;
    ExactKernelCode code;
    PassportKind kind;
    std::string note;
  } cases[] = {
      {"AMD backend", ExactFormat::int8, ExactKernelCode{}, PassportKind::confirmed, ""},
      {"AMD backend fp64", ExactFormat::fp64, ExactKernelCode{}, PassportKind::confirmed, ""},
      {"RTX 3060 native", ExactFormat::int8, native(86, "exactS8K32"), PassportKind::confirmed, ""},
      {"forced PTX JIT", ExactFormat::int8, jit, PassportKind::not_checked,
       "the exact INT8 check cannot run on this card: CUDA_FORCE_PTX_JIT=1 asks the driver to compile our kernel "
       "from PTX, machine code no card of the sm_86 row ran, and the runtime describes that code as the native "
       "cubin: which one runs is not known, so INT8 was not checked"},
      {"forced PTX JIT, empty value", ExactFormat::int8, jit_empty, PassportKind::not_checked,
       "the exact INT8 check cannot run on this card: CUDA_FORCE_PTX_JIT=(empty) asks the driver to compile our "
       "kernel from PTX, machine code no card of the sm_86 row ran, and the runtime describes that code as the "
       "native cubin: which one runs is not known, so INT8 was not checked"},
      {"attributes refused", ExactFormat::int8, refused, PassportKind::not_checked,
       "the exact INT8 check cannot run on this card: the CUDA runtime could not describe our kernel's machine code "
       "on this card (invalid device function), so INT8 was not checked"},
      {"other kernel", ExactFormat::int8, native(86, "exactS8K16"), PassportKind::not_checked,
       "the exact INT8 check cannot run on this card: this build launches exactS8K16 on sm_86, and the passport's "
       "row holds exactS8K32, so INT8 was not checked"},
      {"sm_121 runs sm_120 code", ExactFormat::int8, sm121, PassportKind::not_checked,
       "the exact INT8 check cannot run on this card: this build carries no sm_121 machine code of our kernel: the "
       "driver would run sm_120 code, which no card of the row ran, so INT8 was not checked"},
      {"built from other PTX", ExactFormat::int8, from_ptx80, PassportKind::not_checked,
       "the exact INT8 check cannot run on this card: our kernel's sm_86 machine code was made from compute_80 PTX "
       "-- by the driver or another build line -- not the code the passport's hash holds, so INT8 was not checked"},
      {"FP64 on an A100", ExactFormat::fp64, native(80, "fmaGemmFp64"), PassportKind::unconfirmed,
       "the exact FP64 check's machine code on sm_80 is in no passport row (spec/rules/exact_kernels): no card "
       "confirmed it, so its comparison is an observation and FP64 is not certified"},
      {"FP32 on sm_87", ExactFormat::fp32, native(87, "fmaGemmFp32"), PassportKind::unconfirmed,
       "the exact FP32 check's machine code on sm_87 is in no passport row (spec/rules/exact_kernels): no card "
       "confirmed it, so its comparison is an observation and FP32 is judged by its tolerance alone"},
      {"INT8 on sm_87", ExactFormat::int8, native(87, "exactS8K32"), PassportKind::unconfirmed,
       "the exact INT8 check's machine code on sm_87 is in no passport row (spec/rules/exact_kernels): no card "
       "confirmed it, so its comparison is an observation and INT8 is not certified"},
      {"INT4 above sm_89", ExactFormat::int4, native(90, "exactS4K64"), PassportKind::unconfirmed,
       "the exact INT4 check's machine code on sm_90 is in no passport row (spec/rules/exact_kernels): no card "
       "confirmed it, so its comparison is an observation and INT4 is not certified"},
  };
  for (const auto& c : cases) {
    const PassportVerdict v = checkExactFormatPassport(c.format, c.code);
    EXPECT_EQ(v.kind, c.kind) << c.what;
    EXPECT_EQ(v.note, c.note) << c.what;
  }
}

TEST(ExactKernelPassports, TheLastMatchingRowWinsAndKeysSelectRows) {
  const ExactPassportRow rows[] = {{"int8sp", 86, "sparseMmaKernel"}, {"int8", 86, "old"}, {"int8", 86, "exactS8K32"}};
  EXPECT_EQ(checkExactFormatPassport(ExactFormat::int8, native(86, "exactS8K32"), rows).kind, PassportKind::confirmed);
  const PassportVerdict sparse =
      checkPassport("int8sp", "the sparse INT8 check", "it is an observation", "sparse INT8",
                    native(86, "exactS8K32"), rows);
  EXPECT_EQ(sparse.kind, PassportKind::not_checked);
  EXPECT_EQ(sparse.note,
            "the sparse INT8 check cannot run on this card: this build launches exactS8K32 on sm_86, and the "
            "passport's row holds sparseMmaKernel, so sparse INT8 was not checked");
}

}  // namespace
}  // namespace xk::exact_kernel_passports_test
