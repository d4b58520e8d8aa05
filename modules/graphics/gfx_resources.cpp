/*
 * Creates the burn's images, buffers, render pass, generated textures and vertex data through the
 * session's Vulkan entry points. Lasting objects are handed to a GfxObjects owner right after
 * creation, so a function that fails halfway can return without undoing its earlier steps.
 * Device-local memory is filled by way of a staging buffer and a one-time command buffer, and the
 * upload functions wait for the device before that staging memory is released. Failure is reported
 * in different ways: a step name, a null handle, false, or a texture set whose ok flag was not
 * set.
 */
#include "modules/graphics/gfx_resources.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace xk {
namespace {

constexpr uint64_t kUploadWaitNs = 5'000'000'000ull;

// Clamps before the cast, since converting an out-of-range double to uint8_t is undefined; the
// fraction is cut off, so 254.9 gives 254 and -3 gives 0.
uint8_t byteOf(double v) { return static_cast<uint8_t>(std::min(255.0, std::max(0.0, v))); }

// A one-time command buffer on a pool of its own, submitted with a fence and waited for; the pool
// and fence are released once the device is done with them.
class OneTimeCommands {
 public:
  OneTimeCommands(GfxSession& s) : m_s(s) {}
  // Destroying the pool frees its command buffer as well. Either handle may still be null when
  // begin or submitAndWait stopped early.
  ~OneTimeCommands() {
    if (m_fence != VK_NULL_HANDLE) m_s.fns.vkDestroyFence(m_s.device, m_fence, nullptr);
    if (m_pool != VK_NULL_HANDLE) m_s.fns.vkDestroyCommandPool(m_s.device, m_pool, nullptr);
  }
  // To be called once per object, as a second call would overwrite the pool handle. On null, the
  // destructor releases whatever was made.
  VkCommandBuffer begin() {
    auto pi = vkInfo<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
    pi.queueFamilyIndex = m_s.family;
    if (m_s.fns.vkCreateCommandPool(m_s.device, &pi, nullptr, &m_pool) != VK_SUCCESS) return VK_NULL_HANDLE;
    auto ai = vkInfo<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
    ai.commandPool = m_pool;
    ai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    ai.commandBufferCount = 1;
    if (m_s.fns.vkAllocateCommandBuffers(m_s.device, &ai, &m_cmd) != VK_SUCCESS) return VK_NULL_HANDLE;
    auto bi = vkInfo<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
    bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    if (m_s.fns.vkBeginCommandBuffer(m_cmd, &bi) != VK_SUCCESS) return VK_NULL_HANDLE;
    return m_cmd;
  }
  // Ends, submits and waits; whatever the wait answers, the device is done with the buffer's
  // resources on return (a wait that ran out is followed by a wait for the device to go idle).
  bool submitAndWait(uint64_t timeout_ns) {
    if (m_s.fns.vkEndCommandBuffer(m_cmd) != VK_SUCCESS) return false;
    auto fi = vkInfo<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
    if (m_s.fns.vkCreateFence(m_s.device, &fi, nullptr, &m_fence) != VK_SUCCESS) return false;
    auto si = vkInfo<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
    si.commandBufferCount = 1;
    si.pCommandBuffers = &m_cmd;
    if (m_s.fns.vkQueueSubmit(m_s.queue, 1, &si, m_fence) != VK_SUCCESS) return false;
    if (waitGfxFence(m_s, m_fence, timeout_ns) != VK_SUCCESS) m_s.waitIdle();
    return true;
  }

