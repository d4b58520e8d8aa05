// The determinism scan's command recording: the scene upload, one frame, and the bounded submit.
#include <vector>

#include "modules/graphics/gfx_verify_scan.h"
#include "modules/graphics/scan_resources.h"
#include "modules/graphics/scan_scene.h"

namespace xk {

namespace {

// 120 seconds in nanoseconds; the product does not fit in 32 bits, hence the 64-bit operand.
constexpr uint64_t kSubmitWaitNs = uint64_t{120} * 1000000000;

// Covers the first `levels` mips of a single-layer colour image; the aspect is fixed, so a depth
// image cannot go through here. The queue families are ignored because no ownership moves between
// queues.
VkImageMemoryBarrier imageBarrier(VkImage image, uint32_t levels, VkImageLayout from, VkImageLayout to,
                                  VkAccessFlags src, VkAccessFlags dst) {
  VkImageMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, levels, 0, 1};
  return b;
}

VkBufferMemoryBarrier bufferBarrier(VkBuffer buffer, VkDeviceSize offset, VkDeviceSize size, VkAccessFlags src,
                                    VkAccessFlags dst) {
  VkBufferMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_BUFFER_MEMORY_BARRIER;
  b.srcAccessMask = src;
  b.dstAccessMask = dst;
  b.srcQueueFamilyIndex = b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.buffer = buffer;
  b.offset = offset;
  b.size = size;
  return b;
}

// Reopens the command buffer for one submission. The reset needs a pool with the reset flag and a
// buffer the GPU has finished with, so a submission has to complete before the same buffer is
// recorded again.
bool begin(GfxVulkanContext& c, VkCommandBuffer cmd) {
  if (!c.ResetCommandBuffer || !c.BeginCommandBuffer || c.ResetCommandBuffer(cmd, 0) != VK_SUCCESS) return false;
  VkCommandBufferBeginInfo bi{};
  bi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  return c.BeginCommandBuffer(cmd, &bi) == VK_SUCCESS;
}

// Records the copy of a whole mip chain. The number of offsets is taken as the number of levels
// and must match the image's; level n is a 256 >> n square, so level 3 is 32 x 32. The image ends
// in the layout that createDescriptors names.
void uploadTexture(GfxVulkanContext& c, VkCommandBuffer cmd, const GfxScanImage& image, const VkBuffer staging,
                   const std::vector<uint64_t>& offsets) {
  const uint32_t levels = static_cast<uint32_t>(offsets.size());
  const VkImageMemoryBarrier to_dst = imageBarrier(image.image, levels, VK_IMAGE_LAYOUT_UNDEFINED,
                                                   VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 0, VK_ACCESS_TRANSFER_WRITE_BIT);
  c.CmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0, nullptr,
                       1, &to_dst);
  std::vector<VkBufferImageCopy> regions(levels);
  for (uint32_t level = 0; level < levels; ++level) {
    VkBufferImageCopy& region = regions[level];
    region.bufferOffset = offsets[level];
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, level, 0, 1};
    region.imageExtent = {256u >> level, 256u >> level, 1};
  }
  c.CmdCopyBufferToImage(cmd, staging, image.image, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, levels, regions.data());
  const VkImageMemoryBarrier to_read =
      imageBarrier(image.image, levels, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL,
                   VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
  c.CmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &to_read);
}

// Sends the 16 bytes that each pipeline layout declares as its push-constant range. `stages` has
// to match the layout: vertex for shadow_pl, vertex and fragment for main_pl, compute for
// compute_pl.
void push(const GfxVulkanContext& c, VkCommandBuffer cmd, VkPipelineLayout layout, VkShaderStageFlags stages, uint32_t a,
          uint32_t b, uint32_t d, uint32_t e) {
  const uint32_t words[4] = {a, b, d, e};
  c.CmdPushConstants(cmd, layout, stages, 0, sizeof(words), words);
}

