// The determinism scan's live window: for a person watching a card under investigation, each
// frame's post-process output is blitted into a swapchain image of an X11 window and presented, and
// the title counts frames and mismatches. Asked for by XK_GFX_VERIFY_WINDOW on a context created
// with the presentation extensions; every failure while opening falls back, silently, to the scan
// without a window. Closing the window (WM_DELETE_WINDOW) ends the scan.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/native_window.h"
#include "modules/graphics/scan_vulkan_context.h"

namespace xk {

struct GfxScanResources;

struct GfxScanWindow {
  GfxVulkanContext* context = nullptr;
  std::unique_ptr<NativeWindow> window;
  VkSurfaceKHR surface = VK_NULL_HANDLE;
  VkSwapchainKHR swapchain = VK_NULL_HANDLE;
  std::vector<VkImage> images;
  VkExtent2D extent{};
  VkFence fence = VK_NULL_HANDLE;
  uint32_t index = 0;
  bool acquired = false;
  bool open = false;
  PFN_vkDestroySurfaceKHR DestroySurface = nullptr;
  PFN_vkDestroySwapchainKHR DestroySwapchain = nullptr;
  PFN_vkAcquireNextImageKHR AcquireNextImage = nullptr;
  PFN_vkQueuePresentKHR QueuePresent = nullptr;
  PFN_vkCmdBlitImage CmdBlitImage = nullptr;

  GfxScanWindow() = default;
  GfxScanWindow(const GfxScanWindow&) = delete;
  GfxScanWindow& operator=(const GfxScanWindow&) = delete;
  ~GfxScanWindow();
};

// The first B8G8R8A8_UNORM or R8G8B8A8_UNORM format, else the first listed (none: false).
bool chooseScanSurfaceFormat(const std::vector<VkSurfaceFormatKHR>& formats, VkSurfaceFormatKHR& out);
// Immediate when offered, else mailbox, else FIFO.
VkPresentModeKHR chooseScanPresentMode(const std::vector<VkPresentModeKHR>& modes);
// "quenvale - artifact scan - 2 frames, 0 mismatches".
std::string gfxScanWindowTitle(int32_t frames, int32_t mismatches);

// Opens the window (client area max(dim, 768) square), its surface and swapchain when
// XK_GFX_VERIFY_WINDOW asks and the context can present; false, with nothing left open, otherwise.
bool openGfxScanWindow(GfxScanWindow& w, GfxVulkanContext& context, uint32_t dim);
// Handles the waiting events; true while the window is open and not closed.
bool pumpGfxScanWindow(GfxScanWindow& w);
// Acquires the next swapchain image (200 ms at most); false: this frame is not shown.
bool acquireGfxScanImage(GfxScanWindow& w);
// Records into the frame's command buffer the blit of the post-process target onto the acquired
// image, left ready to present.
bool blitToGfxScanWindow(GfxScanWindow& w, GfxScanResources& r);
// Presents the acquired image (after the frame's submit completed); errors are ignored.
void presentGfxScanWindow(GfxScanWindow& w);
void setGfxScanWindowTitle(GfxScanWindow& w, int32_t frames, int32_t mismatches);
void closeGfxScanWindow(GfxScanWindow& w);

}  // namespace xk