 private:
  GfxSession& m_s;
  VkCommandPool m_pool = VK_NULL_HANDLE;
  VkCommandBuffer m_cmd = VK_NULL_HANDLE;
  VkFence m_fence = VK_NULL_HANDLE;
};

// A staging buffer filled by `fill`, released by its own owner when the upload is done.
bool stageBytes(GfxSession& s, GfxObjects& staging, VkDeviceSize size, const std::function<void(uint8_t*)>& fill,
                VkBuffer& buffer) {
  // The memory handle is local because staging owns it; the caller gets the buffer and must keep
  // staging alive until the copy has run.
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (!createGfxBuffer(s, staging, size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT,
                       VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, buffer, memory)) {
    return false;
  }
  void* mapped = nullptr;
  if (s.fns.vkMapMemory(s.device, memory, 0, size, 0, &mapped) != VK_SUCCESS) return false;
  fill(static_cast<uint8_t*>(mapped));
  s.fns.vkUnmapMemory(s.device, memory);
  return true;
}

// Counts the levels from side down to 1, which is the number of bits in side: 256 gives 9, 1000
// gives 10, and 0 or 1 gives 1.
uint32_t mipCount(uint32_t side) {
  uint32_t n = 1;
  while ((side >> n) > 0) ++n;
  return n;
}

uint32_t bytesPerTexel(VkFormat format) { return format == VK_FORMAT_R16G16B16A16_UNORM ? 8 : 4; }

}  // namespace

// Hands back the raw result so that callers can tell VK_TIMEOUT, which they treat as a hang, from
// a failed wait; a timeout of 0 just polls.
VkResult waitGfxFence(const GfxSession& s, VkFence fence, uint64_t timeout_ns) {
  return s.fns.vkWaitForFences(s.device, 1, &fence, VK_TRUE, timeout_ns);
}

