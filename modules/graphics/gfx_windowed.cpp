#include <algorithm>
#include <cstdio>
#include <string>

#include "core/clock.h"
#include "core/native_window.h"
#include "modules/graphics/gfx_pipelines.h"
#include "modules/graphics/gfx_power_ramp.h"
#include "modules/graphics/gfx_render_paths.h"
#include "modules/graphics/gfx_resources.h"
#include "modules/graphics/gfx_scene.h"

namespace xk {
namespace {

constexpr uint64_t kPresentWaitNs = 2'000'000'000ull;

uint64_t failed(const char* step) {
  std::fprintf(stderr, "gfx: %s failed\n", step);
  return 0;
}

// One windowed run. Members are released in reverse order: the run's objects, then the session
// (device, surface, instance), then the window.
class WindowedRun {
 public:
  WindowedRun(const GfxBurnOptions& o, const std::atomic<bool>* stop, const std::function<std::string()>& title,
              const std::function<GfxPower()>& power, const GfxWindowHooks* hooks)
      : m_o(o), m_stop(stop), m_title(title), m_power(power), m_hooks(hooks) {}

  uint64_t run(const VulkanLoader* loader);

 private:
  uint64_t setupAndRun(const VulkanLoader* loader);
  bool createDepth(VkImageView& view);
  VkResult presentFrame(uint32_t count);

  const GfxBurnOptions& m_o;
  const std::atomic<bool>* m_stop;
  const std::function<std::string()>& m_title;
  const std::function<GfxPower()>& m_power;
  const GfxWindowHooks* m_hooks;

