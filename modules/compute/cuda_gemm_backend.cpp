/*
 * Checks a GEMM request against the card's compute capability and the size rule, then launches the
 * matching kernel and waits for it. FP32, FP64, INT8 and INT4 run straight on the caller's device
 * buffers, while the other float formats first convert A and B into scratch buffers. Kernel choice
 * and launch shape belong together: a kernel launched with the other tile height would get the
 * wrong number of tiles. exactKernelCode repeats the kernel choices of the direct paths so that
 * its report names the code that really runs.
 */
#include "modules/compute/cuda_gemm_backend.h"

#include <string>

#include "modules/check_toolkit.h"
#include "modules/compute/gemm_kernels.h"
#include "modules/gpu_owners.h"

namespace xk {
namespace {

Error refusal(FailureKind kind, std::string text) { return Error{kind, std::move(text)}; }

// Runs one thread per element in blocks of 256, rounded up: 1024 elements make 4 blocks and 1025
// would make 5. It returns without waiting, so a fault while converting shows only at the wait in
// launchProduct.
template <typename Args>
int launchConvert(GpuRuntime& rt, const KernelInfo& kernel, unsigned long long count, const float* src,
                  decltype(Args::dst) dst) {
  LaunchShape shape;
  shape.grid = {static_cast<uint32_t>((count + 255) / 256), 1, 1};
  shape.block = {256, 1, 1};
  const int launched = rt.launch(kernel, shape, Args{src, dst, count});
  const int last = rt.getLastError();
  // The launch's own status wins; the last error is used only when that status is 0.
  return launched ? launched : last;
}

// Launches a product and ends with the completion check: the launch's error, then the
// device-wide wait.
template <typename Args>
Result<Unit> launchProduct(GpuRuntime& rt, const KernelInfo& kernel, const LaunchShape& shape, const Args& args) {
  const int launched = rt.launch(kernel, shape, args);
  const int last = rt.getLastError();
  if (int st = launched ? launched : last) return gpuCallError(rt, "cudaGetLastError()", st);
  // Covers the conversions launched before the product as well as the product itself. After it
  // succeeds, the output may be read and the scratch released.
  if (int st = rt.deviceSynchronize()) return gpuCallError(rt, "cudaDeviceSynchronize()", st);
  return Unit{};
}

// Converts A and B into scratch of the instruction's format and runs the product; `b` is released
// before `a` on every way out.
template <typename T, typename ConvertArgsT, typename ProductArgs>
Result<Unit> convertedProduct(GpuRuntime& rt, int n, const float* a_in, const float* b_in, float* c,
                              const KernelInfo& convert_a, const char* convert_a_text, const KernelInfo& convert_b,
                              const char* convert_b_text, const KernelInfo& product) {
  // Widened before multiplying: n = 65536 gives 4294967296, which a 32-bit int cannot hold.
  const uint64_t count = uint64_t(n) * uint64_t(n);
  DeviceBuffer<T> a(rt);
  DeviceBuffer<T> b(rt);
  Result<Unit> result = Unit{};
  // The first failing step sets the result and skips the rest, yet control still reaches the
  // releases below.
  if (int st = a.allocate(count)) {
    result = gpuCallError(rt, "a.allocate(count)", st);
  } else if (int st = b.allocate(count)) {
    result = gpuCallError(rt, "b.allocate(count)", st);
  } else if (int st = launchConvert<ConvertArgsT>(rt, convert_a, count, a_in, a.get())) {
    result = gpuCallError(rt, convert_a_text, st);
  } else if (int st = launchConvert<ConvertArgsT>(rt, convert_b, count, b_in, b.get())) {
    result = gpuCallError(rt, convert_b_text, st);
  } else {
    // Every converted format uses 16-row tiles, also FP16 on a major version below 8, where the
    // integer kernels use 8 rows.
    result = launchProduct(rt, product, warpTilesShape(n, 16), ProductArgs{a.get(), b.get(), c, n});
  }
  b.release();
  a.release();
  return result;
}

}  // namespace

// For n = 64 this is 4 x 4 blocks of 16 x 16 threads, 4096 in all, one per output element. The
// division drops a remainder, so n must be a multiple of 16; the callers' multiple of 32 ensures
// it.
LaunchShape fmaGemmShape(int n) {
  LaunchShape shape;
  shape.grid = {static_cast<uint32_t>(n / 16), static_cast<uint32_t>(n / 16), 1};
  shape.block = {16, 16, 1};
  return shape;
}

// A block of 128 threads is four warps of 32, each taking one tile. With n = 64 and 16 rows there
// are 4 x 8 = 32 tiles, hence 8 blocks. n must be divisible by both rows and 8, or the edge of the
// output gets no tile.
LaunchShape warpTilesShape(int n, int rows) {
  const uint64_t tiles = uint64_t(n / rows) * uint64_t(n / 8);
  LaunchShape shape;
  shape.grid = {static_cast<uint32_t>((tiles + 3) / 4), 1, 1};
  shape.block = {128, 1, 1};
  return shape;
}

// Answers only for the formats that gemm runs; INT8, INT4 and FP64 fall to the default because
// they have their own queries.
bool CudaGemmBackend::supportsFloatGemm(GemmPrecision p) const {
  switch (p) {
    case GemmPrecision::fp32:
    case GemmPrecision::fp16:
      return ccAtLeast75();
    case GemmPrecision::tf32:
    case GemmPrecision::bf16:
      return major >= 8;
    case GemmPrecision::fp8e4m3:
    case GemmPrecision::fp8e5m2:
      // Not a plain minimum: capability 9.0 is accepted for BF16 but refused here.
      return (major == 8 && minor >= 9) || major == 12;
    default:
      return false;
  }
}

bool CudaGemmBackend::fp64ExactCertified() const {
  if (!ccAtLeast75()) return false;
  const int cc = major * 10 + minor;
  // Capability 8.9 becomes 89 and passes, while 8.0, 9.0 and 10.0 are excluded although they are
  // above 7.5.
  return cc != 80 && cc != 90 && cc != 100;
}

Result<Unit> CudaGemmBackend::gemm(GemmPrecision p, int n, const float* a, const float* b, float* c) {
  // Must come before the switch, whose default case treats whatever remains as one of the two FP8
  // formats.
  if (!supportsFloatGemm(p))
    return refusal(FailureKind::unsupported, std::string("no own GEMM kernel for ") + precisionName(p));
  // A multiple of 32 divides evenly into both the 16 x 16 blocks and the 16 x 8 tiles.
  if (n < 1 || n % 32 != 0)
    return refusal(FailureKind::unsupported, "own GEMM kernels need n a multiple of 32, got " + std::to_string(n));
  GpuRuntime& rt = *m_rt;
  switch (p) {
    case GemmPrecision::fp32:
      return launchProduct(rt, kFmaGemmFp32, fmaGemmShape(n), FmaGemmFp32Args{a, b, c, n});
    case GemmPrecision::tf32:
      // The quoted texts are the step names reported when a conversion launch fails. TF32 values
      // stay in 32-bit floats, so the scratch type is float.
      return convertedProduct<float, ConvertToFloatArgs, Tf32GemmArgs>(
          rt, n, a, b, c, kFloatToTf32, "launchConvert(floatToTf32, count, dA, a.get())", kFloatToTf32,
          "launchConvert(floatToTf32, count, dB, b.get())", kMmaTf32K8);
    case GemmPrecision::fp16:
      return convertedProduct<uint16_t, ConvertTo16Args, Half16GemmArgs>(
          rt, n, a, b, c, kFloatToHalf, "launchConvert(floatToHalf, count, dA, a.get())", kFloatToHalf,
          "launchConvert(floatToHalf, count, dB, b.get())", major < 8 ? kMmaF16K8 : kMmaK16Half);
    case GemmPrecision::bf16:
      return convertedProduct<uint16_t, ConvertTo16Args, Half16GemmArgs>(
          rt, n, a, b, c, kFloatToBf16, "launchConvert(floatToBf16, count, dA, a.get())", kFloatToBf16,
          "launchConvert(floatToBf16, count, dB, b.get())", kMmaK16Bf16);
    default: {  // the two FP8 formats; E5M2 multiplies E5M2 A by E4M3 B
      const bool e5m2 = p == GemmPrecision::fp8e5m2;
      // Only A's conversion and the product kernel depend on the format; B takes the same
      // conversion in both cases.
      return convertedProduct<uint8_t, ConvertTo8Args, Fp8GemmArgs>(
          rt, n, a, b, c, e5m2 ? kFloatToFp8E5m2 : kFloatToFp8E4m3,
          "launchConvert(e5m2 ? floatToFp8<true> : floatToFp8<false>, count, dA, a.get())", kFloatToFp8E4m3,
          "launchConvert(floatToFp8<false>, count, dB, b.get())", e5m2 ? kMmaFp8K32E5m2 : kMmaFp8K32E4m3);
    }
  }
}

Result<Unit> CudaGemmBackend::gemmInt8(int n, const int8_t* a, const int8_t* b, int32_t* c) {
  // Refusals here carry cuda_error, unlike the unsupported kind that gemm answers, so a caller
  // that wants to skip quietly must ask supportsInt8 first.
  if (!supportsInt8()) return refusal(FailureKind::cuda_error, "INT8 GEMM asked of a card below sm_75");
  if (n <= 0 || n % 32 != 0)
    return refusal(FailureKind::cuda_error, "own INT8 GEMM kernel needs n a multiple of 32, got " + std::to_string(n));
  // Rows and kernel follow the same test and must change together. For n = 32, 8 rows give 16
  // tiles in 4 blocks, and 16 rows give 8 tiles in 2 blocks.
  const int rows = major < 8 ? 8 : 16;
  return launchProduct(*m_rt, major < 8 ? kExactS8K16 : kExactS8K32, warpTilesShape(n, rows), IntGemmArgs{a, b, c, n});
}

Result<Unit> CudaGemmBackend::gemmInt4(int n, const int8_t* a, const int8_t* b, int32_t* c) {
  if (!supportsInt4()) return refusal(FailureKind::cuda_error, "INT4 GEMM asked of a card outside sm_75..sm_89");
  // INT4 needs a multiple of 64, so a size such as 96 that the other products accept is refused
  // here.
  if (n <= 0 || n % 64 != 0)
    return refusal(FailureKind::cuda_error, "own INT4 GEMM kernel needs n a multiple of 64, got " + std::to_string(n));
  const int rows = major < 8 ? 8 : 16;
  return launchProduct(*m_rt, major < 8 ? kExactS4K32 : kExactS4K64, warpTilesShape(n, rows), IntGemmArgs{a, b, c, n});
}

Result<Unit> CudaGemmBackend::gemmFp64(int n, const double* a, const double* b, double* c) {
  // The certification query doubles as the support test, so a card excluded there cannot run this
  // product at all.
  if (!fp64ExactCertified())
    return refusal(FailureKind::cuda_error, "FP64 GEMM asked of a card where this version runs no FP64 check");
  if (n <= 0 || n % 32 != 0)
    return refusal(FailureKind::cuda_error, "own FP64 GEMM kernel needs n a multiple of 32, got " + std::to_string(n));
  return launchProduct(*m_rt, kFmaGemmFp64, fmaGemmShape(n), FmaGemmFp64Args{a, b, c, n});
}

ExactKernelCode CudaGemmBackend::exactKernelCode(GemmPrecision p) const {
  const KernelInfo* kernel = nullptr;
  switch (p) {
    case GemmPrecision::int8:
      // The same choice as in gemmInt8, and the INT4 case follows gemmInt4; a change there must be
      // repeated here, or the report describes a kernel that did not run.
      kernel = major < 8 ? &kExactS8K16 : &kExactS8K32;
      break;
    case GemmPrecision::int4:
      kernel = major < 8 ? &kExactS4K32 : &kExactS4K64;
      break;
    case GemmPrecision::fp64:
      kernel = &kFmaGemmFp64;
      break;
    case GemmPrecision::fp32:
      kernel = &kFmaGemmFp32;
      break;
    default:
      // The converted formats get a default-constructed answer, without a kernel name or versions.
      return {};
  }
  ExactKernelCode code;
  code.available = true;
  code.arch = major * 10 + minor;
  code.kernel = kernel->name;
  code.force_ptx_jit = forcePtxJitText();
  FuncAttributes attributes;
  // A failed query still returns the kernel's name and architecture, with the error text in place
  // of the versions.
  if (int st = m_rt->funcGetAttributes(&attributes, *kernel)) {
    code.error = m_rt->errorString(st);
    // Clears the pending error after its text is taken. launchProduct does not discard old errors
    // before launching, so the next product could otherwise report this one as its own.
    m_rt->getLastError();
  } else {
    code.code_version = attributes.binary_version;
    code.ptx_version = attributes.ptx_version;
  }
  return code;
}

// Each query returns at its first failure, so no backend is made from a partly read capability.
// The backend keeps a pointer to rt, which must therefore outlive it.
Result<std::unique_ptr<IBlasBackend>> createCudaGemmBackend(GpuRuntime& rt) {
  int device = 0, major = 0, minor = 0;
  if (int st = rt.getDevice(&device)) return gpuCallError(rt, "cudaGetDevice(&device)", st);
  if (int st = rt.deviceGetAttribute(&major, DeviceAttr::ComputeCapabilityMajor, device))
    return gpuCallError(rt, "cudaDeviceGetAttribute(&major, cudaDevAttrComputeCapabilityMajor, device)", st);
  if (int st = rt.deviceGetAttribute(&minor, DeviceAttr::ComputeCapabilityMinor, device))
    return gpuCallError(rt, "cudaDeviceGetAttribute(&minor, cudaDevAttrComputeCapabilityMinor, device)", st);
  return std::unique_ptr<IBlasBackend>(std::make_unique<CudaGemmBackend>(rt, major, minor));
}


}  // namespace xk
