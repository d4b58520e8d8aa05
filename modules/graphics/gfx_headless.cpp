#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "core/clock.h"
#include "core/check_environment.h"
#include "modules/graphics/gfx_pipelines.h"
#include "modules/graphics/gfx_power_ramp.h"
#include "modules/graphics/gfx_render_paths.h"
#include "modules/graphics/gfx_resources.h"
#include "modules/graphics/gfx_scene.h"

namespace xk {

bool openGfxInstance(GfxSession& s, const VulkanLoader* loader, const std::vector<const char*>& extensions, bool surface) {
  if (!loadGfxGlobalFns(s.fns, loader)) return false;
  s.instance = createGfxInstance(s.fns, extensions);
  if (s.instance == VK_NULL_HANDLE) return false;
  return loadGfxInstanceFns(s.fns, s.instance, surface);
}

namespace {

constexpr uint64_t kFrameWaitNs = 2'000'000'000ull;
constexpr uint32_t kSlots = 3;

// One off-screen run: its objects, counters and the three frame slots.
class HeadlessRun {
 public:
  HeadlessRun(const GfxBurnOptions& o, const std::atomic<bool>* stop, const std::function<GfxPower()>& power)
      : m_o(o), m_stop(stop), m_power(power) {}

  uint64_t run(const VulkanLoader* loader);
  // A frame's fence did not signal within kFrameWaitNs: the card stopped finishing its work.
  bool hung() const { return m_hung; }

 private:
  bool setup(const VulkanLoader* loader);
  bool createTarget();
  bool createPipeline();
  VkResult recordFrame(uint32_t slot, uint32_t count);
  // Waits out the options' gap before frame `frame`, after the one begun at `last_begin_ns`
  // (negative: none yet); false when the stop came meanwhile.
  bool waitFrameGap(int64_t last_begin_ns, uint64_t frame);
  VkResult submitChase(uint32_t slot);
  void recordChase(VkCommandBuffer cmd);

  const GfxBurnOptions& m_o;
  const std::atomic<bool>* m_stop;
  const std::function<GfxPower()>& m_power;

  GfxSession m_s;
  std::unique_ptr<GfxObjects> m_keep;
  bool m_hung = false;
  bool m_textured = false;
  bool m_depth = false;
  bool m_chase = false;
  bool m_sm_id = false;
  uint32_t m_side = 128;
  uint32_t m_samples = 1;
  VkQueue m_chase_queue = VK_NULL_HANDLE;
  VkRenderPass m_pass = VK_NULL_HANDLE;
  VkFramebuffer m_framebuffer = VK_NULL_HANDLE;
  GfxTextureSet m_textures;
  GfxStreamBuffers m_stream;
  GfxPipeline m_pipeline;
  GfxChasePipeline m_chase_pipeline;
  FurgridVariant m_variant;
  GfxSceneRules m_rules;
  GfxPushConstants m_pc;
  GfxChasePushConstants m_cpc;
  uint32_t m_chase_seed = 0x2545F491u;
  VkCommandBuffer m_cmd[kSlots + 2] = {};
  VkFence m_fence[kSlots + 2] = {};
  bool m_pending[kSlots] = {};
  uint32_t m_slot_count[kSlots] = {};
  VkQueryPool m_queries = VK_NULL_HANDLE;
  double m_period_ns = 0;