// Returns null on success and otherwise the name of the step that failed, the reverse of the bool
// creators here. The image is device-local with one mip level; a failure leaves what was made so
// far with keep.
const char* createGfxImage(GfxSession& s, GfxObjects& keep, VkFormat format, VkExtent2D extent,
                           VkSampleCountFlagBits samples, VkImageUsageFlags usage, VkImageAspectFlags aspect,
                           VkImage& image, VkImageView& view) {
  const GfxVulkanFns& fn = s.fns;
  auto ii = vkInfo<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = format;
  ii.extent = {extent.width, extent.height, 1};
  ii.mipLevels = ii.arrayLayers = 1;
  ii.samples = samples;
  ii.usage = usage;
  if (fn.vkCreateImage(s.device, &ii, nullptr, &image) != VK_SUCCESS) return "CreateImage";
  keep.keep(image);
  VkMemoryRequirements req{};
  fn.vkGetImageMemoryRequirements(s.device, image, &req);
  const int32_t type = findMemoryType(s.memory, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (type < 0) return "memory type";
  auto mi = vkInfo<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  mi.allocationSize = req.size;
  mi.memoryTypeIndex = static_cast<uint32_t>(type);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (fn.vkAllocateMemory(s.device, &mi, nullptr, &memory) != VK_SUCCESS) return "AllocateMemory";
  keep.keep(memory);
  if (fn.vkBindImageMemory(s.device, image, memory, 0) != VK_SUCCESS) return "BindImageMemory";
  auto vi = vkInfo<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
  vi.image = image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  vi.subresourceRange = {aspect, 0, 1, 0, 1};
  if (fn.vkCreateImageView(s.device, &vi, nullptr, &view) != VK_SUCCESS) return "CreateImageView";
  keep.keep(view);
  return nullptr;
}

// Builds a single-subpass pass with colour at attachment 0 and, if asked, depth at 1; framebuffers
// and clear values have to follow that order. Null means the creation failed.
VkRenderPass createGfxRenderPass(GfxSession& s, GfxObjects& keep, const GfxRenderPassSpec& spec) {
  VkAttachmentDescription desc[2]{};
  desc[0].format = spec.colour;
  desc[0].samples = spec.samples;
  desc[0].loadOp = spec.colour_load;
  desc[0].storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  desc[0].stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  desc[0].stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  desc[0].finalLayout = spec.colour_final;
  desc[1] = desc[0];
  desc[1].format = VK_FORMAT_D32_SFLOAT;
  desc[1].loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  // Depth is needed within the pass alone, so it is cleared on entry and not written back.
  desc[1].storeOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  desc[1].finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL;
  VkAttachmentReference colour{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL};
  VkAttachmentReference depth{1, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 1;
  sub.pColorAttachments = &colour;
  sub.pDepthStencilAttachment = spec.depth ? &depth : nullptr;
  // Used for passes that present: makes the layout change and colour writes wait for earlier work
  // at the colour-output stage, so a semaphore waited on at that stage covers them too.
  VkSubpassDependency dep{};
  dep.srcSubpass = VK_SUBPASS_EXTERNAL;
  dep.dstSubpass = 0;
  dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.dstStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.dstAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  auto rp = vkInfo<VkRenderPassCreateInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO);
  rp.attachmentCount = spec.depth ? 2 : 1;
  rp.pAttachments = desc;
  rp.subpassCount = 1;
  rp.pSubpasses = &sub;
  rp.dependencyCount = spec.present ? 1 : 0;
  rp.pDependencies = spec.present ? &dep : nullptr;
  VkRenderPass pass = VK_NULL_HANDLE;
  if (s.fns.vkCreateRenderPass(s.device, &rp, nullptr, &pass) != VK_SUCCESS) return VK_NULL_HANDLE;
  keep.keep(pass);
  return pass;
}

// wanted picks the memory: device-local for the lasting buffers, host-visible for staging. False
// leaves any buffer or memory made so far with keep.
bool createGfxBuffer(GfxSession& s, GfxObjects& keep, VkDeviceSize size, VkBufferUsageFlags usage,
                     VkMemoryPropertyFlags wanted, VkBuffer& buffer, VkDeviceMemory& memory) {
  auto bi = vkInfo<VkBufferCreateInfo>(VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO);
  bi.size = size;
  bi.usage = usage;
  bi.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (s.fns.vkCreateBuffer(s.device, &bi, nullptr, &buffer) != VK_SUCCESS) return false;
  keep.keep(buffer);
  VkMemoryRequirements req{};
  s.fns.vkGetBufferMemoryRequirements(s.device, buffer, &req);
  const int32_t type = findMemoryType(s.memory, req.memoryTypeBits, wanted);
  if (type < 0) return false;
  auto ai = vkInfo<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = static_cast<uint32_t>(type);
  if (s.fns.vkAllocateMemory(s.device, &ai, nullptr, &memory) != VK_SUCCESS) return false;
  keep.keep(memory);
  return s.fns.vkBindBufferMemory(s.device, buffer, memory, 0) == VK_SUCCESS;
}

// Covers a run of mip levels from base_mip in one colour layer. The access masks and stages must
// fit the use before and after, since the barrier orders just those; nothing moves between queue
// families.
void transitionGfxImage(const GfxVulkanFns& fn, VkCommandBuffer cmd, VkImage image, uint32_t base_mip, uint32_t levels,
                        VkImageLayout from, VkImageLayout to, VkAccessFlags src_access, VkAccessFlags dst_access,
                        VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage) {
  auto b = vkInfo<VkImageMemoryBarrier>(VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER);
  b.srcAccessMask = src_access;
  b.dstAccessMask = dst_access;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, base_mip, levels, 0, 1};
  fn.vkCmdPipelineBarrier(cmd, src_stage, dst_stage, 0, 0, nullptr, 0, nullptr, 1, &b);
}

