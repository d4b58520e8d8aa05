// The graphics burn's pipelines: one graphics pipeline per scene, and the compute pipeline of the
// chase load. Each creator returns false at its first failed step, prints nothing, and keeps what it
// created in the run's `GfxObjects` (its shader modules are released once the pipeline exists).
#pragma once

#include <cstdint>

#include "modules/graphics/gfx_vulkan.h"

namespace xk {

// The push constants of the graphics shaders (84 bytes), as the shaders declare them.
struct GfxPushConstants {
  uint32_t frame = 0;
  uint32_t work = 0;
  float quad_px = 0;
  float ndc_x = 0;
  float ndc_y = 0;
  uint32_t textured = 0;
  uint32_t mem_cold = 0;
  uint32_t mem_hot = 0;
  uint32_t mem_alu = 0;
  uint32_t mem_mix = 0;
  uint32_t mem_stripe = 0;
  uint32_t mem_phase = 0;
  uint32_t mem_gpcs = 0;
  uint32_t mem_smid = 0;
  uint32_t mem_ftap = 0;
  uint32_t grid_n = 0;
  uint32_t wide_n = 0;
  uint32_t ilp_n = 0;
  uint32_t tap_n = 0;
  uint32_t tap_sp = 0;
  uint32_t trans_n = 0;
};
static_assert(sizeof(GfxPushConstants) == 84);

// The chase's push constants (20 bytes).
struct GfxChasePushConstants {
  uint32_t iters = 0;
  uint32_t mask = 0;
  uint32_t seed = 0;
  uint32_t alu = 0;
  uint32_t mlp = 0;
};
static_assert(sizeof(GfxChasePushConstants) == 20);

// Which fur-grid shaders a run uses (all 0 off the fur grid); see selectFurgridVariant.
struct FurgridVariant {
  uint32_t tap_n = 0;
  uint32_t tap_sp = 0;
  uint32_t trans_n = 0;
  uint32_t ilp_n = 0;
  uint32_t wide_n = 0;
  uint32_t grid_n = 0;
  uint32_t vertex_count = 98304;
};

// What every graphics pipeline renders into: subpass 0 of the pass, a width x height viewport.
struct GfxPipelineTarget {
  VkRenderPass render_pass = VK_NULL_HANDLE;
  uint32_t width = 0;
  uint32_t height = 0;
  VkSampleCountFlagBits samples = VK_SAMPLE_COUNT_1_BIT;
};

struct GfxPipeline {
  VkPipelineLayout layout = VK_NULL_HANDLE;
  VkPipeline pipeline = VK_NULL_HANDLE;
};

bool createTrianglePipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, GfxPipeline& out);
bool createElectronsPipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, VkDescriptorSetLayout set,
                             bool blend, GfxPipeline& out);
bool createKnotPipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, VkDescriptorSetLayout set, bool blend,
                        bool nodepth, bool furtorus, GfxPipeline& out);
bool createRaymarchPipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, VkDescriptorSetLayout set,
                            GfxPipeline& out);
bool createFurgridPipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, VkDescriptorSetLayout set,
                           bool furstream, bool furmiss, const FurgridVariant& variant, GfxPipeline& out);
bool createEmberPipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, VkDescriptorSetLayout set, bool blend,
                         bool nodepth, bool sm_id, GfxPipeline& out);
bool createStreamPipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, GfxPipeline& out);

// The fur-grid's vertex and fragment module names for a variant.
const char* furgridVertexShader(const FurgridVariant& v);
const char* furgridFragmentShader(const FurgridVariant& v, bool furstream, bool furmiss);

struct GfxChasePipeline {
  VkDescriptorSet set = VK_NULL_HANDLE;
  GfxPipeline pipeline;
};

// The chase over the stream buffer (`Chase`) and the 4 KiB sink (`Sink`); false at once without
// vkCreateComputePipelines or vkCmdDispatch.
bool createChasePipeline(GfxSession& s, GfxObjects& keep, VkBuffer chase, VkBuffer sink, GfxChasePipeline& out);

}  // namespace xk
