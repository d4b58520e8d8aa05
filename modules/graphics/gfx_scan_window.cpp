/*
 * Shows the scan's frames in an X11 window through a swapchain whose images are filled by transfer
 * alone, with no render pass. Opening resolves the entry points first, then builds window,
 * surface, swapchain and fence in that order; a failure after the window exists tears down what
 * was made. Each frame goes through acquire, a blit recorded into the frame's command buffer, the
 * caller's submit and its completion, then present. The `acquired` flag links these steps: blit
 * and present do nothing without it. Image readiness is awaited on the CPU with one fence, so no
 * semaphore is involved.
 */
#include "modules/graphics/gfx_scan_window.h"

#include <algorithm>
#include <cstdio>

#include "modules/graphics/gfx_vulkan.h"
#include "modules/graphics/scan_resources.h"

namespace xk {

namespace {

// Applied twice in one acquire, to the acquire call and then to the fence wait, so a frame can
// block for up to about 400 ms.
constexpr uint64_t kAcquireNs = 200000000;  // 200 ms

template <typename F>
F deviceFn(const GfxVulkanContext& c, const char* name) {
  return reinterpret_cast<F>(c.GetDeviceProcAddr(c.device, name));
}

// Needs `w.context` and `w.surface` set. A false return can leave a finished swapchain in `w`,
// which the caller releases through closeGfxScanWindow; a handle whose creation failed is put back
// to null so that the close skips it.
bool createSwapchain(GfxScanWindow& w, uint32_t side) {
  GfxVulkanContext& c = *w.context;
  auto support = gfxInstanceFn<PFN_vkGetPhysicalDeviceSurfaceSupportKHR>(c, "vkGetPhysicalDeviceSurfaceSupportKHR");
  auto caps_of = gfxInstanceFn<PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR>(c, "vkGetPhysicalDeviceSurfaceCapabilitiesKHR");
  auto formats_of = gfxInstanceFn<PFN_vkGetPhysicalDeviceSurfaceFormatsKHR>(c, "vkGetPhysicalDeviceSurfaceFormatsKHR");
  auto modes_of = gfxInstanceFn<PFN_vkGetPhysicalDeviceSurfacePresentModesKHR>(c, "vkGetPhysicalDeviceSurfacePresentModesKHR");
  auto create = deviceFn<PFN_vkCreateSwapchainKHR>(c, "vkCreateSwapchainKHR");
  auto images_of = deviceFn<PFN_vkGetSwapchainImagesKHR>(c, "vkGetSwapchainImagesKHR");
  if (!support || !caps_of || !formats_of || !modes_of || !create || !images_of || !c.CreateFence) return false;
  VkBool32 presents = VK_FALSE;
  if (support(c.physical, c.family, w.surface, &presents) != VK_SUCCESS || !presents) return false;
  VkSurfaceCapabilitiesKHR caps{};
  if (caps_of(c.physical, w.surface, &caps) != VK_SUCCESS) return false;
  // Blitting is the sole use of these images, so transfer destination is the one usage demanded
  // here and requested below.
  if ((caps.supportedUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) == 0) return false;
  uint32_t n = 0;
  // The first call yields the count and the second fills the array. The second may write fewer
  // entries than were announced, hence the resize to the returned `n`.
  formats_of(c.physical, w.surface, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  if (n) formats_of(c.physical, w.surface, &n, formats.data());
  formats.resize(n);
  VkSurfaceFormatKHR format{};
  if (!chooseScanSurfaceFormat(formats, format)) return false;
  n = 0;
  modes_of(c.physical, w.surface, &n, nullptr);
  std::vector<VkPresentModeKHR> modes(n);
  if (n) modes_of(c.physical, w.surface, &n, modes.data());
  modes.resize(n);
  // A width of 0xFFFFFFFF means that the surface takes its size from the swapchain, so the
  // requested side is used. Otherwise the extent has to follow the surface, and the blit scales to
  // it.
  w.extent = caps.currentExtent.width == 0xFFFFFFFFu ? VkExtent2D{side, side} : caps.currentExtent;
  // One image above the minimum leaves a spare while others are queued. A maxImageCount of 0 means
  // no limit: minimum 2 with maximum 0 gives 3, minimum 2 with maximum 2 gives 2.
  uint32_t count = caps.minImageCount + 1;
  if (caps.maxImageCount > 0 && caps.maxImageCount < count) count = caps.maxImageCount;
  VkSwapchainCreateInfoKHR sc{};
  sc.sType = VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR;
  sc.surface = w.surface;
  sc.minImageCount = count;
  sc.imageFormat = format.format;
  sc.imageColorSpace = format.colorSpace;
  sc.imageExtent = w.extent;
  sc.imageArrayLayers = 1;
  sc.imageUsage = VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  sc.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  sc.preTransform = caps.currentTransform;
  sc.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  sc.presentMode = chooseScanPresentMode(modes);
  sc.clipped = VK_TRUE;
  if (create(c.device, &sc, nullptr, &w.swapchain) != VK_SUCCESS) {
    w.swapchain = VK_NULL_HANDLE;
    return false;
  }
  // The driver may create more images than minImageCount, so the list takes its size from this
  // query and not from `count`.
  n = 0;
  images_of(c.device, w.swapchain, &n, nullptr);
  w.images.resize(n);
  if (n) images_of(c.device, w.swapchain, &n, w.images.data());
  w.images.resize(n);
  // Created unsignalled, as vkAcquireNextImageKHR requires of the fence it is given.
  VkFenceCreateInfo fci{};
  fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  if (c.CreateFence(c.device, &fci, nullptr, &w.fence) != VK_SUCCESS) {
    w.fence = VK_NULL_HANDLE;
    return false;
  }
  return !w.images.empty();
}

}  // namespace

// The list order decides between the two accepted formats: the one listed earlier wins. `out` is
// left untouched when the list is empty.
bool chooseScanSurfaceFormat(const std::vector<VkSurfaceFormatKHR>& formats, VkSurfaceFormatKHR& out) {
  if (formats.empty()) return false;
  out = formats.front();
  for (const VkSurfaceFormatKHR& f : formats) {
    if (f.format == VK_FORMAT_B8G8R8A8_UNORM || f.format == VK_FORMAT_R8G8B8A8_UNORM) {
      out = f;
      break;
    }
  }
  return true;
}

// FIFO is returned without being looked up, because Vulkan requires every presentable surface to
// support it; an empty list therefore still gives a valid mode. The two modes tried before it do
// not hold the scan to the display's refresh rate.
VkPresentModeKHR chooseScanPresentMode(const std::vector<VkPresentModeKHR>& modes) {
  auto offered = [&](VkPresentModeKHR m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
  if (offered(VK_PRESENT_MODE_IMMEDIATE_KHR)) return VK_PRESENT_MODE_IMMEDIATE_KHR;
  if (offered(VK_PRESENT_MODE_MAILBOX_KHR)) return VK_PRESENT_MODE_MAILBOX_KHR;
  return VK_PRESENT_MODE_FIFO_KHR;
}

std::string gfxScanWindowTitle(int32_t frames, int32_t mismatches) {
  char title[128];
  std::snprintf(title, sizeof(title), "quenvale - artifact scan - %d frames, %d mismatch%s", frames, mismatches,
                mismatches == 1 ? "" : "es");
  return title;
}

bool openGfxScanWindow(GfxScanWindow& w, GfxVulkanContext& context, uint32_t dim) {
  if (!gfxVerifyWindowAsked() || !context.presentable || !context.GetInstanceProcAddr || !context.GetDeviceProcAddr) return false;
  w.context = &context;
  auto create_surface = gfxInstanceFn<GfxCreateXlibSurface>(context, "vkCreateXlibSurfaceKHR");
  w.DestroySurface = gfxInstanceFn<PFN_vkDestroySurfaceKHR>(context, "vkDestroySurfaceKHR");
  w.DestroySwapchain = deviceFn<PFN_vkDestroySwapchainKHR>(context, "vkDestroySwapchainKHR");
  w.AcquireNextImage = deviceFn<PFN_vkAcquireNextImageKHR>(context, "vkAcquireNextImageKHR");
  w.QueuePresent = deviceFn<PFN_vkQueuePresentKHR>(context, "vkQueuePresentKHR");
  w.CmdBlitImage = deviceFn<PFN_vkCmdBlitImage>(context, "vkCmdBlitImage");
  // Checked before the window is created, so these early returns have nothing to undo.
  if (!create_surface || !w.AcquireNextImage || !w.QueuePresent || !w.CmdBlitImage || !context.CmdPipelineBarrier ||
      !context.WaitForFences) {
    return false;
  }
  // A `dim` of 512 opens a 768-pixel window and a `dim` of 1024 one of 1024.
  const uint32_t side = std::max(dim, 768u);
  std::string reason;
  w.window = NativeWindow::open("quenvale - artifact scan", static_cast<int>(side), static_cast<int>(side), reason);
  if (!w.window) return false;
  GfxXlibSurfaceInfo si;
  si.display = w.window->display();
  si.window = w.window->window();
  if (create_surface(context.instance, &si, nullptr, &w.surface) != VK_SUCCESS) {
    w.surface = VK_NULL_HANDLE;
    closeGfxScanWindow(w);
    return false;
  }
  if (!createSwapchain(w, side)) {
    closeGfxScanWindow(w);
    return false;
  }
  // Set last, so that pump and acquire refuse a window that is only partly built.
  w.open = true;
  return true;
}

bool pumpGfxScanWindow(GfxScanWindow& w) {
  if (!w.open || !w.window) return false;
  w.window->pump();
  return !w.window->closed();
}

bool acquireGfxScanImage(GfxScanWindow& w) {
  // Cleared before any early return, so a skipped frame cannot blit to or present a stale index.
  w.acquired = false;
  if (!w.open || !w.window || w.window->closed()) return false;
  GfxVulkanContext& c = *w.context;
  const VkResult r = w.AcquireNextImage(c.device, w.swapchain, kAcquireNs, VK_NULL_HANDLE, w.fence, &w.index);
  // A suboptimal result still delivers an image. Other results, timeout and out-of-date included,
  // skip the frame; the swapchain is not rebuilt.
  if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return false;
  // The index alone does not mean that the presentation engine has finished with the image; the
  // fence does. This wait stands in for a semaphore on the caller's submit.
  if (c.WaitForFences(c.device, 1, &w.fence, VK_TRUE, kAcquireNs) != VK_SUCCESS) return false;
  if (c.ResetFences) c.ResetFences(c.device, 1, &w.fence);
  w.acquired = true;
  return true;
}

bool blitToGfxScanWindow(GfxScanWindow& w, GfxScanResources& r) {
  if (!w.acquired || w.index >= w.images.size()) return false;
  GfxVulkanContext& c = *w.context;
  const VkImage target = w.images[w.index];
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.dstAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // UNDEFINED discards the old contents, which is fine because the blit covers the whole image. It
  // also spares tracking whether the image is new or was presented before.
  b.oldLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  b.newLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = target;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  c.CmdPipelineBarrier(r.cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                       1, &b);
  const int32_t side = static_cast<int32_t>(r.sizes.dim);
  VkImageBlit blit{};
  blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.srcOffsets[1] = {side, side, 1};
  blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  blit.dstOffsets[1] = {static_cast<int32_t>(w.extent.width), static_cast<int32_t>(w.extent.height), 1};
  // The source must already be in GENERAL layout with its writes visible to transfer reads, since
  // no barrier for it is recorded here. The full square is stretched to the window's extent, for
  // example 512 x 512 to 768 x 768.
  w.CmdBlitImage(r.cmd, r.post.image, VK_IMAGE_LAYOUT_GENERAL, target, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &blit,
                 VK_FILTER_LINEAR);
  b.srcAccessMask = VK_ACCESS_TRANSFER_WRITE_BIT;
  // No destination access is needed, as presentation makes the image visible to the display engine
  // itself.
  b.dstAccessMask = 0;
  b.oldLayout = VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL;
  b.newLayout = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  c.CmdPipelineBarrier(r.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &b);
  return true;
}

void presentGfxScanWindow(GfxScanWindow& w) {
  if (!w.acquired) return;
  // Cleared first, so one acquire leads to at most one present, even if that present fails.
  w.acquired = false;
  // No wait semaphore is given, so the blit must have completed on the GPU before this call.
  VkPresentInfoKHR pi{};
  pi.sType = VK_STRUCTURE_TYPE_PRESENT_INFO_KHR;
  pi.swapchainCount = 1;
  pi.pSwapchains = &w.swapchain;
  pi.pImageIndices = &w.index;
  w.QueuePresent(w.context->queue, &pi);
}

void setGfxScanWindowTitle(GfxScanWindow& w, int32_t frames, int32_t mismatches) {
  if (w.window) w.window->setTitle(gfxScanWindowTitle(frames, mismatches));
}

// Releases in dependency order: the device goes idle, then fence, swapchain, surface and finally
// the window beneath them. Resetting the handles makes a second call harmless, which matters
// because the destructor runs this again after a failed open or an explicit close. The context
// must outlive `w`.
void closeGfxScanWindow(GfxScanWindow& w) {
  if (w.context) {
    GfxVulkanContext& c = *w.context;
    if (c.DeviceWaitIdle && (w.swapchain != VK_NULL_HANDLE || w.fence != VK_NULL_HANDLE)) c.DeviceWaitIdle(c.device);
    if (w.fence != VK_NULL_HANDLE && c.DestroyFence) c.DestroyFence(c.device, w.fence, nullptr);
    if (w.swapchain != VK_NULL_HANDLE && w.DestroySwapchain) w.DestroySwapchain(c.device, w.swapchain, nullptr);
    if (w.surface != VK_NULL_HANDLE && w.DestroySurface) w.DestroySurface(c.instance, w.surface, nullptr);
  }
  w.fence = VK_NULL_HANDLE;
  w.swapchain = VK_NULL_HANDLE;
  w.surface = VK_NULL_HANDLE;
  w.images.clear();
  w.window.reset();
  w.open = false;
}

GfxScanWindow::~GfxScanWindow() { closeGfxScanWindow(*this); }

}  // namespace xk