  uint64_t m_timed = 0;
  double m_sum_ms = 0;
  double m_max_ms = 0;
  double m_per_instance_ms = 0;
  uint64_t m_dispatches = 0;
};

bool HeadlessRun::setup(const VulkanLoader* loader) {
  if (!openGfxInstance(m_s, loader, {}, false)) return false;
  if (!pickGfxDevice(m_s.fns, m_s.instance, VK_NULL_HANDLE, m_o.vendor_id, m_o.pci_bus_id, m_s.physical, m_s.family)) return false;
  const GfxVulkanFns& fn = m_s.fns;
  VkPhysicalDeviceFeatures features{};
  fn.vkGetPhysicalDeviceFeatures(m_s.physical, &features);
  VkPhysicalDeviceProperties props{};
  fn.vkGetPhysicalDeviceProperties(m_s.physical, &props);
  float aniso = 1;
  if (m_o.scene != kGfxTriangle && features.samplerAnisotropy && m_o.aniso > 1) {
    aniso = std::min(m_o.aniso, props.limits.maxSamplerAnisotropy);
  }
  m_textured = m_o.scene == kGfxElectrons || m_o.scene == kGfxKnot || m_o.scene == kGfxRaymarch || m_o.scene == kGfxEmber;
  m_depth = m_o.scene == kGfxKnot || m_o.scene == kGfxRaymarch || m_o.scene == kGfxEmber;
  m_chase = m_o.comp_warps > 0 && m_o.scene != kGfxTriangle;

  GfxDeviceRequest request;
  request.anisotropy = aniso;
  request.sm_builtins = m_o.scene == kGfxEmber;
  if (m_chase) {
    uint32_t qn = 0;
    fn.vkGetPhysicalDeviceQueueFamilyProperties(m_s.physical, &qn, nullptr);
    std::vector<VkQueueFamilyProperties> families(qn);
    fn.vkGetPhysicalDeviceQueueFamilyProperties(m_s.physical, &qn, families.data());
    if (families[m_s.family].queueFlags & VK_QUEUE_COMPUTE_BIT) {
      request.queue_count = families[m_s.family].queueCount >= 2 ? 2 : 1;
    } else {
      m_chase = false;
    }
  }
  if (!createGfxDevice(m_s, request, m_sm_id)) return false;
  m_keep = std::make_unique<GfxObjects>(m_s.fns, m_s.device);
  m_chase_queue = m_s.queue;
  if (m_chase && request.queue_count == 2) fn.vkGetDeviceQueue(m_s.device, m_s.family, 1, &m_chase_queue);

  m_side = m_o.res > 0 ? static_cast<uint32_t>(std::clamp(m_o.res, 16, 16384)) : 128;
  m_samples = chooseSampleCount(m_o.msaa, props.limits.framebufferColorSampleCounts);
  if (!createTarget()) return false;
  m_variant = selectFurgridVariant(m_o, m_o.scene == kGfxRaymarch && m_o.furgrid);

  if (m_textured) {
    const uint32_t trace = m_o.trace_dim > 0 ? static_cast<uint32_t>(m_o.trace_dim) : (m_o.scene == kGfxEmber ? 16384 : 0);
    m_textures = createGfxTextures(m_s, *m_keep, aniso, trace, m_o.ember_trace16);
    if (!m_textures.ok) {
      if (m_o.scene != kGfxElectrons) return false;
      m_textured = false;  // the electrons go on as the triangle
    }
  }
  if (m_o.scene == kGfxStream || m_chase) {
    const uint32_t mib = m_o.stream_mb <= 0 ? 256 : static_cast<uint32_t>(std::max(m_o.stream_mb, 16));
    if (!createStreamBuffers(m_s, *m_keep, mib, m_stream)) return false;
  }
  if (!createPipeline()) return false;

  auto pi = vkInfo<VkCommandPoolCreateInfo>(VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO);
  pi.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pi.queueFamilyIndex = m_s.family;
  VkCommandPool pool = VK_NULL_HANDLE;
  if (fn.vkCreateCommandPool(m_s.device, &pi, nullptr, &pool) != VK_SUCCESS) return false;
  m_keep->keep(pool);
  auto ai = vkInfo<VkCommandBufferAllocateInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO);
  ai.commandPool = pool;
  ai.commandBufferCount = kSlots;
  if (fn.vkAllocateCommandBuffers(m_s.device, &ai, m_cmd) != VK_SUCCESS) return false;
  auto fi = vkInfo<VkFenceCreateInfo>(VK_STRUCTURE_TYPE_FENCE_CREATE_INFO);
  fi.flags = VK_FENCE_CREATE_SIGNALED_BIT;
  for (uint32_t i = 0; i < kSlots; ++i) {
    if (fn.vkCreateFence(m_s.device, &fi, nullptr, &m_fence[i]) != VK_SUCCESS) return false;
    m_keep->keep(m_fence[i]);
  }
  if (m_chase) {
    if (createChasePipeline(m_s, *m_keep, m_stream.vertices, m_stream.sink, m_chase_pipeline)) {
      ai.commandBufferCount = 2;
      bool ok = fn.vkAllocateCommandBuffers(m_s.device, &ai, &m_cmd[kSlots]) == VK_SUCCESS;
      for (uint32_t i = kSlots; ok && i < kSlots + 2; ++i) {
        ok = fn.vkCreateFence(m_s.device, &fi, nullptr, &m_fence[i]) == VK_SUCCESS;
        if (ok) m_keep->keep(m_fence[i]);
      }
      if (!ok) return false;
      const uint64_t words = m_stream.bytes / 4;
      uint64_t pow2 = 1;
      while (pow2 * 2 <= words && pow2 < (uint64_t{1} << 31)) pow2 *= 2;
      m_cpc.mask = static_cast<uint32_t>(pow2 - 1);
    } else {
      std::fprintf(stderr, "gfx: chase pipeline unavailable; running stream without it\n");
      m_chase = false;
    }
  }
  if (fn.vkCreateQueryPool && fn.vkCmdWriteTimestamp && fn.vkGetQueryPoolResults && fn.vkCmdResetQueryPool &&
      props.limits.timestampPeriod > 0) {
    auto qi = vkInfo<VkQueryPoolCreateInfo>(VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO);
    qi.queryType = VK_QUERY_TYPE_TIMESTAMP;
    qi.queryCount = 2 * kSlots;
    if (fn.vkCreateQueryPool(m_s.device, &qi, nullptr, &m_queries) == VK_SUCCESS) {
      m_keep->keep(m_queries);
      m_period_ns = props.limits.timestampPeriod;
    } else {
      m_queries = VK_NULL_HANDLE;
    }
  }