void bindMesh(const GfxVulkanContext& c, const GfxScanResources& r) {
  const VkDeviceSize zero = 0;
  c.CmdBindVertexBuffers(r.cmd, 0, 1, &r.vertices.buffer, &zero);
  c.CmdBindIndexBuffer(r.cmd, r.indices.buffer, 0, VK_INDEX_TYPE_UINT32);
}

// Draws eight instances of the whole mesh from the buffers that bindMesh has bound before.
void drawMesh(const GfxVulkanContext& c, VkCommandBuffer cmd) { c.CmdDrawIndexed(cmd, kSceneIndices, 8, 0, 0, 0); }

}  // namespace

// Copies textures and mesh out of the staging buffer and blocks until the GPU is done. The offsets
// are positions in that buffer, and the vertices must sit directly before the indices, since their
// size is the difference: 1500 and 4700 give 3200 bytes.
bool uploadScanScene(GfxScanResources& r, const std::vector<uint64_t>& albedo_offsets,
                     const std::vector<uint64_t>& detail_offsets, uint64_t vertex_at, uint64_t index_at) {
  GfxVulkanContext& c = *r.context;
  if (!c.CmdPipelineBarrier || !c.CmdCopyBufferToImage || !c.CmdCopyBuffer || !c.EndCommandBuffer) return false;
  if (!begin(c, r.cmd)) return false;
  uploadTexture(c, r.cmd, r.albedo, r.staging.buffer, albedo_offsets);
  uploadTexture(c, r.cmd, r.detail, r.staging.buffer, detail_offsets);
  const VkDeviceSize vertex_bytes = index_at - vertex_at;
  const VkBufferCopy vertices{vertex_at, 0, vertex_bytes};
  const VkBufferCopy indices{index_at, 0, VkDeviceSize{kSceneIndices} * sizeof(uint32_t)};
  c.CmdCopyBuffer(r.cmd, r.staging.buffer, r.vertices.buffer, 1, &vertices);
  c.CmdCopyBuffer(r.cmd, r.staging.buffer, r.indices.buffer, 1, &indices);
  constexpr VkAccessFlags kRead = VK_ACCESS_INDEX_READ_BIT | VK_ACCESS_VERTEX_ATTRIBUTE_READ_BIT;
  const VkBufferMemoryBarrier mesh[2] = {
      bufferBarrier(r.vertices.buffer, 0, VK_WHOLE_SIZE, VK_ACCESS_TRANSFER_WRITE_BIT, kRead),
      bufferBarrier(r.indices.buffer, 0, VK_WHOLE_SIZE, VK_ACCESS_TRANSFER_WRITE_BIT, kRead)};
  c.CmdPipelineBarrier(r.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_VERTEX_INPUT_BIT, 0, 0, nullptr, 2, mesh,
                       0, nullptr);
  if (c.EndCommandBuffer(r.cmd) != VK_SUCCESS) return false;
  return submitAndWait(c, r.cmd);
}

// The returned structure points into `clears`, so the caller must keep that vector until the pass
// has begun. Values are matched to attachments by index: four colours and depth with
// multisampling, two colours and depth without. Depth clears to 1.0, the far end, so the first
// surface drawn passes the less-or-equal test.
VkRenderPassBeginInfo scanMainPassBegin(const GfxScanResources& r, VkRect2D area, std::vector<VkClearValue>& clears) {
  VkClearValue colour{};
  colour.color = {{0.0f, 0.0f, 0.0f, 1.0f}};
  VkClearValue depth{};
  depth.depthStencil = {1.0f, 0};
  clears.assign(r.msaa > 1 ? 4 : 2, colour);
  clears.push_back(depth);
  VkRenderPassBeginInfo rp{};
  rp.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  rp.renderPass = r.main_pass;
  rp.framebuffer = r.main_fb;
  rp.renderArea = area;
  rp.clearValueCount = static_cast<uint32_t>(clears.size());
  rp.pClearValues = clears.data();
  return rp;
}