  std::unique_ptr<NativeWindow> m_window;
  GfxSession m_s;
  std::unique_ptr<GfxObjects> m_keep;
  bool m_knot = false, m_furgrid = false, m_electrons = false, m_depth = false;
  VkExtent2D m_extent{};
  VkSurfaceFormatKHR m_format{};
  VkSwapchainKHR m_swapchain = VK_NULL_HANDLE;
  std::vector<VkImage> m_images;
  std::vector<VkFramebuffer> m_framebuffers;
  VkRenderPass m_pass = VK_NULL_HANDLE;
  GfxTextureSet m_textures;
  GfxPipeline m_pipeline;
  FurgridVariant m_variant;
  GfxPushConstants m_pc;
  VkCommandBuffer m_cmd = VK_NULL_HANDLE;
  VkFence m_fence = VK_NULL_HANDLE;
  VkSemaphore m_image_ready = VK_NULL_HANDLE;
  VkSemaphore m_render_done = VK_NULL_HANDLE;
};

bool WindowedRun::createDepth(VkImageView& view) {
  VkImage image = VK_NULL_HANDLE;
  const char* step = createGfxImage(m_s, *m_keep, VK_FORMAT_D32_SFLOAT, m_extent, VK_SAMPLE_COUNT_1_BIT,
                                    VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, image, view);
  if (!step) return true;
  if (std::string(step) == "memory type") {
    std::fprintf(stderr, "gfx: no device-local memory for the depth attachment\n");
  } else {
    failed((std::string(step) + "(depth)").c_str());
  }
  return false;
}

uint64_t WindowedRun::setupAndRun(const VulkanLoader* loader) {
  if (!loader) {
    std::fprintf(stderr, "gfx: no Vulkan loader\n");
    return 0;
  }
  if (!loadGfxGlobalFns(m_s.fns, loader)) return 0;
  m_s.instance = createGfxInstance(m_s.fns, {"VK_KHR_surface", "VK_KHR_xlib_surface"});
  if (m_s.instance == VK_NULL_HANDLE) return failed("CreateInstance");
  if (!loadGfxInstanceFns(m_s.fns, m_s.instance, true)) return failed("CreateInstance");
  if (m_hooks && m_hooks->adjust_fns) m_hooks->adjust_fns(m_s.fns);
  const GfxVulkanFns& fn = m_s.fns;

  std::string reason;
  m_window = NativeWindow::open("vigorant -- gfx power burn", m_o.width, m_o.height, reason);
  if (!m_window) {
    std::fprintf(stderr, "gfx: CreateWindow failed\n");
    return 0;
  }
  if (m_hooks && m_hooks->on_window) m_hooks->on_window(m_window->window());
  GfxXlibSurfaceInfo si;
  si.display = m_window->display();
  si.window = m_window->window();
  if (fn.vkCreateXlibSurfaceKHR(m_s.instance, &si, nullptr, &m_s.surface) != VK_SUCCESS) {
    m_s.surface = VK_NULL_HANDLE;
    return failed("CreateXlibSurface");
  }
  if (!pickGfxDevice(fn, m_s.instance, m_s.surface, m_o.vendor_id, m_o.pci_bus_id, m_s.physical, m_s.family)) {
    std::fprintf(stderr, "gfx: no present-capable graphics device\n");
    return 0;
  }
  m_knot = m_o.scene == kGfxKnot;
  m_furgrid = m_o.scene == kGfxRaymarch && m_o.furgrid;
  m_electrons = m_o.scene == kGfxElectrons;
  m_depth = m_knot || m_furgrid;
  VkPhysicalDeviceFeatures features{};
  fn.vkGetPhysicalDeviceFeatures(m_s.physical, &features);
  VkPhysicalDeviceProperties props{};
  fn.vkGetPhysicalDeviceProperties(m_s.physical, &props);
  float aniso = 1;
  if (m_o.scene != kGfxTriangle && features.samplerAnisotropy && m_o.aniso > 1) {
    aniso = std::min(m_o.aniso, props.limits.maxSamplerAnisotropy);
  }
  GfxDeviceRequest request;
  request.anisotropy = aniso;
  request.features12 = false;
  request.swapchain = true;
  bool sm = false;
  if (!createGfxDevice(m_s, request, sm)) return failed("CreateDevice");
  if (m_hooks && m_hooks->adjust_fns) m_hooks->adjust_fns(m_s.fns);
  m_keep = std::make_unique<GfxObjects>(m_s.fns, m_s.device);

  uint32_t n = 0;
  fn.vkGetPhysicalDeviceSurfaceFormatsKHR(m_s.physical, m_s.surface, &n, nullptr);
  std::vector<VkSurfaceFormatKHR> formats(n);
  if (n) fn.vkGetPhysicalDeviceSurfaceFormatsKHR(m_s.physical, m_s.surface, &n, formats.data());
  m_format = {VK_FORMAT_B8G8R8A8_UNORM, VK_COLOR_SPACE_SRGB_NONLINEAR_KHR};
  if (!formats.empty()) {
    m_format = formats[0];
    for (const auto& f : formats) {
      if (f.format == VK_FORMAT_B8G8R8A8_UNORM) m_format = f;
    }
  }
  n = 0;
  fn.vkGetPhysicalDeviceSurfacePresentModesKHR(m_s.physical, m_s.surface, &n, nullptr);
  std::vector<VkPresentModeKHR> modes(n);
  if (n) fn.vkGetPhysicalDeviceSurfacePresentModesKHR(m_s.physical, m_s.surface, &n, modes.data());
  auto offered = [&](VkPresentModeKHR m) { return std::find(modes.begin(), modes.end(), m) != modes.end(); };
  const VkPresentModeKHR mode = offered(VK_PRESENT_MODE_IMMEDIATE_KHR) ? VK_PRESENT_MODE_IMMEDIATE_KHR
                                : offered(VK_PRESENT_MODE_MAILBOX_KHR) ? VK_PRESENT_MODE_MAILBOX_KHR
                                                                       : VK_PRESENT_MODE_FIFO_KHR;
  VkSurfaceCapabilitiesKHR caps{};
  fn.vkGetPhysicalDeviceSurfaceCapabilitiesKHR(m_s.physical, m_s.surface, &caps);
  m_extent = caps.currentExtent.width == 0xFFFFFFFFu
                 ? VkExtent2D{static_cast<uint32_t>(m_o.width), static_cast<uint32_t>(m_o.height)}
                 : caps.currentExtent;
  uint32_t images = caps.minImageCount + 1;
  if (caps.maxImageCount > 0) images = std::min(images, caps.maxImageCount);
  auto sc = vkInfo<VkSwapchainCreateInfoKHR>(VK_STRUCTURE_TYPE_SWAPCHAIN_CREATE_INFO_KHR);
  sc.surface = m_s.surface;
  sc.minImageCount = images;
  sc.imageFormat = m_format.format;
  sc.imageColorSpace = m_format.colorSpace;
  sc.imageExtent = m_extent;
  sc.imageArrayLayers = 1;
  sc.imageUsage = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  sc.imageSharingMode = VK_SHARING_MODE_EXCLUSIVE;
  sc.preTransform = caps.currentTransform;
  sc.compositeAlpha = VK_COMPOSITE_ALPHA_OPAQUE_BIT_KHR;
  sc.presentMode = mode;
  sc.clipped = VK_TRUE;
  if (fn.vkCreateSwapchainKHR(m_s.device, &sc, nullptr, &m_swapchain) != VK_SUCCESS) return failed("CreateSwapchain");
  m_keep->keep(m_swapchain);
  n = 0;
  fn.vkGetSwapchainImagesKHR(m_s.device, m_swapchain, &n, nullptr);
  m_images.resize(n);
  fn.vkGetSwapchainImagesKHR(m_s.device, m_swapchain, &n, m_images.data());
  m_variant = selectFurgridVariant(m_o, m_furgrid);

  if (m_o.res != 0) {
    std::fprintf(stderr,
                 "gfx: --gfx-res %u is NOT honored under --window -- the window is sized by --width/--height (default "
                 "1280x720); this leg ran at %ux%u\n",
                 static_cast<unsigned>(m_o.res), m_extent.width, m_extent.height);
  }
  if (m_o.msaa > 1) {
    std::fprintf(stderr, "gfx: --gfx-msaa %u is NOT honored under --window; this leg ran single-sample\n",
                 static_cast<unsigned>(m_o.msaa));
  }
  if (m_o.frame_budget_ms > 0) {
    std::fprintf(stderr,
                 "gfx: XK_GFX_FRAME_BUDGET_MS is NOT honored under --window (no frame-budget limiter on this path); the "
                 "present rate paces this leg instead\n");
  }
  VkImageView depth_view = VK_NULL_HANDLE;
  if (m_depth && !createDepth(depth_view)) return 0;

  GfxRenderPassSpec spec;
  spec.colour = m_format.format;
  spec.colour_load = VK_ATTACHMENT_LOAD_OP_CLEAR;
  spec.colour_final = VK_IMAGE_LAYOUT_PRESENT_SRC_KHR;
  spec.depth = m_depth;
  spec.present = true;
  m_pass = createGfxRenderPass(m_s, *m_keep, spec);
  if (m_pass == VK_NULL_HANDLE) return failed("CreateRenderPass");
  for (VkImage image : m_images) {
    auto vi = vkInfo<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
    vi.image = image;
    vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
    vi.format = m_format.format;
    vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    VkImageView views[2] = {VK_NULL_HANDLE, depth_view};
    if (fn.vkCreateImageView(m_s.device, &vi, nullptr, &views[0]) != VK_SUCCESS) return failed("CreateImageView");
    m_keep->keep(views[0]);
    auto fb = vkInfo<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
    fb.renderPass = m_pass;
    fb.attachmentCount = m_depth ? 2 : 1;
    fb.pAttachments = views;
    fb.width = m_extent.width;
    fb.height = m_extent.height;
    fb.layers = 1;
    VkFramebuffer framebuffer = VK_NULL_HANDLE;
    if (fn.vkCreateFramebuffer(m_s.device, &fb, nullptr, &framebuffer) != VK_SUCCESS) return failed("CreateFramebuffer");
    m_keep->keep(framebuffer);
    m_framebuffers.push_back(framebuffer);
  }
  bool textured = false;
  if (m_electrons || m_depth) {
    m_textures = createGfxTextures(m_s, *m_keep, aniso, m_depth && m_o.trace_dim > 0 ? static_cast<uint32_t>(m_o.trace_dim) : 0,
                                   m_o.ember_trace16);
    textured = m_textures.ok;
    if (!textured && m_furgrid) {
      std::fprintf(stderr, "gfx: furgrid assets failed in the windowed path\n");
      return 0;
    }
    if (!textured && m_knot) return 0;
  }
  m_electrons = m_electrons && textured;  // electrons without textures render as the triangle
  const GfxPipelineTarget target{m_pass, m_extent.width, m_extent.height, VK_SAMPLE_COUNT_1_BIT};
  bool pipeline_ok = false;
  if (m_knot) {
    pipeline_ok = createKnotPipeline(m_s, *m_keep, target, m_textures.layout, m_o.blend, m_o.knot_nodepth, m_o.furtorus, m_pipeline);
  } else if (m_furgrid) {
    pipeline_ok = createFurgridPipeline(m_s, *m_keep, target, m_textures.layout, m_o.furstream, m_o.furmiss, m_variant, m_pipeline);
  } else if (m_electrons) {
    pipeline_ok = createElectronsPipeline(m_s, *m_keep, target, m_textures.layout, m_o.blend, m_pipeline);
  } else {
    pipeline_ok = createTrianglePipeline(m_s, *m_keep, target, m_pipeline);
  }
  if (!pipeline_ok) {
    std::fprintf(stderr, "gfx: pipeline creation failed\n");
    return 0;
  }
  auto pi = vkInfo<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = m_s.family;
  VkCommandPool pool = VK_NULL_HANDLE;
  if (fn.vkCreateCommandPool(m_s.device, &pi, nullptr, &pool) != VK_SUCCESS) return failed("CreateCommandPool");
  m_keep->keep(pool);
  auto ai = vkInfo<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
  ai.commandPool = pool;
  ai.commandBufferCount = 1;
  if (fn.vkAllocateCommandBuffers(m_s.device, &ai, &m_cmd) != VK_SUCCESS) return failed("AllocateCommandBuffers");
  auto fi = vkInfo<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
  if (fn.vkCreateFence(m_s.device, &fi, nullptr, &m_fence) != VK_SUCCESS) return failed("CreateFence");
  m_keep->keep(m_fence);
  auto semi = vkInfo<VkSemaphoreCreateInfo>(VK_STRUCTURE_TYPE_SEMAPHORE_CREATE_INFO);
  for (VkSemaphore* sem : {&m_image_ready, &m_render_done}) {
    if (fn.vkCreateSemaphore(m_s.device, &semi, nullptr, sem) != VK_SUCCESS) return failed("CreateSemaphore");
    m_keep->keep(*sem);
  }

  const GfxSceneRules rules = windowedSceneRules(m_o, m_electrons);
  m_pc.quad_px = m_o.quad_px;
  m_pc.ndc_x = 2.0f / static_cast<float>(m_extent.width);
  m_pc.ndc_y = 2.0f / static_cast<float>(m_extent.height);
  m_pc.textured = m_o.tex && (m_electrons || (m_depth && textured)) ? 1 : 0;
  if (m_o.furmiss) m_pc.mem_ftap = m_o.mem_ftap >= 1 && m_o.mem_ftap <= 7 ? 4 : 8;
  m_pc.grid_n = m_variant.grid_n;
  m_pc.wide_n = m_variant.wide_n;
  m_pc.ilp_n = m_variant.ilp_n;
  m_pc.tap_n = m_variant.tap_n;
  m_pc.tap_sp = m_variant.tap_sp;
  m_pc.trans_n = m_variant.trans_n;
  m_pc.work = rules.work;
  const bool ramp_scene = m_electrons || m_depth;
  GfxPowerRamp ramp(m_power, ramp_scene && rules.ramp, rules.start, rules.n_min, rules.n_max, m_o.ramp_trace);

  m_window->pump();
  if (presentFrame(ramp.count()) != VK_SUCCESS) {
    std::fprintf(stderr, "gfx: first present failed\n");
    return 0;
  }
  uint64_t frames = 1;
  if (!m_electrons && !m_depth) {
    const int64_t t0 = clock().nowNs();
    if (presentFrame(ramp.count()) != VK_SUCCESS) return 1;
    m_pc.work = calibratedTriangleWork(static_cast<double>(clock().nowNs() - t0) / 1e6);
    frames = 2;
  }
  const int64_t start = clock().nowNs();
  int64_t last_title = start;
  while (!(m_stop && m_stop->load()) && !m_window->closed()) {
    m_window->pump();
    if (m_window->closed()) break;
    ramp.step();
    ++m_pc.frame;
    if (presentFrame(ramp.count()) != VK_SUCCESS) break;
    const int64_t now = clock().nowNs();
    if (m_title && now - last_title >= 500'000'000) {
      last_title = now;
      const std::string text = m_title();
      if (!text.empty()) m_window->setTitle(text);
    }
    ++frames;
    if (m_o.budget_s > 0 && static_cast<double>(now - start) >= m_o.budget_s * 1e9) break;
  }
  return frames;
}

VkResult WindowedRun::presentFrame(uint32_t count) {
  const GfxVulkanFns& fn = m_s.fns;
  uint32_t index = 0;
  VkResult r = fn.vkAcquireNextImageKHR(m_s.device, m_swapchain, kPresentWaitNs, m_image_ready, VK_NULL_HANDLE, &index);
  if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) return r;
  auto bi = vkInfo<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if ((r = fn.vkBeginCommandBuffer(m_cmd, &bi)) != VK_SUCCESS) return r;
  VkClearValue clears[2]{};
  clears[0].color = {{0.02f, 0.02f, 0.05f, 1.0f}};
  clears[1].depthStencil = {1.0f, 0};
  auto rb = vkInfo<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
  rb.renderPass = m_pass;
  rb.framebuffer = m_framebuffers[index];
  rb.renderArea = {{0, 0}, m_extent};
  rb.clearValueCount = m_depth ? 2 : 1;
  rb.pClearValues = clears;
  fn.vkCmdBeginRenderPass(m_cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
  fn.vkCmdBindPipeline(m_cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline.pipeline);
  if (m_electrons || m_depth) {
    fn.vkCmdBindDescriptorSets(m_cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline.layout, 0, 1, &m_textures.set, 0, nullptr);
  }
  fn.vkCmdPushConstants(m_cmd, m_pipeline.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0,
                        sizeof(m_pc), &m_pc);
  if (m_furgrid) {
    fn.vkCmdDraw(m_cmd, m_variant.vertex_count, count, 0, 0);
  } else if (m_knot) {
    fn.vkCmdDraw(m_cmd, knotVertexCount(m_o), count, 0, 0);
  } else if (m_electrons) {
    fn.vkCmdDraw(m_cmd, 6, count, 0, 0);
  } else {
    fn.vkCmdDraw(m_cmd, 3, 32, 0, 0);
  }
  fn.vkCmdEndRenderPass(m_cmd);
  if ((r = fn.vkEndCommandBuffer(m_cmd)) != VK_SUCCESS) return r;
  fn.vkResetFences(m_s.device, 1, &m_fence);
  const VkPipelineStageFlags wait_stage = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  auto si = vkInfo<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  si.waitSemaphoreCount = 1;
  si.pWaitSemaphores = &m_image_ready;
  si.pWaitDstStageMask = &wait_stage;
  si.commandBufferCount = 1;
  si.pCommandBuffers = &m_cmd;
  si.signalSemaphoreCount = 1;
  si.pSignalSemaphores = &m_render_done;
  if ((r = fn.vkQueueSubmit(m_s.queue, 1, &si, m_fence)) != VK_SUCCESS) return r;
  auto pi = vkInfo<VkPresentInfoKHR>(VK_STRUCTURE_TYPE_PRESENT_INFO_KHR);
  pi.waitSemaphoreCount = 1;
  pi.pWaitSemaphores = &m_render_done;
  pi.swapchainCount = 1;
  pi.pSwapchains = &m_swapchain;
  pi.pImageIndices = &index;
  r = fn.vkQueuePresentKHR(m_s.queue, &pi);
  if (r != VK_SUCCESS && r != VK_SUBOPTIMAL_KHR) {
    waitGfxFence(m_s, m_fence, kPresentWaitNs);
    return r;
  }
  return waitGfxFence(m_s, m_fence, kPresentWaitNs);
}

uint64_t WindowedRun::run(const VulkanLoader* loader) {
  const uint64_t frames = setupAndRun(loader);
  m_s.waitIdle();
  return frames;
}

}  // namespace

uint64_t runGfxWindowed(const GfxBurnOptions& o, const std::atomic<bool>* stop, const std::function<std::string()>& title,
                        const std::function<GfxPower()>& power, const VulkanLoader* loader, const GfxWindowHooks* hooks) {
  WindowedRun run(o, stop, title, power, hooks);
  return run.run(loader);
}

}  // namespace xk
