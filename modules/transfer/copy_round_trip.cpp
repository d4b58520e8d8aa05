#include "modules/transfer/copy_round_trip.h"

#include "modules/transfer/timed_copy.h"

namespace xk {

Result<CopyCheck> checkCopyRoundTrip(GpuRuntime& rt, uint64_t* host, void* device_src, void* device_dst,
                                     uint64_t bytes, GpuStream stream, const BandwidthInject& inject) {
  const uint64_t n = bytes / sizeof(uint64_t);
  const size_t word_bytes = static_cast<size_t>(n * sizeof(uint64_t));
  if (int st = rt.memset(device_src, kCopyCheckFill, bytes)) {
    return gpuCallError(rt, "cudaMemset(device_src, kCopyCheckFill, bytes)", st);
  }
  if (int st = rt.memset(device_dst, kCopyCheckFill, bytes)) {
    return gpuCallError(rt, "cudaMemset(device_dst, kCopyCheckFill, bytes)", st);
  }
  if (int st = rt.deviceSynchronize()) return gpuCallError(rt, "cudaDeviceSynchronize()", st);

  writeCopyPattern(host, n);
  if (int st = rt.memcpyAsync(device_src, host, word_bytes, CopyKind::HostToDevice, stream)) {
    return gpuCallError(rt, "cudaMemcpyAsync(device_src, host, n * sizeof(std::uint64_t), cudaMemcpyHostToDevice, stream)",
                        st);
  }
  Result<Unit> sent = waitForStream(rt, stream, "cudaStreamSynchronize(stream)");
  if (!sent) return std::move(sent).error();

  // A host word the copy back does not reach now reads as the complement, not as the pattern.
  complementCopyWords(host, n);
  if (int st = rt.memcpyAsync(device_dst, device_src, word_bytes, CopyKind::DeviceToDevice, stream)) {
    return gpuCallError(
        rt, "cudaMemcpyAsync(device_dst, device_src, n * sizeof(std::uint64_t), cudaMemcpyDeviceToDevice, stream)", st);
  }
  if (int st = rt.memcpyAsync(host, device_dst, word_bytes, CopyKind::DeviceToHost, stream)) {
    return gpuCallError(rt, "cudaMemcpyAsync(host, device_dst, n * sizeof(std::uint64_t), cudaMemcpyDeviceToHost, stream)",
                        st);
  }
  Result<Unit> back = waitForStream(rt, stream, "cudaStreamSynchronize(stream)");
  if (!back) return std::move(back).error();

  const bool injected = injectCopyWord(host, n, inject);
  CopyCheck check = compareCopyWords(host, n, injected ? inject.word : -1);
  check.injected = injected;
  if (check.unwritten > 0) return Error{FailureKind::cuda_error, unwrittenWordsText(check.unwritten, n)};
  return check;
}

}  // namespace xk