  m_rules = headlessSceneRules(m_o, m_textured || m_o.scene != kGfxElectrons);
  if (m_o.instance_share > 0 && m_o.instance_share < 1) {
    const auto share = static_cast<float>(m_o.instance_share);
    m_rules.start = std::max(1.0f, std::round(m_rules.start * share));
    m_rules.n_max = std::max(1.0f, std::round(m_rules.n_max * share));
    m_rules.n_min = std::min(m_rules.n_min, m_rules.start);
  }
  m_pc.work = m_rules.work;
  m_pc.quad_px = m_o.quad_px;
  m_pc.ndc_x = m_pc.ndc_y = 2.0f / static_cast<float>(m_side);
  m_pc.textured = m_o.tex && m_textured ? 1 : 0;
  m_pc.grid_n = m_variant.grid_n;
  m_pc.wide_n = m_variant.wide_n;
  m_pc.ilp_n = m_variant.ilp_n;
  m_pc.tap_n = m_variant.tap_n;
  m_pc.tap_sp = m_variant.tap_sp;
  m_pc.trans_n = m_variant.trans_n;
  if (m_o.scene == kGfxEmber) fillEmberPushConstants(m_o, m_pc);
  if (m_o.furmiss) m_pc.mem_ftap = m_o.mem_ftap >= 1 && m_o.mem_ftap <= 7 ? 4 : 8;
  m_cpc.iters = m_o.comp_iters > 0 ? static_cast<uint32_t>(m_o.comp_iters) : 20000;
  m_cpc.alu = static_cast<uint32_t>(m_o.comp_alu);
  m_cpc.mlp = m_o.comp_mlp > 0 ? static_cast<uint32_t>(std::min(m_o.comp_mlp, 4)) : 1;
  return true;
}

bool HeadlessRun::createTarget() {
  const auto samples = static_cast<VkSampleCountFlagBits>(m_samples);
  const VkExtent2D extent{m_side, m_side};
  VkImage image = VK_NULL_HANDLE;
  VkImageView views[2] = {};
  if (createGfxImage(m_s, *m_keep, VK_FORMAT_R8G8B8A8_UNORM, extent, samples, VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT,
                     VK_IMAGE_ASPECT_COLOR_BIT, image, views[0]) ||
      (m_depth && createGfxImage(m_s, *m_keep, VK_FORMAT_D32_SFLOAT, extent, samples,
                                 VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, VK_IMAGE_ASPECT_DEPTH_BIT, image, views[1]))) {
    return false;
  }
  GfxRenderPassSpec spec;
  spec.samples = samples;
  spec.depth = m_depth;
  m_pass = createGfxRenderPass(m_s, *m_keep, spec);
  if (m_pass == VK_NULL_HANDLE) return false;
  auto fb = vkInfo<VkFramebufferCreateInfo>(VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO);
  fb.renderPass = m_pass;
  fb.attachmentCount = m_depth ? 2 : 1;
  fb.pAttachments = views;
  fb.width = fb.height = m_side;
  fb.layers = 1;
  if (m_s.fns.vkCreateFramebuffer(m_s.device, &fb, nullptr, &m_framebuffer) != VK_SUCCESS) return false;
  m_keep->keep(m_framebuffer);
  return true;
}

bool HeadlessRun::createPipeline() {
  const GfxPipelineTarget t{m_pass, m_side, m_side, static_cast<VkSampleCountFlagBits>(m_samples)};
  GfxObjects& k = *m_keep;
  switch (m_o.scene) {
    case kGfxStream:
      return createStreamPipeline(m_s, k, t, m_pipeline);
    case kGfxKnot:
      return createKnotPipeline(m_s, k, t, m_textures.layout, m_o.blend, m_o.knot_nodepth, m_o.furtorus, m_pipeline);
    case kGfxRaymarch:
      return m_o.furgrid ? createFurgridPipeline(m_s, k, t, m_textures.layout, m_o.furstream, m_o.furmiss, m_variant, m_pipeline)
                         : createRaymarchPipeline(m_s, k, t, m_textures.layout, m_pipeline);
    case kGfxEmber:
      return createEmberPipeline(m_s, k, t, m_textures.layout, m_o.blend, m_o.ember_nodepth, m_sm_id, m_pipeline);
    case kGfxElectrons:
      if (m_textured) return createElectronsPipeline(m_s, k, t, m_textures.layout, m_o.blend, m_pipeline);
      [[fallthrough]];
    default:
      return createTrianglePipeline(m_s, k, t, m_pipeline);
  }
}

void HeadlessRun::recordChase(VkCommandBuffer cmd) {
  const GfxVulkanFns& fn = m_s.fns;
  m_chase_seed = m_chase_seed * 0x9E3779B1u + 1u;
  m_cpc.seed = m_chase_seed;
  fn.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_chase_pipeline.pipeline.pipeline);
  fn.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, m_chase_pipeline.pipeline.layout, 0, 1,
                             &m_chase_pipeline.set, 0, nullptr);
  fn.vkCmdPushConstants(cmd, m_chase_pipeline.pipeline.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(m_cpc), &m_cpc);
  fn.vkCmdDispatch(cmd, static_cast<uint32_t>(m_o.comp_warps), 1, 1);
  ++m_dispatches;
}

