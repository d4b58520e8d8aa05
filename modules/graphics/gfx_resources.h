// The graphics burn's shared resources: buffers with bound memory, sampled textures with their mip
// chains, the two procedural textures and their descriptor set, and the stream vertex buffer with
// its sink. Every object is kept in the run's `GfxObjects`, which releases it.
#pragma once

#include <cstdint>
#include <vector>

#include "modules/graphics/gfx_vulkan.h"

namespace xk {

// An exclusive buffer of `size` bytes bound to memory of the wanted flags at offset 0.
bool createGfxBuffer(GfxSession& s, GfxObjects& keep, VkDeviceSize size, VkBufferUsageFlags usage,
                     VkMemoryPropertyFlags wanted, VkBuffer& buffer, VkDeviceMemory& memory);

// One colour-aspect barrier over mips [base_mip, base_mip + levels) of layer 0.
void transitionGfxImage(const GfxVulkanFns& fn, VkCommandBuffer cmd, VkImage image, uint32_t base_mip, uint32_t levels,
                        VkImageLayout from, VkImageLayout to, VkAccessFlags src_access, VkAccessFlags dst_access,
                        VkPipelineStageFlags src_stage, VkPipelineStageFlags dst_stage);

// A side x side sampled texture of `format` from `data` (tightly packed), with a full mip chain
// built by linear blits when `with_mips`; left in shader-read-only layout.
bool uploadGfxTexture(GfxSession& s, GfxObjects& keep, uint32_t side, const std::vector<uint8_t>& data, bool with_mips,
                      VkFormat format, VkImage& image, VkImageView& view);

// The procedural textures, side x side RGBA8, row-major.
std::vector<uint8_t> makeGlowSprite(uint32_t side);
std::vector<uint8_t> makeTraceTexture(uint32_t side);

struct GfxTextureSet {
  VkDescriptorSetLayout layout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet set = VK_NULL_HANDLE;
  bool ok = false;
};

// The glow sprite (binding 0) and the trace texture (binding 1, side `trace_side`, 1024 when 0;
// 16 bits a channel with `trace16`) behind one sampler. Prints its failures with "gfx: ".
GfxTextureSet createGfxTextures(GfxSession& s, GfxObjects& keep, float anisotropy, uint32_t trace_side, bool trace16);

struct GfxStreamBuffers {
  VkBuffer vertices = VK_NULL_HANDLE;
  uint32_t vertex_count = 0;
  VkDeviceSize bytes = 0;
  VkBuffer sink = VK_NULL_HANDLE;  // 4 KiB
};

// The stream vertex buffer of `size_mib` MiB (128-byte vertices, filled from a fixed generator) and
// the chase's sink buffer.
bool createStreamBuffers(GfxSession& s, GfxObjects& keep, uint32_t size_mib, GfxStreamBuffers& out);

// A 2-D image of one level and layer in the first device-local memory type, with a view of
// `aspect`. Null on success, else the step that failed: "CreateImage", "memory type",
// "AllocateMemory", "BindImageMemory" or "CreateImageView".
const char* createGfxImage(GfxSession& s, GfxObjects& keep, VkFormat format, VkExtent2D extent,
                           VkSampleCountFlagBits samples, VkImageUsageFlags usage, VkImageAspectFlags aspect,
                           VkImage& image, VkImageView& view);

// A render pass of one subpass: a colour attachment (stored, left in `colour_final`) and, with
// `depth`, a D32 depth attachment cleared and not stored; `present` adds the dependency a
// swapchain image needs before it is written.
struct GfxRenderPassSpec {
  VkFormat colour = VK_FORMAT_R8G8B8A8_UNORM;
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
  VkAttachmentLoadOp colour_load = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  VkImageLayout colour_final = VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL;
  bool depth = false;
  bool present = false;
};
VkRenderPass createGfxRenderPass(GfxSession& s, GfxObjects& keep, const GfxRenderPassSpec& spec);

// Waits for a fence at most `timeout_ns`; the run's common wait.
VkResult waitGfxFence(const GfxSession& s, VkFence fence, uint64_t timeout_ns);

}  // namespace xk