// data holds level 0 tightly packed, side x side texels of format; a shorter vector would let the
// copy read past the staging buffer. Smaller levels are made on the device by repeated halving.
bool uploadGfxTexture(GfxSession& s, GfxObjects& keep, uint32_t side, const std::vector<uint8_t>& data, bool with_mips,
                      VkFormat format, VkImage& image, VkImageView& view) {
  const GfxVulkanFns& fn = s.fns;
  const uint32_t mips = with_mips ? mipCount(side) : 1;
  auto ii = vkInfo<VkImageCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO);
  ii.imageType = VK_IMAGE_TYPE_2D;
  ii.format = format;
  ii.extent = {side, side, 1};
  ii.mipLevels = mips;
  ii.arrayLayers = 1;
  ii.samples = VK_SAMPLE_COUNT_1_BIT;
  ii.tiling = VK_IMAGE_TILING_OPTIMAL;
  ii.usage = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  ii.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  ii.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (fn.vkCreateImage(s.device, &ii, nullptr, &image) != VK_SUCCESS) return false;
  keep.keep(image);
  VkMemoryRequirements req{};
  fn.vkGetImageMemoryRequirements(s.device, image, &req);
  const int32_t type = findMemoryType(s.memory, req.memoryTypeBits, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT);
  if (type < 0) return false;
  auto ai = vkInfo<VkMemoryAllocateInfo>(VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO);
  ai.allocationSize = req.size;
  ai.memoryTypeIndex = static_cast<uint32_t>(type);
  VkDeviceMemory memory = VK_NULL_HANDLE;
  if (fn.vkAllocateMemory(s.device, &ai, nullptr, &memory) != VK_SUCCESS) return false;
  keep.keep(memory);
  if (fn.vkBindImageMemory(s.device, image, memory, 0) != VK_SUCCESS) return false;

  {
    GfxObjects staging(s.fns, s.device);  // declared before the commands: released after them
    VkBuffer buffer = VK_NULL_HANDLE;
    if (!stageBytes(s, staging, data.size(), [&](uint8_t* p) { std::memcpy(p, data.data(), data.size()); }, buffer)) {
      return false;
    }
    OneTimeCommands commands(s);
    VkCommandBuffer cmd = commands.begin();
    if (cmd == VK_NULL_HANDLE) return false;
    // From UNDEFINED, as there are no contents to preserve, all levels become copy or blit
    // destinations.
    transitionGfxImage(fn, cmd, image, 0, mips, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0,
                       VK_ACCESS_TRANSFER_WRITE_BIT, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT);
    VkBufferImageCopy copy{};
    copy.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    copy.imageExtent = {side, side, 1};
    fn.vkCmdCopyBufferToImage(cmd, buffer, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1, &copy);
    int32_t w = static_cast<int32_t>(side), h = static_cast<int32_t>(side);
    // A level is made from the next larger one, which first turns from destination to source; that
    // barrier also makes its write visible to the blit. For side 256 the levels go 128, 64 and so
    // on, down to 1 at level 8.
    for (uint32_t l = 1; l < mips; ++l) {
      transitionGfxImage(fn, cmd, image, l - 1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT);
      VkImageBlit blit{};
      blit.srcSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l - 1, 0, 1};
      blit.srcOffsets[1] = {w, h, 1};
      const int32_t nw = std::max(1, w / 2), nh = std::max(1, h / 2);
      blit.dstSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, l, 0, 1};
      blit.dstOffsets[1] = {nw, nh, 1};
      fn.vkCmdBlitImage(cmd, image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 1,
                        &blit, VK_FILTER_LINEAR);
      w = nw;
      h = nh;
    }
    // The loop leaves levels 0 to mips - 2 as sources and the last as a destination, so they need
    // separate barriers. With one level there was no blit, and the second barrier alone is enough.
    if (mips > 1) {
      transitionGfxImage(fn, cmd, image, 0, mips - 1, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                         VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_READ_BIT, VK_ACCESS_SHADER_READ_BIT,
                         VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    }
    transitionGfxImage(fn, cmd, image, mips - 1, 1, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL,
                       VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT,
                       VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT);
    // Staging memory and command pool are released at the end of this block, so the device has to
    // be done with them before leaving it.
    if (!commands.submitAndWait(kUploadWaitNs)) {
      s.waitIdle();
      return false;
    }
  }
  auto vi = vkInfo<VkImageViewCreateInfo>(VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO);
  vi.image = image;
  vi.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vi.format = format;
  vi.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, mips, 0, 1};
  if (fn.vkCreateImageView(s.device, &vi, nullptr, &view) != VK_SUCCESS) return false;
  keep.keep(view);
  return true;
}

