// Everything one graphics determinism scan renders with, on the scan's Vulkan context: targets,
// textures, buffers, samplers, the shadow and main render passes, descriptor sets, five shaders, six
// pipelines and one command buffer; and how one frame is recorded into that command buffer (a shadow
// pass, a multisampled main pass with an opaque and a translucent draw, and a compute post-process
// whose output image and folded per-cell luminance are copied into the host-visible read-back
// buffer). Building releases everything built so far when a step fails; the set releases itself.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "core/result.h"
#include "modules/graphics/scan_vulkan_context.h"

namespace xk {

// The sizes of one scan's frames. In shift mode the main target is dim + 256 on each side and the
// frame is drawn at (shift, shift); the read-back then holds the frame's colour alone.
struct GfxScanSizes {
  uint32_t dim = 512;        // a multiple of 16, at least 64
  bool shift_mode = false;
  uint32_t shift = 0;        // 0..256
  bool probe_scene = false;  // shift mode draws the lit scene instead of the probe pattern

  uint32_t target() const { return shift_mode ? dim + 256 : dim; }
  uint32_t cells() const { return (dim / 16) * (dim / 16); }
  uint64_t imageBytes() const { return uint64_t{dim} * dim * 4; }
  uint64_t foldedBytes() const { return (uint64_t{cells()} + 1) * 4; }
  uint64_t readbackBytes() const { return shift_mode ? imageBytes() : imageBytes() + foldedBytes(); }
  uint32_t tile() const { return dim / 2 - 8; }  // the three-copy check's copy side
  // The read-back buffer also holds the three-copy check's four copies.
  uint64_t readbackBufferBytes() const;
};

// The sample count of the main pass from the device's framebuffer colour and depth sample counts:
// 4 when both offer it, else 2, else 1.
uint32_t scanMsaaSamples(VkSampleCountFlags colour, VkSampleCountFlags depth);
// The main pass's attachments in order: with M > 1 the multisample colour and normal first, then the
// resolved colour and normal, then the depth buffer.
std::vector<VkAttachmentDescription> scanMainPassAttachments(uint32_t samples);
// The shadow sampler's filter: linear only where D32_SFLOAT filters linearly with optimal tiling.
VkFilter scanShadowFilter(VkFormatFeatureFlags d32_optimal_features);
VkFormat scanDetailFormat(bool bc);

struct GfxScanImage {
  VkImage image = VK_NULL_HANDLE;
  VkImageView view = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
};

struct GfxScanBuffer {
  VkBuffer buffer = VK_NULL_HANDLE;
  VkDeviceMemory memory = VK_NULL_HANDLE;
};

struct GfxScanResources {
  GfxVulkanContext* context = nullptr;
  GfxScanSizes sizes;
  uint32_t msaa = 1;
  bool anisotropic = false;
  bool bc = false;
  bool shadow_pcf = false;

  GfxScanImage shadow_map, depth, colour, normal, ms_colour, ms_normal, post, albedo, detail;
  GfxScanBuffer readback, vertices, indices, partials, uniform, staging;
  VkSampler albedo_sampler = VK_NULL_HANDLE, detail_sampler = VK_NULL_HANDLE, post_sampler = VK_NULL_HANDLE,
            shadow_sampler = VK_NULL_HANDLE;
  VkRenderPass shadow_pass = VK_NULL_HANDLE, main_pass = VK_NULL_HANDLE;
  VkFramebuffer shadow_fb = VK_NULL_HANDLE, main_fb = VK_NULL_HANDLE;
  VkDescriptorSetLayout shadow_layout = VK_NULL_HANDLE, main_layout = VK_NULL_HANDLE, compute_layout = VK_NULL_HANDLE;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  VkDescriptorSet shadow_set = VK_NULL_HANDLE, main_set = VK_NULL_HANDLE, compute_set = VK_NULL_HANDLE;
  VkShaderModule shaders[5] = {};  // shadow vertex, main vertex, main fragment, post-process, fold
  VkPipelineLayout shadow_pl = VK_NULL_HANDLE, main_pl = VK_NULL_HANDLE, compute_pl = VK_NULL_HANDLE;
  VkPipeline shadow_pipe = VK_NULL_HANDLE, opaque_pipe = VK_NULL_HANDLE, translucent_pipe = VK_NULL_HANDLE,
             copy_pipe = VK_NULL_HANDLE, post_pipe = VK_NULL_HANDLE, fold_pipe = VK_NULL_HANDLE;
  VkCommandPool command_pool = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;

  GfxScanResources() = default;
  GfxScanResources(const GfxScanResources&) = delete;
  GfxScanResources& operator=(const GfxScanResources&) = delete;
  // Waits for the device, then destroys what was created, each only where its entry point exists.
  ~GfxScanResources();
};

// Builds, fills and uploads the set on an open context. Errors are of kind cuda_error and name the
// step ("could not create the shadow map", ..., "scene upload failed"); nothing built stays behind.
Result<std::unique_ptr<GfxScanResources>> buildGfxScanResources(GfxVulkanContext& context, const GfxScanSizes& sizes);

// Records, submits and waits for the copies of the staged scene (each texture level at its byte offset in
// the staging buffer, then the vertices and the indices) into the textures, left in
// shader-read-only layout, and the mesh buffers. False when the submit or its wait fails.
bool uploadScanScene(GfxScanResources& r, const std::vector<uint64_t>& albedo_offsets,
                     const std::vector<uint64_t>& detail_offsets, uint64_t vertex_at, uint64_t index_at);

// Resets and begins the command buffer and records one frame of camera/light setup `setup`; the
// caller adds its own commands, ends and submits.
void recordScanFrame(GfxScanResources& r, uint32_t setup);

// Resets and begins the command buffer and records the three-copy check's draws: the probe pattern
// drawn with the copy pipeline into four t x t viewports at `tileOrigin`s of one main pass, and the
// four copies written to the read-back buffer one after the other. Needs vkCmdSetViewport and
// vkCmdSetScissor.
void recordScanCopies(GfxScanResources& r);

// Records the overwrite of the read-back buffer's 4 bytes at `offset` with `word` (after the frame's
// copies, so the read-back, not the rendering, is corrupted). Needs vkCmdFillBuffer.
void recordReadbackFill(GfxScanResources& r, VkDeviceSize offset, uint32_t word);

// The main pass's begin info over the whole target, every colour attachment cleared to (0, 0, 0, 1)
// and depth to 1.0 (`clears` holds the values and must outlive the recording).
VkRenderPassBeginInfo scanMainPassBegin(const GfxScanResources& r, VkRect2D area, std::vector<VkClearValue>& clears);

// One submit of `cmd` on the context's queue, waited for at most 120 s of the machine clock; false
// when the submit fails or the wait runs out (a card that stops completing work).
bool submitAndWait(GfxVulkanContext& context, VkCommandBuffer cmd);

}  // namespace xk
