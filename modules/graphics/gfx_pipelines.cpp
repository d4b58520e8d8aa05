#include "modules/graphics/gfx_pipelines.h"

#include "modules/graphics/gfx_shaders.h"

namespace xk {
namespace {

enum class Depth { none, less_equal, always, off };
enum class Blend { off, additive, alpha };

// A shader module released when the creator is done with it.
class ShaderModule {
 public:
  ShaderModule(GfxSession& s, const char* name) : m_s(s) {
    const GfxShaderCode code = gfxShaderCode(name);
    if (code.bytes == 0) return;
    auto info = vkInfo<VkShaderModuleCreateInfo>(VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO);
    info.codeSize = code.bytes;
    info.pCode = code.words;
    if (s.fns.vkCreateShaderModule(s.device, &info, nullptr, &m_module) != VK_SUCCESS) m_module = VK_NULL_HANDLE;
  }
  ~ShaderModule() {
    if (m_module != VK_NULL_HANDLE) m_s.fns.vkDestroyShaderModule(m_s.device, m_module, nullptr);
  }
  ShaderModule(const ShaderModule&) = delete;
  ShaderModule& operator=(const ShaderModule&) = delete;
  VkShaderModule get() const { return m_module; }

 private:
  GfxSession& m_s;
  VkShaderModule m_module = VK_NULL_HANDLE;
};

struct GraphicsPipelineSpec {
  const char* vertex;
  const char* fragment;
  VkDescriptorSetLayout set = VK_NULL_HANDLE;
  Depth depth = Depth::none;
  Blend blend = Blend::off;
  bool stream_input = false;
};

bool createGraphicsPipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, const GraphicsPipelineSpec& spec,
                            GfxPipeline& out) {
  const GfxVulkanFns& fn = s.fns;
  ShaderModule vert(s, spec.vertex), frag(s, spec.fragment);
  if (vert.get() == VK_NULL_HANDLE || frag.get() == VK_NULL_HANDLE) return false;

  VkPushConstantRange range{VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT, 0, sizeof(GfxPushConstants)};
  auto li = vkInfo<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  li.setLayoutCount = spec.set != VK_NULL_HANDLE ? 1 : 0;
  li.pSetLayouts = spec.set != VK_NULL_HANDLE ? &spec.set : nullptr;
  li.pushConstantRangeCount = 1;
  li.pPushConstantRanges = &range;
  if (fn.vkCreatePipelineLayout(s.device, &li, nullptr, &out.layout) != VK_SUCCESS) return false;
  keep.keep(out.layout);

  VkPipelineShaderStageCreateInfo stages[2]{};
  stages[0].sType = stages[1].sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = vert.get();
  stages[0].pName = "main";
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = frag.get();
  stages[1].pName = "main";

  VkVertexInputBindingDescription binding{0, 128, VK_VERTEX_INPUT_RATE_VERTEX};
  VkVertexInputAttributeDescription attributes[8];
  for (uint32_t i = 0; i < 8; ++i) attributes[i] = {i, 0, VK_FORMAT_R32G32B32A32_SFLOAT, 16 * i};
  auto vertex_input = vkInfo<VkPipelineVertexInputStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO);
  if (spec.stream_input) {
    vertex_input.vertexBindingDescriptionCount = 1;
    vertex_input.pVertexBindingDescriptions = &binding;
    vertex_input.vertexAttributeDescriptionCount = 8;
    vertex_input.pVertexAttributeDescriptions = attributes;
  }
  auto assembly = vkInfo<VkPipelineInputAssemblyStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO);
  assembly.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  VkViewport viewport{0, 0, static_cast<float>(t.width), static_cast<float>(t.height), 0, 1};
  VkRect2D scissor{{0, 0}, {t.width, t.height}};
  auto vp = vkInfo<VkPipelineViewportStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO);
  vp.viewportCount = 1;
  vp.pViewports = &viewport;
  vp.scissorCount = 1;
  vp.pScissors = &scissor;
  auto raster = vkInfo<VkPipelineRasterizationStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO);
  raster.polygonMode = VK_POLYGON_MODE_FILL;
  raster.cullMode = VK_CULL_MODE_NONE;
  raster.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  raster.lineWidth = 1.0f;
  auto ms = vkInfo<VkPipelineMultisampleStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO);
  ms.rasterizationSamples = t.samples;
  auto depth = vkInfo<VkPipelineDepthStencilStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO);
  const bool depth_on = spec.depth == Depth::less_equal || spec.depth == Depth::always;
  depth.depthTestEnable = depth_on ? VK_TRUE : VK_FALSE;
  depth.depthWriteEnable = depth_on ? VK_TRUE : VK_FALSE;
  depth.depthCompareOp = spec.depth == Depth::less_equal ? VK_COMPARE_OP_LESS_OR_EQUAL : VK_COMPARE_OP_ALWAYS;
  depth.maxDepthBounds = 1.0f;
  VkPipelineColorBlendAttachmentState attachment{};
  attachment.colorWriteMask =
      VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT | VK_COLOR_COMPONENT_A_BIT;
  if (spec.blend != Blend::off) {
    attachment.blendEnable = VK_TRUE;
    attachment.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    attachment.colorBlendOp = VK_BLEND_OP_ADD;
    attachment.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    attachment.alphaBlendOp = VK_BLEND_OP_ADD;
    const bool additive = spec.blend == Blend::additive;
    attachment.dstColorBlendFactor = additive ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    attachment.dstAlphaBlendFactor = additive ? VK_BLEND_FACTOR_ONE : VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
  }
  auto blend = vkInfo<VkPipelineColorBlendStateCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO);
  blend.attachmentCount = 1;
  blend.pAttachments = &attachment;

  auto pi = vkInfo<VkGraphicsPipelineCreateInfo>(VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO);
  pi.stageCount = 2;
  pi.pStages = stages;
  pi.pVertexInputState = &vertex_input;
  pi.pInputAssemblyState = &assembly;
  pi.pViewportState = &vp;
  pi.pRasterizationState = &raster;
  pi.pMultisampleState = &ms;
  pi.pDepthStencilState = spec.depth == Depth::none ? nullptr : &depth;
  pi.pColorBlendState = &blend;
  pi.layout = out.layout;
  pi.renderPass = t.render_pass;
  pi.subpass = 0;
  if (fn.vkCreateGraphicsPipelines(s.device, VK_NULL_HANDLE, 1, &pi, nullptr, &out.pipeline) != VK_SUCCESS) return false;
  keep.keep(out.pipeline);
  return true;
}

