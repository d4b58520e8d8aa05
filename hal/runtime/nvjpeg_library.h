// NVIDIA's JPEG library (nvJPEG), opened by name the first time a codec check, the decoder count or
// the soak's codec load asks for it: its 15 entry points resolved one by one into one table. The
// program never links it, so its types, enumerations and statuses are declared here, as the
// library's interface defines them. When a stand-in takes the cards' calls the same table is filled from
// the stand-in's library (card_stand_in.h; the simulated machine's is hal/sim/sim_nvjpeg.h).
#pragma once

#include <cstddef>
#include <mutex>
#include <string>

namespace xk {

namespace nvjpeg {
using Handle = void*;        // nvjpegHandle_t
using EncoderState = void*;  // nvjpegEncoderState_t
using EncoderParams = void*; // nvjpegEncoderParams_t
using JpegState = void*;     // nvjpegJpegState_t
using Stream = void*;        // cudaStream_t; null is the device's default stream

// nvjpegStatus_t
inline constexpr int kSuccess = 0;
inline constexpr int kNotInitialized = 1;
inline constexpr int kInvalidParameter = 2;
inline constexpr int kBadJpeg = 3;
inline constexpr int kJpegNotSupported = 4;
inline constexpr int kAllocatorFailure = 5;
inline constexpr int kExecutionFailed = 6;
inline constexpr int kArchMismatch = 7;
inline constexpr int kInternalError = 8;
inline constexpr int kImplementationNotSupported = 9;

inline constexpr int kBackendDefault = 0;  // NVJPEG_BACKEND_DEFAULT
inline constexpr unsigned kFlagsDefault = 0;  // NVJPEG_FLAGS_DEFAULT
inline constexpr int kCss444 = 0;          // NVJPEG_CSS_444
inline constexpr int kInputRgbi = 5;       // NVJPEG_INPUT_RGBI: one interleaved RGB plane
inline constexpr int kOutputRgbi = 5;      // NVJPEG_OUTPUT_RGBI
inline constexpr int kMaxComponent = 4;    // NVJPEG_MAX_COMPONENT

// nvjpegImage_t: one plane per channel; an interleaved format uses channel 0 only.
struct Image {
  unsigned char* channel[kMaxComponent] = {};
  size_t pitch[kMaxComponent] = {};
};

using FnCreateEx = int (*)(int backend, void* dev_allocator, void* pinned_allocator, unsigned flags, Handle* handle);
using FnDestroy = int (*)(Handle handle);
using FnGetHardwareDecoderInfo = int (*)(Handle handle, unsigned* num_engines, unsigned* num_cores_per_engine);
using FnEncoderStateCreate = int (*)(Handle handle, EncoderState* state, Stream stream);
using FnEncoderStateDestroy = int (*)(EncoderState state);
using FnEncoderParamsCreate = int (*)(Handle handle, EncoderParams* params, Stream stream);
using FnEncoderParamsDestroy = int (*)(EncoderParams params);
using FnEncoderParamsSetQuality = int (*)(EncoderParams params, int quality, Stream stream);
using FnEncoderParamsSetSamplingFactors = int (*)(EncoderParams params, int subsampling, Stream stream);
using FnEncodeImage = int (*)(Handle handle, EncoderState state, EncoderParams params, const Image* source,
                              int input_format, int width, int height, Stream stream);
using FnEncodeRetrieveBitstream = int (*)(Handle handle, EncoderState state, unsigned char* data, size_t* length,
                                          Stream stream);
using FnGetImageInfo = int (*)(Handle handle, const unsigned char* data, size_t length, int* components,
                               int* subsampling, int* widths, int* heights);
using FnJpegStateCreate = int (*)(Handle handle, JpegState* state);
using FnJpegStateDestroy = int (*)(JpegState state);
using FnDecode = int (*)(Handle handle, JpegState state, const unsigned char* data, size_t length, int output_format,
                         Image* destination, Stream stream);
}  // namespace nvjpeg

// The library's entry points, every one resolved.
struct NvjpegLibrary {
  void* module = nullptr;  // the loaded library; null for the simulated one
  nvjpeg::FnCreateEx nvjpegCreateEx = nullptr;
  nvjpeg::FnDestroy nvjpegDestroy = nullptr;
  nvjpeg::FnGetHardwareDecoderInfo nvjpegGetHardwareDecoderInfo = nullptr;
  nvjpeg::FnEncoderStateCreate nvjpegEncoderStateCreate = nullptr;
  nvjpeg::FnEncoderStateDestroy nvjpegEncoderStateDestroy = nullptr;
  nvjpeg::FnEncoderParamsCreate nvjpegEncoderParamsCreate = nullptr;
  nvjpeg::FnEncoderParamsDestroy nvjpegEncoderParamsDestroy = nullptr;
  nvjpeg::FnEncoderParamsSetQuality nvjpegEncoderParamsSetQuality = nullptr;
  nvjpeg::FnEncoderParamsSetSamplingFactors nvjpegEncoderParamsSetSamplingFactors = nullptr;
  nvjpeg::FnEncodeImage nvjpegEncodeImage = nullptr;
  nvjpeg::FnEncodeRetrieveBitstream nvjpegEncodeRetrieveBitstream = nullptr;
  nvjpeg::FnGetImageInfo nvjpegGetImageInfo = nullptr;
  nvjpeg::FnJpegStateCreate nvjpegJpegStateCreate = nullptr;
  nvjpeg::FnJpegStateDestroy nvjpegJpegStateDestroy = nullptr;
  nvjpeg::FnDecode nvjpegDecode = nullptr;
};

// The library's soname, "libnvjpeg.so.13"; every text that names the library uses it.
const char* nvjpegLibraryName();

// "the nvJPEG library libnvjpeg.so.13 could not be loaded"
std::string nvjpegNotLoadedText();

// The library of this process: the active stand-in's (card_stand_in.h; none when the simulated
// machine describes the library as absent), else the soname loaded once and kept; null when it does not
// load or lacks one of the entry points.
const NvjpegLibrary* nvjpegLibrary();

// Resolves the 15 entry points of a loaded module into `lib`; false when one is missing.
bool resolveNvjpeg(NvjpegLibrary& lib);

// Held around every nvjpegCreateEx of the process (the codec check, the decoder count and the
// soak's codec load), and released right after it.
std::mutex& nvjpegCreateLock();

}  // namespace xk
