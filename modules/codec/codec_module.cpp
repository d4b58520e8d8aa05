/*
 * Checks a card's JPEG path by encoding a known image with nvJPEG on the GPU, decoding the result
 * and comparing it with the source in host memory. One worker per card makes its device current,
 * runs the round trip and turns the outcome into a status. A call that fails ends the round trip
 * as Inconclusive with the failing call's text, while Fail comes only from too large a mean error.
 * An optional injected fault, read from the environment once per run, corrupts the decoded bytes
 * just before the comparison to show that the detector reacts.
 */
#include "modules/codec/codec_module.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "core/check_environment.h"
#include "core/codec_inject.h"
#include "core/metric_ids.h"
#include "hal/runtime/card_runtime.h"
#include "modules/card_workers.h"
#include "modules/check_toolkit.h"
#include "modules/codec/nvjpeg_load.h"
#include "modules/gpu_owners.h"
#include "modules/step_specs.h"

namespace xk {

namespace {

Error nvjpegError(const char* call, int status) {
  return makeError(FailureKind::driver_error, std::string(call) + ": nvjpeg status " + std::to_string(status));
}

}  // namespace

// Flips from `index` through to the end of the image, not just one byte. Toggling the top bit
// moves a byte by exactly 128, for example 16 to 144 or 200 to 72. A negative index or one at or
// past the end changes nothing and answers false, which the caller uses to tell a real injection
// from a missed one.
bool flipDecodedTopBits(std::vector<uint8_t>& decoded, int64_t index) {
  if (index < 0 || static_cast<uint64_t>(index) >= decoded.size()) return false;
  for (size_t i = static_cast<size_t>(index); i < decoded.size(); ++i) decoded[i] ^= 0x80;
  return true;
}

Result<Unit> jpegRoundTrip(GpuRuntime& rt, const NvjpegLibrary* lib, GpuModuleResult& slot, bool& fail,
                           const InjectSpec& inject) {
  // Tested before the first call: without the library the card cannot be measured, and the rest of
  // the run goes on.
  if (lib == nullptr) return makeError(FailureKind::unsupported, nvjpegNotLoadedText());
  const GpuStream stream = nullptr;  // every call on the default stream
  const std::vector<uint8_t> source = codecTestImage();
  // Nothing below is released by hand, so every early return relies on the destructors. Locals are
  // destroyed in reverse order, so the two device buffers go before the nvJPEG objects.
  NvjpegObjects o(*lib);
  DeviceBuffer<uint8_t> d_rgb(rt);
  DeviceBuffer<uint8_t> d_out(rt);

  if (int st = createNvjpegHandle(*lib, &o.handle)) {
    // Clearing the pointer after a failed create leaves `o` holding only objects whose creation
    // succeeded; the other creates below do the same.
    o.handle = nullptr;
    return nvjpegError("nvjpegCreateEx(NVJPEG_BACKEND_DEFAULT, nullptr, nullptr, NVJPEG_FLAGS_DEFAULT, &handle)", st);
  }
  unsigned engines = 0, cores = 0;
  // The decoder counts are extra information: if the query fails, the two metrics are left out and
  // the round trip goes on.
  if (lib->nvjpegGetHardwareDecoderInfo(o.handle, &engines, &cores) == nvjpeg::kSuccess) {
    setMetric(slot, metric::codec_decoder_engines_count, static_cast<double>(engines));
    setMetric(slot, metric::codec_decoder_cores_count, static_cast<double>(cores));
  }
  if (int st = d_rgb.allocate(kCodecImageBytes)) return gpuCallError(rt, "d_rgb.allocate(rgb_bytes)", st);
  if (int st = rt.memcpy(d_rgb.get(), source.data(), kCodecImageBytes, CopyKind::HostToDevice))
    return gpuCallError(rt, "cudaMemcpy(d_rgb.get(), source.data(), rgb_bytes, cudaMemcpyHostToDevice)", st);
  if (int st = lib->nvjpegEncoderStateCreate(o.handle, &o.enc_state, stream)) {
    o.enc_state = nullptr;
    return nvjpegError("nvjpegEncoderStateCreate(handle, &enc_state, stream)", st);
  }
  if (int st = lib->nvjpegEncoderParamsCreate(o.handle, &o.enc_params, stream)) {
    o.enc_params = nullptr;
    return nvjpegError("nvjpegEncoderParamsCreate(handle, &enc_params, stream)", st);
  }
  if (int st = lib->nvjpegEncoderParamsSetQuality(o.enc_params, kCodecQuality, stream))
    return nvjpegError("nvjpegEncoderParamsSetQuality(enc_params, 90, stream)", st);
  // With 4:4:4 sampling the chroma planes keep full resolution, so colour detail is not averaged
  // across neighbouring pixels and does not add to the measured error.
  if (int st = lib->nvjpegEncoderParamsSetSamplingFactors(o.enc_params, nvjpeg::kCss444, stream))
    return nvjpegError("nvjpegEncoderParamsSetSamplingFactors(enc_params, NVJPEG_CSS_444, stream)", st);
  const nvjpeg::Image src_img = interleavedImage(d_rgb.get());
  if (int st = lib->nvjpegEncodeImage(o.handle, o.enc_state, o.enc_params, &src_img, nvjpeg::kInputRgbi,
                                      kCodecImageSide, kCodecImageSide, stream))
    return nvjpegError(
        "nvjpegEncodeImage(handle, enc_state, enc_params, &src_img, NVJPEG_INPUT_RGBI, width, height, stream)", st);

  size_t jpeg_len = 0;
  // The bitstream is fetched in two passes: a null data pointer asks only for the length, which
  // sizes the host vector for the second call.
  if (int st = lib->nvjpegEncodeRetrieveBitstream(o.handle, o.enc_state, nullptr, &jpeg_len, stream))
    return nvjpegError("nvjpegEncodeRetrieveBitstream(handle, enc_state, nullptr, &jpeg_len, stream)", st);
  if (int st = rt.streamSynchronize(stream)) return gpuCallError(rt, "cudaStreamSynchronize(stream)", st);
  std::vector<uint8_t> jpeg(jpeg_len);
  if (int st = lib->nvjpegEncodeRetrieveBitstream(o.handle, o.enc_state, jpeg.data(), &jpeg_len, stream))
    return nvjpegError("nvjpegEncodeRetrieveBitstream(handle, enc_state, jpeg.data(), &jpeg_len, stream)", st);
  // The bytes must have arrived before the host parses them and hands them to the decoder.
  if (int st = rt.streamSynchronize(stream)) return gpuCallError(rt, "cudaStreamSynchronize(stream)", st);
  setMetric(slot, metric::codec_bytes_sum, static_cast<double>(jpeg_len));

  int n_comp = 0, subsampling = 0;
  int widths[nvjpeg::kMaxComponent] = {}, heights[nvjpeg::kMaxComponent] = {};
  // Only the status counts here: a bitstream whose header cannot be parsed ends the check before
  // any decoding.
  if (int st = lib->nvjpegGetImageInfo(o.handle, jpeg.data(), jpeg_len, &n_comp, &subsampling, widths, heights))
    return nvjpegError("nvjpegGetImageInfo(handle, jpeg.data(), jpeg_len, &n_comp, &subsampling, widths, heights)",
                       st);

  if (int st = d_out.allocate(kCodecImageBytes)) return gpuCallError(rt, "d_out.allocate(rgb_bytes)", st);
  if (int st = lib->nvjpegJpegStateCreate(o.handle, &o.dec_state)) {
    o.dec_state = nullptr;
    return nvjpegError("nvjpegJpegStateCreate(handle, &dec_state)", st);
  }
  nvjpeg::Image dst_img = interleavedImage(d_out.get());
  if (int st = lib->nvjpegDecode(o.handle, o.dec_state, jpeg.data(), jpeg_len, nvjpeg::kOutputRgbi, &dst_img, stream))
    return nvjpegError("nvjpegDecode(handle, dec_state, jpeg.data(), jpeg_len, NVJPEG_OUTPUT_RGBI, &dst_img, stream)",
                       st);
  // The decode may still be running on the stream when the call returns; copying back before this
  // wait could read an unfinished image.
  if (int st = rt.streamSynchronize(stream)) return gpuCallError(rt, "cudaStreamSynchronize(stream)", st);
  std::vector<uint8_t> decoded(kCodecImageBytes);
  if (int st = rt.memcpy(decoded.data(), d_out.get(), kCodecImageBytes, CopyKind::DeviceToHost))
    return gpuCallError(rt, "cudaMemcpy(decoded.data(), d_out.get(), rgb_bytes, cudaMemcpyDeviceToHost)", st);

  // This has to sit between the copy back and the comparison, so that mean and peak both see the
  // flipped bytes.
  const bool injected = flipDecodedTopBits(decoded, inject.index);
  const double mean = meanAbsoluteError(source, decoded);
  int peak = 0;
  // The peak is the largest difference of a single byte. It is recorded but does not decide the
  // status; only the mean does.
  for (size_t i = 0; i < kCodecImageBytes; ++i) peak = std::max(peak, std::abs(int{source[i]} - int{decoded[i]}));
  setMetric(slot, metric::codec_absolute_error_levels_mean, mean);
  setMetric(slot, metric::codec_absolute_error_levels_peak, static_cast<double>(peak));
  setMetric(slot, metric::codec_image_pixels_count, static_cast<double>(kCodecImagePixels));
  // A mean equal to the limit still passes. The flag is only ever raised here, so the caller must
  // start it as false.
  if (mean > kCodecMeanErrorLimit) fail = true;
  // An injected run is marked in both the metrics and the evidence, so its result cannot be taken
  // for a finding about the card.
  if (injected) {
    setMetric(slot, metric::codec_injected_flag, 1.0);
    char text[208];
    std::snprintf(text, sizeof(text),
                  "%sthe decoded image from byte %lld on had its top bit flipped before the comparison "
                  "(XK_CODEC_INJECT)",
                  kSelfTestBanner, static_cast<long long>(inject.index));
    slot.evidence = text;
  } else if (inject.index >= 0) {
    std::fprintf(stderr,
                 "XK_CODEC_INJECT names byte %lld, and the decoded image holds %zu -- nothing was injected, so a "
                 "clean result below proves nothing about the detector.\n",
                 static_cast<long long>(inject.index), decoded.size());
  }
  return Unit{};
}

void runCodecOnCard(GpuRuntime& rt, const NvjpegLibrary* lib, const GpuContext& card, const InjectSpec& inject,
                    GpuModuleResult& slot) {
  slot.gpu_index = card.index;
  const int32_t device = card.runtime_index == kRuntimeIndexSameAsIndex ? card.index : card.runtime_index;
  // The current device belongs to the calling thread, so each worker must set its own before any
  // other runtime call; otherwise its work could land on another card.
  if (int st = rt.setDevice(device)) {
    slot.status = Status::Inconclusive;
    slot.failure = gpuCallError(rt, "cudaSetDevice", st);
    return;
  }
  bool fail = false;
  Result<Unit> done = jpegRoundTrip(rt, lib, slot, fail, inject);
  if (!done) {
    // A card that could not be measured is kept apart from one that decoded wrongly. Metrics
    // stored before the failing call stay in the slot.
    slot.status = Status::Inconclusive;
    slot.failure = done.error();
    return;
  }
  slot.status = fail ? Status::Fail : Status::Pass;
}

ModuleResult runCodecCheck(GpuRuntime& rt, const NvjpegLibrary* lib, const std::vector<GpuContext>& cards) {
  const InjectSpec inject = parseCodecInject(checkEnv(kCodecInjectVariable));
  // Capturing by reference is sound because runOnEveryCard joins its threads before it returns.
  // The workers share the parsed spec and only read it.
  return runOnEveryCard(codecStep().name, cards, "jpeg worker", [&](size_t position, GpuModuleResult& slot) {
    runCodecOnCard(rt, lib, cards[position], inject, slot);
  });
}

ModuleResult CodecModule::run(const TestConfig&, const std::vector<GpuContext>& cards) {
  // A null library is passed on as it is and becomes an "unsupported" failure on each card whose
  // device could be set.
  return runCodecCheck(runtimeOf(cards, Vendor::NVIDIA), nvjpegLibrary(), cards);
}

}  // namespace xk