// Draws a round glow in RGBA8: f falls from about 1 in the middle to 0 at the edge circle and
// outside. Red and green follow f cubed and alpha f squared, so at f = 0.5 alpha is 63 and red at
// most 31.
std::vector<uint8_t> makeGlowSprite(uint32_t n) {
  std::vector<uint8_t> out(static_cast<size_t>(n) * n * 4);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < n; ++j) {
      const double y = (i + 0.5) / n * 2 - 1, x = (j + 0.5) / n * 2 - 1;
      const double d = std::sqrt(x * x + y * y);
      const double f = d < 1 ? 1 - d : 0;
      const double g = 0.85 + 0.15 * std::sin((x + y) * 31);
      const double f3 = f * f * f;
      uint8_t* p = &out[(static_cast<size_t>(i) * n + j) * 4];
      p[0] = byteOf(f3 * 255 * g);
      p[1] = byteOf(f3 * 255 * 0.8 * g);
      p[2] = byteOf((0.4 * f3 + 0.3 * f) * 255);
      p[3] = byteOf(255 * f * f);
    }
  }
  return out;
}

// Draws a grid of bright lines, 7 texels wide, once per 64 in both directions, over a dark ground
// with a slight ripple. Alpha is solid throughout.
std::vector<uint8_t> makeTraceTexture(uint32_t n) {
  std::vector<uint8_t> out(static_cast<size_t>(n) * n * 4);
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < n; ++j) {
      // Texel (3, 3) lies on two lines and gets 1.0, (3, 20) on one and gets 0.65, (20, 20) on
      // none and gets 0.12.
      const int lines = (i % 64 < 7 ? 1 : 0) + (j % 64 < 7 ? 1 : 0);
      const double factor = lines == 2 ? 1.0 : lines == 1 ? 0.65 : 0.12;
      const double v = (0.9 + 0.1 * std::sin(j * 0.21 + i * 0.17)) * factor;
      uint8_t* p = &out[(static_cast<size_t>(i) * n + j) * 4];
      p[0] = byteOf(v * 255);
      p[1] = byteOf(v * 255 * 0.75);
      p[2] = byteOf((0.4 * v + 0.3) * 255);
      p[3] = 255;
    }
  }
  return out;
}

