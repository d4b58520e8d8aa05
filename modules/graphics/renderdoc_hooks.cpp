/*
 * Asks RenderDoc for frame captures at set times. attachRenderDoc finds the API table, reads the
 * offsets from the environment and hands them to a detached thread that triggers each one. Without
 * a loaded library or offsets no thread is started.
 */
#include "modules/graphics/renderdoc_hooks.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

#include "core/check_environment.h"
#include "core/clock.h"

namespace xk {

RenderDocApi_1_1_2* renderDocApi() {
  static RenderDocApi_1_1_2* const api = []() -> RenderDocApi_1_1_2* {
    // RTLD_NOLOAD only finds a library that is already in the process, so this never brings one
    // in.
    void* module = dlopen("librenderdoc.so", RTLD_NOLOAD | RTLD_NOW);
    if (!module) return nullptr;
    auto get = reinterpret_cast<RenderDocGetApi>(dlsym(module, "RENDERDOC_GetAPI"));
    void* table = nullptr;
    if (!get || get(kRenderDocApiVersion_1_1_2, &table) != 1) return nullptr;
    return static_cast<RenderDocApi_1_1_2*>(table);
  }();
  return api;
}

std::vector<double> parseRenderDocOffsets(const std::string& text) {
  std::vector<double> offsets;
  const char* p = text.c_str();
  while (*p) {
    char* end = nullptr;
    const double v = std::strtod(p, &end);
    // No progress means no number here, and going on would loop forever: "5,-1,2x" gives 5 and 2.
    if (end == p) break;
    if (v >= 0) offsets.push_back(v);
    p = end;
    if (*p == ',') ++p;
  }
  return offsets;
}

void attachRenderDoc(const char* tag) {
  RenderDocApi_1_1_2* api = renderDocApi();
  if (!api) return;
  const char* at = checkEnv("XK_RDC_CAPTURE_AT");
  if (!at || !*at) return;
  const char* path = checkEnv("XK_RDC_CAPTURE_PATH");
  const std::string templ = path && *path ? std::string(path) : std::string("xk_") + (tag ? tag : "capture");
  api->SetCaptureFilePathTemplate(templ.c_str());
  std::vector<double> offsets = parseRenderDocOffsets(at);
  if (offsets.empty()) return;
  const char* reported = api->GetCaptureFilePathTemplate();
  std::printf("[renderdoc] attached; capture at %zu offset(s), first %.1f s -> %s\n", offsets.size(), offsets.front(),
              reported ? reported : "");
  std::fflush(stdout);
  std::thread([offsets = std::move(offsets)] {
    const int64_t t0 = clock().nowMs();
    for (double offset : offsets) {
      // Times count from one start, so waits do not add up. With "5,1" the second is already past
      // after 5 s and fires at once.
      const int64_t due = t0 + static_cast<int64_t>(offset * 1000);
      const int64_t wait = due - clock().nowMs();
      if (wait > 0) clock().sleepMs(wait);
      if (RenderDocApi_1_1_2* a = renderDocApi()) {
        a->TriggerCapture();
        std::printf("[renderdoc] capture requested at t=%.1f s\n", offset);
        std::fflush(stdout);
      }
    }
  }).detach();
}

}  // namespace xk