VkResult HeadlessRun::recordFrame(uint32_t s, uint32_t count) {
  const GfxVulkanFns& fn = m_s.fns;
  if (waitGfxFence(m_s, m_fence[s], kFrameWaitNs) != VK_SUCCESS) return VK_ERROR_UNKNOWN;
  if (m_queries != VK_NULL_HANDLE && m_pending[s]) {
    m_pending[s] = false;
    uint64_t stamps[2] = {};
    if (fn.vkGetQueryPoolResults(m_s.device, m_queries, 2 * s, 2, sizeof(stamps), stamps, sizeof(uint64_t),
                                 VK_QUERY_RESULT_64_BIT) == VK_SUCCESS) {
      const double ms = static_cast<double>(stamps[1] - stamps[0]) * m_period_ns * 1e-6;
      m_sum_ms += ms;
      if (m_slot_count[s] != 0) m_per_instance_ms = ms / m_slot_count[s];
      m_max_ms = std::max(m_max_ms, ms);
      ++m_timed;
    }
  }
  VkCommandBuffer cmd = m_cmd[s];
  auto bi = vkInfo<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (fn.vkBeginCommandBuffer(cmd, &bi) != VK_SUCCESS) return VK_ERROR_UNKNOWN;
  if (m_queries != VK_NULL_HANDLE) {
    fn.vkCmdResetQueryPool(cmd, m_queries, 2 * s, 2);
    fn.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_TOP_OF_PIPE_BIT, m_queries, 2 * s);
  }
  VkClearValue clears[2] = {};
  clears[1].depthStencil = {1.0f, 0};
  auto rb = vkInfo<VkRenderPassBeginInfo>(VK_STRUCTURE_TYPE_RENDER_PASS_BEGIN_INFO);
  rb.renderPass = m_pass;
  rb.framebuffer = m_framebuffer;
  rb.renderArea = {{0, 0}, {m_side, m_side}};
  rb.clearValueCount = m_depth ? 2 : 0;
  rb.pClearValues = m_depth ? clears : nullptr;
  fn.vkCmdBeginRenderPass(cmd, &rb, VK_SUBPASS_CONTENTS_INLINE);
  fn.vkCmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline.pipeline);
  if (m_textured) {
    fn.vkCmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_GRAPHICS, m_pipeline.layout, 0, 1, &m_textures.set, 0, nullptr);
  }
  fn.vkCmdPushConstants(cmd, m_pipeline.layout, VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(m_pc),
                        &m_pc);
  switch (m_o.scene) {
    case kGfxStream: {
      VkDeviceSize offset = 0;
      fn.vkCmdBindVertexBuffers(cmd, 0, 1, &m_stream.vertices, &offset);
      const uint32_t hidden = m_o.electrons > 0 ? static_cast<uint32_t>(std::min(m_o.electrons, 64)) : 8;
      fn.vkCmdDraw(cmd, m_stream.vertex_count - 24, hidden, 24, 0);
      fn.vkCmdDraw(cmd, 24, m_o.stream_vis > 0 ? static_cast<uint32_t>(m_o.stream_vis) : count, 0, 0);
      break;
    }
    case kGfxKnot:
      fn.vkCmdDraw(cmd, knotVertexCount(m_o), count, 0, 0);
      break;
    case kGfxRaymarch:
      fn.vkCmdDraw(cmd, m_o.furgrid ? m_variant.vertex_count : 12288, count, 0, 0);
      break;
    case kGfxEmber:
      fn.vkCmdDraw(cmd, 6, count, 0, 0);
      break;
    default:
      if (m_o.scene == kGfxElectrons && m_textured) {
        fn.vkCmdDraw(cmd, 6, count, 0, 0);
      } else {
        fn.vkCmdDraw(cmd, 3, 32, 0, 0);
      }
      break;
  }
  fn.vkCmdEndRenderPass(cmd);
  if (m_queries != VK_NULL_HANDLE) {
    fn.vkCmdWriteTimestamp(cmd, VK_PIPELINE_STAGE_BOTTOM_OF_PIPE_BIT, m_queries, 2 * s + 1);
    m_pending[s] = true;
  }
  if (m_chase && !m_o.chase_queue) recordChase(cmd);
  if (fn.vkEndCommandBuffer(cmd) != VK_SUCCESS) return VK_ERROR_UNKNOWN;
  m_slot_count[s] = count;
  fn.vkResetFences(m_s.device, 1, &m_fence[s]);
  auto si = vkInfo<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  const VkResult r = fn.vkQueueSubmit(m_s.queue, 1, &si, m_fence[s]);
  if (r != VK_SUCCESS) m_pending[s] = false;
  return r;
}

