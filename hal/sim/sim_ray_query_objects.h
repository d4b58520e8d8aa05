// The host's Vulkan objects of a simulated card's ray-query device (sim_ray_query.h), shared by the
// device's calls (sim_ray_query.cpp) and its command execution (sim_ray_query_trace.cpp). Handles
// are the objects' addresses.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vulkan/vulkan.h>

#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_machine.h"
#include "hal/sim/sim_runtime.h"

namespace xk::sim_rq {


inline constexpr uint64_t kNever = std::numeric_limits<uint64_t>::max();
inline constexpr uint64_t kAlign = 256;

inline uint64_t roundUp(uint64_t v, uint64_t a) { return (v + a - 1) / a * a; }

struct HDevice;

struct HMemory {
  uint8_t* data = nullptr;
  uint64_t size = 0;
  ~HMemory() { std::free(data); }
};

struct HBuffer {
  uint64_t size = 0;
  HMemory* memory = nullptr;
  uint64_t offset = 0;
  uint8_t* bytes() const { return memory ? memory->data + offset : nullptr; }
};

// The shader's hit record: primitive, distance, barycentrics.
struct Hit {
  int32_t prim = -1;
  float t = 0, u = 0, v = 0;
};

struct Triangle {
  float a[3], b[3], c[3];
};

struct HAccel;
struct Instance {
  float xf[12];  // row-major 3 x 4
  uint32_t mask = 0;
  const HAccel* blas = nullptr;
};

struct HAccel {
  HBuffer* buffer = nullptr;
  uint64_t offset = 0;
  uint64_t size = 0;
  VkAccelerationStructureTypeKHR type = VK_ACCELERATION_STRUCTURE_TYPE_BOTTOM_LEVEL_KHR;
  bool built = false;
  std::vector<Triangle> triangles;   // bottom level
  std::vector<Instance> instances;   // top level
  uint64_t address() const { return buffer && buffer->memory ? reinterpret_cast<uint64_t>(buffer->bytes() + offset) : 0; }
};

struct HSetLayout {
  std::vector<VkDescriptorSetLayoutBinding> bindings;
};

struct Binding {
  HAccel* accel = nullptr;
  HBuffer* buffer = nullptr;
  uint64_t offset = 0;
  uint64_t range = 0;
};

struct HSet {
  std::map<uint32_t, Binding> bindings;
};

struct HPool {
  uint32_t max_sets = 0;
  std::vector<std::unique_ptr<HSet>> sets;
};

struct HShader {
  bool ray_query = false;
  uint32_t local[3] = {1, 1, 1};
};

struct HPipeline {
  HShader shader;
};

struct HLayout {};

// One recorded command.
struct Command {
  enum Kind { build, barrier, bind_pipeline, bind_set, push, dispatch } kind = barrier;
  // build
  HAccel* dst = nullptr;
  VkGeometryTypeKHR geometry = VK_GEOMETRY_TYPE_TRIANGLES_KHR;
  uint64_t data_address = 0;  // vertices or instances
  uint64_t stride = 12;
  uint32_t max_vertex = 0;
  bool pointers = false;
  VkAccelerationStructureBuildRangeInfoKHR range{};
  // barrier
  VkAccessFlags dst_access = 0;
  // bind / push / dispatch
  HPipeline* pipeline = nullptr;
  HSet* set = nullptr;
  uint32_t push_offset = 0;
  std::vector<uint8_t> push_bytes;
  uint32_t groups[3] = {0, 0, 0};
};

struct HCommandBuffer {
  void* dispatch_word = nullptr;  // a dispatchable handle's first word; unused
  std::vector<Command> commands;
};

struct HCommandPool {
  std::vector<std::unique_ptr<HCommandBuffer>> buffers;
};

struct HFence {
  uint64_t done_ns = 0;  // kNever: waits for a submission that never completes
};

struct HQueue {
  void* dispatch_word = nullptr;
  HDevice* device = nullptr;
};

struct HDevice {
  void* dispatch_word = nullptr;
  int card = -1;
  VkPhysicalDeviceMemoryProperties memory{};
  HQueue queue;
  std::mutex mu;
  uint64_t busy_until_ns = 0;  // kNever once a submission hangs
  std::set<HBuffer*> buffers;  // for device addresses
  std::set<HAccel*> accels;    // for instance references
};

struct Registry {
  std::mutex mu;
  std::map<VkDevice, std::unique_ptr<HDevice>> devices;
  std::map<VkQueue, HDevice*> queues;
  std::map<VkCommandBuffer, HDevice*> command_buffers;
};

inline Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

inline HDevice* dev(VkDevice d) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.devices.find(d);
  return it == r.devices.end() ? nullptr : it->second.get();
}

inline HDevice* devOfQueue(VkQueue q) {
  auto& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  auto it = r.queues.find(q);
  return it == r.queues.end() ? nullptr : it->second;
}

inline SimCard* cardOf(const HDevice& d) {
  SimMachine* machine = simMachine();
  if (!machine || d.card < 0 || static_cast<size_t>(d.card) >= machine->cardCount()) return nullptr;
  return &machine->card(static_cast<size_t>(d.card));
}

inline uint64_t nowNs() {
  SimMachine* machine = simMachine();
  return machine ? machine->clock().nowNs() : 0;
}

inline void sleepUntil(uint64_t t_ns) {
  if (SimMachine* machine = simMachine()) machine->clock().sleepUntilNs(t_ns);
}

// The card's fault accounting for one call: the status to answer (VK_SUCCESS to go on).
inline VkResult enter(const HDevice& d, const char* call, bool* hangs = nullptr) {
  SimCard* card = cardOf(d);
  if (!card) return VK_SUCCESS;
  return static_cast<VkResult>(card->enter(simCallName(call), false, -1, hangs));
}

template <typename H, typename T>
H handle(T* p) {
  return reinterpret_cast<H>(p);
}
template <typename T, typename H>
T* object(H h) {
  return reinterpret_cast<T*>(h);
}

// The bytes at a device address: within one bound buffer of the device, `bytes` long; null otherwise.
inline uint8_t* addressed(const HDevice& d, uint64_t address, uint64_t bytes) {
  for (HBuffer* b : d.buffers) {
    if (!b->memory) continue;
    const uint64_t base = reinterpret_cast<uint64_t>(b->bytes());
    if (address >= base && bytes <= b->size && address - base <= b->size - bytes) return b->bytes() + (address - base);
  }
  return nullptr;
}


// Runs a submitted command buffer on the host: its acceleration-structure builds, and the traces of
// a buffer whose hits the host reads back. Answers its modelled duration in nanoseconds.
uint64_t execute(HDevice& d, const HCommandBuffer& c);

}  // namespace xk::sim_rq
