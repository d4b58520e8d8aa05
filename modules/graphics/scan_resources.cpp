/*
 * Builds the Vulkan objects the determinism scan draws with, and releases them.
 * buildGfxScanResources fixes the sample count and runs three stages, each returning null or an
 * error text: render targets, then textures and buffers, then passes, descriptors and pipelines.
 * The order matters, because framebuffers and descriptors take the views and buffers made before
 * them. Helpers store their handles in one shared GfxScanResources and leave null where a creation
 * failed, so the destructor can undo a build that stopped halfway. The scene goes through a
 * staging buffer and is uploaded last.
 */
#include "modules/graphics/scan_resources.h"

#include <algorithm>
#include <cstring>

#include "modules/graphics/gfx_shaders.h"
#include "modules/graphics/scan_scene.h"

namespace xk {

namespace {

constexpr VkFormat kDepthFormat = VK_FORMAT_D32_SFLOAT;
constexpr VkFormat kColourFormat = VK_FORMAT_R8G8B8A8_UNORM;
constexpr VkFormat kNormalFormat = VK_FORMAT_R16G16B16A16_SFLOAT;
constexpr uint32_t kUniformBytes = kSceneSetups * sizeof(VariantData);  // 1,920

// The first memory type among `allowed` that has all of `wanted`; UINT32_MAX when none.
uint32_t memoryType(const GfxVulkanContext& c, uint32_t allowed, VkMemoryPropertyFlags wanted) {
  for (uint32_t i = 0; i < c.memory.memoryTypeCount; ++i) {
    // Bit i of `allowed` stands for memory type i, so 0b1010 admits types 1 and 3. A type may have
    // more properties than wanted; the lowest index that qualifies wins.
    if ((allowed & (1u << i)) != 0 && (c.memory.memoryTypes[i].propertyFlags & wanted) == wanted) return i;
  }
  return UINT32_MAX;
}

// Gives each resource an allocation of its own, of the size Vulkan asks for, which is why the
// callers bind at offset 0. A failed allocation leaves `out` null, because the destructor frees
// whatever is not null.
bool allocate(GfxVulkanContext& c, const VkMemoryRequirements& req, VkMemoryPropertyFlags wanted, VkDeviceMemory& out) {
  const uint32_t type = memoryType(c, req.memoryTypeBits, wanted);
  if (type == UINT32_MAX || !c.AllocateMemory) return false;
  VkMemoryAllocateInfo mai{};
  mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = type;
  if (c.AllocateMemory(c.device, &mai, nullptr, &out) != VK_SUCCESS) {
    out = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// What differs between the scan's images. `samples` is a plain count that is cast to
// VkSampleCountFlagBits, which works because those bits equal their counts: 1, 2, 4. The calls
// fill the fields by position, so their order matters.
struct ImageSpec {
  VkExtent2D extent;
  uint32_t levels;
  VkFormat format;
  VkImageUsageFlags usage;
  uint32_t samples;
  VkImageAspectFlags aspect;
};

// Creates the image, its device-local memory and a view over its levels, in that order: the memory
// size comes from the image, and a view needs bound memory. Handles made before a failure stay in
// `out` for the destructor to release.
bool createImage(GfxVulkanContext& c, const ImageSpec& spec, GfxScanImage& out) {
  if (!c.CreateImage || !c.GetImageMemoryRequirements || !c.BindImageMemory || !c.CreateImageView) return false;
  VkImageCreateInfo ici{};
  ici.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
  ici.imageType = VK_IMAGE_TYPE_2D;
  ici.format = spec.format;
  ici.extent = {spec.extent.width, spec.extent.height, 1};
  ici.mipLevels = spec.levels;
  ici.arrayLayers = 1;
  ici.samples = static_cast<VkSampleCountFlagBits>(spec.samples);
  ici.tiling = VK_IMAGE_TILING_OPTIMAL;
  ici.usage = spec.usage;
  ici.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  // The first use therefore has to come from the undefined layout, as the barrier in uploadTexture
  // and the render passes do.
  ici.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  if (c.CreateImage(c.device, &ici, nullptr, &out.image) != VK_SUCCESS) {
    out.image = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements req{};
  c.GetImageMemoryRequirements(c.device, out.image, &req);
  if (!allocate(c, req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, out.memory)) return false;
  if (c.BindImageMemory(c.device, out.image, out.memory, 0) != VK_SUCCESS) return false;
  VkImageViewCreateInfo vci{};
  vci.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
  vci.image = out.image;
  vci.viewType = VK_IMAGE_VIEW_TYPE_2D;
  vci.format = spec.format;
  vci.subresourceRange = {spec.aspect, 0, spec.levels, 0, 1};
  if (c.CreateImageView(c.device, &vci, nullptr, &out.view) != VK_SUCCESS) {
    out.view = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// The counterpart of createImage for buffers. `wanted` chooses the memory: host-visible for
// buffers the CPU maps, device-local for those the GPU alone uses. A buffer left half made stays
// in `out` for the destructor.
bool createBuffer(GfxVulkanContext& c, VkDeviceSize size, VkBufferUsageFlags usage, VkMemoryPropertyFlags wanted,
                  GfxScanBuffer& out) {
  if (!c.CreateBuffer || !c.GetBufferMemoryRequirements || !c.BindBufferMemory) return false;
  VkBufferCreateInfo bci{};
  bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bci.size = size;
  bci.usage = usage;
  bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  if (c.CreateBuffer(c.device, &bci, nullptr, &out.buffer) != VK_SUCCESS) {
    out.buffer = VK_NULL_HANDLE;
    return false;
  }
  VkMemoryRequirements req{};
  c.GetBufferMemoryRequirements(c.device, out.buffer, &req);
  if (!allocate(c, req, wanted, out.memory)) return false;
  return c.BindBufferMemory(c.device, out.buffer, out.memory, 0) == VK_SUCCESS;
}

// Writes `parts` one after the other into the buffer's memory.
bool fill(GfxVulkanContext& c, const GfxScanBuffer& b, const std::vector<std::pair<const void*, size_t>>& parts) {
  size_t total = 0;
  for (const auto& p : parts) total += p.second;
  void* mapped = nullptr;
  // No flush follows the writes, so the memory has to be host-coherent; both callers pass buffers
  // created with kHost. The buffer must hold at least `total` bytes.
  if (!c.MapMemory || !c.UnmapMemory || c.MapMemory(c.device, b.memory, 0, total, 0, &mapped) != VK_SUCCESS) return false;
  auto* at = static_cast<uint8_t*>(mapped);
  for (const auto& p : parts) {
    std::memcpy(at, p.first, p.second);
    at += p.second;
  }
  c.UnmapMemory(c.device, b.memory);
  return true;
}

// maxAnisotropy and compareOp have no effect yet, because anisotropyEnable and compareEnable start
// out false; createSamplers turns them on where needed. The lowest level of detail stays 0.
VkSamplerCreateInfo samplerInfo(VkFilter filter, VkSamplerMipmapMode mip, VkSamplerAddressMode address, float max_lod) {
  VkSamplerCreateInfo s{};
  s.sType = VK_STRUCTURE_TYPE_SAMPLER_CREATE_INFO;
  s.magFilter = s.minFilter = filter;
  s.mipmapMode = mip;
  s.addressModeU = s.addressModeV = s.addressModeW = address;
  s.maxAnisotropy = 1.0f;
  s.compareOp = VK_COMPARE_OP_ALWAYS;
  s.maxLod = max_lod;
  s.borderColor = VK_BORDER_COLOR_FLOAT_TRANSPARENT_BLACK;
  return s;
}

bool createSamplers(GfxScanResources& r) {
  GfxVulkanContext& c = *r.context;
  if (!c.CreateSampler) return false;
  // A max_lod of 8 lies past the last of the texture's levels, 0 to 7, so the sampler leaves none
  // out. The detail sampler does the same with 7 over levels 0 to 6.
  VkSamplerCreateInfo albedo = samplerInfo(VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT, 8.0f);
  if (c.anisotropy) {
    albedo.anisotropyEnable = VK_TRUE;
    // The device's limit capped at 16: a limit of 8 gives 8, one of 64 gives 16.
    albedo.maxAnisotropy = std::min(c.properties.limits.maxSamplerAnisotropy, 16.0f);
  }
  const VkSamplerCreateInfo detail =
      samplerInfo(VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_LINEAR, VK_SAMPLER_ADDRESS_MODE_REPEAT, 7.0f);
  const VkSamplerCreateInfo post =
      samplerInfo(VK_FILTER_LINEAR, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0.0f);
  // Stays zero when the format query is not available, and scanShadowFilter then answers nearest.
  VkFormatProperties depth{};
  if (c.GetPhysicalDeviceFormatProperties) c.GetPhysicalDeviceFormatProperties(c.physical, kDepthFormat, &depth);
  const VkFilter shadow_filter = scanShadowFilter(depth.optimalTilingFeatures);
  VkSamplerCreateInfo shadow =
      samplerInfo(shadow_filter, VK_SAMPLER_MIPMAP_MODE_NEAREST, VK_SAMPLER_ADDRESS_MODE_CLAMP_TO_EDGE, 0.0f);
  // With comparison on, a lookup returns whether the reference is less than or equal to the stored
  // depth, not the depth itself. With a linear filter, neighbouring results may be blended;
  // shadow_pcf records that this filter was chosen.
  shadow.compareEnable = VK_TRUE;
  shadow.compareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
  r.anisotropic = c.anisotropy;
  r.shadow_pcf = shadow_filter == VK_FILTER_LINEAR;
  const std::pair<const VkSamplerCreateInfo*, VkSampler*> all[] = {
      {&albedo, &r.albedo_sampler}, {&detail, &r.detail_sampler}, {&post, &r.post_sampler}, {&shadow, &r.shadow_sampler}};
  for (const auto& [info, out] : all) {
    if (c.CreateSampler(c.device, info, nullptr, out) != VK_SUCCESS) {
      *out = VK_NULL_HANDLE;
      return false;
    }
  }
  return true;
}

// A pass with depth alone. The main pass samples the result, so the depth is stored and ends in
// the read-only layout that the shadow map's descriptor names.
bool createShadowPass(GfxScanResources& r) {
  GfxVulkanContext& c = *r.context;
  if (!c.CreateRenderPass) return false;
  VkAttachmentDescription depth{};
  depth.format = kDepthFormat;
  depth.samples = VK_SAMPLE_COUNT_1_BIT;
  depth.loadOp = VK_ATTACHMENT_LOAD_OP_CLEAR;
  depth.storeOp = VK_ATTACHMENT_STORE_OP_STORE;
  depth.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
  depth.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  depth.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
  depth.finalLayout = VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL;
  const VkAttachmentReference ref{0, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.pDepthStencilAttachment = &ref;
  // Makes fragment shaders after this pass wait for its depth writes and see them. recordScanFrame
  // relies on it and puts no barrier between the shadow pass and the main pass.
  VkSubpassDependency dep{};
  dep.srcSubpass = 0;
  dep.dstSubpass = VK_SUBPASS_EXTERNAL;
  dep.srcStageMask = VK_PIPELINE_STAGE_LATE_FRAGMENT_TESTS_BIT;
  dep.dstStageMask = VK_PIPELINE_STAGE_FRAGMENT_SHADER_BIT;
  dep.srcAccessMask = VK_ACCESS_DEPTH_STENCIL_ATTACHMENT_WRITE_BIT;
  dep.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  VkRenderPassCreateInfo rpci{};
  rpci.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  rpci.attachmentCount = 1;
  rpci.pAttachments = &depth;
  rpci.subpassCount = 1;
  rpci.pSubpasses = &sub;
  rpci.dependencyCount = 1;
  rpci.pDependencies = &dep;
  if (c.CreateRenderPass(c.device, &rpci, nullptr, &r.shadow_pass) != VK_SUCCESS) {
    r.shadow_pass = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// One subpass with two colour outputs and depth. The attachment numbers follow
// scanMainPassAttachments: with multisampling 0 and 1 are the multisample images, 2 and 3 their
// resolve targets and 4 is depth; without it 0 and 1 are the stored images and 2 is depth.
bool createMainPass(GfxScanResources& r) {
  GfxVulkanContext& c = *r.context;
  if (!c.CreateRenderPass) return false;
  const std::vector<VkAttachmentDescription> attachments = scanMainPassAttachments(r.msaa);
  const uint32_t first_resolved = r.msaa > 1 ? 2 : 0;
  const VkAttachmentReference colour[2] = {{0, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
                                           {1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
  const VkAttachmentReference resolve[2] = {{first_resolved, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL},
                                            {first_resolved + 1, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL}};
  const VkAttachmentReference depth{first_resolved + 2, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL};
  VkSubpassDescription sub{};
  sub.pipelineBindPoint = VK_PIPELINE_BIND_POINT_GRAPHICS;
  sub.colorAttachmentCount = 2;
  sub.pColorAttachments = colour;
  sub.pResolveAttachments = r.msaa > 1 ? resolve : nullptr;
  sub.pDepthStencilAttachment = &depth;
  // The post-process dispatch samples both colour images after the pass. This dependency makes
  // their writes visible to it, and recordScanFrame adds no barrier of its own there.
  VkSubpassDependency dep{};
  dep.srcSubpass = 0;
  dep.dstSubpass = VK_SUBPASS_EXTERNAL;
  dep.srcStageMask = VK_PIPELINE_STAGE_COLOR_ATTACHMENT_OUTPUT_BIT;
  dep.dstStageMask = VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT;
  dep.srcAccessMask = VK_ACCESS_COLOR_ATTACHMENT_WRITE_BIT;
  dep.dstAccessMask = VK_ACCESS_SHADER_READ_BIT;
  VkRenderPassCreateInfo rpci{};
  rpci.sType = VK_STRUCTURE_TYPE_RENDER_PASS_CREATE_INFO;
  rpci.attachmentCount = static_cast<uint32_t>(attachments.size());
  rpci.pAttachments = attachments.data();
  rpci.subpassCount = 1;
  rpci.pSubpasses = &sub;
  rpci.dependencyCount = 1;
  rpci.pDependencies = &dep;
  if (c.CreateRenderPass(c.device, &rpci, nullptr, &r.main_pass) != VK_SUCCESS) {
    r.main_pass = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// `views` has to follow the attachment order of `pass`, and each image has to be at least `side`
// pixels wide and high.
bool createFramebuffer(GfxVulkanContext& c, VkRenderPass pass, const std::vector<VkImageView>& views, uint32_t side,
                       VkFramebuffer& out) {
  if (!c.CreateFramebuffer) return false;
  VkFramebufferCreateInfo fci{};
  fci.sType = VK_STRUCTURE_TYPE_FRAMEBUFFER_CREATE_INFO;
  fci.renderPass = pass;
  fci.attachmentCount = static_cast<uint32_t>(views.size());
  fci.pAttachments = views.data();
  fci.width = fci.height = side;
  fci.layers = 1;
  if (c.CreateFramebuffer(c.device, &fci, nullptr, &out) != VK_SUCCESS) {
    out = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

bool createSetLayout(GfxVulkanContext& c, const std::vector<VkDescriptorSetLayoutBinding>& bindings,
                     VkDescriptorSetLayout& out) {
  VkDescriptorSetLayoutCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  ci.bindingCount = static_cast<uint32_t>(bindings.size());
  ci.pBindings = bindings.data();
  if (c.CreateDescriptorSetLayout(c.device, &ci, nullptr, &out) != VK_SUCCESS) {
    out = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// Makes three set layouts, allocates one set from each and points the sets at their resources. It
// returns null on success and an error text otherwise. Samplers, image views and buffers have to
// exist by now, because their handles are written into the sets here.
const char* createDescriptors(GfxScanResources& r) {
  GfxVulkanContext& c = *r.context;
  if (!c.CreateDescriptorSetLayout) return "descriptor set layout creation failed";
  constexpr VkShaderStageFlags kVF = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  constexpr VkDescriptorType kSampled = VK_DESCRIPTOR_TYPE_COMBINED_IMAGE_SAMPLER;
  constexpr VkShaderStageFlags kC = VK_SHADER_STAGE_COMPUTE_BIT;
  if (!createSetLayout(c, {{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, VK_SHADER_STAGE_VERTEX_BIT, nullptr}},
                       r.shadow_layout) ||
      !createSetLayout(c,
                       {{0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 1, kVF, nullptr},
                        {1, kSampled, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
                        {2, kSampled, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr},
                        {3, kSampled, 1, VK_SHADER_STAGE_FRAGMENT_BIT, nullptr}},
                       r.main_layout) ||
      !createSetLayout(c,
                       {{0, kSampled, 1, kC, nullptr},
                        {1, kSampled, 1, kC, nullptr},
                        {2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1, kC, nullptr},
                        {3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1, kC, nullptr}},
                       r.compute_layout)) {
    return "descriptor set layout creation failed";
  }
  // Just what the layouts above add up to: a uniform buffer each for shadow and main, three
  // sampled images for main plus two for compute, and one storage image and one storage buffer. A
  // binding added to a layout needs its count raised here.
  const VkDescriptorPoolSize sizes[] = {{VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER, 2},
                                        {kSampled, 5},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_IMAGE, 1},
                                        {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 1}};
  VkDescriptorPoolCreateInfo pci{};
  pci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  pci.maxSets = 3;
  pci.poolSizeCount = 4;
  pci.pPoolSizes = sizes;
  if (!c.CreateDescriptorPool || c.CreateDescriptorPool(c.device, &pci, nullptr, &r.pool) != VK_SUCCESS) {
    r.pool = VK_NULL_HANDLE;
    return "descriptor pool creation failed";
  }
  const VkDescriptorSetLayout layouts[3] = {r.shadow_layout, r.main_layout, r.compute_layout};
  VkDescriptorSet sets[3] = {};
  VkDescriptorSetAllocateInfo ai{};
  ai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  ai.descriptorPool = r.pool;
  ai.descriptorSetCount = 3;
  ai.pSetLayouts = layouts;
  if (!c.AllocateDescriptorSets || c.AllocateDescriptorSets(c.device, &ai, sets) != VK_SUCCESS) {
    return "descriptor set allocation failed";
  }
  r.shadow_set = sets[0];
  r.main_set = sets[1];
  r.compute_set = sets[2];
  const VkDescriptorBufferInfo uniform{r.uniform.buffer, 0, VK_WHOLE_SIZE};
  const VkDescriptorBufferInfo partials{r.partials.buffer, 0, VK_WHOLE_SIZE};
  constexpr VkImageLayout kRead = VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL;
  // Used by position below: 0 to 2 go to main bindings 1 to 3, 3 and 4 to compute bindings 0 and
  // 1, and 5 to compute binding 2. The layouts have to be those the images are in when a shader
  // uses them, so they repeat the final layouts of the render passes. A storage image takes no
  // sampler.
  const VkDescriptorImageInfo images[] = {
      {r.albedo_sampler, r.albedo.view, kRead},
      {r.detail_sampler, r.detail.view, kRead},
      {r.shadow_sampler, r.shadow_map.view, VK_IMAGE_LAYOUT_DEPTH_STENCIL_READ_ONLY_OPTIMAL},
      {r.post_sampler, r.colour.view, kRead},
      {r.post_sampler, r.normal.view, kRead},
      {VK_NULL_HANDLE, r.post.view, VK_IMAGE_LAYOUT_GENERAL},
  };
  auto write = [](VkDescriptorSet set, uint32_t binding, VkDescriptorType type) {
    VkWriteDescriptorSet w{};
    w.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    w.dstSet = set;
    w.dstBinding = binding;
    w.descriptorCount = 1;
    w.descriptorType = type;
    return w;
  };
  // The entries point at `uniform`, `partials` and `images`, which stay in place until
  // UpdateDescriptorSets has read them. Growth of the vector moves the entries but not what they
  // point to.
  std::vector<VkWriteDescriptorSet> writes;
  writes.push_back(write(r.shadow_set, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER));
  writes.back().pBufferInfo = &uniform;
  writes.push_back(write(r.main_set, 0, VK_DESCRIPTOR_TYPE_UNIFORM_BUFFER));
  writes.back().pBufferInfo = &uniform;
  for (uint32_t i = 0; i < 3; ++i) {
    writes.push_back(write(r.main_set, i + 1, kSampled));
    writes.back().pImageInfo = &images[i];
  }
  for (uint32_t i = 0; i < 2; ++i) {
    writes.push_back(write(r.compute_set, i, kSampled));
    writes.back().pImageInfo = &images[3 + i];
  }
  writes.push_back(write(r.compute_set, 2, VK_DESCRIPTOR_TYPE_STORAGE_IMAGE));
  writes.back().pImageInfo = &images[5];
  writes.push_back(write(r.compute_set, 3, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER));
  writes.back().pBufferInfo = &partials;
  if (!c.UpdateDescriptorSets) return "descriptor set allocation failed";
  c.UpdateDescriptorSets(c.device, static_cast<uint32_t>(writes.size()), writes.data(), 0, nullptr);
  return nullptr;
}

// The order of kNames fixes the index by which a pipeline picks its module: 0 and 1 are the vertex
// shaders, 2 is the fragment shader, 3 and 4 are the compute shaders. A name with no code fails
// the build.
bool createShaders(GfxScanResources& r) {
  GfxVulkanContext& c = *r.context;
  static const char* const kNames[5] = {"scan_shadow.vert", "scan.vert", "scan.frag", "scan_post.comp", "scan_fold.comp"};
  if (!c.CreateShaderModule) return false;
  for (int i = 0; i < 5; ++i) {
    const GfxShaderCode code = gfxShaderCode(kNames[i]);
    if (code.bytes == 0) return false;
    VkShaderModuleCreateInfo ci{};
    ci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
    ci.codeSize = code.bytes;
    ci.pCode = code.words;
    if (c.CreateShaderModule(c.device, &ci, nullptr, &r.shaders[i]) != VK_SUCCESS) {
      r.shaders[i] = VK_NULL_HANDLE;
      return false;
    }
  }
  return true;
}

// One descriptor set and a push-constant range of 16 bytes, the four words that push() sends when
// a frame is recorded. A shader that needs more words needs both changed.
bool createPipelineLayout(GfxVulkanContext& c, VkDescriptorSetLayout set, VkShaderStageFlags stages, VkPipelineLayout& out) {
  const VkPushConstantRange range{stages, 0, 16};
  VkPipelineLayoutCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  ci.setLayoutCount = 1;
  ci.pSetLayouts = &set;
  ci.pushConstantRangeCount = 1;
  ci.pPushConstantRanges = &range;
  if (!c.CreatePipelineLayout || c.CreatePipelineLayout(c.device, &ci, nullptr, &out) != VK_SUCCESS) {
    out = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// What differs between the graphics pipelines. buildPassesAndPipelines fills the flags by
// position, and the compiler accepts five bools in any order, so a change of field order has to be
// made there too.
struct GraphicsSpec {
  bool shadow;
  bool blend;
  bool depth_test;
  bool depth_write;
  bool dynamic_view;
};

// Builds one pipeline from the state they share and the flags in `g`. The shadow variant has no
// fragment stage, one sample and no colour attachment; the others belong to the main pass and use
// its sample count. Shaders, layouts and passes have to exist first.
bool createGraphicsPipeline(GfxScanResources& r, const GraphicsSpec& g, VkPipeline& out) {
  GfxVulkanContext& c = *r.context;
  VkPipelineShaderStageCreateInfo stages[2] = {};
  for (auto& s : stages) {
    s.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
    s.pName = "main";
  }
  stages[0].stage = VK_SHADER_STAGE_VERTEX_BIT;
  stages[0].module = g.shadow ? r.shaders[0] : r.shaders[1];
  stages[1].stage = VK_SHADER_STAGE_FRAGMENT_BIT;
  stages[1].module = r.shaders[2];
  const VkVertexInputBindingDescription binding{0, sizeof(SceneVertex), VK_VERTEX_INPUT_RATE_VERTEX};
  // Two attributes of three floats and one of two floats, at bytes 0, 12 and 24. These have to
  // agree with the layout of SceneVertex, whose size gives the stride.
  const VkVertexInputAttributeDescription attrs[3] = {{0, 0, VK_FORMAT_R32G32B32_SFLOAT, 0},
                                                      {1, 0, VK_FORMAT_R32G32B32_SFLOAT, 12},
                                                      {2, 0, VK_FORMAT_R32G32_SFLOAT, 24}};
  VkPipelineVertexInputStateCreateInfo vi{};
  vi.sType = VK_STRUCTURE_TYPE_PIPELINE_VERTEX_INPUT_STATE_CREATE_INFO;
  vi.vertexBindingDescriptionCount = 1;
  vi.pVertexBindingDescriptions = &binding;
  vi.vertexAttributeDescriptionCount = 3;
  vi.pVertexAttributeDescriptions = attrs;
  VkPipelineInputAssemblyStateCreateInfo ia{};
  ia.sType = VK_STRUCTURE_TYPE_PIPELINE_INPUT_ASSEMBLY_STATE_CREATE_INFO;
  ia.topology = VK_PRIMITIVE_TOPOLOGY_TRIANGLE_LIST;
  const float side = static_cast<float>(r.sizes.dim);
  // The shadow map is drawn from its corner; a main-pass pipeline with a fixed viewport is placed
  // at the configured shift on both axes.
  const float at = g.shadow ? 0.0f : static_cast<float>(r.sizes.shift);
  const VkViewport viewport{at, at, side, side, 0.0f, 1.0f};
  const VkRect2D scissor{{static_cast<int32_t>(at), static_cast<int32_t>(at)}, {r.sizes.dim, r.sizes.dim}};
  VkPipelineViewportStateCreateInfo vp{};
  vp.sType = VK_STRUCTURE_TYPE_PIPELINE_VIEWPORT_STATE_CREATE_INFO;
  vp.viewportCount = 1;
  // With dynamic state Vulkan ignores these pointers but still reads the counts. Viewport and
  // scissor then have to be set while recording, before the draw.
  vp.pViewports = g.dynamic_view ? nullptr : &viewport;
  vp.scissorCount = 1;
  vp.pScissors = g.dynamic_view ? nullptr : &scissor;
  VkPipelineRasterizationStateCreateInfo rs{};
  rs.sType = VK_STRUCTURE_TYPE_PIPELINE_RASTERIZATION_STATE_CREATE_INFO;
  rs.polygonMode = VK_POLYGON_MODE_FILL;
  rs.cullMode = VK_CULL_MODE_NONE;
  rs.frontFace = VK_FRONT_FACE_COUNTER_CLOCKWISE;
  rs.lineWidth = 1.0f;
  VkPipelineMultisampleStateCreateInfo ms{};
  ms.sType = VK_STRUCTURE_TYPE_PIPELINE_MULTISAMPLE_STATE_CREATE_INFO;
  ms.rasterizationSamples = static_cast<VkSampleCountFlagBits>(g.shadow ? 1u : r.msaa);
  VkPipelineDepthStencilStateCreateInfo ds{};
  ds.sType = VK_STRUCTURE_TYPE_PIPELINE_DEPTH_STENCIL_STATE_CREATE_INFO;
  ds.depthTestEnable = g.depth_test ? VK_TRUE : VK_FALSE;
  ds.depthWriteEnable = g.depth_write ? VK_TRUE : VK_FALSE;
  ds.depthCompareOp = VK_COMPARE_OP_LESS_OR_EQUAL;
  VkPipelineColorBlendAttachmentState blend[2] = {};
  // Colour is mixed by source alpha: 0.8 at alpha 0.25 over 0.4 gives 0.8 * 0.25 + 0.4 * 0.75 =
  // 0.5. The stored alpha is simply the source's. Both attachments get the same state, so the
  // device needs no independent blending.
  for (auto& b : blend) {
    b.blendEnable = g.blend ? VK_TRUE : VK_FALSE;
    b.srcColorBlendFactor = VK_BLEND_FACTOR_SRC_ALPHA;
    b.dstColorBlendFactor = VK_BLEND_FACTOR_ONE_MINUS_SRC_ALPHA;
    b.colorBlendOp = VK_BLEND_OP_ADD;
    b.srcAlphaBlendFactor = VK_BLEND_FACTOR_ONE;
    b.dstAlphaBlendFactor = VK_BLEND_FACTOR_ZERO;
    b.alphaBlendOp = VK_BLEND_OP_ADD;
    b.colorWriteMask = VK_COLOR_COMPONENT_R_BIT | VK_COLOR_COMPONENT_G_BIT | VK_COLOR_COMPONENT_B_BIT |
                       VK_COLOR_COMPONENT_A_BIT;
  }
  VkPipelineColorBlendStateCreateInfo cb{};
  cb.sType = VK_STRUCTURE_TYPE_PIPELINE_COLOR_BLEND_STATE_CREATE_INFO;
  cb.attachmentCount = g.shadow ? 0 : 2;
  cb.pAttachments = blend;
  const VkDynamicState dynamic[2] = {VK_DYNAMIC_STATE_VIEWPORT, VK_DYNAMIC_STATE_SCISSOR};
  VkPipelineDynamicStateCreateInfo dy{};
  dy.sType = VK_STRUCTURE_TYPE_PIPELINE_DYNAMIC_STATE_CREATE_INFO;
  dy.dynamicStateCount = 2;
  dy.pDynamicStates = dynamic;
  VkGraphicsPipelineCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_GRAPHICS_PIPELINE_CREATE_INFO;
  // stages[1] is filled in either way; a count of 1 keeps the fragment shader out of the shadow
  // pipeline.
  ci.stageCount = g.shadow ? 1 : 2;
  ci.pStages = stages;
  ci.pVertexInputState = &vi;
  ci.pInputAssemblyState = &ia;
  ci.pViewportState = &vp;
  ci.pRasterizationState = &rs;
  ci.pMultisampleState = &ms;
  ci.pDepthStencilState = &ds;
  ci.pColorBlendState = &cb;
  ci.pDynamicState = g.dynamic_view ? &dy : nullptr;
  ci.layout = g.shadow ? r.shadow_pl : r.main_pl;
  ci.renderPass = g.shadow ? r.shadow_pass : r.main_pass;
  ci.subpass = 0;
  if (c.CreateGraphicsPipelines(c.device, VK_NULL_HANDLE, 1, &ci, nullptr, &out) != VK_SUCCESS) {
    out = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// Both compute pipelines use the same layout, so recordScanFrame can bind compute_set once and
// keep it when it switches from post_pipe to fold_pipe.
bool createComputePipeline(GfxScanResources& r, VkShaderModule module, VkPipeline& out) {
  GfxVulkanContext& c = *r.context;
  VkComputePipelineCreateInfo ci{};
  ci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  ci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  ci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  ci.stage.module = module;
  ci.stage.pName = "main";
  ci.layout = r.compute_pl;
  if (c.CreateComputePipelines(c.device, VK_NULL_HANDLE, 1, &ci, nullptr, &out) != VK_SUCCESS) {
    out = VK_NULL_HANDLE;
    return false;
  }
  return true;
}

// The textures' and mesh's bytes as the staging buffer holds them.
struct SceneData {
  std::vector<SceneVertex> vertices;
  std::vector<uint32_t> indices;
  std::vector<uint8_t> albedo, detail;
  // These count from the start of their own texture until buildGfxScanResources moves the detail
  // ones behind the albedo bytes.
  std::vector<uint64_t> albedo_offsets, detail_offsets;
};

// Creates the images the GPU draws or computes into. The shadow map and the post-process image
// have side dim; the main-pass images have side target(), the area that recordScanCopies covers
// with its tiles.
const char* buildTargets(GfxScanResources& r) {
  GfxVulkanContext& c = *r.context;
  const VkExtent2D dim{r.sizes.dim, r.sizes.dim};
  const VkExtent2D target{r.sizes.target(), r.sizes.target()};
  constexpr VkImageAspectFlags kColour = VK_IMAGE_ASPECT_COLOR_BIT;
  constexpr VkImageAspectFlags kDepth = VK_IMAGE_ASPECT_DEPTH_BIT;
  constexpr VkImageUsageFlags kAttach = VK_IMAGE_USAGE_COLOR_ATTACHMENT_BIT;
  if (!createImage(c, {dim, 1, kDepthFormat, VK_IMAGE_USAGE_SAMPLED_BIT | VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, 1, kDepth},
                   r.shadow_map)) {
    return "could not create the shadow map";
  }
  if (!createImage(c, {target, 1, kDepthFormat, VK_IMAGE_USAGE_DEPTH_STENCIL_ATTACHMENT_BIT, r.msaa, kDepth}, r.depth)) {
    return "could not create the depth buffer";
  }
  // The colour image is also a transfer source because the shift and tile recordings copy it to
  // the readback buffer; the normal image is only sampled.
  constexpr VkImageUsageFlags kResolved = VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_SAMPLED_BIT | kAttach;
  if (!createImage(c, {target, 1, kColourFormat, kResolved, 1, kColour}, r.colour) ||
      !createImage(c, {target, 1, kNormalFormat, VK_IMAGE_USAGE_SAMPLED_BIT | kAttach, 1, kColour}, r.normal)) {
    return "could not create the main-pass colour targets";
  }
  // These are resolved inside the pass, so they need neither sampled nor transfer usage. At one
  // sample they are not created, and the destructor passes over them.
  if (r.msaa > 1 && (!createImage(c, {target, 1, kColourFormat, kAttach, r.msaa, kColour}, r.ms_colour) ||
                     !createImage(c, {target, 1, kNormalFormat, kAttach, r.msaa, kColour}, r.ms_normal))) {
    return "could not create the multisample targets";
  }
  if (!createImage(c, {dim, 1, kColourFormat, VK_IMAGE_USAGE_TRANSFER_SRC_BIT | VK_IMAGE_USAGE_STORAGE_BIT, 1, kColour},
                   r.post)) {
    return "could not create the post-process target";
  }
  return nullptr;
}

// Generates the scene on the CPU, creates its GPU buffers and textures, and fills the uniform and
// staging buffers. The GPU copy itself waits for uploadScanScene, since no command buffer exists
// yet. The caller owns `scene` because it needs the sizes and offsets for that copy.
const char* buildBuffersAndUpload(GfxScanResources& r, SceneData& scene) {
  GfxVulkanContext& c = *r.context;
  buildSceneMesh(scene.vertices, scene.indices);
  buildAlbedoTexture(scene.albedo, scene.albedo_offsets);
  if (r.bc) {
    buildBc1DetailTexture(scene.detail, scene.detail_offsets);
  } else {
    buildDetailTexture(scene.detail, scene.detail_offsets);
  }
  constexpr VkImageUsageFlags kTexture = VK_IMAGE_USAGE_TRANSFER_DST_BIT | VK_IMAGE_USAGE_SAMPLED_BIT;
  // Eight levels go from 256 down to 2. The detail texture has seven, down to 4, and 4 x 4 is one
  // whole BC1 block. The counts have to match the number of offsets from the texture builders,
  // which uploadTexture takes as its level count.
  if (!createImage(c, {{256, 256}, 8, kColourFormat, kTexture, 1, VK_IMAGE_ASPECT_COLOR_BIT}, r.albedo) ||
      !createImage(c, {{256, 256}, 7, scanDetailFormat(r.bc), kTexture, 1, VK_IMAGE_ASPECT_COLOR_BIT}, r.detail)) {
    return "could not create the source textures";
  }
  constexpr VkMemoryPropertyFlags kHost = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  constexpr VkMemoryPropertyFlags kLocal = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  constexpr VkBufferUsageFlags kDst = VK_BUFFER_USAGE_TRANSFER_DST_BIT;
  const size_t vertex_bytes = scene.vertices.size() * sizeof(SceneVertex);
  const size_t index_bytes = scene.indices.size() * sizeof(uint32_t);
  if (!createBuffer(c, r.sizes.readbackBufferBytes(), kDst, kHost, r.readback) ||
      !createBuffer(c, vertex_bytes, VK_BUFFER_USAGE_VERTEX_BUFFER_BIT | kDst, kLocal, r.vertices) ||
      !createBuffer(c, index_bytes, VK_BUFFER_USAGE_INDEX_BUFFER_BIT | kDst, kLocal, r.indices) ||
      !createBuffer(c, r.sizes.foldedBytes(), VK_BUFFER_USAGE_STORAGE_BUFFER_BIT | VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kLocal,
                    r.partials) ||
      !createBuffer(c, kUniformBytes, VK_BUFFER_USAGE_UNIFORM_BUFFER_BIT, kHost, r.uniform)) {
    return "could not create the scene buffers";
  }
  VariantData setups[kSceneSetups];
  for (uint32_t v = 0; v < kSceneSetups; ++v) setups[v] = sceneVariant(v);
  if (!fill(c, r.uniform, {{setups, sizeof(setups)}})) return "could not map the scene uniform buffer";
  if (!createBuffer(c, scene.albedo.size() + scene.detail.size() + vertex_bytes + index_bytes,
                    VK_BUFFER_USAGE_TRANSFER_SRC_BIT, kHost, r.staging)) {
    return "could not create the upload staging buffer";
  }
  // The order albedo, detail, vertices, indices is what buildGfxScanResources assumes when it
  // works out offsets, so the two have to change together.
  if (!fill(c, r.staging,
            {{scene.albedo.data(), scene.albedo.size()},
             {scene.detail.data(), scene.detail.size()},
             {scene.vertices.data(), vertex_bytes},
             {scene.indices.data(), index_bytes}})) {
    return "could not map the upload staging buffer";
  }
  return nullptr;
}

// The last stage before the upload. Passes come before framebuffers and pipelines, and set layouts
// before pipeline layouts, because each needs the earlier handle. The command buffer allocated at
// the end is the one that the upload and the frames are recorded into.
const char* buildPassesAndPipelines(GfxScanResources& r) {
  GfxVulkanContext& c = *r.context;
  if (!createSamplers(r)) return "sampler creation failed";
  if (!createShadowPass(r)) return "shadow render pass creation failed";
  if (!createFramebuffer(c, r.shadow_pass, {r.shadow_map.view}, r.sizes.dim, r.shadow_fb)) {
    return "shadow framebuffer creation failed";
  }
  if (!createMainPass(r)) return "main render pass creation failed";
  std::vector<VkImageView> views;
  // The views go in the order of scanMainPassAttachments: the multisample pair if there is one,
  // the resolved pair, then depth.
  if (r.msaa > 1) views = {r.ms_colour.view, r.ms_normal.view};
  for (VkImageView v : {r.colour.view, r.normal.view, r.depth.view}) views.push_back(v);
  if (!createFramebuffer(c, r.main_pass, views, r.sizes.target(), r.main_fb)) return "main framebuffer creation failed";
  if (const char* e = createDescriptors(r)) return e;
  if (!createShaders(r)) return "shader module creation failed";
  constexpr VkShaderStageFlags kVF = VK_SHADER_STAGE_VERTEX_BIT | VK_SHADER_STAGE_FRAGMENT_BIT;
  if (!createPipelineLayout(c, r.shadow_layout, VK_SHADER_STAGE_VERTEX_BIT, r.shadow_pl) ||
      !createPipelineLayout(c, r.main_layout, kVF, r.main_pl) ||
      !createPipelineLayout(c, r.compute_layout, VK_SHADER_STAGE_COMPUTE_BIT, r.compute_pl)) {
    return "pipeline layout creation failed";
  }
  // The flags are shadow, blend, depth test, depth write and dynamic view. The translucent
  // pipeline tests depth without writing it, so its surfaces do not hide one another. The copy
  // pipeline ignores depth and gets its viewport while recording, so it can serve different tiles
  // and shifts.
  if (!createGraphicsPipeline(r, {true, false, true, true, false}, r.shadow_pipe) ||
      !createGraphicsPipeline(r, {false, false, true, true, false}, r.opaque_pipe) ||
      !createGraphicsPipeline(r, {false, true, true, false, false}, r.translucent_pipe) ||
      !createGraphicsPipeline(r, {false, false, false, false, true}, r.copy_pipe)) {
    return "graphics pipeline creation failed";
  }
  if (!createComputePipeline(r, r.shaders[3], r.post_pipe) || !createComputePipeline(r, r.shaders[4], r.fold_pipe)) {
    return "compute pipeline creation failed";
  }
  VkCommandPoolCreateInfo pci{};
  pci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  // begin() resets the command buffer on its own, which Vulkan allows only for a pool with this
  // flag.
  pci.flags = VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT;
  pci.queueFamilyIndex = c.family;
  if (!c.CreateCommandPool || c.CreateCommandPool(c.device, &pci, nullptr, &r.command_pool) != VK_SUCCESS) {
    r.command_pool = VK_NULL_HANDLE;
    return "command pool failed";
  }
  VkCommandBufferAllocateInfo cai{};
  cai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cai.commandPool = r.command_pool;
  cai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cai.commandBufferCount = 1;
  if (!c.AllocateCommandBuffers || c.AllocateCommandBuffers(c.device, &cai, &r.cmd) != VK_SUCCESS) {
    r.cmd = VK_NULL_HANDLE;
    return "command buffer alloc failed";
  }
  return nullptr;
}

}  // namespace

// One buffer serves both recordings, so the larger need wins. Four tiles of t * t four-byte pixels
// take t * t * 16 bytes, 65536 for t = 64. `t` is 64-bit so that the product is too.
uint64_t GfxScanSizes::readbackBufferBytes() const {
  const uint64_t t = tile();
  return std::max(t * t * 16, readbackBytes());
}

// The highest count, up to 4, that colour and depth both support. Colour 1, 2, 4 with depth 1, 2
// leaves 1 and 2 in common, so the answer is 2; support for 8 still gives 4.
uint32_t scanMsaaSamples(VkSampleCountFlags colour, VkSampleCountFlags depth) {
  const VkSampleCountFlags both = colour & depth;
  if (both & VK_SAMPLE_COUNT_4_BIT) return 4;
  if (both & VK_SAMPLE_COUNT_2_BIT) return 2;
  return 1;
}

// Sets the attachment order, with five entries when multisampling and three otherwise. The
// references in createMainPass, the framebuffer's views and the clear values in scanMainPassBegin
// all go by these positions, so a change here has to reach them too.
std::vector<VkAttachmentDescription> scanMainPassAttachments(uint32_t samples) {
  auto attachment = [](VkFormat format, uint32_t n, VkAttachmentLoadOp load, VkAttachmentStoreOp store, VkImageLayout final) {
    VkAttachmentDescription a{};
    a.format = format;
    a.samples = static_cast<VkSampleCountFlagBits>(n);
    a.loadOp = load;
    a.storeOp = store;
    a.stencilLoadOp = VK_ATTACHMENT_LOAD_OP_DONT_CARE;
    a.stencilStoreOp = VK_ATTACHMENT_STORE_OP_DONT_CARE;
    a.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    a.finalLayout = final;
    return a;
  };
  constexpr VkAttachmentLoadOp kClear = VK_ATTACHMENT_LOAD_OP_CLEAR;
  constexpr VkAttachmentStoreOp kDrop = VK_ATTACHMENT_STORE_OP_DONT_CARE;
  std::vector<VkAttachmentDescription> out;
  if (samples > 1) {
    for (VkFormat f : {kColourFormat, kNormalFormat}) {
      // The samples are needed only until the resolve at the end of the subpass, so they are not
      // stored.
      out.push_back(attachment(f, samples, kClear, kDrop, VK_IMAGE_LAYOUT_COLOR_ATTACHMENT_OPTIMAL));
    }
  }
  // A resolve overwrites its target, so there is no point in clearing it first. Without
  // multisampling these are the images drawn into, and they have to start clear.
  const VkAttachmentLoadOp resolved_load = samples > 1 ? VK_ATTACHMENT_LOAD_OP_DONT_CARE : kClear;
  for (VkFormat f : {kColourFormat, kNormalFormat}) {
    out.push_back(attachment(f, 1, resolved_load, VK_ATTACHMENT_STORE_OP_STORE, VK_IMAGE_LAYOUT_SHADER_READ_ONLY_OPTIMAL));
  }
  out.push_back(attachment(kDepthFormat, samples, kClear, kDrop, VK_IMAGE_LAYOUT_DEPTH_STENCIL_ATTACHMENT_OPTIMAL));
  return out;
}

VkFilter scanShadowFilter(VkFormatFeatureFlags d32_optimal_features) {
  return (d32_optimal_features & VK_FORMAT_FEATURE_SAMPLED_IMAGE_FILTER_LINEAR_BIT) != 0 ? VK_FILTER_LINEAR : VK_FILTER_NEAREST;
}

// Has to agree with the texture builder that buildBuffersAndUpload picks from the same flag,
// because BC1 data comes in compressed blocks and RGBA8 data in single texels.
VkFormat scanDetailFormat(bool bc) { return bc ? VK_FORMAT_BC1_RGB_UNORM_BLOCK : VK_FORMAT_R8G8B8A8_UNORM; }

// Returns finished resources with the scene already uploaded, or an error. `context` is kept as a
// pointer and used again by the destructor, so it has to outlive the result.
Result<std::unique_ptr<GfxScanResources>> buildGfxScanResources(GfxVulkanContext& context, const GfxScanSizes& sizes) {
  auto r = std::make_unique<GfxScanResources>();
  r->context = &context;
  r->sizes = sizes;
  const VkPhysicalDeviceLimits& limits = context.properties.limits;
  r->msaa = scanMsaaSamples(limits.framebufferColorSampleCounts, limits.framebufferDepthSampleCounts);
  r->bc = context.bc;
  SceneData scene;
  const char* error = buildTargets(*r);
  if (!error) error = buildBuffersAndUpload(*r, scene);
  if (!error) error = buildPassesAndPipelines(*r);
  if (!error) {
    // Turns offsets within a texture into positions in the staging buffer. With 1000 albedo and
    // 500 detail bytes, detail levels at 0 and 400 move to 1000 and 1400, and the vertices start
    // at 1500. The albedo comes first and needs no change.
    for (uint64_t& at : scene.detail_offsets) at += scene.albedo.size();
    const uint64_t vertex_at = scene.albedo.size() + scene.detail.size();
    const uint64_t index_at = vertex_at + scene.vertices.size() * sizeof(SceneVertex);
    if (!uploadScanScene(*r, scene.albedo_offsets, scene.detail_offsets, vertex_at, index_at)) {
      error = "scene upload failed";
    }
  }
  if (error) return makeError(FailureKind::cuda_error, error);  // `r` releases what was built
  return r;
}

// Releases whatever was created, so it also cleans up after a build that failed halfway. The
// descriptor sets and the command buffer go with their pools. The context and its device have to
// be alive still.
GfxScanResources::~GfxScanResources() {
  if (!context || context->device == VK_NULL_HANDLE) return;
  GfxVulkanContext& c = *context;
  const VkDevice d = c.device;
  // Vulkan objects may not be destroyed while submitted work uses them, and submitAndWait can
  // return before that work has finished.
  if (c.DeviceWaitIdle) c.DeviceWaitIdle(d);
  auto destroy = [d](auto fn, auto handle) {
    if (fn && handle != VK_NULL_HANDLE) fn(d, handle, nullptr);
  };
  for (VkPipeline p : {shadow_pipe, opaque_pipe, translucent_pipe, copy_pipe, post_pipe, fold_pipe}) destroy(c.DestroyPipeline, p);
  for (VkPipelineLayout l : {shadow_pl, main_pl, compute_pl}) destroy(c.DestroyPipelineLayout, l);
  destroy(c.DestroyDescriptorPool, pool);
  for (VkDescriptorSetLayout l : {shadow_layout, main_layout, compute_layout}) destroy(c.DestroyDescriptorSetLayout, l);
  for (VkShaderModule m : shaders) destroy(c.DestroyShaderModule, m);
  for (VkFramebuffer f : {shadow_fb, main_fb}) destroy(c.DestroyFramebuffer, f);
  for (VkRenderPass p : {shadow_pass, main_pass}) destroy(c.DestroyRenderPass, p);
  for (VkSampler s : {albedo_sampler, detail_sampler, post_sampler, shadow_sampler}) destroy(c.DestroySampler, s);
  GfxScanImage* images[] = {&shadow_map, &depth, &colour, &normal, &ms_colour, &ms_normal, &post, &albedo, &detail};
  for (GfxScanImage* i : images) destroy(c.DestroyImageView, i->view);
  for (GfxScanImage* i : images) destroy(c.DestroyImage, i->image);
  GfxScanBuffer* buffers[] = {&readback, &vertices, &indices, &partials, &uniform, &staging};
  for (GfxScanBuffer* b : buffers) destroy(c.DestroyBuffer, b->buffer);
  // Memory is freed only after the images and buffers bound to it are gone.
  for (GfxScanImage* i : images) destroy(c.FreeMemory, i->memory);
  for (GfxScanBuffer* b : buffers) destroy(c.FreeMemory, b->memory);
  destroy(c.DestroyCommandPool, command_pool);
}

}  // namespace xk