// Records one frame: shadow map, main pass, then post-process, fold and the copies to the readback
// buffer. Shift mode leaves out the compute part and copies the colour target itself. The command
// buffer stays open so that recordReadbackFill can add to it; it has to be ended before it is
// submitted.
void recordScanFrame(GfxScanResources& r, uint32_t v) {
  GfxVulkanContext& c = *r.context;
  const VkCommandBuffer cmd = r.cmd;
  const GfxScanSizes& z = r.sizes;
  const uint32_t s = z.shift_mode ? z.shift : 0;
  // Packs the shift into both halves of a word and adds one, so the value is nonzero even at shift
  // 0: shift 8 gives 8 + 8 * 65536 + 1 = 524297. The shift has to stay below 65536 or the halves
  // overlap.
  const uint32_t probe = z.shift_mode && !z.probe_scene ? (s | s << 16) + 1 : 0;
  if (!begin(c, cmd)) return;
  // A storage image is written in the general layout. Coming from undefined, the old pixels need
  // not be kept.
  const VkImageMemoryBarrier post_general = imageBarrier(r.post.image, 1, VK_IMAGE_LAYOUT_UNDEFINED,
                                                         VK_IMAGE_LAYOUT_GENERAL, 0, VK_ACCESS_SHADER_WRITE_BIT);
  c.CmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &post_general);

  VkClearValue depth_clear{};
  depth_clear.depthStencil = {1.0f, 0};
  VkRenderPassBeginInfo shadow{};
  shadow.sType = VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO;
  shadow.renderPass = r.shadow_pass;
  shadow.framebuffer = r.shadow_fb;
  shadow.renderArea = {{0, 0}, {z.dim, z.dim}};
  shadow.clearValueCount = 1;
  shadow.pClearValues = &depth_clear;
  c.CmdBeginRenderPass(cmd, &shadow, VK_SUBPASS_CONTENTS_INLINE);
  c.CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.shadow_pipe);
  c.CmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.shadow_pl, 0, 1, &r.shadow_set, 0, nullptr);
  bindMesh(c, r);
  push(c, cmd, r.shadow_pl, VK_SHADER_STAGE_VERTEX_BIT, v, 0, z.dim, probe);
  drawMesh(c, cmd);
  c.CmdEndRenderPass(cmd);

  constexpr VkShaderStageFlags kVF = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  // In shift mode the drawn square moves by `s` on both axes while its size stays dim, so s + dim
  // has to fit in the target.
  const VkRect2D frame{{static_cast<int32_t>(s), static_cast<int32_t>(s)}, {z.dim, z.dim}};
  std::vector<VkClearValue> clears;
  const VkRenderPassBeginInfo main = scanMainPassBegin(r, frame, clears);
  c.CmdBeginRenderPass(cmd, &main, VK_SUBPASS_CONTENTS_INLINE);
  c.CmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.main_pl, 0, 1, &r.main_set, 0, nullptr);
  bindMesh(c, r);
  // The opaque draw goes first so that its depth is in place when the translucent draw tests
  // against it and blends over it. The second pushed word, 0 or 1, tells the draws apart.
  if (!z.shift_mode) {
    c.CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.opaque_pipe);
    push(c, cmd, r.main_pl, kVF, v, 0, z.dim, probe);
    drawMesh(c, cmd);
    c.CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.translucent_pipe);
    push(c, cmd, r.main_pl, kVF, v, 1, z.dim, probe);
    drawMesh(c, cmd);
  } else {
    c.CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.copy_pipe);
    const VkViewport viewport{static_cast<float>(s), static_cast<float>(s), static_cast<float>(z.dim),
                              static_cast<float>(z.dim), 0.0f, 1.0f};
    c.CmdSetViewport(cmd, 0, 1, &viewport);
    c.CmdSetScissor(cmd, 0, 1, &frame);
    push(c, cmd, r.main_pl, kVF, v, 0, z.dim, probe);
    drawMesh(c, cmd);
  }
  c.CmdEndRenderPass(cmd);

  if (z.shift_mode) {
    const VkImageMemoryBarrier to_src =
        imageBarrier(r.colour.image, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                     VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
    c.CmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr,
                         0, nullptr, 1, &to_src);
    VkBufferImageCopy region{};
    region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    // Reads back just the square that was drawn, so the pixels start at buffer offset 0 whatever
    // the shift.
    region.imageOffset = {static_cast<int32_t>(s), static_cast<int32_t>(s), 0};
    region.imageExtent = {z.dim, z.dim, 1};
    c.CmdCopyImageToBuffer(cmd, r.colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r.readback.buffer, 1, &region);
    return;
  }

  c.CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, r.post_pipe);
  c.CmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, r.compute_pl, 0, 1, &r.compute_set, 0, nullptr);
  push(c, cmd, r.compute_pl, VK_SHADER_STAGE_COMPUTE_BIT, v, z.dim, z.dim, probe);
  // One group per 16 pixels on each axis: a dim of 1024 gives 64 x 64 groups. The division rounds
  // down, so dim is expected to be a multiple of 16.
  c.CmdDispatch(cmd, z.dim / 16, z.dim / 16, 1);
  // The fold works on the buffer the post-process has just written; without this barrier it could
  // start on unfinished data.
  const VkBufferMemoryBarrier partials =
      bufferBarrier(r.partials.buffer, 0, VK_WHOLE_SIZE, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_SHADER_READ_BIT);
  c.CmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 0, nullptr, 1,
                       &partials, 0, nullptr);
  c.CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, r.fold_pipe);
  push(c, cmd, r.compute_pl, VK_SHADER_STAGE_COMPUTE_BIT, z.cells(), z.cells(), z.dim, 0);
  c.CmdDispatch(cmd, 1, 1, 1);
  const VkBufferMemoryBarrier folded =
      bufferBarrier(r.partials.buffer, 0, VK_WHOLE_SIZE, VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  const VkImageMemoryBarrier post = imageBarrier(r.post.image, 1, VK_IMAGE_LAYOUT_GENERAL, VK_IMAGE_LAYOUT_GENERAL,
                                                 VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  c.CmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 1, &folded,
                       1, &post);
  VkBufferImageCopy region{};
  region.imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
  region.imageExtent = {z.dim, z.dim, 1};
  c.CmdCopyImageToBuffer(cmd, r.post.image, VK_IMAGE_LAYOUT_GENERAL, r.readback.buffer, 1, &region);
  // The folded values follow directly after the image in the readback buffer.
  const VkBufferCopy fold{0, z.imageBytes(), z.foldedBytes()};
  c.CmdCopyBuffer(cmd, r.partials.buffer, r.readback.buffer, 1, &fold);
}