Blend additiveOr(bool blend) { return blend ? Blend::additive : Blend::off; }

}  // namespace

bool createTrianglePipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, GfxPipeline& out) {
  return createGraphicsPipeline(s, keep, t, {"triangle.vert", "triangle.frag"}, out);
}

bool createElectronsPipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, VkDescriptorSetLayout set,
                             bool blend, GfxPipeline& out) {
  return createGraphicsPipeline(s, keep, t, {"electrons.vert", "electrons.frag", set, Depth::none, additiveOr(blend)}, out);
}

bool createKnotPipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, VkDescriptorSetLayout set, bool blend,
                        bool nodepth, bool furtorus, GfxPipeline& out) {
  return createGraphicsPipeline(s, keep, t,
                                {furtorus ? "knot_furtorus.vert" : "knot.vert", "knot.frag", set,
                                 nodepth ? Depth::off : Depth::less_equal, additiveOr(blend)},
                                out);
}

bool createRaymarchPipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, VkDescriptorSetLayout set,
                            GfxPipeline& out) {
  return createGraphicsPipeline(s, keep, t, {"raymarch.vert", "raymarch.frag", set, Depth::always, Blend::off}, out);
}

const char* furgridVertexShader(const FurgridVariant& v) {
  if (v.wide_n) return "furgrid_wide.vert";
  if (v.grid_n) return "furgrid_grid.vert";
  return "furgrid.vert";
}

const char* furgridFragmentShader(const FurgridVariant& v, bool furstream, bool furmiss) {
  if (v.tap_n) return "furgrid_tap.frag";
  if (v.trans_n) return "furgrid_trans.frag";
  if (v.ilp_n) return "furgrid_ilp.frag";
  if (v.wide_n) return "furgrid_wide.frag";
  if (furmiss) return "furgrid_miss.frag";
  if (furstream) return "furgrid_stream.frag";
  return "furgrid.frag";
}

