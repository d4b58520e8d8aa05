// What the codec check and the soak share around nvJPEG: the codec test image and its error measure,
// handle creation under the process-wide lock, the owner of a round trip's nvJPEG objects, the
// count of a card's hardware JPEG decoders, and the soak's codec load (JPEG round trips on a card
// until the soak says stop, the worst error kept).
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "hal/runtime/gpu_runtime.h"
#include "hal/runtime/nvjpeg_library.h"

namespace xk {

// The codec test image: 512 x 512 interleaved RGB, rows top to bottom.
inline constexpr int kCodecImageSide = 512;
inline constexpr size_t kCodecImagePitch = 1536;
inline constexpr size_t kCodecImageBytes = 786432;
inline constexpr uint32_t kCodecImagePixels = 262144;
inline constexpr int kCodecQuality = 90;
// A mean absolute error above this many levels (of 0..255) fails; exactly 8 passes.
inline constexpr double kCodecMeanErrorLimit = 8.0;

// R = 255 x / 511, G = 255 y / 511, B = 255 (x + y) / 1022 (integer division) at row y, column x.
std::vector<uint8_t> codecTestImage();

// The mean of |a - b| over the bytes of the shorter vector; 0 when either is empty.
double meanAbsoluteError(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

// nvjpegCreateEx with the default backend, no allocators and default flags, under the creation lock.
int createNvjpegHandle(const NvjpegLibrary& lib, nvjpeg::Handle* handle);

// The nvJPEG objects of one round trip. Each is destroyed when set, when the owner goes away: the
// decoder state, the encoder parameters, the encoder state, then the handle.
struct NvjpegObjects {
  explicit NvjpegObjects(const NvjpegLibrary& library) : lib(library) {}
  ~NvjpegObjects();
  NvjpegObjects(const NvjpegObjects&) = delete;
  NvjpegObjects& operator=(const NvjpegObjects&) = delete;

  const NvjpegLibrary& lib;
  nvjpeg::Handle handle = nullptr;
  nvjpeg::EncoderState enc_state = nullptr;
  nvjpeg::EncoderParams enc_params = nullptr;
  nvjpeg::JpegState dec_state = nullptr;
};

// The card's source and decoded images as nvJPEG takes them: one interleaved plane.
nvjpeg::Image interleavedImage(void* device_bytes);

// The number of hardware JPEG decode engines of a runtime device; 0 when the library is absent or
// a call fails.
uint32_t countJpegHardwareDecoders(GpuRuntime& rt, const NvjpegLibrary* lib, int32_t ordinal);

// The answer of the soak's codec load.
struct CodecLoadResult {
  uint32_t round_trips = 0;      // completed encode/decode round trips
  double worst_mean_error = 0;   // the largest mean absolute error of a round trip
  bool ran = false;              // the set-up succeeded and the loop was entered
  bool over_limit = false;       // some round trip's mean error was above 8 levels
  std::string setup_error;       // the first failure before the loop; empty when none
  std::string loop_error;        // the first failure inside the loop; empty when none
};

// JPEG round trips on a runtime device, on a stream of their own, until `stop` turns non-zero
// (read before each pass, so a pass in progress completes) or a call fails; `least` round trips
// run whatever the stop flag says, unless a call fails first.
CodecLoadResult nvjpegRoundTripLoad(GpuRuntime& rt, const NvjpegLibrary* lib, int32_t ordinal,
                                    const std::atomic<uint8_t>& stop, uint32_t least = 0);

// Whether the status is success; on a failure `target` becomes "<step>: <runtime's error text>"
// (CUDA) or "<step>: nvjpeg status <n>" (nvJPEG) when it is still empty.
bool noteFirstCudaFailure(GpuRuntime& rt, int status, const char* step, std::string& target);
bool noteFirstNvjpegFailure(int status, const char* step, std::string& target);

}  // namespace xk
