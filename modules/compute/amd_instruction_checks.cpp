/*
 * Runs one fixed matrix product through an AMD tile kernel and compares the result with the known
 * exact product. Both entry points take the same path: refuse a wrong index, allocate and fill the
 * output, launch through amd_tile_launch, copy back, compare. A failed HIP call ends up in the
 * status's error and a wrong product in its note, and the function answers Unit in both cases. The
 * status is moved out only at the end, so a refused index never touches it.
 */
#include "modules/compute/amd_instruction_checks.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "modules/check_toolkit.h"
#include "modules/compute/amd_tile_launch.h"
#include "modules/gpu_owners.h"

namespace xk::amd_mma {
namespace {

constexpr int kSide = kKnownAnswerSide;
// With a side of 32 this is 1024; compare reads that many expected values, so the c operand must
// hold at least as many.
constexpr size_t kElements = size_t{kSide} * kSide;

// The output buffer of a test: 1024 words filled with the unwritten byte.
template <typename T>
std::optional<Error> prepareOutput(GpuRuntime& rt, DeviceBuffer<T>& out) {
  if (int st = out.allocate(kElements)) return hipCallError(rt, "hipMalloc", st);
  // The fill makes an element the kernel never stores show the pattern instead of leftover device
  // memory, which could hold a right product from an earlier run. The size is in bytes, hence the
  // sizeof.
  if (int st = rt.memset(out.get(), kUnwrittenOutputByte, kElements * sizeof(T))) return hipCallError(rt, "hipMemset", st);
  return std::nullopt;
}

template <typename T>
Result<std::vector<T>> readOutput(GpuRuntime& rt, const DeviceBuffer<T>& out) {
  std::vector<T> host(kElements, T{});
  if (int st = rt.memcpy(host.data(), out.get(), kElements * sizeof(T), CopyKind::DeviceToHost))
    return hipCallError(rt, "the output copy to the host", st);
  return host;
}

// The note of a compared product: empty when every element is right.
template <typename T, typename Wrong>
std::string compare(const char* name, const std::vector<T>& out, const std::vector<int32_t>& right, Wrong wrong) {
  uint64_t count = 0, first = 0;
  for (size_t i = 0; i < kElements; ++i) {
    if (!wrong(out[i], right[i])) continue;
    // The old count is tested, so only the first wrong index is kept: errors at 5 and 9 give count
    // 2 and first 5.
    if (count++ == 0) first = i;
  }
  if (count == 0) return {};
  return mismatchNote(name, count, kElements, first, static_cast<double>(out[first]), right[first]);
}

}  // namespace

Result<Unit> floatGemmInstructionCheck(GpuRuntime& rt, unsigned instruction, const InstructionCheckContext& context) {
  if (!isFloatTileInstruction(static_cast<int>(instruction)))
    return Error{FailureKind::unsupported, "not a floating-point instruction of the gemm check"};
  const char* name = mmaInstructionName(*context.instruction);
  KnownAnswerStatus status;
  DeviceBuffer<float> out(rt);
  // The lambda lets each step return early while the release and the status below still run on
  // every outcome.
  Result<std::vector<float>> product = [&]() -> Result<std::vector<float>> {
    if (std::optional<Error> e = prepareOutput(rt, out)) return *e;
    Result<Unit> ran = runTileGemmOf(rt, static_cast<int>(instruction), context.operands->a, context.operands->b,
                                     out.get(), kSide);
    if (!ran.ok()) return ran.error();
    return readOutput(rt, out);
  }();
  if (product.ok()) {
    status.note = compare(name, product.value(), context.operands->c, [](float card, int32_t right) {
      const double d = std::fabs(static_cast<double>(card) - static_cast<double>(right));
      // Negated so that a NaN, for which the comparison is false, counts as wrong. A difference of
      // exactly 0.25 passes.
      return !(d <= 0.25);
    });
  } else {
    status.error = product.error();
  }
  out.release();
  *context.status = std::move(status);
  return Unit{};
}

Result<Unit> intGemmInstructionCheck(GpuRuntime& rt, unsigned instruction, const InstructionCheckContext& context) {
  if (!isIntTileInstruction(static_cast<int>(instruction)))
    return Error{FailureKind::unsupported, "not an integer instruction of the gemm check"};
  // Reads the fifth field, so the context must point at the whole field array here, not at a
  // single field as in the float check.
  const char* name = mmaInstructionName(context.instruction[4]);
  KnownAnswerStatus status;
  DeviceBuffer<int32_t> out(rt);
  Result<std::vector<int32_t>> product = [&]() -> Result<std::vector<int32_t>> {
    if (std::optional<Error> e = prepareOutput(rt, out)) return *e;
    Result<Unit> ran = Unit{};
    {
      // Both vectors take their length from a, so b must hold at least as many elements.
      std::vector<int8_t> a8(context.operands->a.size()), b8(context.operands->a.size());
      for (size_t i = 0; i < a8.size(); ++i) {
        // Keeps the low byte in two's complement: -3.0 becomes 0xFFFFFFFD, then 0xFD, then -3. A
        // value of 200 would wrap to -56, so the known answer holds only for operands from -128 to
        // 127.
        a8[i] = static_cast<int8_t>(static_cast<uint32_t>(static_cast<int32_t>(context.operands->a[i])) & 0xFFu);
        b8[i] = static_cast<int8_t>(static_cast<uint32_t>(static_cast<int32_t>(context.operands->b[i])) & 0xFFu);
      }
      DeviceBuffer<int8_t> da(rt);
      DeviceBuffer<int8_t> db(rt);  // released before da
      if (int st = da.allocate(a8.size())) {
        ran = hipCallError(rt, "hipMalloc", st);
      } else if (int st = db.allocate(b8.size())) {
        ran = hipCallError(rt, "hipMalloc", st);
      } else if (int st = rt.memcpy(da.get(), a8.data(), a8.size(), CopyKind::HostToDevice)) {
        ran = hipCallError(rt, "the operand copy to the device", st);
      } else if (int st = rt.memcpy(db.get(), b8.data(), b8.size(), CopyKind::HostToDevice)) {
        ran = hipCallError(rt, "the operand copy to the device", st);
      } else {
        // On success this has already waited for the device, so the operand buffers can be
        // released at the end of this block, before the output is read.
        ran = launchTileGemmOf(rt, static_cast<int>(instruction), da.get(), db.get(), out.get(), kSide);
      }
    }
    if (!ran.ok()) return ran.error();
    return readOutput(rt, out);
  }();
  if (product.ok()) {
    status.note = compare(name, product.value(), context.operands->c,
                          [](int32_t card, int32_t right) { return card != right; });
  } else {
    status.error = product.error();
  }
  out.release();
  *context.status = std::move(status);
  return Unit{};
}

}  // namespace xk::amd_mma
