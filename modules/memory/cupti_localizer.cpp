// The range profiler's libraries, opened at run time from the CUDA toolkit.
#include <cstdlib>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "core/platform_utils.h"
#include "core/check_environment.h"
#include "modules/memory/profiler_libraries.h"
#include "modules/memory/vram_localizer.h"

namespace xk {

namespace {

constexpr const char* kCupti = "libcupti.so.13";
constexpr const char* kNvperfHost = "libnvperf_host.so";
constexpr const char* kNvperfTarget = "libnvperf_target.so";
constexpr const char* kToolkitRoot = "/usr/local/cuda";

// The names the libraries were loaded under, for their entry points; empty until all three loaded.
struct LoadedNames {
  std::string cupti;
  std::string host;
  std::string target;
};
LoadedNames& loadedNames() {
  static LoadedNames names;
  return names;
}
std::mutex& loadLock() {
  static std::mutex m;
  return m;
}

bool loadAll(const std::string& folder) {
  auto path_of = [&folder](const char* name) { return folder.empty() ? std::string(name) : folder + "/" + name; };
  for (const char* name : {kNvperfHost, kNvperfTarget, kCupti}) {
    if (!loadLibrary(path_of(name))) return false;
  }
  loadedNames() = LoadedNames{path_of(kCupti), path_of(kNvperfHost), path_of(kNvperfTarget)};
  return true;
}

// The toolkit folders that may hold the libraries: CUDA_PATH's (when absolute), then the standard
// install location and its versioned siblings.
std::vector<std::string> toolkitFolders() {
  std::vector<std::string> roots;
  if (const char* cuda_path = checkEnv("CUDA_PATH"); cuda_path && cuda_path[0] == '/') roots.emplace_back(cuda_path);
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

}  // namespace

void* profilerSymbol(ProfilerLibrary library, const char* symbol) {
  std::string name;
  {
    std::lock_guard<std::mutex> lock(loadLock());
    const LoadedNames& n = loadedNames();
    name = library == ProfilerLibrary::cupti ? n.cupti : library == ProfilerLibrary::nvperf_host ? n.host : n.target;
  }
  return name.empty() ? nullptr : librarySymbol(name, symbol);
}

bool loadProfilerLibraries() {
  std::lock_guard<std::mutex> lock(loadLock());
  if (!loadedNames().cupti.empty()) return true;
  if (loadAll("")) return true;
  for (const std::string& folder : toolkitFolders()) {
    if (loadAll(folder)) return true;
  }
  return false;
}

}  // namespace xk