VkResult HeadlessRun::submitChase(uint32_t j) {
  const GfxVulkanFns& fn = m_s.fns;
  VkCommandBuffer cmd = m_cmd[kSlots + j];
  auto bi = vkInfo<VkCommandBufferBeginInfo>(VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO);
  bi.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  if (fn.vkBeginCommandBuffer(cmd, &bi) != VK_SUCCESS) return VK_ERROR_UNKNOWN;
  recordChase(cmd);
  if (fn.vkEndCommandBuffer(cmd) != VK_SUCCESS) return VK_ERROR_UNKNOWN;
  fn.vkResetFences(m_s.device, 1, &m_fence[kSlots + j]);
  auto si = vkInfo<VkSubmitInfo>(VK_STRUCTURE_TYPE_SUBMIT_INFO);
  si.commandBufferCount = 1;
  si.pCommandBuffers = &cmd;
  return fn.vkQueueSubmit(m_chase_queue, 1, &si, m_fence[kSlots + j]);
}

bool HeadlessRun::waitFrameGap(int64_t last_begin_ns, uint64_t frame) {
  if (!(m_o.min_frame_gap_ms > 0) || last_begin_ns < 0) return true;
  const double gap_ms = frame >= kSlots ? std::max(m_o.min_frame_gap_ms, m_o.later_frame_gap_ms) : m_o.min_frame_gap_ms;
  const int64_t due = last_begin_ns + static_cast<int64_t>(gap_ms * 1e6);
  while (clock().nowNs() < due) {
    if (m_stop && m_stop->load()) return false;
    clock().sleepMs(1);
  }
  return true;
}