// Draws the scene into four tiles of the target in one main pass, then copies the tiles out one
// after another. It records no shadow pass, so the shadow map in main_set holds what an earlier
// frame left there. The command buffer stays open here too.
void recordScanCopies(GfxScanResources& r) {
  GfxVulkanContext& c = *r.context;
  const VkCommandBuffer cmd = r.cmd;
  const GfxScanSizes& z = r.sizes;
  const uint32_t t = z.tile();
  if (!begin(c, cmd)) return;
  std::vector<VkClearValue> clears;
  const VkRenderPassBeginInfo main = scanMainPassBegin(r, {{0, 0}, {z.target(), z.target()}}, clears);
  c.CmdBeginRenderPass(cmd, &main, VK_SUBPASS_CONTENTS_INLINE);
  c.CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.copy_pipe);
  c.CmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, r.main_pl, 0, 1, &r.main_set, 0, nullptr);
  bindMesh(c, r);
  for (uint32_t k = 0; k < 4; ++k) {
    const auto [x, y] = tileOrigin(k, t);
    const VkViewport viewport{static_cast<float>(x), static_cast<float>(y), static_cast<float>(t), static_cast<float>(t),
                              0.0f, 1.0f};
    const VkRect2D scissor{{static_cast<int32_t>(x), static_cast<int32_t>(y)}, {t, t}};
    c.CmdSetViewport(cmd, 0, 1, &viewport);
    c.CmdSetScissor(cmd, 0, 1, &scissor);
    // The tile origin is packed as recordScanFrame packs its shift: x = 128 and y = 64 give 128 +
    // 64 * 65536 + 1 = 4194433. The added one keeps a tile at 0, 0 from sending 0.
    push(c, cmd, r.main_pl, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, 0, z.dim, (x | y << 16) + 1);
    drawMesh(c, cmd);
  }
  c.CmdEndRenderPass(cmd);
  const VkImageMemoryBarrier to_src =
      imageBarrier(r.colour.image, 1, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL,
                   VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT, VK_ACCESS_TRANSFER_READ_BIT);
  c.CmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 0,
                       nullptr, 1, &to_src);
  VkBufferImageCopy regions[4] = {};
  for (uint32_t k = 0; k < 4; ++k) {
    const auto [x, y] = tileOrigin(k, t);
    // Tile k starts after k tiles of four-byte pixels: with t = 64 at 0, 16384, 32768 and 49152.
    // `k` is widened first so that the product is computed in 64 bits.
    regions[k].bufferOffset = VkDeviceSize{k} * t * t * 4;
    regions[k].imageSubresource = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 0, 1};
    regions[k].imageOffset = {static_cast<int32_t>(x), static_cast<int32_t>(y), 0};
    regions[k].imageExtent = {t, t, 1};
  }
  c.CmdCopyImageToBuffer(cmd, r.colour.image, VK_IMAGE_LAYOUT_TRANSFER_SRC_OPTIMAL, r.readback.buffer, 4, regions);
}

