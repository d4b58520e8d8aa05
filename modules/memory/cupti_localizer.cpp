// The range profiler's side of the localiser: the profiler libraries opened at run time from the
// CUDA toolkit, the driver through the runtime's driver entry points.
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "core/platform_utils.h"
#include "modules/memory/vram_localizer.h"

namespace xk {

namespace {

constexpr const char* kCupti = "libcupti.so.13";
constexpr const char* kNvperfHost = "libnvperf_host.so";
constexpr const char* kNvperfTarget = "libnvperf_target.so";
constexpr const char* kToolkitRoot = "/usr/local/cuda";

// The parameter record of cuptiProfilerInitialize and cuptiProfilerDeInitialize.
struct CuptiPlainParams {
  size_t structSize;
  void* pPriv;
};
using CuptiPlainFn = int (*)(CuptiPlainParams*);
using CuptiResultStringFn = int (*)(int result, const char** text);
using CuInitFn = int (*)(unsigned flags);
using CuErrorStringFn = int (*)(int error, const char** text);

// The name CUPTI was loaded under, for its entry points.
std::string& cuptiName() {
  static std::string name = kCupti;
  return name;
}

bool loadAll(const std::string& folder) {
  for (const char* name : {kNvperfHost, kNvperfTarget, kCupti}) {
    const std::string path = folder.empty() ? std::string(name) : folder + "/" + name;
    if (!loadLibrary(path)) return false;
  }
  cuptiName() = folder.empty() ? std::string(kCupti) : folder + "/" + kCupti;
  return true;
}

// The toolkit folders that may hold the libraries: CUDA_PATH's (when absolute), then the standard
// install location and its versioned siblings.
std::vector<std::string> toolkitFolders() {
  std::vector<std::string> roots;
  if (const char* cuda_path = std::getenv("CUDA_PATH"); cuda_path && cuda_path[0] == '/') roots.emplace_back(cuda_path);
  roots.emplace_back(kToolkitRoot);
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/local", ec)) {
    const std::string name = entry.path().filename().string();
    if (name == "." || name == ".." || name.rfind("cuda-", 0) != 0) continue;
    roots.push_back(entry.path().string());
  }
  std::vector<std::string> folders;
  for (const std::string& r : roots) {
    folders.push_back(r + "/extras/CUPTI/lib64");
    folders.push_back(r + "/lib64");
  }
  return folders;
}

std::string cuptiError(const char* call, int result) {
  auto text_of = reinterpret_cast<CuptiResultStringFn>(librarySymbol(cuptiName(), "cuptiGetResultString"));
  const char* text = nullptr;
  if (text_of) text_of(result, &text);
  return std::string(call) + ": " + (text && *text ? text : "cupti error");
}

std::string driverError(GpuRuntime& rt, const char* call, int result) {
  auto text_of = reinterpret_cast<CuErrorStringFn>(rt.driverEntryPoint("cuGetErrorString", 6000));
  const char* text = nullptr;
  if (text_of) text_of(result, &text);
  return std::string(call) + ": " + (text && *text ? text : "cu error");
}

}  // namespace

bool loadProfilerLibraries() {
  if (loadAll("")) return true;
  for (const std::string& folder : toolkitFolders()) {
    if (loadAll(folder)) return true;
  }
  return false;
}

Result<VramLocalization> cuptiLocalize(GpuRuntime& rt, int32_t device, const uint64_t* base, uint64_t words,
                                       const std::vector<uint64_t>& offsets) {
  (void)device;
  (void)base;
  for (uint64_t o : offsets) {
    if (o >= words) return Error{FailureKind::cuda_error, "bad offset index out of buffer range"};
  }
  auto cu_init = reinterpret_cast<CuInitFn>(rt.driverEntryPoint("cuInit", 2000));
  const int init = cu_init ? cu_init(0) : -1;
  if (init != 0) return Error{FailureKind::cuda_error, driverError(rt, "cuInit(0)", init)};
  auto initialize = reinterpret_cast<CuptiPlainFn>(librarySymbol(cuptiName(), "cuptiProfilerInitialize"));
  auto deinitialize = reinterpret_cast<CuptiPlainFn>(librarySymbol(cuptiName(), "cuptiProfilerDeInitialize"));
  if (!initialize || !deinitialize) {
    return Error{FailureKind::cuda_error, "cuptiProfilerInitialize(&pin): the profiler library lacks the entry point"};
  }
  CuptiPlainParams pin{sizeof(CuptiPlainParams), nullptr};
  if (int r = initialize(&pin)) return Error{FailureKind::cuda_error, cuptiError("cuptiProfilerInitialize(&pin)", r)};
  CuptiPlainParams pde{sizeof(CuptiPlainParams), nullptr};
  deinitialize(&pde);
  // The counter session itself (configuration image, passes, metric evaluation) is not driven by
  // this build: no card here could show its records right.
  return Error{FailureKind::unsupported, "the range profiler's counter session is not in this build"};
}

}  // namespace xk
