/*
 * Turns an instruction index into a typed tile kernel launch and waits for it to finish. The two
 * index functions pick a descriptor type; from there the float path narrows and uploads host
 * operands, while the INT8 path passes on device pointers it is given. Both end in launchAndWait,
 * which is what makes it valid to read the output or free the operands afterwards. The templates
 * are defined here and not in the header, so the instantiations at the end decide which
 * descriptors other code can link to.
 */
#include "modules/compute/amd_tile_launch.h"

#include <string>

#include "modules/compute/amd_check_vocabulary.h"
#include "modules/compute/amd_narrowing.h"
#include "modules/gpu_owners.h"

namespace xk::amd_mma {
namespace {

// Each descriptor compiles just the branch that matches its kNarrowing. A new Narrowing value
// needs its own branch here, or the function would end without returning a value.
template <class Instr>
typename Instr::Elem narrow(float x) {
  if constexpr (Instr::kNarrowing == Narrowing::half) return floatToHalfBits(x);
  if constexpr (Instr::kNarrowing == Narrowing::bf16) return floatToBf16Bits(x);
  if constexpr (Instr::kNarrowing == Narrowing::fp8_ocp) return floatToFp8E4m3(x, false);
  if constexpr (Instr::kNarrowing == Narrowing::fp8_fnuz) return floatToFp8E4m3(x, true);
  if constexpr (Instr::kNarrowing == Narrowing::none) return static_cast<typename Instr::Elem>(x);
}

}  // namespace

template <typename Args>
Result<Unit> launchAndWait(GpuRuntime& rt, const KernelInfo& kernel, const LaunchShape& shape, const Args& args) {
  // Clears an error left by an earlier call, which would otherwise be reported as this launch's.
  rt.getLastError();
  const int launched = rt.launch(kernel, shape, args);
  // Read even when the launch itself returned a failure, so that nothing stays pending for the
  // next call. The launch's own status takes precedence; the last error counts only when that
  // status is 0.
  const int last = rt.getLastError();
  if (int st = launched ? launched : last) return hipCallError(rt, "the gemm kernel launch", st);
  // Without this wait the caller could read the output too early, and runTileGemm would release
  // its operands while the kernel still reads them. A fault during execution surfaces here, under
  // a different step name than a launch failure.
  if (int st = rt.deviceSynchronize()) return hipCallError(rt, "the gemm kernel", st);
  return Unit{};
}

template <class Instr>
Result<Unit> runTileGemm(GpuRuntime& rt, const std::vector<float>& a, const std::vector<float>& b, float* dC, int n) {
  using Elem = typename Instr::Elem;
  std::vector<Elem> ha(a.size()), hb(b.size());
  // Runs over a's length and indexes b with it, so b must be at least as long; the kernel expects
  // n x n elements in each.
  for (size_t i = 0; i < a.size(); ++i) {
    ha[i] = narrow<Instr>(a[i]);
    hb[i] = narrow<Instr>(b[i]);
  }
  DeviceBuffer<Elem> da(rt);
  DeviceBuffer<Elem> db(rt);  // released before da
  if (int st = da.allocate(ha.size())) return hipCallError(rt, "hipMalloc", st);
  if (int st = db.allocate(hb.size())) return hipCallError(rt, "hipMalloc", st);
  // Sizes are in bytes of the narrowed type, not of the float input.
  if (int st = rt.memcpy(da.get(), ha.data(), ha.size() * sizeof(Elem), CopyKind::HostToDevice))
    return hipCallError(rt, "the operand copy to the device", st);
  if (int st = rt.memcpy(db.get(), hb.data(), hb.size() * sizeof(Elem), CopyKind::HostToDevice))
    return hipCallError(rt, "the operand copy to the device", st);
  // The launch and its wait complete before da and db are destroyed on return. Kernel, shape and
  // arguments all come from the same descriptor and must stay matched, since the shape depends on
  // its kTilesPerBlock.
  return launchAndWait(rt, tileKernel<Instr>(), tileShape(n, Instr::kTilesPerBlock),
                       TileArgs<Instr>{da.get(), db.get(), dC, n});
}

// Allocates nothing: the caller must keep all three device buffers alive until this returns, and
// owns them afterwards.
template <class Instr>
Result<Unit> launchTileGemm(GpuRuntime& rt, const int8_t* dA, const int8_t* dB, int32_t* dC, int n) {
  return launchAndWait(rt, tileKernel<Instr>(), tileShape(n, Instr::kTilesPerBlock), TileArgs<Instr>{dA, dB, dC, n});
}

// Must list the same indices as the switch in runTileGemmOf. The float check asks this first and
// reports a launch error differently from a refusal, so an index added in only one place changes
// the kind of answer.
bool isFloatTileInstruction(int i) {
  return i == 3 || i == 4 || i == 5 || i == 8 || i == 9 || i == 12 || i == 13 || i == 14 || i == 15 || i == 18;
}
// Kept in step with the cases of launchTileGemmOf in the same way.
bool isIntTileInstruction(int i) { return i == 6 || i == 10 || i == 16 || i == 17; }

Result<Unit> runTileGemmOf(GpuRuntime& rt, int instruction, const std::vector<float>& a, const std::vector<float>& b,
                           float* dC, int n) {
  // Turns the run-time index into a compile-time descriptor. An index without a case falls through
  // to the refusal below before any device memory is taken.
  switch (instruction) {
    case 3: return runTileGemm<MfmaF32>(rt, a, b, dC, n);
    case 4: return runTileGemm<Wmma11F16>(rt, a, b, dC, n);
    case 5: return runTileGemm<Wmma11Bf16>(rt, a, b, dC, n);
    case 8: return runTileGemm<Wmma12F16>(rt, a, b, dC, n);
    case 9: return runTileGemm<Wmma12Bf16>(rt, a, b, dC, n);
    case 12: return runTileGemm<Wmma12Fp8>(rt, a, b, dC, n);
    case 13: return runTileGemm<MfmaF16>(rt, a, b, dC, n);
    case 14: return runTileGemm<MfmaBf16>(rt, a, b, dC, n);
    case 15: return runTileGemm<MfmaBf16K8>(rt, a, b, dC, n);
    case 18: return runTileGemm<MfmaFp8>(rt, a, b, dC, n);
    default: break;
  }
  return Error{FailureKind::unsupported, "not a floating-point instruction of the gemm check"};
}

Result<Unit> launchTileGemmOf(GpuRuntime& rt, int instruction, const int8_t* dA, const int8_t* dB, int32_t* dC, int n) {
  // The INT8 operands are already bytes on the device, so a case chooses only the kernel and its
  // shape.
  switch (instruction) {
    case 6: return launchTileGemm<Wmma11I8>(rt, dA, dB, dC, n);
    case 10: return launchTileGemm<Wmma12I8>(rt, dA, dB, dC, n);
    case 16: return launchTileGemm<MfmaI8K16>(rt, dA, dB, dC, n);
    case 17: return launchTileGemm<MfmaI8K32>(rt, dA, dB, dC, n);
    default: break;
  }
  return Error{FailureKind::unsupported, "not an integer instruction of the gemm check"};
}

// Other source files see only the template declarations, so a descriptor they use directly needs a
// line here or the program fails to link. Floating-point descriptors are instantiated for
// runTileGemm and INT8 ones for launchTileGemm.
template Result<Unit> runTileGemm<Wmma11F16>(GpuRuntime&, const std::vector<float>&, const std::vector<float>&,
                                             float*, int);
template Result<Unit> runTileGemm<Wmma11Bf16>(GpuRuntime&, const std::vector<float>&, const std::vector<float>&,
                                              float*, int);
template Result<Unit> runTileGemm<Wmma12F16>(GpuRuntime&, const std::vector<float>&, const std::vector<float>&,
                                             float*, int);
template Result<Unit> runTileGemm<Wmma12Bf16>(GpuRuntime&, const std::vector<float>&, const std::vector<float>&,
                                              float*, int);
template Result<Unit> runTileGemm<Wmma12Fp8>(GpuRuntime&, const std::vector<float>&, const std::vector<float>&,
                                             float*, int);
template Result<Unit> launchTileGemm<Wmma11I8>(GpuRuntime&, const int8_t*, const int8_t*, int32_t*, int);
template Result<Unit> launchTileGemm<Wmma12I8>(GpuRuntime&, const int8_t*, const int8_t*, int32_t*, int);
template Result<Unit> runTileGemm<MfmaF32>(GpuRuntime&, const std::vector<float>&, const std::vector<float>&, float*,
                                           int);
template Result<Unit> runTileGemm<MfmaF16>(GpuRuntime&, const std::vector<float>&, const std::vector<float>&, float*,
                                           int);
template Result<Unit> runTileGemm<MfmaBf16>(GpuRuntime&, const std::vector<float>&, const std::vector<float>&, float*,
                                           int);
template Result<Unit> runTileGemm<MfmaBf16K8>(GpuRuntime&, const std::vector<float>&, const std::vector<float>&, float*,
                                           int);
template Result<Unit> runTileGemm<MfmaFp8>(GpuRuntime&, const std::vector<float>&, const std::vector<float>&, float*,
                                           int);
template Result<Unit> launchTileGemm<MfmaI8K16>(GpuRuntime&, const int8_t*, const int8_t*, int32_t*, int);
template Result<Unit> launchTileGemm<MfmaI8K32>(GpuRuntime&, const int8_t*, const int8_t*, int32_t*, int);
// The INT4 descriptors have no index case and no wrapper here; a caller builds the TileArgs and
// the shape itself and uses launchAndWait directly.
template Result<Unit> launchAndWait<TileArgs<Wmma11I4>>(GpuRuntime&, const KernelInfo&, const LaunchShape&,
                                                        const TileArgs<Wmma11I4>&);
template Result<Unit> launchAndWait<TileArgs<Wmma12I4>>(GpuRuntime&, const KernelInfo&, const LaunchShape&,
                                                        const TileArgs<Wmma12I4>&);

}  // namespace xk::amd_mma