// Overwrites one 32-bit word of the readback buffer; `offset` must be a multiple of 4. Call it
// after the copies are recorded and before recording ends. The barrier orders the two transfer
// writes, as otherwise the copy could land last and undo the fill.
void recordReadbackFill(GfxScanResources& r, VkDeviceSize offset, uint32_t word) {
  GfxVulkanContext& c = *r.context;
  const VkBufferMemoryBarrier after_copy =
      bufferBarrier(r.readback.buffer, offset, 4, VK_ACCESS_TRANSFER_WRITE_BIT, VK_ACCESS_TRANSFER_WRITE_BIT);
  c.CmdPipelineBarrier(r.cmd, VK_PIPELINE_STAGE_TRANSFER_BIT, VK_PIPELINE_STAGE_TRANSFER_BIT, 0, 0, nullptr, 1, &after_copy,
                       0, nullptr);
  c.CmdFillBuffer(r.cmd, r.readback.buffer, offset, 4, word);
}

// Submits an ended command buffer and blocks until its fence signals or kSubmitWaitNs runs out.
// False covers a missing entry point, a refused fence or submission, and a wait that timed out or
// failed.
bool submitAndWait(GfxVulkanContext& c, VkCommandBuffer cmd) {
  if (!c.QueueSubmit || !c.CreateFence || !c.WaitForFences || !c.DestroyFence) return false;
  VkFenceCreateInfo fci{};
  fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  VkFence fence = VK_NULL_HANDLE;
  if (c.CreateFence(c.device, &fci, nullptr, &fence) != VK_SUCCESS) return false;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  bool ok = c.QueueSubmit(c.queue, 1, &submit, fence) == VK_SUCCESS;
  if (ok) ok = c.WaitForFences(c.device, 1, &fence, VK_TRUE, kSubmitWaitNs) == VK_SUCCESS;
  c.DestroyFence(c.device, fence, nullptr);
  return ok;
}

}  // namespace xk
