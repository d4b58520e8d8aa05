/*
 * Serves a set of Vulkan device-level calls in host memory, for devices made by
 * simRayQueryCreateDevice and found by name through simRayQueryProcAddr. A handle is the address
 * of its object, and a shared registry maps devices, queues and command buffers back to their
 * HDevice. Calls that can fail mostly pass through enter() first, so the card can answer with a
 * fault status before anything changes. Cmd calls append Command records; vkQueueSubmit executes
 * them at once and models the time taken by moving the device's busy_until_ns forward. Fences and
 * waits then compare that end time with the machine's clock.
 */
#include "hal/sim/sim_ray_query.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "hal/sim/sim_ray_query_objects.h"
#include "hal/sim/sim_vulkan.h"

namespace xk {
namespace {

using namespace sim_rq;

// ---- the device, memory and buffers ----

VKAPI_ATTR void VKAPI_CALL hDestroyDevice(VkDevice d, const VkAllocationCallbacks*) {
  // Declared outside the locked block so that the device, moved in here, is destroyed after the
  // registry lock is released.
  std::unique_ptr<HDevice> owned;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    auto it = r.devices.find(d);
    if (it == r.devices.end()) return;
    owned = std::move(it->second);
    r.devices.erase(it);
    // The queue is a member of the device, so its address is still good here: erasing the map
    // entry dropped an emptied pointer, not the object.
    r.queues.erase(handle<VkQueue>(&owned->queue));
    // Command buffers are registered by raw device pointer. Entries left behind would let
    // devOfCommands answer a device that is gone.
    for (auto c = r.command_buffers.begin(); c != r.command_buffers.end();) {
      c = c->second == owned.get() ? r.command_buffers.erase(c) : std::next(c);
    }
  }
  simVulkanCount(owned->card, 0, 1);
}

// Family and index are ignored because a device has one queue. It is embedded in the HDevice, so
// the handle lasts as long as the device and needs no destroy call.
VKAPI_ATTR void VKAPI_CALL hGetDeviceQueue(VkDevice d, uint32_t, uint32_t, VkQueue* out) {
  HDevice* h = dev(d);
  *out = h ? handle<VkQueue>(&h->queue) : VK_NULL_HANDLE;
}

VKAPI_ATTR VkResult VKAPI_CALL hCreateBuffer(VkDevice d, const VkBufferCreateInfo* info, const VkAllocationCallbacks*,
                                             VkBuffer* out) {
  HDevice* h = dev(d);
  if (!h) return VK_ERROR_DEVICE_LOST;
  // The fault check comes before the allocation, so a refused call leaves nothing to undo and no
  // count to balance.
  if (VkResult r = enter(*h, "vkCreateBuffer")) return r;
  auto* b = new HBuffer;
  b->size = info->size;
  {
    std::lock_guard<std::mutex> lock(h->mu);
    // addressed() finds the bytes behind a device address by walking this set, so a buffer missing
    // from it could not be reached by address.
    h->buffers.insert(b);
  }
  *out = handle<VkBuffer>(b);
  simVulkanCount(h->card, 1, 0);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL hDestroyBuffer(VkDevice d, VkBuffer buffer, const VkAllocationCallbacks*) {
  HDevice* h = dev(d);
  if (!h || buffer == VK_NULL_HANDLE) return;
  {
    // The buffer leaves the set before it is deleted, since addressed() dereferences each pointer
    // it finds there.
    std::lock_guard<std::mutex> lock(h->mu);
    h->buffers.erase(object<HBuffer>(buffer));
  }
  delete object<HBuffer>(buffer);
  simVulkanCount(h->card, 0, 1);
}

// Builds the memoryTypeBits mask of types that are both host visible and host coherent. With type
// 0 device-local only and type 1 carrying both flags, the result is binary 10. Callers use it both
// to advertise types and to check the one chosen.
uint32_t hostVisibleTypes(const VkPhysicalDeviceMemoryProperties& m) {
  constexpr VkMemoryPropertyFlags kWanted = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  uint32_t bits = 0;
  // The bound of 32 keeps the shift within the width of the mask.
  for (uint32_t i = 0; i < m.memoryTypeCount && i < 32; ++i) {
    if ((m.memoryTypes[i].propertyFlags & kWanted) == kWanted) bits |= 1u << i;
  }
  return bits;
}

VKAPI_ATTR void VKAPI_CALL hGetBufferMemoryRequirements(VkDevice d, VkBuffer buffer, VkMemoryRequirements* out) {
  HDevice* h = dev(d);
  if (!h || !out) return;
  // An empty buffer still asks for one aligned block: size 0 gives 256, and size 300 gives 512.
  out->size = roundUp(std::max<uint64_t>(object<HBuffer>(buffer)->size, 1), kAlign);
  out->alignment = kAlign;
  out->memoryTypeBits = hostVisibleTypes(h->memory);
}

VKAPI_ATTR VkResult VKAPI_CALL hAllocateMemory(VkDevice d, const VkMemoryAllocateInfo* info, const VkAllocationCallbacks*,
                                               VkDeviceMemory* out) {
  HDevice* h = dev(d);
  if (!h) return VK_ERROR_DEVICE_LOST;
  if (VkResult r = enter(*h, "vkAllocateMemory")) return r;
  // The index is tested before the shift, as shifting a 32-bit value by 32 or more is undefined.
  // Only types that hGetBufferMemoryRequirements would offer are accepted: with mask binary 10,
  // index 1 passes and index 0 is refused.
  if (info->memoryTypeIndex >= 32 || !(hostVisibleTypes(h->memory) >> info->memoryTypeIndex & 1u)) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  // std::aligned_alloc wants a size that is a multiple of the alignment, and the minimum of 1
  // avoids a zero-byte request.
  const uint64_t size = roundUp(std::max<uint64_t>(info->allocationSize, 1), kAlign);
  void* data = std::aligned_alloc(kAlign, size);
  if (!data) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  std::memset(data, 0, size);
  auto* m = new HMemory;
  m->data = static_cast<uint8_t*>(data);
  // Keeps the size asked for, not the rounded one, so bind and map are checked against what the
  // caller requested.
  m->size = info->allocationSize;
  *out = handle<VkDeviceMemory>(m);
  simVulkanCount(h->card, 1, 0);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL hFreeMemory(VkDevice d, VkDeviceMemory memory, const VkAllocationCallbacks*) {
  HDevice* h = dev(d);
  if (!h || memory == VK_NULL_HANDLE) return;
  // The HMemory destructor releases the bytes with std::free, which matches std::aligned_alloc.
  // Bound buffers hold a plain pointer to this object, so their bytes must not be used after this.
  delete object<HMemory>(memory);
  simVulkanCount(h->card, 0, 1);
}

VKAPI_ATTR VkResult VKAPI_CALL hBindBufferMemory(VkDevice d, VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize offset) {
  HDevice* h = dev(d);
  if (!h) return VK_ERROR_DEVICE_LOST;
  if (VkResult r = enter(*h, "vkBindBufferMemory")) return r;
  HBuffer* b = object<HBuffer>(buffer);
  HMemory* m = object<HMemory>(memory);
  // Comparing with the space left, rather than adding offset and size, cannot wrap. With 512 bytes
  // of memory and offset 256, a 300-byte buffer is refused because 256 bytes remain.
  if (offset > m->size || b->size > m->size - offset) return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  std::lock_guard<std::mutex> lock(h->mu);
  b->memory = m;
  b->offset = offset;
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL hMapMemory(VkDevice d, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size,
                                          VkMemoryMapFlags, void** out) {
  HDevice* h = dev(d);
  if (!h) return VK_ERROR_DEVICE_LOST;
  if (VkResult r = enter(*h, "vkMapMemory")) return r;
  HMemory* m = object<HMemory>(memory);
  // VK_WHOLE_SIZE is the largest 64-bit value, so it has to skip the size comparison or it would
  // always be refused.
  if (offset > m->size || (size != VK_WHOLE_SIZE && size > m->size - offset)) return VK_ERROR_MEMORY_MAP_FAILED;
  *out = m->data + offset;
  return VK_SUCCESS;
}

// hMapMemory hands out a pointer straight into the allocation, so there is nothing to write back
// or release.
VKAPI_ATTR void VKAPI_CALL hUnmapMemory(VkDevice, VkDeviceMemory) {}

// The device address is the host address of the buffer's first byte, which exists only once memory
// is bound; until then the answer is 0.
VKAPI_ATTR VkDeviceAddress VKAPI_CALL hGetBufferDeviceAddress(VkDevice d, const VkBufferDeviceAddressInfo* info) {
  HDevice* h = dev(d);
  if (!h || !info) return 0;
  HBuffer* b = object<HBuffer>(info->buffer);
  return b->memory ? reinterpret_cast<VkDeviceAddress>(b->bytes()) : 0;
}

// ---- acceleration structures ----

VKAPI_ATTR void VKAPI_CALL hGetAccelerationStructureBuildSizesKHR(VkDevice, VkAccelerationStructureBuildTypeKHR,
                                                                  const VkAccelerationStructureBuildGeometryInfoKHR* info,
                                                                  const uint32_t* max_primitives,
                                                                  VkAccelerationStructureBuildSizesInfoKHR* out) {
  if (!info || !out) return;
  // Both totals start at one block, so even a build without primitives gets a non-zero size. A
  // bottom level of 100 triangles needs 256 + 100 * 36 = 3856 bytes, rounded up to 4096, and
  // scratch of 256 + 800 = 1056, rounded up to 1280.
  uint64_t bytes = kAlign, scratch = kAlign;
  for (uint32_t g = 0; g < info->geometryCount; ++g) {
    // Vulkan lets the caller pass either an array of geometries or an array of pointers to them;
    // pGeometries wins when set.
    const VkAccelerationStructureGeometryKHR& geo = info->pGeometries ? info->pGeometries[g] : *info->ppGeometries[g];
    const uint64_t n = max_primitives ? max_primitives[g] : 0;
    bytes += n * (geo.geometryType == VK_GEOMETRY_TYPE_INSTANCES_KHR ? 64 : sizeof(Triangle));
    scratch += n * 8;
  }
  out->accelerationStructureSize = roundUp(bytes, kAlign);
  out->buildScratchSize = roundUp(scratch, kAlign);
  out->updateScratchSize = 0;
}

VKAPI_ATTR VkResult VKAPI_CALL hCreateAccelerationStructureKHR(VkDevice d, const VkAccelerationStructureCreateInfoKHR* info,
                                                               const VkAllocationCallbacks*,
                                                               VkAccelerationStructureKHR* out) {
  HDevice* h = dev(d);
  if (!h) return VK_ERROR_DEVICE_LOST;
  if (VkResult r = enter(*h, "vkCreateAccelerationStructureKHR")) return r;
  HBuffer* b = object<HBuffer>(info->buffer);
  // The backing buffer must already have memory, since the structure's address is derived from it.
  // The offset must be a multiple of 256, and the last two tests keep the range inside the buffer
  // without an addition that could wrap.
  if (!b || !b->memory || info->offset % kAlign != 0 || info->offset > b->size || info->size > b->size - info->offset) {
    return VK_ERROR_OUT_OF_DEVICE_MEMORY;
  }
  auto* a = new HAccel;
  a->buffer = b;
  a->offset = info->offset;
  a->size = info->size;
  a->type = info->type;
  {
    std::lock_guard<std::mutex> lock(h->mu);
    // Lets command execution match an address held in an instance to a live structure;
    // hDestroyAccelerationStructureKHR takes the entry out again.
    h->accels.insert(a);
  }
  *out = handle<VkAccelerationStructureKHR>(a);
  simVulkanCount(h->card, 1, 0);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL hDestroyAccelerationStructureKHR(VkDevice d, VkAccelerationStructureKHR a,
                                                            const VkAllocationCallbacks*) {
  HDevice* h = dev(d);
  if (!h || a == VK_NULL_HANDLE) return;
  {
    std::lock_guard<std::mutex> lock(h->mu);
    h->accels.erase(object<HAccel>(a));
  }
  // Frees the host object with its triangle and instance lists. The buffer it was placed in
  // belongs to the caller and stays.
  delete object<HAccel>(a);
  simVulkanCount(h->card, 0, 1);
}

VKAPI_ATTR VkDeviceAddress VKAPI_CALL hGetAccelerationStructureDeviceAddressKHR(
    VkDevice, const VkAccelerationStructureDeviceAddressInfoKHR* info) {
  return info && info->accelerationStructure ? object<HAccel>(info->accelerationStructure)->address() : 0;
}

// Records one build command per geometry, so a build with three geometries becomes three commands
// with the same destination. Vertex and instance data are kept as addresses and not read here, so
// they must stay in place until the submission.
VKAPI_ATTR void VKAPI_CALL hCmdBuildAccelerationStructuresKHR(VkCommandBuffer cmd, uint32_t n,
                                                              const VkAccelerationStructureBuildGeometryInfoKHR* infos,
                                                              const VkAccelerationStructureBuildRangeInfoKHR* const* ranges) {
  HCommandBuffer* c = object<HCommandBuffer>(cmd);
  for (uint32_t i = 0; i < n; ++i) {
    const VkAccelerationStructureBuildGeometryInfoKHR& info = infos[i];
    for (uint32_t g = 0; g < info.geometryCount; ++g) {
      const VkAccelerationStructureGeometryKHR& geo = info.pGeometries ? info.pGeometries[g] : *info.ppGeometries[g];
      Command k;
      k.kind = Command::build;
      k.dst = object<HAccel>(info.dstAccelerationStructure);
      k.geometry = geo.geometryType;
      if (geo.geometryType == VK_GEOMETRY_TYPE_TRIANGLES_KHR) {
        k.data_address = geo.geometry.triangles.vertexData.deviceAddress;
        k.stride = geo.geometry.triangles.vertexStride;
        k.max_vertex = geo.geometry.triangles.maxVertex;
      } else {
        k.data_address = geo.geometry.instances.data.deviceAddress;
        k.pointers = geo.geometry.instances.arrayOfPointers == VK_TRUE;
      }
      // The range is copied, so the caller's range arrays may go away once this call returns.
      k.range = ranges[i][g];
      c->commands.push_back(std::move(k));
    }
  }
}

// ---- descriptors, shader and pipeline ----

template <typename T>
VkResult createObject(VkDevice d, const char* call, T* made, void** out) {
  HDevice* h = dev(d);
  if (!h) {
    delete made;
    return VK_ERROR_DEVICE_LOST;
  }
  if (VkResult r = enter(*h, call)) {
    delete made;
    return r;
  }
  *out = made;
  simVulkanCount(h->card, 1, 0);
  return VK_SUCCESS;
}

// T is named by the caller because a handle does not carry its object type, and delete must run
// the right destructor. Nothing is freed for an unknown device or a null handle.
template <typename T, typename H>
void destroyObject(VkDevice d, H handle_value) {
  HDevice* h = dev(d);
  if (!h || handle_value == VK_NULL_HANDLE) return;
  delete object<T>(handle_value);
  simVulkanCount(h->card, 0, 1);
}

VKAPI_ATTR VkResult VKAPI_CALL hCreateDescriptorSetLayout(VkDevice d, const VkDescriptorSetLayoutCreateInfo* info,
                                                          const VkAllocationCallbacks*, VkDescriptorSetLayout* out) {
  auto* l = new HSetLayout;
  // The bindings are copied because the create info need only live for the duration of the call.
  l->bindings.assign(info->pBindings, info->pBindings + info->bindingCount);
  return createObject(d, "vkCreateDescriptorSetLayout", l, reinterpret_cast<void**>(out));
}
VKAPI_ATTR void VKAPI_CALL hDestroyDescriptorSetLayout(VkDevice d, VkDescriptorSetLayout l, const VkAllocationCallbacks*) {
  destroyObject<HSetLayout>(d, l);
}

VKAPI_ATTR VkResult VKAPI_CALL hCreateDescriptorPool(VkDevice d, const VkDescriptorPoolCreateInfo* info,
                                                     const VkAllocationCallbacks*, VkDescriptorPool* out) {
  auto* p = new HPool;
  p->max_sets = info->maxSets;
  return createObject(d, "vkCreateDescriptorPool", p, reinterpret_cast<void**>(out));
}
VKAPI_ATTR void VKAPI_CALL hDestroyDescriptorPool(VkDevice d, VkDescriptorPool p, const VkAllocationCallbacks*) {
  // Deleting the pool also frees the sets allocated from it, as it owns them through unique_ptr;
  // their handles end here.
  destroyObject<HPool>(d, p);
}

VKAPI_ATTR VkResult VKAPI_CALL hAllocateDescriptorSets(VkDevice d, const VkDescriptorSetAllocateInfo* info,
                                                       VkDescriptorSet* out) {
  HDevice* h = dev(d);
  if (!h) return VK_ERROR_DEVICE_LOST;
  if (VkResult r = enter(*h, "vkAllocateDescriptorSets")) return r;
  HPool* pool = object<HPool>(info->descriptorPool);
  // Checked for the whole request before any set is made, so a refusal allocates nothing. A pool
  // of 4 that holds 3 refuses a request for 2.
  if (pool->sets.size() + info->descriptorSetCount > pool->max_sets) return VK_ERROR_OUT_OF_POOL_MEMORY;
  for (uint32_t i = 0; i < info->descriptorSetCount; ++i) {
    // Each set is a separate heap object, so its handle stays valid when the vector grows and
    // moves its pointers.
    pool->sets.push_back(std::make_unique<HSet>());
    out[i] = handle<VkDescriptorSet>(pool->sets.back().get());
  }
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL hUpdateDescriptorSets(VkDevice, uint32_t n, const VkWriteDescriptorSet* writes, uint32_t,
                                                 const VkCopyDescriptorSet*) {
  for (uint32_t i = 0; i < n; ++i) {
    const VkWriteDescriptorSet& w = writes[i];
    // The map creates the binding on its first write; later writes update it in place.
    Binding& b = object<HSet>(w.dstSet)->bindings[w.dstBinding];
    if (w.descriptorType == VK_DESCRIPTOR_TYPE_ACCELERATION_STRUCTURE_KHR) {
      // Acceleration structures are not in the write itself but in an extension struct chained
      // through pNext, so the chain is searched by sType.
      for (auto* next = static_cast<const VkBaseInStructure*>(w.pNext); next; next = next->pNext) {
        if (next->sType != VK_STRUCTURE_TYPE_WRITE_DESCRIPTOR_SET_ACCELERATION_STRUCTURE_KHR) continue;
        auto* as = reinterpret_cast<const VkWriteDescriptorSetAccelerationStructureKHR*>(next);
        if (as->accelerationStructureCount > 0) b.accel = object<HAccel>(as->pAccelerationStructures[0]);
      }
    } else if (w.pBufferInfo) {
      HBuffer* buf = object<HBuffer>(w.pBufferInfo[0].buffer);
      b.buffer = buf;
      // Offset and range are clamped so that the binding never reaches past the buffer. For a
      // 1000-byte buffer at offset 256, VK_WHOLE_SIZE and a range of 2000 both give 744.
      b.offset = std::min(w.pBufferInfo[0].offset, buf->size);
      b.range = w.pBufferInfo[0].range == VK_WHOLE_SIZE ? buf->size - b.offset
                                                        : std::min(w.pBufferInfo[0].range, buf->size - b.offset);
    }
  }
}

// What the host takes from a SPIR-V module: whether it declares ray queries, and its work-group size.
HShader readShader(const uint32_t* words, size_t bytes) {
  HShader info;
  const size_t n = bytes / 4;
  // A module starts with a five-word header whose first word is the SPIR-V magic number. Anything
  // else yields the defaults: no ray queries and a 1 x 1 x 1 work group.
  if (n < 5 || words[0] != 0x07230203u) return info;
  constexpr uint32_t kOpCapability = 17, kOpExecutionMode = 16, kCapabilityRayQuery = 4472, kModeLocalSize = 17;
  for (size_t at = 5; at < n;) {
    // An instruction's first word holds its length in words in the high half and its opcode in the
    // low half. 0x00020011 is two words long with opcode 17, a capability named by the next word.
    const uint32_t count = words[at] >> 16, op = words[at] & 0xFFFFu;
    // A zero length would keep the loop on the same word forever, and a length past the end would
    // read outside the module.
    if (count == 0 || at + count > n) break;
    if (op == kOpCapability && count >= 2 && words[at + 1] == kCapabilityRayQuery) info.ray_query = true;
    if (op == kOpExecutionMode && count >= 6 && words[at + 2] == kModeLocalSize) {
      // The sizes follow the entry point and mode words, hence the offset of 3 and the minimum
      // length of 6. A size of 0 is raised to 1.
      for (int i = 0; i < 3; ++i) info.local[i] = std::max<uint32_t>(words[at + 3 + i], 1);
    }
    at += count;
  }
  return info;
}

VKAPI_ATTR VkResult VKAPI_CALL hCreateShaderModule(VkDevice d, const VkShaderModuleCreateInfo* info,
                                                   const VkAllocationCallbacks*, VkShaderModule* out) {
  // Just the facts readShader extracts are kept; the code words are not stored, so the caller may
  // free them afterwards.
  auto* m = new HShader(readShader(info->pCode, info->codeSize));
  return createObject(d, "vkCreateShaderModule", m, reinterpret_cast<void**>(out));
}
VKAPI_ATTR void VKAPI_CALL hDestroyShaderModule(VkDevice d, VkShaderModule m, const VkAllocationCallbacks*) {
  destroyObject<HShader>(d, m);
}

VKAPI_ATTR VkResult VKAPI_CALL hCreatePipelineLayout(VkDevice d, const VkPipelineLayoutCreateInfo*,
                                                     const VkAllocationCallbacks*, VkPipelineLayout* out) {
  return createObject(d, "vkCreatePipelineLayout", new HLayout, reinterpret_cast<void**>(out));
}
VKAPI_ATTR void VKAPI_CALL hDestroyPipelineLayout(VkDevice d, VkPipelineLayout l, const VkAllocationCallbacks*) {
  destroyObject<HLayout>(d, l);
}

VKAPI_ATTR VkResult VKAPI_CALL hCreateComputePipelines(VkDevice d, VkPipelineCache, uint32_t n,
                                                       const VkComputePipelineCreateInfo* infos,
                                                       const VkAllocationCallbacks*, VkPipeline* out) {
  // All outputs are nulled first, so after a failure partway the failed and later entries are
  // null, while pipelines already made remain for the caller to destroy.
  for (uint32_t i = 0; i < n; ++i) out[i] = VK_NULL_HANDLE;
  for (uint32_t i = 0; i < n; ++i) {
    auto* p = new HPipeline;
    // The shader facts are copied, so the module may be destroyed as soon as its pipelines exist.
    p->shader = *object<HShader>(infos[i].stage.module);
    // The fault check runs once per pipeline, not once per call.
    if (VkResult r = createObject(d, "vkCreateComputePipelines", p, reinterpret_cast<void**>(&out[i]))) return r;
  }
  return VK_SUCCESS;
}
VKAPI_ATTR void VKAPI_CALL hDestroyPipeline(VkDevice d, VkPipeline p, const VkAllocationCallbacks*) {
  destroyObject<HPipeline>(d, p);
}

// ---- command pools and recording ----

VKAPI_ATTR VkResult VKAPI_CALL hCreateCommandPool(VkDevice d, const VkCommandPoolCreateInfo*, const VkAllocationCallbacks*,
                                                  VkCommandPool* out) {
  return createObject(d, "vkCreateCommandPool", new HCommandPool, reinterpret_cast<void**>(out));
}
VKAPI_ATTR void VKAPI_CALL hDestroyCommandPool(VkDevice d, VkCommandPool p, const VkAllocationCallbacks*) {
  if (p == VK_NULL_HANDLE) return;
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    // Unregistered before the pool frees its buffers, so no lookup can find a freed one. The block
    // ends before destroyObject because dev() locks the same non-recursive mutex.
    for (auto& c : object<HCommandPool>(p)->buffers) r.command_buffers.erase(handle<VkCommandBuffer>(c.get()));
  }
  destroyObject<HCommandPool>(d, p);
}

VKAPI_ATTR VkResult VKAPI_CALL hAllocateCommandBuffers(VkDevice d, const VkCommandBufferAllocateInfo* info,
                                                       VkCommandBuffer* out) {
  HDevice* h = dev(d);
  if (!h) return VK_ERROR_DEVICE_LOST;
  // Both dev() and the fault check come before the registry lock below; dev() takes that lock
  // itself and would deadlock under it.
  if (VkResult r = enter(*h, "vkAllocateCommandBuffers")) return r;
  HCommandPool* pool = object<HCommandPool>(info->commandPool);
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  for (uint32_t i = 0; i < info->commandBufferCount; ++i) {
    pool->buffers.push_back(std::make_unique<HCommandBuffer>());
    out[i] = handle<VkCommandBuffer>(pool->buffers.back().get());
    r.command_buffers[out[i]] = h;
  }
  return VK_SUCCESS;
}

// Begin and end receive no device, so the registry supplies it. Null means the buffer was never
// registered, or its pool or device has been destroyed.
HDevice* devOfCommands(VkCommandBuffer c) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.command_buffers.find(c);
  return it == r.command_buffers.end() ? nullptr : it->second;
}

VKAPI_ATTR VkResult VKAPI_CALL hBeginCommandBuffer(VkCommandBuffer c, const VkCommandBufferBeginInfo*) {
  HDevice* h = devOfCommands(c);
  if (!h) return VK_ERROR_DEVICE_LOST;
  if (VkResult r = enter(*h, "vkBeginCommandBuffer")) return r;
  // Beginning again discards the earlier recording; without this a reused buffer would run its old
  // commands too.
  object<HCommandBuffer>(c)->commands.clear();
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL hEndCommandBuffer(VkCommandBuffer c) {
  HDevice* h = devOfCommands(c);
  if (!h) return VK_ERROR_DEVICE_LOST;
  // Recording needs no finishing step, so the call exists for the card's fault accounting.
  return enter(*h, "vkEndCommandBuffer");
}

// Recording calls return void in Vulkan and so cannot report a fault; they append without
// consulting the card.
void record(VkCommandBuffer c, Command k) { object<HCommandBuffer>(c)->commands.push_back(std::move(k)); }

VKAPI_ATTR void VKAPI_CALL hCmdPipelineBarrier(VkCommandBuffer c, VkPipelineStageFlags, VkPipelineStageFlags,
                                               VkDependencyFlags, uint32_t n, const VkMemoryBarrier* barriers,
                                               uint32_t nb, const VkBufferMemoryBarrier* buffer_barriers, uint32_t,
                                               const VkImageMemoryBarrier*) {
  Command k;
  k.kind = Command::barrier;
  // The destination access of memory and buffer barriers is merged into one mask, because
  // execution decides from it whether the host reads results back. Stages and image barriers play
  // no part.
  for (uint32_t i = 0; i < n; ++i) k.dst_access |= barriers[i].dstAccessMask;
  for (uint32_t i = 0; i < nb; ++i) k.dst_access |= buffer_barriers[i].dstAccessMask;
  record(c, std::move(k));
}
VKAPI_ATTR void VKAPI_CALL hCmdBindPipeline(VkCommandBuffer c, VkPipelineBindPoint, VkPipeline p) {
  Command k;
  k.kind = Command::bind_pipeline;
  k.pipeline = object<HPipeline>(p);
  record(c, std::move(k));
}
VKAPI_ATTR void VKAPI_CALL hCmdBindDescriptorSets(VkCommandBuffer c, VkPipelineBindPoint, VkPipelineLayout, uint32_t first,
                                                  uint32_t n, const VkDescriptorSet* sets, uint32_t, const uint32_t*) {
  // Set 0 is the one set that is modelled: a call that starts at a higher index records nothing,
  // and sets after the first are ignored.
  if (first != 0 || n == 0) return;
  Command k;
  k.kind = Command::bind_set;
  k.set = object<HSet>(sets[0]);
  record(c, std::move(k));
}
VKAPI_ATTR void VKAPI_CALL hCmdPushConstants(VkCommandBuffer c, VkPipelineLayout, VkShaderStageFlags, uint32_t offset,
                                             uint32_t size, const void* values) {
  Command k;
  k.kind = Command::push;
  k.push_offset = offset;
  // Copied at record time, as the caller may reuse its memory right after the call.
  k.push_bytes.assign(static_cast<const uint8_t*>(values), static_cast<const uint8_t*>(values) + size);
  record(c, std::move(k));
}
VKAPI_ATTR void VKAPI_CALL hCmdDispatch(VkCommandBuffer c, uint32_t x, uint32_t y, uint32_t z) {
  Command k;
  k.kind = Command::dispatch;
  k.groups[0] = x;
  k.groups[1] = y;
  k.groups[2] = z;
  record(c, std::move(k));
}

// ---- submission, fences and waits ----

VKAPI_ATTR VkResult VKAPI_CALL hQueueSubmit(VkQueue q, uint32_t n, const VkSubmitInfo* submits, VkFence fence) {
  HDevice* h = devOfQueue(q);
  if (!h) return VK_ERROR_DEVICE_LOST;
  bool hangs = false;
  if (VkResult r = enter(*h, "vkQueueSubmit", &hangs)) return r;
  uint64_t duration = 0;
  for (uint32_t i = 0; i < n; ++i) {
    for (uint32_t j = 0; j < submits[i].commandBufferCount; ++j) {
      duration += execute(*h, *object<HCommandBuffer>(submits[i].pCommandBuffers[j]));
    }
  }
  uint64_t done = kNever;
  {
    std::lock_guard<std::mutex> lock(h->mu);
    if (h->busy_until_ns != kNever) {
      // Work queues behind what is already running. At time 1000 with the card busy until 1500, a
      // submission of 200 ends at 1700; on an idle card it would end at 1200.
      const uint64_t start = std::max(nowNs(), h->busy_until_ns);
      // A hang is permanent for the device: once this is kNever the branch is skipped, and later
      // submissions get kNever as their end too.
      h->busy_until_ns = hangs ? kNever : start + duration;
      if (SimCard* card = cardOf(*h)) card->noteBusy(start, hangs ? start + 1 : start + duration);
    }
    done = h->busy_until_ns;
  }
  // Set even when there are no command buffers, in which case the fence signals once earlier work
  // has ended.
  if (fence != VK_NULL_HANDLE) object<HFence>(fence)->done_ns = done;
  return VK_SUCCESS;
}

// Waits for the machine's clock to reach `done_ns` (never, for work that hangs: until the machine
// releases its hangs).
VkResult waitUntil(const HDevice& h, uint64_t done_ns) {
  if (done_ns == kNever) {
    if (SimCard* card = cardOf(h)) card->hangForever();
    return VK_ERROR_DEVICE_LOST;
  }
  sleepUntil(done_ns);
  return VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL hQueueWaitIdle(VkQueue q) {
  HDevice* h = devOfQueue(q);
  if (!h) return VK_ERROR_DEVICE_LOST;
  if (VkResult r = enter(*h, "vkQueueWaitIdle")) return r;
  uint64_t until = 0;
  {
    std::lock_guard<std::mutex> lock(h->mu);
    // The end time is copied so that the wait happens without the lock, leaving other threads free
    // to submit. Work submitted after this point is not waited for.
    until = h->busy_until_ns;
  }
  return waitUntil(*h, until);
}
VKAPI_ATTR VkResult VKAPI_CALL hDeviceWaitIdle(VkDevice d) {
  HDevice* h = dev(d);
  // With one queue, device idle is queue idle, so faults are accounted under vkQueueWaitIdle.
  return h ? hQueueWaitIdle(handle<VkQueue>(&h->queue)) : VK_ERROR_DEVICE_LOST;
}

VKAPI_ATTR VkResult VKAPI_CALL hCreateFence(VkDevice d, const VkFenceCreateInfo* info, const VkAllocationCallbacks*,
                                            VkFence* out) {
  auto* f = new HFence;
  // Time 0 has always been reached, which makes the fence signalled; kNever leaves it unsignalled
  // until a submission sets its end.
  f->done_ns = (info->flags & VK_FENCE_CREATE_SIGNALED_BIT) ? 0 : kNever;
  return createObject(d, "vkCreateFence", f, reinterpret_cast<void**>(out));
}
VKAPI_ATTR void VKAPI_CALL hDestroyFence(VkDevice d, VkFence f, const VkAllocationCallbacks*) { destroyObject<HFence>(d, f); }
VKAPI_ATTR VkResult VKAPI_CALL hResetFences(VkDevice, uint32_t n, const VkFence* fences) {
  for (uint32_t i = 0; i < n; ++i) object<HFence>(fences[i])->done_ns = kNever;
  return VK_SUCCESS;
}
VKAPI_ATTR VkResult VKAPI_CALL hGetFenceStatus(VkDevice, VkFence f) {
  return object<HFence>(f)->done_ns <= nowNs() ? VK_SUCCESS : VK_NOT_READY;
}

// A fence signals when its submission's modelled end is reached on the machine's clock; the wait
// runs out after `timeout` nanoseconds of that clock.
VKAPI_ATTR VkResult VKAPI_CALL hWaitForFences(VkDevice d, uint32_t n, const VkFence* fences, VkBool32 all,
                                              uint64_t timeout) {
  HDevice* h = dev(d);
  if (!h) return VK_ERROR_DEVICE_LOST;
  if (VkResult r = enter(*h, "vkWaitForFences")) return r;
  // Starting values that any fence replaces: the latest end counts when waiting for all, the
  // earliest when waiting for one. Fences ending at 500 and 900 give 900 and 500.
  uint64_t target = all ? 0 : kNever;
  for (uint32_t i = 0; i < n; ++i) {
    const uint64_t t = object<HFence>(fences[i])->done_ns;
    target = all ? std::max(target, t) : std::min(target, t);
  }
  const uint64_t now = nowNs();
  // Saturates instead of wrapping: a timeout of UINT64_MAX added to the current time would
  // otherwise land in the past.
  const uint64_t deadline = timeout >= kNever - now ? kNever : now + timeout;
  // A fence at kNever gets here only with an unlimited deadline and then takes the hang path of
  // waitUntil. With a finite timeout it falls through and times out.
  if (target <= deadline) return waitUntil(*h, target);
  sleepUntil(deadline);
  return VK_TIMEOUT;
}

struct NamedEntry {
  const char* name;
  PFN_vkVoidFunction fn;
};

// Ties the Vulkan name to the function by spelling: XK_HOST(CreateBuffer) gives "vkCreateBuffer"
// and hCreateBuffer. A new call needs its h function and an entry in the table below.
#define XK_HOST(name) {"vk" #name, reinterpret_cast<PFN_vkVoidFunction>(&h##name)}

const std::vector<NamedEntry>& entries() {
  static const std::vector<NamedEntry> table = {
      XK_HOST(DestroyDevice), XK_HOST(GetDeviceQueue), XK_HOST(CreateCommandPool), XK_HOST(DestroyCommandPool),
      XK_HOST(AllocateCommandBuffers), XK_HOST(BeginCommandBuffer), XK_HOST(EndCommandBuffer), XK_HOST(QueueSubmit),
      XK_HOST(QueueWaitIdle), XK_HOST(DeviceWaitIdle), XK_HOST(CreateBuffer), XK_HOST(DestroyBuffer),
      XK_HOST(GetBufferMemoryRequirements), XK_HOST(AllocateMemory), XK_HOST(FreeMemory), XK_HOST(BindBufferMemory),
      XK_HOST(MapMemory), XK_HOST(UnmapMemory), XK_HOST(GetBufferDeviceAddress),
      {"vkGetBufferDeviceAddressKHR", reinterpret_cast<PFN_vkVoidFunction>(&hGetBufferDeviceAddress)},
      XK_HOST(CreateAccelerationStructureKHR), XK_HOST(DestroyAccelerationStructureKHR),
      XK_HOST(GetAccelerationStructureBuildSizesKHR), XK_HOST(CmdBuildAccelerationStructuresKHR),
      XK_HOST(GetAccelerationStructureDeviceAddressKHR), XK_HOST(CreateDescriptorSetLayout),
      XK_HOST(DestroyDescriptorSetLayout), XK_HOST(CreateDescriptorPool), XK_HOST(DestroyDescriptorPool),
      XK_HOST(AllocateDescriptorSets), XK_HOST(UpdateDescriptorSets), XK_HOST(CreateShaderModule),
      XK_HOST(DestroyShaderModule), XK_HOST(CreatePipelineLayout), XK_HOST(DestroyPipelineLayout),
      XK_HOST(CreateComputePipelines), XK_HOST(DestroyPipeline), XK_HOST(CmdBindPipeline),
      XK_HOST(CmdBindDescriptorSets), XK_HOST(CmdPushConstants), XK_HOST(CmdDispatch), XK_HOST(CmdPipelineBarrier),
      XK_HOST(CreateFence), XK_HOST(DestroyFence), XK_HOST(ResetFences), XK_HOST(GetFenceStatus),
      XK_HOST(WaitForFences),
  };
  return table;
}

#undef XK_HOST

}  // namespace

bool simRayQueryRequested(const VkDeviceCreateInfo* info) {
  if (!info) return false;
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
    // One match is enough; the caller need not enable all three extensions.
    for (const char* name : kSimRayQueryExtensions) {
      if (std::strcmp(info->ppEnabledExtensionNames[i], name) == 0) return true;
    }
  }
  return false;
}

VkResult simRayQueryCreateDevice(int card, const VkPhysicalDeviceMemoryProperties& memory, VkDevice* out) {
  auto d = std::make_unique<HDevice>();
  // Set before the fault check, which finds the card through this index.
  d->card = card;
  d->memory = memory;
  d->queue.device = d.get();
  if (VkResult r = enter(*d, "vkCreateDevice")) return r;
  *out = handle<VkDevice>(d.get());
  {
    auto& r = registry();
    std::lock_guard<std::mutex> lock(r.mu);
    // The queue is registered while `d` still owns the device, because the next line moves it
    // away. Both entries go in under one lock, so no thread sees a device without its queue.
    r.queues[handle<VkQueue>(&d->queue)] = d.get();
    r.devices[*out] = std::move(d);
  }
  simVulkanCount(card, 1, 0);
  return VK_SUCCESS;
}

// Looks the handle up by value without dereferencing it, so handles of other Vulkan devices can be
// passed.
bool simRayQueryOwns(VkDevice device) { return dev(device) != nullptr; }

PFN_vkVoidFunction simRayQueryProcAddr(const char* name) {
  if (!name) return nullptr;
  for (const NamedEntry& e : entries()) {
    // The function comes back under a generic pointer type; the caller must cast it to the type of
    // the named call before using it.
    if (std::strcmp(e.name, name) == 0) return e.fn;
  }
  return nullptr;
}

}  // namespace xk
