// A stand-in for RenderDoc's in-application library: answers RENDERDOC_GetAPI for version 1.1.2 with
// a table whose path template and capture requests do nothing but remember.
#include <string>

#include "modules/graphics/renderdoc_api.h"

namespace {

std::string g_template = "/tmp/RenderDoc/quenvale";
int g_captures = 0;

void setTemplate(const char* path) { g_template = path ? path : ""; }
const char* getTemplate() { return g_template.c_str(); }
void triggerCapture() { ++g_captures; }

xk::RenderDocApi_1_1_2 g_api = [] {
  xk::RenderDocApi_1_1_2 api{};
  api.SetCaptureFilePathTemplate = &setTemplate;
  api.GetCaptureFilePathTemplate = &getTemplate;
  api.TriggerCapture = &triggerCapture;
  return api;
}();

}  // namespace

extern "C" __attribute__((visibility("default"))) int RENDERDOC_GetAPI(int version, void** out) {
  if (version != xk::kRenderDocApiVersion_1_1_2 || !out) return 0;
  *out = &g_api;
  return 1;
}