// Builds the glow sprite and trace grid, one sampler, and a descriptor set that binds both for
// fragment shaders. Callers must test ok, which is set after the last step; an early return can
// leave some handles filled in.
GfxTextureSet createGfxTextures(GfxSession& s, GfxObjects& keep, float anisotropy, uint32_t trace_side, bool trace16) {
  const GfxVulkanFns& fn = s.fns;
  GfxTextureSet set;
  VkFormatProperties fp{};
  fn.vkGetPhysicalDeviceFormatProperties(s.physical, VK_FORMAT_R8G8B8A8_UNORM, &fp);
  const VkFormatFeatureFlags need =
      VK_FORMAT_FEATURE_BLIT_SRC_BIT | VK_FORMAT_FEATURE_BLIT_DST_BIT | VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT;
  // All three features are needed: the mip chain is blitted from and to this format with a linear
  // filter.
  const bool mips = (fp.optimalTilingFeatures & need) == need;
  if (!mips) std::fprintf(stderr, "gfx: R8G8B8A8 lacks linear/blit features; no mips (trilinear off)\n");
  const uint32_t side = trace_side ? trace_side : 1024;
  std::vector<uint8_t> trace = makeTraceTexture(side);
  VkFormat trace_format = VK_FORMAT_R8G8B8A8_UNORM;
  // A trace side above 2048 gets no mip chain, which includes the 16384 that setup passes for
  // ember by default.
  bool trace_mips = mips && side <= 2048;
  if (trace16) {
    std::vector<uint8_t> wide(trace.size() * 2);
    for (size_t i = 0; i < trace.size(); ++i) {
      // Times 257 stretches 8 bits to 16 with both ends exact: 0 stays 0, 128 becomes 32896 and
      // 255 becomes 65535.
      const uint16_t v = static_cast<uint16_t>(trace[i] * 257);
      std::memcpy(&wide[i * 2], &v, 2);
    }
    trace.swap(wide);
    trace_format = VK_FORMAT_R16G16B16A16_UNORM;
    // The feature query above asked about the 8-bit format alone, so nothing is known here about
    // blitting the 16-bit one.
    trace_mips = false;
  }
  VkImage glow_image = VK_NULL_HANDLE, trace_image = VK_NULL_HANDLE;
  VkImageView glow_view = VK_NULL_HANDLE, trace_view = VK_NULL_HANDLE;
  if (!uploadGfxTexture(s, keep, 256, makeGlowSprite(256), mips, VK_FORMAT_R8G8B8A8_UNORM, glow_image, glow_view) ||
      !uploadGfxTexture(s, keep, side, trace, trace_mips, trace_format, trace_image, trace_view)) {
    std::fprintf(stderr, "gfx: texture creation failed\n");
    return set;
  }
  (void)bytesPerTexel;
  auto si = vkInfo<VkSamplerCreateInfo>(VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO);
  si.magFilter = VK_FILTER_LINEAR;
  si.minFilter = VK_FILTER_LINEAR;
  si.mipmapMode = VK_SAMPLER_MIPMAP_MODE_LINEAR;
  si.addressModeU = si.addressModeV = si.addressModeW = VK_SAMPLER_ADDRESS_MODE_REPEAT;
  si.anisotropyEnable = anisotropy > 1.0f ? VK_TRUE : VK_FALSE;
  si.maxAnisotropy = anisotropy > 1.0f ? anisotropy : 1.0f;
  si.minLod = 0.0f;
  si.maxLod = 1000.0f;
  VkSampler sampler = VK_NULL_HANDLE;
  if (fn.vkCreateSampler(s.device, &si, nullptr, &sampler) != VK_SUCCESS) {
    std::fprintf(stderr, "gfx: sampler creation failed\n");
    return set;
  }
  keep.keep(sampler);
  VkDescriptorSetLayoutBinding bindings[2]{};
  for (uint32_t b = 0; b < 2; ++b) {
    bindings[b].binding = b;
    bindings[b].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    bindings[b].descriptorCount = 1;
    bindings[b].stageFlags = VK_SHADER_STAGE_FRAGMENT_BIT;
  }
  auto li = vkInfo<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  li.bindingCount = 2;
  li.pBindings = bindings;
  if (fn.vkCreateDescriptorSetLayout(s.device, &li, nullptr, &set.layout) != VK_SUCCESS) return set;
  keep.keep(set.layout);
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER, 2};
  auto pi = vkInfo<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pi.maxSets = 1;
  pi.poolSizeCount = 1;
  pi.pPoolSizes = &size;
  if (fn.vkCreateDescriptorPool(s.device, &pi, nullptr, &set.pool) != VK_SUCCESS) return set;
  keep.keep(set.pool);
  auto ai = vkInfo<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  ai.descriptorPool = set.pool;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &set.layout;
  // The set is not given to keep: it goes with its pool.
  if (fn.vkAllocateDescriptorSets(s.device, &ai, &set.set) != VK_SUCCESS) return set;
  // The array index is the binding number: glow at 0, trace at 1. The layout named must be the one
  // the uploads left the images in.
  VkDescriptorImageInfo images[2] = {{sampler, glow_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL},
                                     {sampler, trace_view, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL}};
  VkWriteDescriptorSet writes[2]{};
  for (uint32_t b = 0; b < 2; ++b) {
    writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[b].dstSet = set.set;
    writes[b].dstBinding = b;
    writes[b].descriptorCount = 1;
    writes[b].descriptorType = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
    writes[b].pImageInfo = &images[b];
  }
  fn.vkUpdateDescriptorSets(s.device, 2, writes, 0, nullptr);
  set.ok = true;
  return set;
}