bool createFurgridPipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, VkDescriptorSetLayout set,
                           bool furstream, bool furmiss, const FurgridVariant& variant, GfxPipeline& out) {
  return createGraphicsPipeline(
      s, keep, t,
      {furgridVertexShader(variant), furgridFragmentShader(variant, furstream, furmiss), set, Depth::always, Blend::alpha},
      out);
}

bool createEmberPipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, VkDescriptorSetLayout set, bool blend,
                         bool nodepth, bool sm_id, GfxPipeline& out) {
  return createGraphicsPipeline(s, keep, t,
                                {"ember.vert", sm_id ? "ember_sm.frag" : "ember.frag", set,
                                 nodepth ? Depth::off : Depth::always, additiveOr(blend)},
                                out);
}

bool createStreamPipeline(GfxSession& s, GfxObjects& keep, const GfxPipelineTarget& t, GfxPipeline& out) {
  GraphicsPipelineSpec spec{"stream.vert", "stream.frag"};
  spec.stream_input = true;
  return createGraphicsPipeline(s, keep, t, spec, out);
}

bool createChasePipeline(GfxSession& s, GfxObjects& keep, VkBuffer chase, VkBuffer sink, GfxChasePipeline& out) {
  const GfxVulkanFns& fn = s.fns;
  if (!fn.vkCreateComputePipelines || !fn.vkCmdDispatch) return false;
  ShaderModule shader(s, "chase.comp");
  if (shader.get() == VK_NULL_HANDLE) return false;
  VkDescriptorSetLayoutBinding bindings[2]{};
  for (uint32_t b = 0; b < 2; ++b) {
    bindings[b].binding = b;
    bindings[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    bindings[b].descriptorCount = 1;
    bindings[b].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  auto li = vkInfo<VkDescriptorSetLayoutCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO);
  li.bindingCount = 2;
  li.pBindings = bindings;
  VkDescriptorSetLayout set_layout = VK_NULL_HANDLE;
  if (fn.vkCreateDescriptorSetLayout(s.device, &li, nullptr, &set_layout) != VK_SUCCESS) return false;
  keep.keep(set_layout);
  VkDescriptorPoolSize size{VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2};
  auto pi = vkInfo<VkDescriptorPoolCreateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO);
  pi.maxSets = 1;
  pi.poolSizeCount = 1;
  pi.pPoolSizes = &size;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  if (fn.vkCreateDescriptorPool(s.device, &pi, nullptr, &pool) != VK_SUCCESS) return false;
  keep.keep(pool);
  auto ai = vkInfo<VkDescriptorSetAllocateInfo>(VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO);
  ai.descriptorPool = pool;
  ai.descriptorSetCount = 1;
  ai.pSetLayouts = &set_layout;
  if (fn.vkAllocateDescriptorSets(s.device, &ai, &out.set) != VK_SUCCESS) return false;
  VkDescriptorBufferInfo buffers[2] = {{chase, 0, VK_WHOLE_SIZE}, {sink, 0, VK_WHOLE_SIZE}};
  VkWriteDescriptorSet writes[2]{};
  for (uint32_t b = 0; b < 2; ++b) {
    writes[b].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[b].dstSet = out.set;
    writes[b].dstBinding = b;
    writes[b].descriptorCount = 1;
    writes[b].descriptorType = VK_DESCRIPTOR_TYPE_STORAGE_BUFFER;
    writes[b].pBufferInfo = &buffers[b];
  }
  fn.vkUpdateDescriptorSets(s.device, 2, writes, 0, nullptr);
  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, sizeof(GfxChasePushConstants)};
  auto pli = vkInfo<VkPipelineLayoutCreateInfo>(VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO);
  pli.setLayoutCount = 1;
  pli.pSetLayouts = &set_layout;
  pli.pushConstantRangeCount = 1;
  pli.pPushConstantRanges = &range;
  if (fn.vkCreatePipelineLayout(s.device, &pli, nullptr, &out.pipeline.layout) != VK_SUCCESS) return false;
  keep.keep(out.pipeline.layout);
  auto ci = vkInfo<VkComputePipelineCreateInfo>(VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO);
  ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = shader.get();
  ci.stage.pName = "main";
  ci.layout = out.pipeline.layout;
  if (fn.vkCreateComputePipelines(s.device, VK_NULL_HANDLE, 1, &ci, nullptr, &out.pipeline.pipeline) != VK_SUCCESS) {
    return false;
  }
  keep.keep(out.pipeline.pipeline);
  return true;
}

}  // namespace xk
