// The RenderDoc in-application API, version 1.1.2, as RenderDoc's public application header lays it
// out: a table of entry points returned by RENDERDOC_GetAPI. Only the three entries the capture
// hooks call are typed; the others keep their places.
#pragma once

namespace xk {

inline constexpr int kRenderDocApiVersion_1_1_2 = 10102;

using RenderDocGetApi = int (*)(int version, void** api);

struct RenderDocApi_1_1_2 {
  void* GetAPIVersion;
  void* SetCaptureOptionU32;
  void* SetCaptureOptionF32;
  void* GetCaptureOptionU32;
  void* GetCaptureOptionF32;
  void* SetFocusToggleKeys;
  void* SetCaptureKeys;
  void* GetOverlayBits;
  void* MaskOverlayBits;
  void* Shutdown;
  void* UnloadCrashHandler;
  void (*SetCaptureFilePathTemplate)(const char* path_template);
  const char* (*GetCaptureFilePathTemplate)();
  void* GetNumCaptures;
  void* GetCapture;
  void (*TriggerCapture)();
  void* IsTargetControlConnected;
  void* LaunchReplayUI;
  void* SetActiveWindow;
  void* StartFrameCapture;
  void* IsFrameCapturing;
  void* EndFrameCapture;
  void* TriggerMultiFrameCapture;
};

}  // namespace xk
