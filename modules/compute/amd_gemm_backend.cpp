#include "modules/compute/amd_gemm_backend.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include "modules/amd_arch_family.h"
#include "modules/check_toolkit.h"
#include "modules/compute/amd_check_vocabulary.h"
#include "modules/compute/amd_gemm_kernels.h"
#include "modules/compute/amd_instruction_checks.h"
#include "modules/compute/amd_tile_launch.h"
#include "modules/gpu_owners.h"

namespace xk {
namespace {

using amd_mma::hipCallError;

// One row per family (amdArchFamily): the instruction of fp32, fp16, bf16, fp8, int8 and int4,
// the FP64 mode, whether creation skips the known-answer tests, and whether the exact FP64 and
// FP32 checks count as verdicts. No family's matrix layout is taken on trust before this build's
// own kernels have been proven on a card: family 0 tests its instructions too.
struct FamilyRow {
  std::array<int, 6> instr;
  int fp64_mode;
  bool layouts_verified;
  bool fp64_certified;
  bool fp32_certified;
};
const FamilyRow& familyRow(unsigned family) {
  static const FamilyRow kRows[] = {
      {{1, 4, 5, 0, 6, 7}, 2, false, true, true},        // gfx110x
      {{1, 8, 9, 12, 10, 11}, 2, false, false, false},   // gfx120x
      {{3, 13, 14, 18, 17, 0}, 0, false, false, false},  // gfx940-942
      {{3, 13, 14, 0, 16, 0}, 0, false, false, false},   // gfx90a
      {{3, 13, 15, 0, 16, 0}, 2, false, false, false},   // gfx908
      {{1, 0, 0, 0, 0, 0}, 2, true, false, false},       // any other
  };
  return kRows[family < 5 ? family : 5];
}

Error notMultipleOf32(int n) {
  return Error{FailureKind::inconclusive, "n = " + std::to_string(n) + " is not a multiple of 32, the check's tile and K"};
}
bool coveredByTiles(int n) { return n >= 1 && n % 32 == 0; }

// Discards a pending error, launches, and reads the launch's error (`launch_text`); with `wait`,
// then waits for the device (`wait_text`).
template <typename Args>
Result<Unit> launchChecked(GpuRuntime& rt, const KernelInfo& kernel, const LaunchShape& shape, const Args& args,
                           const char* launch_text, const char* wait_text) {
  rt.getLastError();
  const int launched = rt.launch(kernel, shape, args);
  const int last = rt.getLastError();
  if (int st = launched ? launched : last) return hipCallError(rt, launch_text, st);
  if (wait_text != nullptr) {
    if (int st = rt.deviceSynchronize()) return hipCallError(rt, wait_text, st);
  }
  return Unit{};
}

}  // namespace

AmdGemmBackend::AmdGemmBackend(GpuRuntime& rt, std::string arch) : arch_name(std::move(arch)), m_rt(&rt) {
  const FamilyRow& row = familyRow(amdArchFamily(arch_name.c_str()));
  instr = row.instr;
  fp64_mode = row.fp64_mode;
  layouts_verified = row.layouts_verified;
  fp64_certified = row.fp64_certified;
  fp32_certified = row.fp32_certified;
}

bool AmdGemmBackend::supportsFloatGemm(GemmPrecision p) const {
  switch (p) {
    case GemmPrecision::fp32: return instr[kFp32] != 0;
    case GemmPrecision::fp16: return instr[kFp16] != 0;
    case GemmPrecision::bf16: return instr[kBf16] != 0;
    case GemmPrecision::fp8e4m3: return instr[kFp8] != 0;
    default: return false;
  }
}

Result<Unit> AmdGemmBackend::gemm(GemmPrecision p, int n, const float* a, const float* b, float* c) {
  int instruction = 0;
  switch (p) {
    case GemmPrecision::fp32: instruction = instr[kFp32]; break;
    case GemmPrecision::fp16: instruction = instr[kFp16]; break;
    case GemmPrecision::bf16: instruction = instr[kBf16]; break;
    case GemmPrecision::fp8e4m3: instruction = instr[kFp8]; break;
    default: break;
  }
  if (instruction == 0) {
    return Error{FailureKind::unsupported,
                 std::string("the AMD gemm check runs no ") + precisionName(p) + " on " + arch_name};
  }
  if (!coveredByTiles(n)) return notMultipleOf32(n);
  GpuRuntime& rt = *m_rt;
  if (instruction == amd_mma::kVectorFma) {
    return launchChecked(rt, amd_mma::kSimtFmaFloat, amd_mma::simtShape(n), FmaGemmFp32Args{a, b, c, n},
                         "the vector FMA kernel launch", "the vector FMA kernel");
  }
  // The matrix instructions take their operands through the host, where they are narrowed.
  const size_t count = static_cast<size_t>(n) * static_cast<size_t>(n);
  float marker;
  const uint32_t quiet_nan = 0x7FC00000u;
  std::memcpy(&marker, &quiet_nan, sizeof marker);
  std::vector<float> ha(count, marker), hb(count, marker);
  if (int st = rt.memcpy(ha.data(), a, count * sizeof(float), CopyKind::DeviceToHost))
    return hipCallError(rt, "the input copy to the host", st);
  if (int st = rt.memcpy(hb.data(), b, count * sizeof(float), CopyKind::DeviceToHost))
    return hipCallError(rt, "the input copy to the host", st);
  for (size_t i = 0; i < count; ++i) {
    if (std::isnan(ha[i]) || std::isnan(hb[i])) {
      return Error{FailureKind::cuda_error, "the input copy to the host returned success and did not arrive"};
    }
  }
  // B stays as it is and A is transposed: the tile kernel's out[r][c] = sum B'[r][k]·A'[c][k] is
  // then C = A·B in column-major terms.
  std::vector<float> at(count);
  for (size_t i = 0; i < static_cast<size_t>(n); ++i)
    for (size_t j = 0; j < static_cast<size_t>(n); ++j) at[j * static_cast<size_t>(n) + i] = ha[i * static_cast<size_t>(n) + j];
  return amd_mma::runTileGemmOf(rt, instruction, hb, at, c, n);
}

Result<Unit> AmdGemmBackend::gemmInt8(int n, const int8_t* a, const int8_t* b, int32_t* c) {
  if (instr[kInt8] == 0) {
    return Error{FailureKind::cuda_error,
                 "INT8 GEMM asked of " + arch_name + ", which has no INT8 matrix instruction"};
  }
  if (!coveredByTiles(n)) return notMultipleOf32(n);
  GpuRuntime& rt = *m_rt;
  DeviceBuffer<int8_t> at(rt);
  if (int st = at.allocate(static_cast<uint64_t>(n) * static_cast<uint64_t>(n))) return hipCallError(rt, "hipMalloc", st);
  if (Result<Unit> r = launchChecked(rt, amd_mma::kTransposeI8, amd_mma::simtShape(n), TransposeI8Args{a, at.get(), n},
                                     "the INT8 transpose launch", nullptr);
      !r.ok())
    return r;
  return amd_mma::launchTileGemmOf(rt, instr[kInt8], b, at.get(), c, n);
}

Result<Unit> AmdGemmBackend::int4PackAndMultiply(int instruction, int n, const int8_t* a, const int8_t* b, int32_t* c) {
  if (instruction != 7 && instruction != 11) {
    return Error{FailureKind::unsupported, "not an INT4 instruction of the gemm check"};
  }
  GpuRuntime& rt = *m_rt;
  const uint64_t packed = static_cast<uint64_t>(n) * static_cast<uint64_t>(n) / 2;
  DeviceBuffer<uint8_t> bp(rt);
  DeviceBuffer<uint8_t> ap(rt);  // released before bp
  if (int st = bp.allocate(packed)) return hipCallError(rt, "hipMalloc", st);
  if (int st = ap.allocate(packed)) return hipCallError(rt, "hipMalloc", st);
  rt.getLastError();
  const int packed_b = rt.launch(amd_mma::kPackI4, amd_mma::packI4Shape(n), PackI4Args{b, bp.get(), n, false});
  const int packed_a = rt.launch(amd_mma::kPackI4, amd_mma::packI4Shape(n), PackI4Args{a, ap.get(), n, true});
  const int last = rt.getLastError();
  if (int st = packed_b ? packed_b : packed_a ? packed_a : last) return hipCallError(rt, "the INT4 pack launch", st);
  if (instruction == 11) {
    return launchChecked(rt, amd_mma::tileKernel<amd_mma::Wmma12I4>(), amd_mma::tileShape(n, 8),
                         amd_mma::TileArgs<amd_mma::Wmma12I4>{bp.get(), ap.get(), c, n}, "the gemm kernel launch",
                         "the gemm kernel");
  }
  return launchChecked(rt, amd_mma::tileKernel<amd_mma::Wmma11I4>(), amd_mma::tileShape(n, 8),
                       amd_mma::TileArgs<amd_mma::Wmma11I4>{bp.get(), ap.get(), c, n}, "the gemm kernel launch",
                       "the gemm kernel");
}

Result<Unit> AmdGemmBackend::gemmInt4(int n, const int8_t* a, const int8_t* b, int32_t* c) {
  if (instr[kInt4] == 0) {
    return Error{FailureKind::cuda_error,
                 "INT4 GEMM asked of " + arch_name + ", which has no INT4 matrix instruction"};
  }
  if (!coveredByTiles(n)) return notMultipleOf32(n);
  return int4PackAndMultiply(instr[kInt4], n, a, b, c);
}

Result<Unit> AmdGemmBackend::gemmFp64(int n, const double* a, const double* b, double* c) {
  if (fp64_mode != 2) {
    return Error{FailureKind::cuda_error, "FP64 GEMM asked of " + arch_name + ", where this version runs no FP64 check"};
  }
  if (!coveredByTiles(n)) return notMultipleOf32(n);
  return launchChecked(*m_rt, amd_mma::kSimtFmaDouble, amd_mma::simtShape(n), FmaGemmFp64Args{a, b, c, n},
                       "the vector FMA kernel launch", "the vector FMA kernel");
}

Result<std::string> int4KnownAnswerTest(AmdGemmBackend& backend, GpuRuntime& rt, int instruction, const char* name) {
  constexpr int kSide = amd_mma::kKnownAnswerSide;
  constexpr size_t kCount = size_t{kSide} * kSide;
  const amd_mma::KnownAnswerOperands ops = amd_mma::makeKnownAnswerOperands();
  DeviceBuffer<int32_t> out(rt);
  if (int st = out.allocate(kCount)) return hipCallError(rt, "hipMalloc", st);
  if (int st = rt.memset(out.get(), kUnwrittenOutputByte, kCount * sizeof(int32_t))) return hipCallError(rt, "hipMemset", st);
  std::vector<int8_t> a8(kCount), bt8(kCount);
  for (size_t i = 0; i < kSide; ++i) {
    for (size_t j = 0; j < kSide; ++j) {
      a8[i * kSide + j] = static_cast<int8_t>(ops.a[i * kSide + j]);
      bt8[j * kSide + i] = static_cast<int8_t>(ops.b[i * kSide + j]);
    }
  }
  {
    DeviceBuffer<int8_t> dbt(rt);
    DeviceBuffer<int8_t> da(rt);
    if (int st = dbt.allocate(kCount)) return hipCallError(rt, "hipMalloc", st);
    if (int st = da.allocate(kCount)) return hipCallError(rt, "hipMalloc", st);
    if (int st = rt.memcpy(dbt.get(), bt8.data(), kCount, CopyKind::HostToDevice))
      return hipCallError(rt, "the operand copy to the device", st);
    if (int st = rt.memcpy(da.get(), a8.data(), kCount, CopyKind::HostToDevice))
      return hipCallError(rt, "the operand copy to the device", st);
    Result<Unit> ran = backend.int4PackAndMultiply(instruction, kSide, dbt.get(), da.get(), out.get());
    if (!ran.ok()) return ran.error();
  }
  std::vector<int32_t> host(kCount, 0);
  if (int st = rt.memcpy(host.data(), out.get(), kCount * sizeof(int32_t), CopyKind::DeviceToHost))
    return hipCallError(rt, "the output copy to the host", st);
  uint64_t wrong = 0, first = 0;
  for (size_t i = 0; i < kCount; ++i) {
    if (host[i] == ops.c[i]) continue;
    if (wrong++ == 0) first = i;
  }
  if (wrong == 0) return std::string();
  return amd_mma::mismatchNote(name, wrong, kCount, first, static_cast<double>(host[first]), ops.c[first]);
}

Result<std::unique_ptr<IBlasBackend>> createAmdGemmBackend(GpuRuntime& rt) {
  int device = 0;
  if (int st = rt.getDevice(&device)) return hipCallError(rt, "hipGetDevice", st);
  DeviceProperties props;
  if (int st = rt.getDeviceProperties(&props, device)) return hipCallError(rt, "hipGetDeviceProperties", st);
  const std::string arch = props.gcn_arch_name;
  FuncAttributes attributes;
  const int refused = rt.funcGetAttributes(&attributes, amd_mma::kSimtFmaFloat);
  rt.getLastError();
  if (refused) return Error{FailureKind::unsupported, "this build carries no gemm check kernels for " + arch};
  auto backend = std::make_unique<AmdGemmBackend>(rt, arch);
  if (backend->layouts_verified) return std::unique_ptr<IBlasBackend>(std::move(backend));

  const amd_mma::KnownAnswerOperands operands = amd_mma::makeKnownAnswerOperands();
  amd_mma::KnownAnswerStatus status;
  status.note = std::string();
  bool to_end = true;
  for (int slot : {AmdGemmBackend::kFp32, AmdGemmBackend::kFp16, AmdGemmBackend::kBf16, AmdGemmBackend::kFp8}) {
    const int index = backend->instr[static_cast<size_t>(slot)];
    if (index < 2) continue;
    amd_mma::floatGemmInstructionCheck(rt, static_cast<unsigned>(index), {&operands, &status, &index});
    if (!status.note || !status.note->empty()) {
      to_end = false;
      break;
    }
  }
  if (to_end && backend->instr[AmdGemmBackend::kInt8] != 0) {
    amd_mma::intGemmInstructionCheck(rt, static_cast<unsigned>(backend->instr[AmdGemmBackend::kInt8]),
                                     {&operands, &status, backend->instr.data()});
  }
  if (!status.note) {
    return Error{FailureKind::cuda_error,
                 "the gemm check's known-answer test: " + (status.error ? status.error->context : std::string())};
  }
  if (!status.note->empty()) {
    return Error{FailureKind::inconclusive,
                 "the gemm check's own known-answer test failed on this " + backend->arch_name + " (" + *status.note +
                     "): the instruction's fragment layout is unverified on this family, so a wrong product of this "
                     "tool's kernel cannot be told from the card computing wrong -- not checked"};
  }
  if (const int int4 = backend->instr[AmdGemmBackend::kInt4]; int4 != 0) {
    Result<std::string> note = int4KnownAnswerTest(*backend, rt, int4, amd_mma::mmaInstructionName(int4));
    if (!note.ok()) return Error{FailureKind::cuda_error, "the gemm check's known-answer test: " + note.error().context};
    if (!note.value().empty()) {
      backend->int4_note = "INT4 not checked: the gemm check's own known-answer test of it failed on this " +
                           backend->arch_name + " (" + note.value() +
                           "), so a wrong INT4 product of this tool's kernel cannot be told from the card computing wrong";
      backend->instr[AmdGemmBackend::kInt4] = 0;
    }
  }
  return std::unique_ptr<IBlasBackend>(std::move(backend));
}


}  // namespace xk
