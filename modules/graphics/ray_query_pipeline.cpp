/*
 * Turns a triangle list and a ray list into a recorded compute command buffer that builds both
 * acceleration structures and traces the rays, with the hits left in mapped memory.
 * buildRayQueryPipeline drives the steps in a fixed order: device and entry points, structures,
 * ray and hit buffers, descriptors, compute pipeline, recording. Later steps read handles that
 * earlier ones stored in the RayQueryPipeline, so the order cannot be shuffled. BuildContext
 * carries the function table, device, memory properties and that output through the helpers.
 * Handles are stored as soon as they exist, which lets destroyRayQueryPipeline release a partly
 * built result.
 */
#include "modules/graphics/ray_query_pipeline.h"

#include <cstring>
#include <string>

#include "modules/graphics/gfx_shaders.h"

namespace xk {

namespace {

// Joins the call's source text and the numeric result, so a call that runs out of device memory
// ends in " = -2", the value of VK_ERROR_OUT_OF_DEVICE_MEMORY.
Error vkCallFailed(const char* call, VkResult r) {
  return makeError(FailureKind::driver_error, std::string(call) + " = " + std::to_string(static_cast<int>(r)));
}

// Runs a Vulkan call; a result other than success ends the build with the call's own text.
#define XK_RQ_CHECK(call)                                 \
  do {                                                    \
    const VkResult rq_result = (call);                    \
    if (rq_result != VK_SUCCESS) return vkCallFailed(#call, rq_result); \
  } while (0)

// createMappedBuffer adds this flag to whatever usage it is given, because it asks for a device
// address for each buffer and Vulkan allows that only with this usage bit.
constexpr VkBufferUsageFlags kAddressUsage = VK_BUFFER_USAGE_SHADER_DEVICE_ADDRESS_BIT;
constexpr VkBufferUsageFlags kBuildInput = VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_BUILD_INPUT_READ_ONLY_BIT_KHR;
constexpr VkBufferUsageFlags kStorage = VK_BUFFER_USAGE_STORAGE_BUFFER_BIT;
constexpr VkBufferUsageFlags kStructureStorage = VK_BUFFER_USAGE_ACCELERATION_STRUCTURE_STORAGE_BIT_KHR;

// Expands the header's entry-point list into one lookup and one null check per name, stopping at
// the first name the device lacks. Names after that one keep the value they had before the call,
// which is why destroyRayQueryPipeline tests pointers before using them.
Result<Unit> resolveDeviceFns(RayQueryFns& fns, VkDevice device) {
#define XK_RQ_RESOLVE(name)                                                                      \
  fns.name = reinterpret_cast<PFN_vk##name>(fns.GetDeviceProcAddr(device, "vk" #name));          \
  if (!fns.name) return makeError(FailureKind::driver_error, "the device has no entry point vk" #name);
  XK_RAY_QUERY_DEVICE_FNS(XK_RQ_RESOLVE)
#undef XK_RQ_RESOLVE
  return Unit{};
}

// Holds references to the caller's function table and output, so it must not outlive either. The
// memory properties start zeroed and have to be filled before the first buffer is made; with a
// type count of zero, memorySteps finds no memory type.
struct BuildContext {
  RayQueryFns& fns;
  VkDevice device;
  VkPhysicalDeviceMemoryProperties memory;
  RayQueryPipeline& p;
};

// Gives an existing buffer its memory: picks a type, allocates, binds, maps and reads the address,
// in that order. On failure it leaves buf partly filled and releases nothing; createMappedBuffer
// does the cleanup.
Result<Unit> memorySteps(BuildContext& c, uint64_t size, MappedBuffer& buf) {
  RayQueryFns& fns = c.fns;
  VkDevice device = c.device;
  VkMemoryRequirements req{};
  fns.GetBufferMemoryRequirements(device, buf.buffer, &req);
  constexpr VkMemoryPropertyFlags kWanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  uint32_t type = UINT32_MAX;
  for (uint32_t i = 0; i < c.memory.memoryTypeCount; ++i) {
    // Bit i of memoryTypeBits says whether the buffer may live in type i. With bits 1010 (binary),
    // types 1 and 3 are candidates, and the first one that is both host-visible and host-coherent
    // is taken. Coherence matters because the host writes and reads the mappings without explicit
    // flush or invalidate calls.
    if ((req.memoryTypeBits >> i & 1u) && (c.memory.memoryTypes[i].propertyFlags & kWanted) == kWanted) {
      type = i;
      break;
    }
  }
  if (type == UINT32_MAX) return makeError(FailureKind::driver_error, "no host-visible memory type");
  // Memory bound to a buffer with device-address usage must itself be allocated with the
  // device-address flag, and that flag can only be passed through this chained structure.
  VkMemoryAllocateFlagsInfo flags{};
  flags.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_FLAGS_INFO;
  flags.flags = VK_MEMORY_ALLOCATE_DEVICE_ADDRESS_BIT;
  VkMemoryAllocateInfo mai{};
  mai.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
  mai.pNext = &flags;
  // The allocation uses the size the driver requires, which may exceed the requested size through
  // padding or alignment; the mapping below covers only the requested bytes.
  mai.allocationSize = req.size;
  mai.memoryTypeIndex = type;
  XK_RQ_CHECK(fns.AllocateMemory(device, &mai, nullptr, &buf.memory));
  XK_RQ_CHECK(fns.BindBufferMemory(device, buf.buffer, buf.memory, 0));
  XK_RQ_CHECK(fns.MapMemory(device, buf.memory, 0, size, 0, &buf.mapped));
  VkBufferDeviceAddressInfo addr{};
  addr.sType = VK_STRUCTURE_TYPE_BUFFER_DEVICE_ADDRESS_INFO;
  addr.buffer = buf.buffer;
  // The address may be queried only once memory is bound, so this has to stay after
  // BindBufferMemory.
  buf.address = fns.GetBufferDeviceAddress(device, &addr);
  return Unit{};
}

// One buffer in host-visible, host-coherent memory, mapped, with its device address; appended to the
// pipeline's list. A buffer whose memory steps fail is released before the error returns.
Result<Unit> createMappedBuffer(BuildContext& c, uint64_t size, VkBufferUsageFlags usage, MappedBuffer& buf) {
  RayQueryFns& fns = c.fns;
  VkDevice device = c.device;
  VkBufferCreateInfo bci{};
  bci.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
  bci.size = size;
  bci.usage = usage | kAddressUsage;
  bci.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
  XK_RQ_CHECK(fns.CreateBuffer(device, &bci, nullptr, &buf.buffer));
  Result<Unit> steps = memorySteps(c, size, buf);
  if (!steps) {
    // The buffer is not in the pipeline's list yet, so destroyRayQueryPipeline would never see it.
    // Memory is still null if the failure came before or in the allocation; freeing memory that is
    // mapped also unmaps it.
    fns.DestroyBuffer(device, buf.buffer, nullptr);
    if (buf.memory != VK_NULL_HANDLE) fns.FreeMemory(device, buf.memory, nullptr);
    buf = MappedBuffer{};
    return steps;
  }
  // From here the pipeline owns the buffer and its memory. The list gets a copy of the handles, so
  // the caller's MappedBuffer is only a view and must not be released separately.
  c.p.buffers.push_back(buf);
  return Unit{};
}

// Writes out only on success, so a failed call leaves the caller's variable as it was.
Result<Unit> addBuffer(BuildContext& c, uint64_t size, VkBufferUsageFlags usage, MappedBuffer& out) {
  MappedBuffer buf;
  Result<Unit> made = createMappedBuffer(c, size, usage, buf);
  if (made) out = buf;
  return made;
}

// Creates a logical device with one queue from the given family, then resolves the device-level
// entry points against it. The other build steps call through those pointers, so this must run
// first.
Result<Unit> createDevice(RayQueryFns& fns, VkPhysicalDevice phys, uint32_t family, RayQueryPipeline& p) {
  const float priority = 1.0f;
  VkDeviceQueueCreateInfo qci{};
  qci.sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  qci.queueFamilyIndex = family;
  qci.queueCount = 1;
  qci.pQueuePriorities = &priority;
  // The acceleration-structure extension depends on deferred host operations, so the third name is
  // required even though no deferred operation is used here.
  static const char* const kExtensions[] = {"VK_KHR_acceleration_structure", "VK_KHR_ray_query",
                                            "VK_KHR_deferred_host_operations"};
  // Enabling an extension does not turn on its features. The three feature structures are linked
  // query -> accel -> address and hung on the create info, so each pNext must be kept intact or
  // the features behind it are not requested.
  VkPhysicalDeviceBufferDeviceAddressFeatures address{};
  address.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_BUFFER_DEVICE_ADDRESS_FEATURES;
  address.bufferDeviceAddress = VK_TRUE;
  VkPhysicalDeviceAccelerationStructureFeaturesKHR accel{};
  accel.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR;
  accel.accelerationStructure = VK_TRUE;
  accel.pNext = &address;
  VkPhysicalDeviceRayQueryFeaturesKHR query{};
  query.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR;
  query.rayQuery = VK_TRUE;
  query.pNext = &accel;
  VkDeviceCreateInfo dci{};
  dci.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  dci.pNext = &query;
  dci.queueCreateInfoCount = 1;
  dci.pQueueCreateInfos = &qci;
  dci.enabledExtensionCount = 3;
  dci.ppEnabledExtensionNames = kExtensions;
  VkDevice device = VK_NULL_HANDLE;
  XK_RQ_CHECK(fns.CreateDevice(phys, &dci, nullptr, &device));
  // Stored before the entry points are resolved, so that a failed lookup still leaves the device
  // where destroyRayQueryPipeline finds it.
  p.device = device;
  return resolveDeviceFns(fns, device);
}

// Creates the buffers and acceleration structure objects and fills in the build descriptions, but
// builds nothing: the builds are recorded later by buildRayQueryPipeline. The geometry and build
// structures belong to the caller because the build infos keep pointers to the geometries, which
// must still be alive when the build commands are recorded.
Result<Unit> buildStructures(BuildContext& c, const std::vector<float>& scene, VkAccelerationStructureGeometryKHR& blasGeo,
                             VkAccelerationStructureGeometryKHR& tlasGeo, VkAccelerationStructureBuildGeometryInfoKHR& blasBuild,
                             VkAccelerationStructureBuildGeometryInfoKHR& tlasBuild, uint32_t& triangles) {
  RayQueryFns& fns = c.fns;
  VkDevice device = c.device;
  RayQueryPipeline& p = c.p;
  MappedBuffer vertices;
  if (auto r = addBuffer(c, 4ull * scene.size(), kBuildInput, vertices); !r) return r;
  // The memory is host-coherent, so this copy reaches the device with the later submission and
  // needs no flush or staging buffer.
  if (!scene.empty()) std::memcpy(vertices.mapped, scene.data(), 4 * scene.size());

  // Nine floats make a triangle: three vertices of three coordinates. A scene of 18 floats gives 2
  // triangles, and a trailing partial triangle is dropped by the division.
  triangles = static_cast<uint32_t>(scene.size() / 9);
  blasGeo.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
  blasGeo.geometryType = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
  // Opaque triangles are accepted by the ray query without the shader having to confirm each
  // candidate.
  blasGeo.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
  auto& tri = blasGeo.geometry.triangles;
  tri.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_TRIANGLES_DATA_KHR;
  tri.vertexFormat = VK_FORMAT_R32G32B32_SFLOAT;
  tri.vertexData.deviceAddress = vertices.address;
  tri.vertexStride = 12;
  // The highest vertex index, not the count: 18 floats are 6 vertices, so the value is 5. Without
  // an index buffer the vertices are read in sequence, 12 bytes apart.
  tri.maxVertex = static_cast<uint32_t>(scene.size() / 3) - 1;
  tri.indexType = VK_INDEX_TYPE_NONE_KHR;
  blasBuild.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
  blasBuild.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
  blasBuild.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
  blasBuild.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
  blasBuild.geometryCount = 1;
  blasBuild.pGeometries = &blasGeo;
  VkAccelerationStructureBuildSizesInfoKHR blasSizes{};
  blasSizes.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
  // The size query needs the geometry description and the largest primitive count, but not the
  // destination or scratch address. Those can be set only after the buffers sized by this result
  // exist.
  fns.GetAccelerationStructureBuildSizesKHR(device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &blasBuild,
                                            &triangles, &blasSizes);
  MappedBuffer blasStorage, blasScratch;
  // The storage buffer holds the finished structure and must live as long as it does; scratch is
  // working space for the build. Both stay in the pipeline's list because each submission runs the
  // build again.
  if (auto r = addBuffer(c, blasSizes.accelerationStructureSize, kStructureStorage, blasStorage); !r) return r;
  if (auto r = addBuffer(c, blasSizes.buildScratchSize, kStorage, blasScratch); !r) return r;
  VkAccelerationStructureCreateInfoKHR blasCi{};
  blasCi.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR;
  blasCi.buffer = blasStorage.buffer;
  blasCi.size = blasSizes.accelerationStructureSize;
  blasCi.type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
  VkAccelerationStructureKHR blas = VK_NULL_HANDLE;
  XK_RQ_CHECK(fns.CreateAccelerationStructureKHR(device, &blasCi, nullptr, &blas));
  p.blas = blas;
  blasBuild.dstAccelerationStructure = blas;
  blasBuild.scratchData.deviceAddress = blasScratch.address;

  MappedBuffer instances;
  if (auto r = addBuffer(c, sizeof(VkAccelerationStructureInstanceKHR), kBuildInput, instances); !r) return r;
  VkAccelerationStructureDeviceAddressInfoKHR blasAddr{};
  blasAddr.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_DEVICE_ADDRESS_INFO_KHR;
  blasAddr.accelerationStructure = blas;
  VkAccelerationStructureInstanceKHR instance{};
  // A 3x4 row-major identity transform: the diagonal is set here and the rest, including the
  // translation column, is zero from the initializer. The triangles therefore keep their scene
  // coordinates.
  instance.transform.matrix[0][0] = instance.transform.matrix[1][1] = instance.transform.matrix[2][2] = 1.0f;
  // All eight mask bits are set, so a ray with any nonzero cull mask can see the instance.
  instance.mask = 0xFF;
  // The reference is the address of the created object, which is known before the structure is
  // built. The recorded order of the builds ensures its contents are ready when the top level
  // reads it.
  instance.accelerationStructureReference = fns.GetAccelerationStructureDeviceAddressKHR(device, &blasAddr);
  std::memcpy(instances.mapped, &instance, sizeof(instance));

  tlasGeo.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_KHR;
  tlasGeo.geometryType = VK_GEOMETRY_TYPE_INSTANCES_KHR;
  tlasGeo.flags = VK_GEOMETRY_OPAQUE_BIT_KHR;
  tlasGeo.geometry.instances.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_GEOMETRY_INSTANCES_DATA_KHR;
  // The instance data is one tightly packed array of records, not an array of pointers to them.
  tlasGeo.geometry.instances.arrayOfPointers = VK_FALSE;
  tlasGeo.geometry.instances.data.deviceAddress = instances.address;
  tlasBuild.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_GEOMETRY_INFO_KHR;
  tlasBuild.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
  tlasBuild.flags = VK_BUILD_ACCELERATION_STRUCTURE_PREFER_FAST_TRACE_BIT_KHR;
  tlasBuild.mode = VK_BUILD_ACCELERATION_STRUCTURE_MODE_BUILD_KHR;
  tlasBuild.geometryCount = 1;
  tlasBuild.pGeometries = &tlasGeo;
  // The top level holds one instance, so its largest primitive count is 1, matching the range
  // recorded for its build.
  const uint32_t one = 1;
  VkAccelerationStructureBuildSizesInfoKHR tlasSizes{};
  tlasSizes.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_BUILD_SIZES_INFO_KHR;
  fns.GetAccelerationStructureBuildSizesKHR(device, VK_ACCELERATION_STRUCTURE_BUILD_TYPE_DEVICE_KHR, &tlasBuild, &one,
                                            &tlasSizes);
  MappedBuffer tlasStorage, tlasScratch;
  if (auto r = addBuffer(c, tlasSizes.accelerationStructureSize, kStructureStorage, tlasStorage); !r) return r;
  if (auto r = addBuffer(c, tlasSizes.buildScratchSize, kStorage, tlasScratch); !r) return r;
  VkAccelerationStructureCreateInfoKHR tlasCi{};
  tlasCi.sType = VK_STRUCTURE_TYPE_ACCELERATION_STRUCTURE_CREATE_INFO_KHR;
  tlasCi.buffer = tlasStorage.buffer;
  tlasCi.size = tlasSizes.accelerationStructureSize;
  tlasCi.type = VK_ACCELERATION_STRUCTURE_TYPE_TOP_LEVEL_KHR;
  VkAccelerationStructureKHR tlas = VK_NULL_HANDLE;
  XK_RQ_CHECK(fns.CreateAccelerationStructureKHR(device, &tlasCi, nullptr, &tlas));
  p.tlas = tlas;
  tlasBuild.dstAccelerationStructure = tlas;
  tlasBuild.scratchData.deviceAddress = tlasScratch.address;
  return Unit{};
}

// Makes the layout, pool and single descriptor set: binding 0 is the top-level structure, 1 the
// rays, 2 the hits. These numbers are a contract with the shader. It needs p.tlas from
// buildStructures and leaves p.set_layout for buildComputePipeline.
Result<Unit> buildDescriptors(BuildContext& c, const MappedBuffer& rays, const MappedBuffer& hits, VkDescriptorSet& set) {
  RayQueryFns& fns = c.fns;
  VkDevice device = c.device;
  RayQueryPipeline& p = c.p;
  VkDescriptorSetLayoutBinding bindings[3] = {};
  // Shared by the layout and the writes below, so the descriptor types of the two cannot drift
  // apart.
  const VkDescriptorType types[3] = {VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, VK_DESCRIPTOR_TYPE_STORAGE_BUFFER,
                                     VK_DESCRIPTOR_TYPE_STORAGE_BUFFER};
  for (uint32_t i = 0; i < 3; ++i) {
    bindings[i].binding = i;
    bindings[i].descriptorType = types[i];
    bindings[i].descriptorCount = 1;
    bindings[i].stageFlags = VK_SHADER_STAGE_COMPUTE_BIT;
  }
  VkDescriptorSetLayoutCreateInfo dslci{};
  dslci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_LAYOUT_CREATE_INFO;
  dslci.bindingCount = 3;
  dslci.pBindings = bindings;
  VkDescriptorSetLayout dsl = VK_NULL_HANDLE;
  XK_RQ_CHECK(fns.CreateDescriptorSetLayout(device, &dslci, nullptr, &dsl));
  p.set_layout = dsl;
  // Sized for exactly one set with the three bindings: one acceleration structure and two storage
  // buffers. Adding a binding means raising these counts too.
  const VkDescriptorPoolSize sizes[2] = {{VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR, 1},
                                         {VK_DESCRIPTOR_TYPE_STORAGE_BUFFER, 2}};
  VkDescriptorPoolCreateInfo dpci{};
  dpci.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_POOL_CREATE_INFO;
  dpci.maxSets = 1;
  dpci.poolSizeCount = 2;
  dpci.pPoolSizes = sizes;
  VkDescriptorPool pool = VK_NULL_HANDLE;
  XK_RQ_CHECK(fns.CreateDescriptorPool(device, &dpci, nullptr, &pool));
  p.pool = pool;
  VkDescriptorSetAllocateInfo dsai{};
  dsai.sType = VK_STRUCTURE_TYPE_DESCRIPTOR_SET_ALLOCATE_INFO;
  dsai.descriptorPool = pool;
  dsai.descriptorSetCount = 1;
  dsai.pSetLayouts = &dsl;
  // The set is not stored in the pipeline because destroying the pool frees it.
  XK_RQ_CHECK(fns.AllocateDescriptorSets(device, &dsai, &set));

  VkWriteDescriptorSetAccelerationStructureKHR asWrite{};
  asWrite.sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR;
  asWrite.accelerationStructureCount = 1;
  asWrite.pAccelerationStructures = &p.tlas;
  const VkDescriptorBufferInfo rayInfo{rays.buffer, 0, VK_WHOLE_SIZE};
  const VkDescriptorBufferInfo hitInfo{hits.buffer, 0, VK_WHOLE_SIZE};
  VkWriteDescriptorSet writes[3] = {};
  for (uint32_t i = 0; i < 3; ++i) {
    writes[i].sType = VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET;
    writes[i].dstSet = set;
    writes[i].dstBinding = i;
    writes[i].descriptorCount = 1;
    writes[i].descriptorType = types[i];
  }
  // Acceleration structures have no field of their own in the write, so the handle travels in the
  // pNext chain, while the two buffers use pBufferInfo.
  writes[0].pNext = &asWrite;
  writes[1].pBufferInfo = &rayInfo;
  writes[2].pBufferInfo = &hitInfo;
  fns.UpdateDescriptorSets(device, 3, writes, 0, nullptr);
  return Unit{};
}

// Wraps the embedded ray-query shader in a module and builds the compute pipeline around it. It
// reads p.set_layout, so buildDescriptors has to run before it.
Result<Unit> buildComputePipeline(BuildContext& c) {
  RayQueryFns& fns = c.fns;
  VkDevice device = c.device;
  RayQueryPipeline& p = c.p;
  const GfxShaderCode code = gfxShaderCode("ray_query.comp");
  VkShaderModuleCreateInfo smci{};
  smci.sType = VK_STRUCTURE_TYPE_SHADER_MODULE_CREATE_INFO;
  // Vulkan takes the code size in bytes although the code pointer addresses 32-bit words.
  smci.codeSize = code.bytes;
  smci.pCode = code.words;
  VkShaderModule shader = VK_NULL_HANDLE;
  XK_RQ_CHECK(fns.CreateShaderModule(device, &smci, nullptr, &shader));
  p.shader = shader;
  // Four bytes at offset 0 hold the ray count; the CmdPushConstants call must match this stage,
  // offset and size.
  VkPushConstantRange range{VK_SHADER_STAGE_COMPUTE_BIT, 0, 4};
  VkPipelineLayoutCreateInfo plci{};
  plci.sType = VK_STRUCTURE_TYPE_PIPELINE_LAYOUT_CREATE_INFO;
  plci.setLayoutCount = 1;
  plci.pSetLayouts = &p.set_layout;
  plci.pushConstantRangeCount = 1;
  plci.pPushConstantRanges = &range;
  VkPipelineLayout layout = VK_NULL_HANDLE;
  XK_RQ_CHECK(fns.CreatePipelineLayout(device, &plci, nullptr, &layout));
  p.layout = layout;
  VkComputePipelineCreateInfo cpci{};
  cpci.sType = VK_STRUCTURE_TYPE_COMPUTE_PIPELINE_CREATE_INFO;
  cpci.stage.sType = VK_STRUCTURE_TYPE_PIPELINE_SHADER_STAGE_CREATE_INFO;
  cpci.stage.stage = VK_SHADER_STAGE_COMPUTE_BIT;
  cpci.stage.module = shader;
  cpci.stage.pName = "main";
  cpci.layout = layout;
  VkPipeline pipeline = VK_NULL_HANDLE;
  XK_RQ_CHECK(fns.CreateComputePipelines(device, VK_NULL_HANDLE, 1, &cpci, nullptr, &pipeline));
  p.pipeline = pipeline;
  return Unit{};
}

// A global barrier for all memory, naming no buffer; the pipeline stages it applies to are chosen
// where it is recorded.
VkMemoryBarrier memoryBarrier(VkAccessFlags from, VkAccessFlags to) {
  VkMemoryBarrier b{};
  b.sType = VK_STRUCTURE_TYPE_MEMORY_BARRIER;
  b.srcAccessMask = from;
  b.dstAccessMask = to;
  return b;
}

}  // namespace

Result<Unit> buildRayQueryPipeline(RayQueryFns& fns, VkPhysicalDevice phys, uint32_t family,
                                   const std::vector<float>& scene, const std::vector<HostRay>& rays,
                                   uint32_t dispatches, bool reusable, RayQueryPipeline& out) {
  if (auto r = createDevice(fns, phys, family, out); !r) return r;
  BuildContext c{fns, out.device, {}, out};
  fns.GetPhysicalDeviceMemoryProperties(phys, &c.memory);
  // These outlive buildStructures on purpose: the build infos point at the geometries, and the
  // build commands below read them.
  VkAccelerationStructureGeometryKHR blasGeo{}, tlasGeo{};
  VkAccelerationStructureBuildGeometryInfoKHR blasBuild{}, tlasBuild{};
  uint32_t triangles = 0;
  if (auto r = buildStructures(c, scene, blasGeo, tlasGeo, blasBuild, tlasBuild, triangles); !r) return r;

  MappedBuffer rayBuf, hitBuf;
  if (auto r = addBuffer(c, 32ull * rays.size(), kStorage, rayBuf); !r) return r;
  for (size_t i = 0; i < rays.size(); ++i) {
    const HostRay& h = rays[i];
    // The shader record interleaves the limits with the vectors: origin, tmin, direction, tmax.
    // HostRay keeps both limits at the end, so copying it whole would put dx where tmin belongs.
    const float shaderRay[8] = {h.ox, h.oy, h.oz, h.tmin, h.dx, h.dy, h.dz, h.tmax};
    std::memcpy(static_cast<char*>(rayBuf.mapped) + 32 * i, shaderRay, 32);
  }
  if (auto r = addBuffer(c, 16ull * rays.size(), kStorage, hitBuf); !r) return r;
  // Points straight into device-visible memory, so the contents are meaningful only after a
  // submission has finished, and the pointer is valid only until the buffers are freed.
  out.hits = static_cast<const Hit*>(hitBuf.mapped);

  VkDescriptorSet set = VK_NULL_HANDLE;
  if (auto r = buildDescriptors(c, rayBuf, hitBuf, set); !r) return r;
  if (auto r = buildComputePipeline(c); !r) return r;

  VkDevice device = out.device;
  VkCommandPoolCreateInfo cpoolci{};
  cpoolci.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
  cpoolci.queueFamilyIndex = family;
  VkCommandPool cmdPool = VK_NULL_HANDLE;
  XK_RQ_CHECK(fns.CreateCommandPool(device, &cpoolci, nullptr, &cmdPool));
  out.cmd_pool = cmdPool;
  VkCommandBufferAllocateInfo cbai{};
  cbai.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
  cbai.commandPool = cmdPool;
  cbai.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
  cbai.commandBufferCount = 1;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  XK_RQ_CHECK(fns.AllocateCommandBuffers(device, &cbai, &cmd));
  out.cmd = cmd;
  VkCommandBufferBeginInfo cbbi{};
  cbbi.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
  // With the one-time flag the recording may be submitted only once; zero lets the same commands
  // be submitted again after the previous run completes.
  cbbi.flags = reusable ? 0 : VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
  XK_RQ_CHECK(fns.BeginCommandBuffer(cmd, &cbbi));

  // A primitive count followed by zero offsets. The count must not exceed the one given to the
  // size query, so the same triangles value is used for both.
  const VkAccelerationStructureBuildRangeInfoKHR blasRange{triangles, 0, 0, 0};
  const VkAccelerationStructureBuildRangeInfoKHR tlasRange{1, 0, 0, 0};
  const VkAccelerationStructureBuildRangeInfoKHR* blasRanges = &blasRange;
  const VkAccelerationStructureBuildRangeInfoKHR* tlasRanges = &tlasRange;
  fns.CmdBuildAccelerationStructuresKHR(cmd, 1, &blasBuild, &blasRanges);
  // The top-level build reads the bottom level, so that write must finish and become visible
  // first. Without this barrier the two builds could overlap.
  const VkMemoryBarrier built = memoryBarrier(VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR,
                                              VK_ACCESS_ACCELERATION_STRUCTURE_READ_BIT_KHR);
  fns.CmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                         VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR, 0, 1, &built, 0, nullptr, 0, nullptr);
  fns.CmdBuildAccelerationStructuresKHR(cmd, 1, &tlasBuild, &tlasRanges);
  const VkMemoryBarrier readable = memoryBarrier(VK_ACCESS_ACCELERATION_STRUCTURE_WRITE_BIT_KHR, VK_ACCESS_SHADER_READ_BIT);
  fns.CmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_ACCELERATION_STRUCTURE_BUILD_BIT_KHR,
                         VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, 0, 1, &readable, 0, nullptr, 0, nullptr);
  fns.CmdBindPipeline(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, out.pipeline);
  fns.CmdBindDescriptorSets(cmd, VK_PIPELINE_BIND_POINT_COMPUTE, out.layout, 0, 1, &set, 0, nullptr);
  out.ray_count = static_cast<uint32_t>(rays.size());
  fns.CmdPushConstants(cmd, out.layout, VK_SHADER_STAGE_COMPUTE_BIT, 0, 4, &out.ray_count);
  // Rounds up to groups of 64 rays so that a partial group is still dispatched: 64 rays give 1
  // group, 65 give 2, and none give 0. The pushed ray count tells the shader where the real rays
  // end.
  const uint32_t groups = (out.ray_count + 63) / 64;
  // The dispatches share bindings, ray count and group count, so a higher number repeats the work
  // on the same rays and does not split them.
  for (uint32_t i = 0; i < dispatches; ++i) fns.CmdDispatch(cmd, groups, 1, 1);
  if (!reusable) {
    // Waiting on a fence does not by itself make shader writes visible to the host, and neither
    // does coherent memory; this barrier does that for the hit buffer.
    const VkMemoryBarrier toHost = memoryBarrier(VK_ACCESS_SHADER_WRITE_BIT, VK_ACCESS_HOST_READ_BIT);
    fns.CmdPipelineBarrier(cmd, VK_PIPELINE_STAGE_COMPUTE_SHADER_BIT, VK_PIPELINE_STAGE_HOST_BIT, 0, 1, &toHost, 0,
                           nullptr, 0, nullptr);
  }
  XK_RQ_CHECK(fns.EndCommandBuffer(cmd));
  fns.GetDeviceQueue(device, family, 0, &out.queue);
  return Unit{};
}

// Dependents go before what they depend on: the pipeline before its layout, and the acceleration
// structures before the buffers that back them. Destroying a null handle is a no-op in Vulkan, so
// a build that stopped halfway needs no special case. The device must have finished using these
// objects.
void destroyRayQueryPipeline(const RayQueryFns& fns, RayQueryPipeline& p) {
  if (p.device == VK_NULL_HANDLE) return;
  VkDevice device = p.device;
  // A device whose entry points were never resolved has only itself to release.
  if (fns.DestroyPipeline) {
    fns.DestroyPipeline(device, p.pipeline, nullptr);
    fns.DestroyPipelineLayout(device, p.layout, nullptr);
    fns.DestroyShaderModule(device, p.shader, nullptr);
    fns.DestroyDescriptorPool(device, p.pool, nullptr);
    fns.DestroyDescriptorSetLayout(device, p.set_layout, nullptr);
    // Destroying the pool also frees the command buffer allocated from it, just as the descriptor
    // pool takes its set along.
    fns.DestroyCommandPool(device, p.cmd_pool, nullptr);
    fns.DestroyAccelerationStructureKHR(device, p.tlas, nullptr);
    fns.DestroyAccelerationStructureKHR(device, p.blas, nullptr);
    for (const MappedBuffer& b : p.buffers) {
      fns.DestroyBuffer(device, b.buffer, nullptr);
      fns.FreeMemory(device, b.memory, nullptr);
    }
  }
  if (fns.DestroyDevice) fns.DestroyDevice(device, nullptr);
  // Clears the handles and the hits pointer, whose memory is gone; the null device makes a second
  // call return at once.
  p = RayQueryPipeline{};
}

// Needs a completely built pipeline: the recorded command buffer and the queue. The hits can be
// read only when this returns VK_SUCCESS.
VkResult submitRayQuery(const RayQueryFns& fns, const RayQueryPipeline& p, uint64_t bound_ns) {
  VkFenceCreateInfo fci{};
  fci.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
  VkFence fence = VK_NULL_HANDLE;
  VkResult r = fns.CreateFence(p.device, &fci, nullptr, &fence);
  if (r != VK_SUCCESS) return r;
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &p.cmd;
  r = fns.QueueSubmit(p.queue, 1, &submit, fence);
  // Waits only if the submission was accepted, since otherwise nothing would signal the fence. A
  // timeout arrives as an ordinary result and is returned like the others.
  if (r == VK_SUCCESS) r = fns.WaitForFences(p.device, 1, &fence, VK_TRUE, bound_ns);
  fns.DestroyFence(p.device, fence, nullptr);
  return r;
}

}  // namespace xk
