#include "hal/runtime/nvjpeg_library.h"

#include <dlfcn.h>

#include <type_traits>

#include "hal/runtime/card_stand_in.h"

namespace xk {

const char* nvjpegLibraryName() { return "libnvjpeg.so.13"; }

std::string nvjpegNotLoadedText() {
  return std::string("the nvJPEG library ") + nvjpegLibraryName() + " could not be loaded";
}

bool resolveNvjpeg(NvjpegLibrary& lib) {
  auto sym = [&](auto& slot, const char* name) {
    slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(lib.module ? dlsym(lib.module, name) : nullptr);
    return slot != nullptr;
  };
  // One dlsym each; every entry point is needed.
  bool all = true;
  all &= sym(lib.nvjpegCreateEx, "nvjpegCreateEx");
  all &= sym(lib.nvjpegDestroy, "nvjpegDestroy");
  all &= sym(lib.nvjpegGetHardwareDecoderInfo, "nvjpegGetHardwareDecoderInfo");
  all &= sym(lib.nvjpegEncoderStateCreate, "nvjpegEncoderStateCreate");
  all &= sym(lib.nvjpegEncoderStateDestroy, "nvjpegEncoderStateDestroy");
  all &= sym(lib.nvjpegEncoderParamsCreate, "nvjpegEncoderParamsCreate");
  all &= sym(lib.nvjpegEncoderParamsDestroy, "nvjpegEncoderParamsDestroy");
  all &= sym(lib.nvjpegEncoderParamsSetQuality, "nvjpegEncoderParamsSetQuality");
  all &= sym(lib.nvjpegEncoderParamsSetSamplingFactors, "nvjpegEncoderParamsSetSamplingFactors");
  all &= sym(lib.nvjpegEncodeImage, "nvjpegEncodeImage");
  all &= sym(lib.nvjpegEncodeRetrieveBitstream, "nvjpegEncodeRetrieveBitstream");
  all &= sym(lib.nvjpegGetImageInfo, "nvjpegGetImageInfo");
  all &= sym(lib.nvjpegJpegStateCreate, "nvjpegJpegStateCreate");
  all &= sym(lib.nvjpegJpegStateDestroy, "nvjpegJpegStateDestroy");
  all &= sym(lib.nvjpegDecode, "nvjpegDecode");
  return all;
}

const NvjpegLibrary* nvjpegLibrary() {
  static const NvjpegLibrary* library = []() -> const NvjpegLibrary* {
    static NvjpegLibrary lib;
    if (CardStandIn* stand_in = activeCardStandIn()) return stand_in->fillNvjpeg(lib) ? &lib : nullptr;
    // By soname only, so the loader's own search decides, never the working directory.
    lib.module = dlopen(nvjpegLibraryName(), RTLD_NOW | RTLD_LOCAL);
    if (!lib.module || !resolveNvjpeg(lib)) return nullptr;
    return &lib;
  }();
  return library;
}

std::mutex& nvjpegCreateLock() {
  static std::mutex mu;
  return mu;
}

}  // namespace xk