uint64_t HeadlessRun::run(const VulkanLoader* loader) {
  if (!setup(loader)) return 0;
  GfxPowerRamp ramp(m_power, m_rules.ramp, m_rules.start, m_rules.n_min, m_rules.n_max, m_o.ramp_trace);
  uint64_t frames = 0;
  const bool calibrate = m_o.scene == kGfxTriangle || (m_o.scene == kGfxElectrons && !m_textured);
  if (calibrate) {
    const int64_t t0 = clock().nowNs();
    if (recordFrame(0, ramp.count()) != VK_SUCCESS) return 0;
    const VkResult waited = waitGfxFence(m_s, m_fence[0], kFrameWaitNs);
    const bool done = waited == VK_SUCCESS;
    const double ms = static_cast<double>(clock().nowNs() - t0) / 1e6;
    m_pc.work = calibratedTriangleWork(done ? ms : 1e9);
    frames = 1;
    if (waited == VK_TIMEOUT) m_hung = true;
  }
  const double budget_ms = m_o.frame_budget_ms >= 1 && m_o.frame_budget_ms <= 1500 ? m_o.frame_budget_ms : 16;
  const int64_t start = clock().nowNs();
  int64_t last_begin_ns = -1;
  while (!m_hung && !(m_stop && m_stop->load())) {
    ramp.step();
    uint32_t n = ramp.count();
    if (m_per_instance_ms > 0) {
      const double cap = budget_ms / m_per_instance_ms;
      n = std::min(n, cap >= 12000000 ? 12000000u : std::max(1u, static_cast<uint32_t>(cap)));
    }
    ++m_pc.frame;
    // The slot's last frame is waited for before its next is recorded: a stop that came meanwhile
    // queues no more work, and only the frames already in flight are waited for below.
    const uint32_t slot = static_cast<uint32_t>(frames % kSlots);
    const VkResult waited = waitGfxFence(m_s, m_fence[slot], kFrameWaitNs);
    if (waited == VK_TIMEOUT) m_hung = true;
    if (waited != VK_SUCCESS || (m_stop && m_stop->load())) break;
    if (!waitFrameGap(last_begin_ns, frames)) break;
    last_begin_ns = clock().nowNs();
    if (recordFrame(slot, n) != VK_SUCCESS) break;
    if (m_chase && m_o.chase_queue) {
      for (uint32_t j = 0; j < 2 && m_chase; ++j) {
        if (m_s.fns.vkWaitForFences(m_s.device, 1, &m_fence[kSlots + j], VK_TRUE, 0) == VK_SUCCESS &&
            submitChase(j) != VK_SUCCESS) {
          m_chase = false;
        }
      }
    }
    ++frames;
    // With the later frames' gap the frame before this one is waited for now, while this one keeps
    // the card busy: a frame that never finishes is seen as the next one begins, not a long gap per
    // frame slot later.
    if (m_o.min_frame_gap_ms > 0 && m_o.later_frame_gap_ms > 0 && frames >= 2 &&
        waitGfxFence(m_s, m_fence[(frames - 2) % kSlots], kFrameWaitNs) == VK_TIMEOUT) {
      m_hung = true;
      break;
    }
    if (m_o.budget_s > 0 && static_cast<double>(clock().nowNs() - start) >= m_o.budget_s * 1e9) break;
    if (m_o.max_frames > 0 && frames >= m_o.max_frames) break;
  }
  // The frames still in flight: one whose fence never signals was not rendered. (A slot never
  // submitted holds its fence as created, signalled.)
  uint64_t unfinished = 0;
  for (uint32_t s = 0; s < kSlots; ++s) {
    if (waitGfxFence(m_s, m_fence[s], kFrameWaitNs) == VK_TIMEOUT) ++unfinished;
  }
  if (unfinished > 0) m_hung = true;
  frames -= std::min(frames, unfinished);
  m_s.waitIdle();
  const char* show = checkEnv("XK_SHOW_LOAD");
  if (show && show[0] == '1') {
    if (m_timed > 0) {
      std::fprintf(stderr, "gfx gpu-frame: mean %.2f ms  max %.2f ms  (%llu frames timed)\n", m_sum_ms / m_timed, m_max_ms,
                   static_cast<unsigned long long>(m_timed));
    }
    if (m_dispatches > 0) {
      std::fprintf(stderr, "gfx chase: %llu dispatches x %u warps x %u iters\n", static_cast<unsigned long long>(m_dispatches),
                   static_cast<uint32_t>(m_o.comp_warps), m_cpc.iters);
    }
  }
  return frames;
}

}  // namespace

uint64_t runGfxHeadless(const GfxBurnOptions& o, const std::atomic<bool>* stop, const std::function<GfxPower()>& power,
                        const VulkanLoader* loader, bool* hung) {
  HeadlessRun run(o, stop, power);
  const uint64_t frames = run.run(loader);
  if (hung != nullptr) *hung = run.hung();
  return frames;
}

}  // namespace xk
