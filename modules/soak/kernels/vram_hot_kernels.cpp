#include "modules/soak/kernels/vram_hot_kernels.h"

#include <vector>

XK_DECLARE_CUDA_KERNEL(kVramHotFillKernelCuda)
XK_DECLARE_CUDA_KERNEL(kVramHotVerifyKernelCuda)
XK_DECLARE_HIP_KERNEL(vramHotFill)
XK_DECLARE_HIP_KERNEL(vramHotVerify)

namespace xk {
namespace {

// The most differing words the verify's twin lists; a region wronger than that is verified by the
// body.
constexpr uint64_t kHotListLimit = uint64_t{1} << 20;

uint64_t hotPatternWord(int32_t, uint64_t, uint64_t index) { return vramHotPattern(index); }

const WordPattern kHotPattern{&hotPatternWord, 0, 0, 0, 0};

}  // namespace

RangeTwinResult vramHotFillRanges(PatternMemory& mem, const void* args, const LaunchShape&, std::string*) {
  const auto& a = *static_cast<const VramHotFillArgs*>(args);
  if (!mem.holds(a.region, a.words * sizeof(uint64_t))) return RangeTwinResult::use_body;
  mem.fill(a.region, a.words, kHotPattern);
  return RangeTwinResult::ran;
}

RangeTwinResult vramHotVerifyRanges(PatternMemory& mem, const void* args, const LaunchShape&, std::string*) {
  const auto& a = *static_cast<const VramHotVerifyArgs*>(args);
  if (!mem.holds(a.region, a.words * sizeof(uint64_t))) return RangeTwinResult::use_body;
  std::vector<DifferingWord> wrong;
  std::string why;
  if (!mem.differing(a.region, a.words, kHotPattern, kHotListLimit, &wrong, &why)) return RangeTwinResult::use_body;
  if (a.words == 0) return RangeTwinResult::ran;
  auto* counters = static_cast<uint64_t*>(mem.dense(a.counters, 2 * sizeof(uint64_t)));
  counters[0] += wrong.size();
  counters[1] += a.words;
  return RangeTwinResult::ran;
}

const KernelInfo kVramHotFillKernel =
    withRanges(makeBodyKernel<VramHotFillArgs, NoShared, &vramHotFillBody<KernelThread>>(
                   "vramHotFill", XK_CUDA_KERNEL(kVramHotFillKernelCuda), XK_HIP_KERNEL(vramHotFill)),
               &vramHotFillRanges);
const KernelInfo kVramHotVerifyKernel =
    withRanges(makeBodyKernel<VramHotVerifyArgs, NoShared, &vramHotVerifyBody<KernelThread>>(
                   "vramHotVerify", XK_CUDA_KERNEL(kVramHotVerifyKernelCuda), XK_HIP_KERNEL(vramHotVerify)),
               &vramHotVerifyRanges);

}  // namespace xk
