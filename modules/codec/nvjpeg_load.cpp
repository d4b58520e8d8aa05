/*
 * Runs JPEG round trips on one card and measures how far the decoded pixels drift from a generated
 * gradient. nvjpegRoundTripLoad prepares a stream, two device buffers and the nvJPEG objects,
 * uploads the gradient once, then repeats roundTrip and compares each result on the host. The two
 * failure helpers turn a status into a bool and keep the first message, so calls chain and stop at
 * the first failure. Work is queued on one stream, so the host must synchronize before it reads a
 * result or lets buffers go.
 */
#include "modules/codec/nvjpeg_load.h"

#include <cstdlib>
#include <mutex>

#include "modules/gpu_owners.h"

namespace xk {

std::vector<uint8_t> codecTestImage() {
  std::vector<uint8_t> image(kCodecImageBytes);
  for (int y = 0; y < kCodecImageSide; ++y) {
    for (int x = 0; x < kCodecImageSide; ++x) {
      uint8_t* px = image.data() + static_cast<size_t>(y) * kCodecImagePitch + static_cast<size_t>(x) * 3;
      // The divisors are the largest x, y and x + y, so each channel runs from 0 to 255 and the
      // cast cuts nothing off: x = 256 gives 65280 / 511 = 127, x = 511 gives 255.
      px[0] = static_cast<uint8_t>(255 * x / 511);
      px[1] = static_cast<uint8_t>(255 * y / 511);
      px[2] = static_cast<uint8_t>(255 * (x + y) / 1022);
    }
  }
  return image;
}

double meanAbsoluteError(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  if (n == 0) return 0;
  uint64_t sum = 0;
  // The bytes are widened to int first, so a smaller minus a larger one goes negative instead of
  // wrapping: 3 and 5 add 2.
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint64_t>(std::abs(int{a[i]} - int{b[i]}));
  return static_cast<double>(sum) / static_cast<double>(n);
}

int createNvjpegHandle(const NvjpegLibrary& lib, nvjpeg::Handle* handle) {
  // Held for the creation alone and released on return, so encoding and decoding do not wait for
  // it.
  std::lock_guard<std::mutex> lock(nvjpegCreateLock());
  return lib.nvjpegCreateEx(nvjpeg::kBackendDefault, nullptr, nullptr, nvjpeg::kFlagsDefault, handle);
}

NvjpegObjects::~NvjpegObjects() {
  // The handle goes last because the states and parameters were created from it. Members still
  // null, after a set-up that stopped early, are skipped.
  if (dec_state != nullptr) lib.nvjpegJpegStateDestroy(dec_state);
  if (enc_params != nullptr) lib.nvjpegEncoderParamsDestroy(enc_params);
  if (enc_state != nullptr) lib.nvjpegEncoderStateDestroy(enc_state);
  if (handle != nullptr) lib.nvjpegDestroy(handle);
}

nvjpeg::Image interleavedImage(void* device_bytes) {
  nvjpeg::Image image;
  image.channel[0] = static_cast<unsigned char*>(device_bytes);
  // 512 pixels of 3 bytes make 1536 bytes a row with no padding, the layout of codecTestImage, so
  // one flat copy moves the whole image either way.
  image.pitch[0] = kCodecImagePitch;
  return image;
}

uint32_t countJpegHardwareDecoders(GpuRuntime& rt, const NvjpegLibrary* lib, int32_t ordinal) {
  if (lib == nullptr) return 0;
  if (rt.setDevice(ordinal) != gpu_status::kSuccess) return 0;
  NvjpegObjects objects(*lib);
  if (createNvjpegHandle(*lib, &objects.handle) != nvjpeg::kSuccess) {
    // Drops whatever the failed call left here, so that the destructor does not destroy a handle
    // that was never created.
    objects.handle = nullptr;
    return 0;
  }
  unsigned engines = 0, cores = 0;
  if (lib->nvjpegGetHardwareDecoderInfo(objects.handle, &engines, &cores) != nvjpeg::kSuccess) return 0;
  return engines;
}


bool noteFirstCudaFailure(GpuRuntime& rt, int status, const char* step, std::string& target) {
  if (status == gpu_status::kSuccess) return true;
  if (target.empty()) target = std::string(step) + ": " + gpuErrorText(rt, status);
  return false;
}

bool noteFirstNvjpegFailure(int status, const char* step, std::string& target) {
  if (status == nvjpeg::kSuccess) return true;
  if (target.empty()) target = std::string(step) + ": nvjpeg status " + std::to_string(status);
  return false;
}

namespace {

// One pass: encode, retrieve, decode, copy down; false with `loop_error` set when a call fails.
bool roundTrip(GpuRuntime& rt, NvjpegObjects& o, GpuStream stream, const nvjpeg::Image& source,
               nvjpeg::Image& decoded_image, std::vector<uint8_t>& jpeg, std::vector<uint8_t>& decoded,
               std::string& loop_error) {
  const NvjpegLibrary& lib = o.lib;
  if (!noteFirstNvjpegFailure(lib.nvjpegEncodeImage(o.handle, o.enc_state, o.enc_params, &source, nvjpeg::kInputRgbi,
                                                    kCodecImageSide, kCodecImageSide, stream),
                              "nvjpegEncodeImage", loop_error))
    return false;
  // The null data pointer below asks for the stream's length only; a second retrieval fetches the
  // bytes once the buffer is large enough.
  size_t length = 0;
  if (!noteFirstNvjpegFailure(lib.nvjpegEncodeRetrieveBitstream(o.handle, o.enc_state, nullptr, &length, stream),
                              "nvjpegEncodeRetrieveBitstream (length)", loop_error))
    return false;
  if (!noteFirstCudaFailure(rt, rt.streamSynchronize(stream), "cudaStreamSynchronize (encode)", loop_error))
    return false;
  // The buffer grows but never shrinks, and is reused by later passes. It can be longer than the
  // current stream, so the decode is given `length`, not the vector's size.
  if (jpeg.size() < length) jpeg.resize(length);
  if (!noteFirstNvjpegFailure(lib.nvjpegEncodeRetrieveBitstream(o.handle, o.enc_state, jpeg.data(), &length, stream),
                              "nvjpegEncodeRetrieveBitstream", loop_error))
    return false;
  if (!noteFirstNvjpegFailure(
          lib.nvjpegDecode(o.handle, o.dec_state, jpeg.data(), length, nvjpeg::kOutputRgbi, &decoded_image, stream),
          "nvjpegDecode", loop_error))
    return false;
  if (!noteFirstCudaFailure(rt,
                            rt.memcpyAsync(decoded.data(), decoded_image.channel[0], kCodecImageBytes,
                                           CopyKind::DeviceToHost, stream),
                            "cudaMemcpyAsync (decoded image)", loop_error))
    return false;
  // Only after this wait does `decoded` hold this pass's pixels; the copy above was merely queued
  // behind the decode.
  return noteFirstCudaFailure(rt, rt.streamSynchronize(stream), "cudaStreamSynchronize (decode)", loop_error);
}

}  // namespace

CodecLoadResult nvjpegRoundTripLoad(GpuRuntime& rt, const NvjpegLibrary* lib, int32_t ordinal,
                                    const std::atomic<uint8_t>& stop, uint32_t least) {
  CodecLoadResult r;
  if (lib == nullptr) {
    r.setup_error = nvjpegNotLoadedText();
    return r;
  }
  if (!noteFirstCudaFailure(rt, rt.setDevice(ordinal), "cudaSetDevice", r.setup_error)) return r;
  const std::vector<uint8_t> image = codecTestImage();
  // The order of declaration matters: destruction runs in reverse, so the nvJPEG objects go first,
  // then the buffers, and the stream they were used on goes last.
  StreamOwner stream(rt);
  if (!noteFirstCudaFailure(rt, rt.streamCreateWithFlags(&stream.s, kStreamNonBlocking), "cudaStreamCreateWithFlags",
                            r.setup_error))
    return r;
  DeviceBuffer<uint8_t> d_source(rt);
  DeviceBuffer<uint8_t> d_decoded(rt);
  NvjpegObjects o(*lib);
  if (!noteFirstNvjpegFailure(createNvjpegHandle(*lib, &o.handle), "nvjpegCreateEx", r.setup_error)) {
    o.handle = nullptr;
    return r;
  }
  // Each step only when every step before it succeeded.
  bool ok = noteFirstCudaFailure(rt, d_source.allocate(kCodecImageBytes), "cudaMalloc (source image)", r.setup_error) &&
            noteFirstCudaFailure(rt, d_decoded.allocate(kCodecImageBytes), "cudaMalloc (decoded image)",
                                 r.setup_error) &&
            noteFirstCudaFailure(rt,
                                 rt.memcpyAsync(d_source.get(), image.data(), kCodecImageBytes, CopyKind::HostToDevice,
                                                stream.s),
                                 "cudaMemcpyAsync (source image)", r.setup_error) &&
            noteFirstNvjpegFailure(lib->nvjpegEncoderStateCreate(o.handle, &o.enc_state, stream.s),
                                   "nvjpegEncoderStateCreate", r.setup_error) &&
            noteFirstNvjpegFailure(lib->nvjpegEncoderParamsCreate(o.handle, &o.enc_params, stream.s),
                                   "nvjpegEncoderParamsCreate", r.setup_error) &&
            noteFirstNvjpegFailure(lib->nvjpegEncoderParamsSetQuality(o.enc_params, kCodecQuality, stream.s),
                                   "nvjpegEncoderParamsSetQuality", r.setup_error) &&
            noteFirstNvjpegFailure(lib->nvjpegEncoderParamsSetSamplingFactors(o.enc_params, nvjpeg::kCss444, stream.s),
                                   "nvjpegEncoderParamsSetSamplingFactors", r.setup_error) &&
            noteFirstNvjpegFailure(lib->nvjpegJpegStateCreate(o.handle, &o.dec_state), "nvjpegJpegStateCreate",
                                   r.setup_error);
  // Full size from the start, since roundTrip copies kCodecImageBytes into it without resizing.
  std::vector<uint8_t> decoded(kCodecImageBytes);
  // The source must be on the card before the first encode reads it.
  ok = ok && noteFirstCudaFailure(rt, rt.streamSynchronize(stream.s), "cudaStreamSynchronize (source image)",
                                  r.setup_error);
  if (!ok) {
    rt.streamSynchronize(stream.s);  // the upload may still be queued: it ends before the images go
    return r;
  }
  // Set before the first pass, so it can be true with no round trip completed: when that pass
  // fails, or when `stop` is already set and `least` is 0.
  r.ran = true;
  const nvjpeg::Image source = interleavedImage(d_source.get());
  nvjpeg::Image decoded_image = interleavedImage(d_decoded.get());
  std::vector<uint8_t> jpeg;
  // With `least` 2 and `stop` already set, passes run at counts 0 and 1, and the check at 2 ends
  // the loop.
  while (r.round_trips < least || stop.load() == 0) {
    if (!roundTrip(rt, o, stream.s, source, decoded_image, jpeg, decoded, r.loop_error)) break;
    // Compared with the host's own image, not the card's copy, so damage during the upload counts
    // as error too.
    const double mean = meanAbsoluteError(image, decoded);
    if (mean > r.worst_mean_error) r.worst_mean_error = mean;
    // Being over the limit does not end the loop, and a later good pass does not clear the flag.
    if (mean > kCodecMeanErrorLimit) r.over_limit = true;
    // Reached only by a pass that completed, so a failed one changes neither the count nor the
    // worst error.
    ++r.round_trips;
  }
  // A failed pass may leave work queued that still reads or writes the images: it ends before
  // they go.
  rt.streamSynchronize(stream.s);
  return r;
}


}  // namespace xk