// Makes a buffer of 128-byte vertices, 32 floats apiece, for the stream draw and the chase, plus a
// 4 KiB storage buffer. During the upload a staging buffer of the same size exists beside it in
// host-visible memory.
bool createStreamBuffers(GfxSession& s, GfxObjects& keep, uint32_t size_mib, GfxStreamBuffers& out) {
  const VkDeviceSize bytes = static_cast<VkDeviceSize>(size_mib) << 20;
  // Whole triangles: 16 MiB holds 131,072 vertices, cut to 131,070, a multiple of 3.
  const uint64_t count = 3 * (bytes / 128 / 3);
  VkDeviceMemory vertex_memory = VK_NULL_HANDLE, sink_memory = VK_NULL_HANDLE;
  if (!createGfxBuffer(s, keep, bytes,
                       VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | VK_BUFFER_USAGE_STORAGE_BUFFER_BIT |
                           VK_BUFFER_USAGE_TRANSFER_DST_BIT,
                       VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, out.vertices, vertex_memory) ||
      !createGfxBuffer(s, keep, 4096, VK_BUFFER_USAGE_STORAGE_BUFFER_BIT, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, out.sink,
                       sink_memory)) {
    return false;
  }
  out.vertex_count = static_cast<uint32_t>(count);
  out.bytes = bytes;
  GfxObjects staging(s.fns, s.device);
  VkBuffer buffer = VK_NULL_HANDLE;
  const bool staged = stageBytes(s, staging, bytes, [&](uint8_t* p) {
    // A fixed non-zero seed gives the same data each time; from 0 this xorshift would yield zeros
    // for good.
    uint32_t x = 0x9E3779B9u;
    auto draw = [&x] {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      // The low 24 bits fit a float exactly, so the result is at least 0 and below 1.
      return static_cast<float>(x & 0xFFFFFF) * (1.0f / 16777216.0f);
    };
    // At y = 1 the triangle is still 2 wide, from x = -1 to 1, so it covers the whole -1 to 1
    // square.
    static const float kCover[3][2] = {{-3, -3}, {3, -3}, {0, 3}};
    float* v = reinterpret_cast<float*>(p);
    for (uint64_t i = 0; i < count; ++i, v += 32) {
      // Vertices 0 to 23 are eight such triangles; recordFrame draws them apart from the rest and
      // relies on the number 24.
      if (i < 24) {
        v[0] = kCover[i % 3][0];
        v[1] = kCover[i % 3][1];
      } else {
        const float u = draw();
        // x from 3 to 4 with w = 1 lies outside the -1 to 1 view, so these positions as stored
        // show nothing.
        v[0] = 3.0f + u;
        v[1] = 2.0f * draw() - 1.0f;
      }
      v[2] = draw();
      v[3] = 1.0f;
      for (int k = 4; k < 32; ++k) v[k] = draw();
    }
  }, buffer);
  if (!staged) return false;
  OneTimeCommands commands(s);
  VkCommandBuffer cmd = commands.begin();
  if (cmd == VK_NULL_HANDLE) return false;
  VkBufferCopy region{0, 0, bytes};
  s.fns.vkCmdCopyBuffer(cmd, buffer, out.vertices, 1, &region);
  // Waits with no time limit, unlike the texture uploads. On false the device is brought to idle
  // before staging is released.
  if (!commands.submitAndWait(UINT64_MAX)) {
    s.waitIdle();
    return false;
  }
  return true;
}

}  // namespace xk
