/*
 * Builds the five kernel descriptors of the VRAM sweep, its probe and its hammer. Each joins a
 * body template from the header with its CUDA and HIP handles, a function that derives the bytes
 * moved from the launch arguments, and a range function; the probe also names the addresses it
 * reads. The work functions cast an untyped pointer, so each must stay paired with the kernel that
 * takes the same argument struct.
 */
#include "modules/memory/vram_kernels.h"

#include "modules/memory/vram_range_twins.h"

XK_DECLARE_CUDA_KERNEL(kVramFillKernelCuda)
XK_DECLARE_CUDA_KERNEL(kVramVerifyKernelCuda)
XK_DECLARE_HIP_KERNEL(fillKernel)
XK_DECLARE_HIP_KERNEL(verifyKernel)
XK_DECLARE_CUDA_KERNEL(kVramMarchKernelCuda)
XK_DECLARE_CUDA_KERNEL(kVramProbeKernelCuda)
XK_DECLARE_HIP_KERNEL(marchKernel)
XK_DECLARE_HIP_KERNEL(vramProbe)
XK_DECLARE_CUDA_KERNEL(kVramHammerKernelCuda)
XK_DECLARE_HIP_KERNEL(thermalHammerKernel)

namespace xk {
namespace {

// Each launch moves its chunk's bytes once, in the memory the chunk lies in.
KernelWork vramFillWork(const void* args, const LaunchShape&) {
  const auto& a = *static_cast<const VramFillArgs*>(args);
  // The launch shape plays no part, since the grid shares out the chunk's words whatever its size:
  // 2^27 words count as 1 GiB.
  KernelWork w{a.words * sizeof(uint64_t), 0, KernelPrecision::fp32};
  w.memory = a.buffer;
  return w;
}

KernelWork vramVerifyWork(const void* args, const LaunchShape&) {
  const auto& a = *static_cast<const VramVerifyArgs*>(args);
  // Counts only the reads of the chunk; the mismatch counter, the captured words and the walk slot
  // are left out.
  KernelWork w{a.words * sizeof(uint64_t), 0, KernelPrecision::fp32};
  w.memory = a.buffer;
  return w;
}

// Each word is read and written once.
KernelWork vramMarchWork(const void* args, const LaunchShape&) {
  const auto& a = *static_cast<const VramMarchArgs*>(args);
  KernelWork w{2 * a.words * sizeof(uint64_t), 0, KernelPrecision::fp32};
  w.memory = a.buffer;
  return w;
}

// Two dependent reads per iteration, each a trip to memory.
KernelWork vramProbeWork(const void* args, const LaunchShape&) {
  const auto& a = *static_cast<const VramProbeArgs*>(args);
  // A read counts as 64 bytes, not the word's 8, so 50000 iterations make 6,400,000 bytes. A
  // negative count becomes 0 before the cast, which would otherwise wrap it to a huge number; the
  // body's loop does not run for it either.
  KernelWork w{2 * static_cast<uint64_t>(a.iterations > 0 ? a.iterations : 0) * 64, 0, KernelPrecision::fp32};
  w.memory = a.buffer;
  return w;
}

// Every iteration reads the word at a and the word at b once each.
size_t vramProbeReads(const void* args, const void** addresses, size_t capacity, uint64_t* reads) {
  const auto& a = *static_cast<const VramProbeArgs*>(args);
  *reads = static_cast<uint64_t>(a.iterations > 0 ? a.iterations : 0);
  // `reads` is already set when the array is too small for both addresses. When a equals b, the
  // same address is listed twice, each entry with its own `iterations` reads.
  if (capacity < 2) return 0;
  addresses[0] = a.buffer + a.a;
  addresses[1] = a.buffer + a.b;
  return 2;
}

// Each round reads and writes every offset's word once.
KernelWork vramHammerWork(const void* args, const LaunchShape&) {
  const auto& a = *static_cast<const VramHammerArgs*>(args);
  // Both factors are widened before the product, which can pass 32 bits: 100000 rounds over 50000
  // offsets are 5,000,000,000 accesses. Reads of the offset table are not counted.
  const uint64_t accesses = static_cast<uint64_t>(a.rounds > 0 ? a.rounds : 0) * static_cast<uint64_t>(a.count > 0 ? a.count : 0);
  KernelWork w{2 * accesses * sizeof(uint64_t), 0, KernelPrecision::fp32};
  w.memory = a.chunk;
  return w;
}

}  // namespace

const KernelInfo kVramHammerKernel =
    withRanges(withWork(makeBodyKernel<VramHammerArgs, NoShared, &vramHammerBody<KernelThread>>(
                 "thermalHammerKernel", XK_CUDA_KERNEL(kVramHammerKernelCuda), XK_HIP_KERNEL(thermalHammerKernel)),
             &vramHammerWork), &vramHammerRanges);
const KernelInfo kVramMarchKernel =
    withRanges(withWork(makeBodyKernel<VramMarchArgs, NoShared, &vramMarchBody<KernelThread>>(
                 "marchKernel", XK_CUDA_KERNEL(kVramMarchKernelCuda), XK_HIP_KERNEL(marchKernel)),
             &vramMarchWork), &vramMarchRanges);
const KernelInfo kVramProbeKernel =
    withDramReads(withRanges(withWork(makeBodyKernel<VramProbeArgs, NoShared, &vramProbeBody<KernelThread>>(
                                          "vramProbe", XK_CUDA_KERNEL(kVramProbeKernelCuda), XK_HIP_KERNEL(vramProbe)),
                                      &vramProbeWork), &vramProbeRanges),
                  &vramProbeReads);

const KernelInfo kVramFillKernel =
    withRanges(withWork(makeBodyKernel<VramFillArgs, NoShared, &vramFillBody<KernelThread>>(
                 "fillKernel", XK_CUDA_KERNEL(kVramFillKernelCuda), XK_HIP_KERNEL(fillKernel)),
             &vramFillWork), &vramFillRanges);
const KernelInfo kVramVerifyKernel =
    withRanges(withWork(makeBodyKernel<VramVerifyArgs, NoShared, &vramVerifyBody<KernelThread>>(
                 "verifyKernel", XK_CUDA_KERNEL(kVramVerifyKernelCuda), XK_HIP_KERNEL(verifyKernel)),
             &vramVerifyWork), &vramVerifyRanges);

// With 256 threads a tile is 256 x 32 = 8192 words, and 1024 blocks cover 8,388,608 words, or 64
// MiB, per round of the grid. A chunk of `kVramMinPiece` is thus one round and a 1 GiB chunk is
// 16. The march gives each of the 262,144 threads one segment, so 2^27 words need segments of at
// least 512 words to be covered to the end.
LaunchShape vramSweepShape() { return LaunchShape{Dim3{1024, 1, 1}, Dim3{256, 1, 1}, 0, nullptr}; }

}  // namespace xk
