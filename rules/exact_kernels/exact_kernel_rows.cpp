/*
 * Keeps the confirmed kernels as a constant table and hands it out as a read-only view, grouped by
 * format and ascending by architecture within a format.
 */
#include "rules/exact_kernels/exact_kernel_rows.h"

namespace xk {

std::span<const ExactPassportRow> exactKernelPassports() {
  // Static storage keeps the returned span valid after the call. A pair without a row has no
  // confirmed kernel: fp64, for one, goes from 75 straight to 86.
  static constexpr ExactPassportRow kRows[] = {
      {"int8", 75, "exactS8K16"},
      {"int8", 80, "exactS8K32"},       {"int8", 86, "exactS8K32"},       {"int8", 89, "exactS8K32"},
      {"int8", 90, "exactS8K32"},       {"int8", 100, "exactS8K32"},      {"int8", 103, "exactS8K32"},
      {"int8", 120, "exactS8K32"},      {"int8", 121, "exactS8K32"},
      {"int8sp", 80, "sparseMmaKernel"}, {"int8sp", 86, "sparseMmaKernel"}, {"int8sp", 89, "sparseMmaKernel"},
      {"int8sp", 90, "sparseMmaKernel"}, {"int8sp", 100, "sparseMmaKernel"}, {"int8sp", 103, "sparseMmaKernel"},
      {"int8sp", 120, "sparseMmaKernel"}, {"int8sp", 121, "sparseMmaKernel"},
      {"int4", 75, "exactS4K32"},
      {"int4", 80, "exactS4K64"},       {"int4", 86, "exactS4K64"},       {"int4", 89, "exactS4K64"},
      {"fp64", 75, "fmaGemmFp64"},      {"fp64", 86, "fmaGemmFp64"},      {"fp64", 89, "fmaGemmFp64"},
      {"fp64", 103, "fmaGemmFp64"},     {"fp64", 120, "fmaGemmFp64"},     {"fp64", 121, "fmaGemmFp64"},
      {"fp32", 75, "fmaGemmFp32"},      {"fp32", 80, "fmaGemmFp32"},      {"fp32", 86, "fmaGemmFp32"},
      {"fp32", 89, "fmaGemmFp32"},      {"fp32", 90, "fmaGemmFp32"},      {"fp32", 100, "fmaGemmFp32"},
      {"fp32", 103, "fmaGemmFp32"},     {"fp32", 120, "fmaGemmFp32"},     {"fp32", 121, "fmaGemmFp32"},
  };
  // The span takes its length from the array, so a new row needs no count changed here, only the
  // one the header states.
  return kRows;
}

}  // namespace xk
