// A fake Vulkan driver with a video encoder, for the encode load's tests: a machine described in
// `FakeVideoMachine` (its devices, queue families, encode capabilities and formats, and which call
// fails), served through `fakeVideoEntry()` as vkGetInstanceProcAddr. It records what the load asks
// of it in `FakeVideoSeen`: the objects still alive, the device's queues, each session's coded size
// and SPS, and every encode submission with its queue, fence, quantiser and rate control. Work
// completes at submission: a fence is signalled when its submission is made (unless the machine
// hangs). Submissions and device waits that overlap on one queue are noted as unsynchronised.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "modules/graphics/video_encode_vulkan.h"

namespace xk::test::fakevenc {

// One queue family as the properties query reports it. codec_ops reaches the caller through the
// chained video properties structure, so a caller that chains none sees the flags and the count
// alone.
struct Family {
  VkQueueFlags flags = 0;
  uint32_t count = 1;
  uint32_t codec_ops = 0;
};

// One physical device. Its position in Machine::gpus is encoded in its handle, see physicalHandle.
struct Gpu {
  VkPhysicalDeviceType type = VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  std::vector<Family> families;
};

// A discrete card with a graphics family and an H.264 encode family of `encode_queues` queues.
inline Gpu encoderCard(uint32_t encode_queues = 1) {
  // Graphics is family 0 and encoding family 1, so with two encode queues their handles are
  // 0x300008 and 0x300009.
  return Gpu{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU,
             {{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT, 1, 0},
              {h264enc::kQueueVideoEncode, encode_queues, h264enc::kCodecOperationEncodeH264}}};
}
// A card whose single family has no encode bit and no codec operations, for a load that must find
// no encoder here.
inline Gpu graphicsOnlyCard() {
  return Gpu{VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU, {{VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_TRANSFER_BIT, 1, 0}}};
}

// The script a test hands to reset, which copies it. Changing the test's own Machine afterwards
// has no effect on the driver; only the flag behind `stop` stays shared, and it must outlive the
// last submission.
struct Machine {
  std::vector<Gpu> gpus{encoderCard()};
  bool validation_layer = true;
  VkExtent2D granularity{16, 16};
  VkExtent2D min_coded{16, 16};
  VkExtent2D max_coded{4096, 4096};
  VkFlags rate_control_modes = h264enc::kRateControlModeDisabled | 0x2;
  // The format query answers with this for encode source images and with dpb_format for the rest.
  // VK_FORMAT_UNDEFINED in either makes that query report no format at all.
  VkFormat src_format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  VkFormat dpb_format = VK_FORMAT_G8_B8R8_2PLANE_420_UNORM;
  std::string missing;            // an entry point answered as absent
  std::string fail_call;          // this call fails ...
  // Counted from 1 for each call name since the last reset. Just that one call fails: with 2, the
  // first succeeds, the second fails and the third succeeds again.
  int fail_at = 1;                // ... at its n-th call ...
  VkResult fail_result = VK_ERROR_OUT_OF_DEVICE_MEMORY;  // ... with this result
  // With 3 here, encodes one to three signal their fences and the fourth and later ones do not.
  uint64_t hang_after_encodes = UINT64_MAX;  // later encode submissions never signal their fence
  // Set once `stop_after_encodes` encodes were submitted from at least `stop_after_cmds` distinct
  // command buffers (each session records its frames into two).
  std::atomic<bool>* stop = nullptr;
  uint64_t stop_after_encodes = 0;
  size_t stop_after_cmds = 0;
};

// Filled in two stages: the Cmd functions write the coding details while the command buffer is
// recorded, and QueueSubmit adds queue, fence and command buffer before storing a copy in
// Seen::encodes.
struct EncodeSubmit {
  VkQueue queue = VK_NULL_HANDLE;
  VkFence fence = VK_NULL_HANDLE;
  VkCommandBuffer cmd = VK_NULL_HANDLE;
  VkExtent2D coded{};
  // Stays at -1 unless the frame chained H.264 picture info with exactly one slice entry.
  int32_t constant_qp = -1;
  bool rate_control_chained = false;  // in the begin-coding info
  VkFlags control = 0;                // coding control flags recorded with this frame
};

// What the load did since the last reset. The driver writes it under State::mu, so a test should
// read it once the load's threads are done, or hold that lock.
struct Seen {
  std::map<std::string, int> calls;
  // An empty set at the end means nothing leaked. Command buffers, queues and physical devices are
  // not entered here.
  std::set<uint64_t> live;  // handles created and not destroyed
  bool layer_asked = false;
  VkPhysicalDevice device_physical = VK_NULL_HANDLE;
  std::map<uint32_t, uint32_t> device_queues;  // family -> queues asked
  std::vector<VkExtent2D> session_extents;
  // These two grow together, one entry each for every parameters object created with a single SPS.
  std::vector<uint32_t> sps_width_mbs_minus1, sps_height_map_units_minus1;
  std::vector<VkQueue> other_submits;  // the upload and each session's preparation
  std::vector<EncodeSubmit> encodes;
  // First four bytes of the mapped memory freed most recently, taken in FreeMemory.
  uint64_t noise_first_word = 0;
  uint64_t staging_bytes = 0;
};

// What has been recorded into a command buffer since its last begin. `encoded` tells QueueSubmit
// whether to log an encode or another submission.
struct CmdRecord {
  bool encoded = false;
  EncodeSubmit frame;
};

// The driver's whole state. `mu` guards everything except the atomics, which accessQueues uses
// without the lock so that overlapping calls can still be noticed.
struct State {
  Machine machine;
  Seen seen;
  std::map<VkFence, bool> fences;
  std::map<VkCommandBuffer, CmdRecord> cmds;
  // Backing bytes of mapped memory. The pointer given out by MapMemory points into the vector, so
  // it holds until the memory is freed or mapped again.
  std::map<VkDeviceMemory, std::vector<uint8_t>> mapped;
  std::set<VkCommandBuffer> encode_cmds;
  // Not set back by reset, so a handle left over from an earlier test cannot match a new object.
  uint64_t next_handle = 0x10000;
  std::mutex mu;
  // Accesses under way per queue, indexed by queueSlot: room for 8 families of 8 queues.
  std::atomic<int> in_queue[64];
  std::atomic<int> idle_waits{0};
  std::atomic<bool> unsynchronised{false};
};

// A static inside an inline function, so every translation unit that includes this header shares
// the same driver.
inline State& state() {
  static State s;
  return s;
}

// Call it before each run, with no driver call in progress: a submission caught in accessQueues
// would subtract from a counter already zeroed here, and the resulting -1 would hide a later
// overlap.
inline void reset(const Machine& machine) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.machine = machine;
  s.seen = Seen{};
  s.fences.clear();
  s.cmds.clear();
  s.mapped.clear();
  s.encode_cmds.clear();
  for (auto& q : s.in_queue) q = 0;
  s.idle_waits = 0;
  s.unsynchronised = false;
}

// Makes a handle value that is unique in the process, starting at 0x10001, and enters it as live
// unless told otherwise. The caller holds the lock.
template <typename H>
H fakeHandle(bool live = true) {
  State& s = state();
  const uint64_t v = ++s.next_handle;
  if (live) s.seen.live.insert(v);
  return reinterpret_cast<H>(static_cast<uintptr_t>(v));
}
// Takes a handle off the live set; the caller holds the lock. A null handle, or one released
// before, matches no entry and changes nothing.
template <typename H>
void fakeRelease(H h) {
  state().seen.live.erase(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(h)));
}

// Counts the call; true when the machine makes this one fail. Hold the lock.
inline bool failsNow(const char* name) {
  State& s = state();
  // Counted even when no failure is planned, so Seen::calls covers each call that goes through
  // XK_FAKE_FAIL, failed ones included.
  const int n = ++s.seen.calls[name];
  return s.machine.fail_call == name && n == s.machine.fail_at;
}

// Returns the first structure of the wanted type in a pNext chain, or null when there is none or
// the chain is empty. The caller casts the result to the type that belongs to that sType.
inline const void* findNext(const void* chain, VkStructureType type) {
  for (auto* p = static_cast<const VkBaseInStructure*>(chain); p; p = p->pNext) {
    if (p->sType == type) return p;
  }
  return nullptr;
}

// The index is added to a base so that card 0 does not become a null handle: card 1 is 0x200001.
// physicalIndex undoes this, and the callers' gpus.at() throws for a handle that names no card.
inline VkPhysicalDevice physicalHandle(size_t i) { return reinterpret_cast<VkPhysicalDevice>(uintptr_t{0x200000 + i}); }
inline size_t physicalIndex(VkPhysicalDevice p) { return reinterpret_cast<uintptr_t>(p) - 0x200000; }
// Family and index are packed eight queues to a family: family 1, index 2 gives 0x30000A. An index
// of 8 or more would run into the next family's handles.
inline VkQueue queueHandle(uint32_t family, uint32_t index) {
  return reinterpret_cast<VkQueue>(uintptr_t{0x300000 + family * 8 + index});
}
// The modulo keeps the slot inside in_queue; family 8 would share its slots with family 0.
inline size_t queueSlot(VkQueue q) { return (reinterpret_cast<uintptr_t>(q) - 0x300000) % 64; }

// Marks a queue access (a submission on `queue`, or a device wait on every queue when null) and
// notes any other access under way at the same time.
inline void accessQueues(VkQueue queue) {
  State& s = state();
  if (queue) {
    auto& slot = s.in_queue[queueSlot(queue)];
    // fetch_add returns the count before this access, so anything above zero is another submission
    // still inside. The flag stays set until reset.
    if (slot.fetch_add(1) > 0 || s.idle_waits.load() > 0) s.unsynchronised = true;
    // Holds the access open for a moment. Without the pause the window would be so short that two
    // unsynchronised threads would rarely be seen to overlap.
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    slot.fetch_sub(1);
  } else {
    // A wait raises its own counter before it reads the slots, while a submission raises its slot
    // before it reads idle_waits. Whichever comes second sees the other, so swapping the order on
    // either side could let both miss the overlap.
    if (s.idle_waits.fetch_add(1) > 0) s.unsynchronised = true;
    for (auto& q : s.in_queue) {
      if (q.load() > 0) s.unsynchronised = true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(50));
    s.idle_waits.fetch_sub(1);
  }
}

// Declares a guard that lasts to the end of the enclosing scope. The mutex is not recursive, so
// the helpers called under it (fakeHandle, fakeRelease, failsNow and the onCreate hooks) must not
// lock it again.
#define XK_FAKE_LOCK std::lock_guard<std::mutex> lock(state().mu)
// Returns from the calling function, so it fits functions returning VkResult. Place it after
// XK_FAKE_LOCK, because it updates the call counts.
#define XK_FAKE_FAIL(name) \
  if (failsNow(name)) return state().machine.fail_result

// Instance level.
inline VKAPI_ATTR VkResult VKAPI_CALL CreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks*,
                                                    VkInstance* out) {
  XK_FAKE_LOCK;
  XK_FAKE_FAIL("vkCreateInstance");
  // Any requested layer is taken for the validation layer. layer_asked is set before the refusal,
  // so a test can tell a load that asked and was refused from one that never asked.
  if (info->enabledLayerCount > 0) {
    state().seen.layer_asked = true;
    if (!state().machine.validation_layer) return VK_ERROR_LAYER_NOT_PRESENT;
  }
  *out = fakeHandle<VkInstance>();
  return VK_SUCCESS;
}
inline VKAPI_ATTR void VKAPI_CALL DestroyInstance(VkInstance h, const VkAllocationCallbacks*) {
  XK_FAKE_LOCK;
  fakeRelease(h);
}
// Vulkan's two-step query: a null array asks for the count, a second call fills at most *n
// entries. A smaller *n shortens the list and still returns VK_SUCCESS.
inline VKAPI_ATTR VkResult VKAPI_CALL EnumeratePhysicalDevices(VkInstance, uint32_t* n, VkPhysicalDevice* out) {
  XK_FAKE_LOCK;
  const auto& gpus = state().machine.gpus;
  if (!out) {
    *n = static_cast<uint32_t>(gpus.size());
    return VK_SUCCESS;
  }
  *n = std::min<uint32_t>(*n, static_cast<uint32_t>(gpus.size()));
  for (uint32_t i = 0; i < *n; ++i) out[i] = physicalHandle(i);
  return VK_SUCCESS;
}
inline VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceProperties(VkPhysicalDevice p, VkPhysicalDeviceProperties* props) {
  XK_FAKE_LOCK;
  *props = VkPhysicalDeviceProperties{};
  props->deviceType = state().machine.gpus.at(physicalIndex(p)).type;
}
inline VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceQueueFamilyProperties2(VkPhysicalDevice p, uint32_t* n,
                                                                         VkQueueFamilyProperties2* out) {
  XK_FAKE_LOCK;
  const auto& families = state().machine.gpus.at(physicalIndex(p)).families;
  if (!out) {
    *n = static_cast<uint32_t>(families.size());
    return;
  }
  *n = std::min<uint32_t>(*n, static_cast<uint32_t>(families.size()));
  for (uint32_t i = 0; i < *n; ++i) {
    // Only flags and queue count are written; the other family properties keep what the caller put
    // there.
    out[i].queueFamilyProperties.queueFlags = families[i].flags;
    out[i].queueFamilyProperties.queueCount = families[i].count;
    for (auto* p2 = static_cast<VkBaseOutStructure*>(out[i].pNext); p2; p2 = p2->pNext) {
      if (p2->sType == VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR) {
        reinterpret_cast<VkQueueFamilyVideoPropertiesKHR*>(p2)->videoCodecOperations = families[i].codec_ops;
      }
    }
  }
}
inline VKAPI_ATTR void VKAPI_CALL GetPhysicalDeviceMemoryProperties(VkPhysicalDevice, VkPhysicalDeviceMemoryProperties* m) {
  *m = VkPhysicalDeviceMemoryProperties{};
  // Type 0 is device local, type 1 is host visible and coherent. The memory requirements reported
  // below carry the type mask 0x3, which admits both.
  m->memoryTypeCount = 2;
  m->memoryTypes[0].propertyFlags = VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT;
  m->memoryTypes[1].propertyFlags = VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT;
  m->memoryHeapCount = 1;
  m->memoryHeaps[0].size = 1ull << 32;
}
inline VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceVideoCapabilitiesKHR(VkPhysicalDevice, const VkVideoProfileInfoKHR* profile,
                                                                           VkVideoCapabilitiesKHR* caps) {
  XK_FAKE_LOCK;
  XK_FAKE_FAIL("vkGetPhysicalDeviceVideoCapabilitiesKHR");
  // Any codec operation but H.264 encoding is refused, and the caller's structure is then left
  // untouched.
  if (profile->videoCodecOperation != static_cast<int>(h264enc::kCodecOperationEncodeH264)) {
    return VK_ERROR_VIDEO_PROFILE_CODEC_NOT_SUPPORTED_KHR;
  }
  const Machine& m = state().machine;
  caps->pictureAccessGranularity = m.granularity;
  caps->minCodedExtent = m.min_coded;
  caps->maxCodedExtent = m.max_coded;
  caps->maxDpbSlots = 16;
  caps->maxActiveReferencePictures = 16;
  // The encode limits go into whichever of the two known structures the caller chained; others in
  // the chain are passed over.
  for (auto* p = static_cast<VkBaseOutStructure*>(caps->pNext); p; p = p->pNext) {
    if (p->sType == h264enc::kEncodeCapabilities) {
      reinterpret_cast<h264enc::VideoEncodeCapabilitiesKHR*>(p)->rateControlModes = m.rate_control_modes;
    }
    if (p->sType == h264enc::kH264Capabilities) {
      reinterpret_cast<h264enc::VideoEncodeH264CapabilitiesKHR*>(p)->maxLevelIdc = STD_VIDEO_H264_LEVEL_IDC_5_1;
    }
  }
  return VK_SUCCESS;
}
inline VKAPI_ATTR VkResult VKAPI_CALL GetPhysicalDeviceVideoFormatPropertiesKHR(VkPhysicalDevice,
                                                                               const VkPhysicalDeviceVideoFormatInfoKHR* info,
                                                                               uint32_t* n, VkVideoFormatPropertiesKHR* out) {
  XK_FAKE_LOCK;
  XK_FAKE_FAIL("vkGetPhysicalDeviceVideoFormatPropertiesKHR");
  const Machine& m = state().machine;
  // Usage with the encode-source bit selects src_format, even when other bits are set too.
  const VkFormat format = (info->imageUsage & h264enc::kImageUsageEncodeSrc) ? m.src_format : m.dpb_format;
  const uint32_t count = format == VK_FORMAT_UNDEFINED ? 0 : 1;
  if (!out) {
    *n = count;
    return VK_SUCCESS;
  }
  *n = std::min(*n, count);
  if (*n) {
    out[0].format = format;
    // Echoes the requested usage and adds transfer-destination, so the load may copy its picture
    // data into the image.
    out[0].imageUsageFlags = info->imageUsage | VK_IMAGE_USAGE_TRANSFER_DST_BIT;
  }
  return VK_SUCCESS;
}
inline VKAPI_ATTR VkResult VKAPI_CALL CreateDebugUtilsMessengerEXT(VkInstance, const VkDebugUtilsMessengerCreateInfoEXT*,
                                                                  const VkAllocationCallbacks*, VkDebugUtilsMessengerEXT* out) {
  XK_FAKE_LOCK;
  *out = fakeHandle<VkDebugUtilsMessengerEXT>();
  return VK_SUCCESS;
}
inline VKAPI_ATTR void VKAPI_CALL DestroyDebugUtilsMessengerEXT(VkInstance, VkDebugUtilsMessengerEXT h, const VkAllocationCallbacks*) {
  XK_FAKE_LOCK;
  fakeRelease(h);
}
inline VKAPI_ATTR VkResult VKAPI_CALL CreateDevice(VkPhysicalDevice p, const VkDeviceCreateInfo* info,
                                                  const VkAllocationCallbacks*, VkDevice* out) {
  XK_FAKE_LOCK;
  XK_FAKE_FAIL("vkCreateDevice");
  state().seen.device_physical = p;
  // Entries are keyed by family, so a second device created in the same run adds to the map or
  // overwrites a family's count.
  for (uint32_t i = 0; i < info->queueCreateInfoCount; ++i) {
    state().seen.device_queues[info->pQueueCreateInfos[i].queueFamilyIndex] = info->pQueueCreateInfos[i].queueCount;
  }
  *out = fakeHandle<VkDevice>();
  return VK_SUCCESS;
}

// Device level.
inline VKAPI_ATTR void VKAPI_CALL DestroyDevice(VkDevice h, const VkAllocationCallbacks*) {
  XK_FAKE_LOCK;
  fakeRelease(h);
}
// The handle is computed from the arguments alone, so no lock is needed and the same queue yields
// the same handle each time. Nothing checks that the family has such a queue.
inline VKAPI_ATTR void VKAPI_CALL GetDeviceQueue(VkDevice, uint32_t family, uint32_t index, VkQueue* out) {
  *out = queueHandle(family, index);
}

// Creation and destruction of the counted objects.
#define XK_FAKE_OBJECT(Name, Info, Handle)                                                                 \
  inline VKAPI_ATTR VkResult VKAPI_CALL Create##Name(VkDevice, const Info* info, const VkAllocationCallbacks*, \
                                                     Handle* out) {                                        \
    XK_FAKE_LOCK;                                                                                          \
    XK_FAKE_FAIL("vkCreate" #Name);                                                                        \
    *out = fakeHandle<Handle>();                                                                           \
    onCreate##Name(info, *out);                                                                            \
    return VK_SUCCESS;                                                                                     \
  }                                                                                                        \
  inline VKAPI_ATTR void VKAPI_CALL Destroy##Name(VkDevice, Handle h, const VkAllocationCallbacks*) {      \
    XK_FAKE_LOCK;                                                                                          \
    fakeRelease(h);                                                                                        \
  }

// The onCreate hooks run under the lock and after the failure check, so a creation that was made
// to fail leaves no record.
inline void onCreateVideoSessionKHR(const VkVideoSessionCreateInfoKHR* info, VkVideoSessionKHR) {
  state().seen.session_extents.push_back(info->maxCodedExtent);
}
// Keeps the picture size from the SPS in units of 16-pixel macroblocks less one: a progressive
// 1920x1088 stream gives 119 and 67. Parameters without exactly one SPS are skipped, which leaves
// the vectors shorter than the number of objects.
inline void onCreateVideoSessionParametersKHR(const VkVideoSessionParametersCreateInfoKHR* info, VkVideoSessionParametersKHR) {
  auto* h264 = static_cast<const h264enc::VideoEncodeH264SessionParametersCreateInfoKHR*>(
      findNext(info->pNext, h264enc::kH264SessionParametersCreateInfo));
  if (h264 && h264->pParametersAddInfo && h264->pParametersAddInfo->stdSPSCount == 1) {
    state().seen.sps_width_mbs_minus1.push_back(h264->pParametersAddInfo->pStdSPSs->pic_width_in_mbs_minus1);
    state().seen.sps_height_map_units_minus1.push_back(h264->pParametersAddInfo->pStdSPSs->pic_height_in_map_units_minus1);
  }
}
inline void onCreateImage(const VkImageCreateInfo*, VkImage) {}
inline void onCreateImageView(const VkImageViewCreateInfo*, VkImageView) {}
inline void onCreateBuffer(const VkBufferCreateInfo* info, VkBuffer) {
  // An exact comparison: a buffer with any further usage bit is not taken for the staging buffer.
  if (info->usage == VK_BUFFER_USAGE_TRANSFER_SRC_BIT) state().seen.staging_bytes = info->size;
}
inline void onCreateQueryPool(const VkQueryPoolCreateInfo*, VkQueryPool) {}
inline void onCreateCommandPool(const VkCommandPoolCreateInfo*, VkCommandPool) {}
// Honours the signalled flag, so a first wait on a fence created that way succeeds without a
// submission.
inline void onCreateFence(const VkFenceCreateInfo* info, VkFence fence) {
  state().fences[fence] = (info->flags & VK_FENCE_CREATE_SIGNALED_BIT) != 0;
}

XK_FAKE_OBJECT(VideoSessionKHR, VkVideoSessionCreateInfoKHR, VkVideoSessionKHR)
XK_FAKE_OBJECT(VideoSessionParametersKHR, VkVideoSessionParametersCreateInfoKHR, VkVideoSessionParametersKHR)
XK_FAKE_OBJECT(Image, VkImageCreateInfo, VkImage)
XK_FAKE_OBJECT(ImageView, VkImageViewCreateInfo, VkImageView)
XK_FAKE_OBJECT(Buffer, VkBufferCreateInfo, VkBuffer)
XK_FAKE_OBJECT(QueryPool, VkQueryPoolCreateInfo, VkQueryPool)
XK_FAKE_OBJECT(CommandPool, VkCommandPoolCreateInfo, VkCommandPool)
XK_FAKE_OBJECT(Fence, VkFenceCreateInfo, VkFence)
#undef XK_FAKE_OBJECT

inline VKAPI_ATTR VkResult VKAPI_CALL GetVideoSessionMemoryRequirementsKHR(VkDevice, VkVideoSessionKHR, uint32_t* n,
                                                                          VkVideoSessionMemoryRequirementsKHR* out) {
  // Each session asks for two bindings of 64 KiB, so the load has to go through more than one
  // binding.
  if (!out) {
    *n = 2;
    return VK_SUCCESS;
  }
  *n = std::min<uint32_t>(*n, 2);
  for (uint32_t i = 0; i < *n; ++i) {
    out[i].memoryBindIndex = i;
    out[i].memoryRequirements = VkMemoryRequirements{65536, 256, 0x3};
  }
  return VK_SUCCESS;
}
inline VKAPI_ATTR VkResult VKAPI_CALL BindVideoSessionMemoryKHR(VkDevice, VkVideoSessionKHR, uint32_t,
                                                               const VkBindVideoSessionMemoryInfoKHR*) {
  XK_FAKE_LOCK;
  XK_FAKE_FAIL("vkBindVideoSessionMemoryKHR");
  return VK_SUCCESS;
}
inline VKAPI_ATTR VkResult VKAPI_CALL AllocateMemory(VkDevice, const VkMemoryAllocateInfo*, const VkAllocationCallbacks*,
                                                    VkDeviceMemory* out) {
  XK_FAKE_LOCK;
  XK_FAKE_FAIL("vkAllocateMemory");
  *out = fakeHandle<VkDeviceMemory>();
  return VK_SUCCESS;
}
inline VKAPI_ATTR void VKAPI_CALL FreeMemory(VkDevice, VkDeviceMemory h, const VkAllocationCallbacks*) {
  XK_FAKE_LOCK;
  auto it = state().mapped.find(h);
  // The bytes must be read before the erase below destroys them. The copy command does nothing
  // here, so this is where the uploaded contents are sampled.
  if (it != state().mapped.end() && it->second.size() >= 4) {
    uint32_t first = 0;
    std::memcpy(&first, it->second.data(), 4);
    state().seen.noise_first_word = first;
  }
  state().mapped.erase(h);
  fakeRelease(h);
}
// A fixed answer whatever the object's size. MapMemory sizes its bytes from its own argument, so a
// mapping may be larger than these 4096.
inline VKAPI_ATTR void VKAPI_CALL GetMemoryRequirements(VkMemoryRequirements* req) { *req = VkMemoryRequirements{4096, 256, 0x3}; }
inline VKAPI_ATTR void VKAPI_CALL GetImageMemoryRequirements(VkDevice, VkImage, VkMemoryRequirements* req) {
  GetMemoryRequirements(req);
}
inline VKAPI_ATTR void VKAPI_CALL GetBufferMemoryRequirements(VkDevice, VkBuffer, VkMemoryRequirements* req) {
  GetMemoryRequirements(req);
}
inline VKAPI_ATTR VkResult VKAPI_CALL BindImageMemory(VkDevice, VkImage, VkDeviceMemory, VkDeviceSize) {
  XK_FAKE_LOCK;
  XK_FAKE_FAIL("vkBindImageMemory");
  return VK_SUCCESS;
}
inline VKAPI_ATTR VkResult VKAPI_CALL BindBufferMemory(VkDevice, VkBuffer, VkDeviceMemory, VkDeviceSize) {
  XK_FAKE_LOCK;
  XK_FAKE_FAIL("vkBindBufferMemory");
  return VK_SUCCESS;
}
inline VKAPI_ATTR VkResult VKAPI_CALL MapMemory(VkDevice, VkDeviceMemory memory, VkDeviceSize, VkDeviceSize size,
                                               VkMemoryMapFlags, void** out) {
  XK_FAKE_LOCK;
  XK_FAKE_FAIL("vkMapMemory");
  auto& bytes = state().mapped[memory];
  // `size` has to be a real byte count: VK_WHOLE_SIZE is the largest 64-bit value, and the vector
  // could not hold it. The offset is ignored, and mapping again starts from zeroed bytes.
  bytes.assign(size, 0);
  *out = bytes.data();
  return VK_SUCCESS;
}
// Leaves the bytes in place, so FreeMemory can still sample them after the load has unmapped.
inline VKAPI_ATTR void VKAPI_CALL UnmapMemory(VkDevice, VkDeviceMemory) {}
inline VKAPI_ATTR void VKAPI_CALL CmdCopyBufferToImage(VkCommandBuffer, VkBuffer, VkImage, VkImageLayout, uint32_t,
                                                      const VkBufferImageCopy*) {}
inline VKAPI_ATTR void VKAPI_CALL CmdResetQueryPool(VkCommandBuffer, VkQueryPool, uint32_t, uint32_t) {}
inline VKAPI_ATTR void VKAPI_CALL CmdBeginQuery(VkCommandBuffer, VkQueryPool, uint32_t, VkQueryControlFlags) {}
inline VKAPI_ATTR void VKAPI_CALL CmdEndQuery(VkCommandBuffer, VkQueryPool, uint32_t) {}
inline VKAPI_ATTR VkResult VKAPI_CALL GetQueryPoolResults(VkDevice, VkQueryPool, uint32_t, uint32_t, size_t size, void* data,
                                                         VkDeviceSize, VkQueryResultFlags) {
  // Every query gives these same two words at once. At most `size` bytes are copied, and a larger
  // buffer keeps its remaining bytes.
  const uint32_t feedback[2] = {0, 1234};
  std::memcpy(data, feedback, std::min(size, sizeof(feedback)));
  return VK_SUCCESS;
}
inline VKAPI_ATTR VkResult VKAPI_CALL AllocateCommandBuffers(VkDevice, const VkCommandBufferAllocateInfo* info,
                                                            VkCommandBuffer* out) {
  XK_FAKE_LOCK;
  XK_FAKE_FAIL("vkAllocateCommandBuffers");
  // Not entered as live: Vulkan frees command buffers together with their pool, so a load that
  // destroys only the pool would otherwise appear to leak them.
  for (uint32_t i = 0; i < info->commandBufferCount; ++i) out[i] = fakeHandle<VkCommandBuffer>(false);
  return VK_SUCCESS;
}
inline VKAPI_ATTR VkResult VKAPI_CALL BeginCommandBuffer(VkCommandBuffer cmd, const VkCommandBufferBeginInfo*) {
  XK_FAKE_LOCK;
  // Forgets the previous recording, so a reused command buffer does not carry over its encode flag
  // or quantiser.
  state().cmds[cmd] = CmdRecord{};
  return VK_SUCCESS;
}
inline VKAPI_ATTR VkResult VKAPI_CALL EndCommandBuffer(VkCommandBuffer) { return VK_SUCCESS; }
inline VKAPI_ATTR VkResult VKAPI_CALL WaitForFences(VkDevice, uint32_t, const VkFence* fences, VkBool32, uint64_t) {
  XK_FAKE_LOCK;
  XK_FAKE_FAIL("vkWaitForFences");
  // Looks at the first fence and answers at once whatever the timeout, so a hang shows up as
  // VK_TIMEOUT without slowing the test. Blocking here would also hold the lock that a submission
  // needs to signal the fence.
  return state().fences[fences[0]] ? VK_SUCCESS : VK_TIMEOUT;
}
inline VKAPI_ATTR VkResult VKAPI_CALL ResetFences(VkDevice, uint32_t, const VkFence* fences) {
  XK_FAKE_LOCK;
  state().fences[fences[0]] = false;
  return VK_SUCCESS;
}
inline VKAPI_ATTR VkResult VKAPI_CALL QueueSubmit(VkQueue queue, uint32_t, const VkSubmitInfo* submit, VkFence fence) {
  // Runs before the lock is taken. Under the lock submissions would queue up behind each other and
  // an overlap could never be seen.
  accessQueues(queue);
  XK_FAKE_LOCK;
  XK_FAKE_FAIL("vkQueueSubmit");
  State& s = state();
  // Reads the first command buffer of the first submit info and no further one.
  const VkCommandBuffer cmd = submit->pCommandBuffers[0];
  CmdRecord& record = s.cmds[cmd];
  bool signal = true;
  if (record.encoded) {
    record.frame.queue = queue;
    record.frame.fence = fence;
    record.frame.cmd = cmd;
    s.seen.encodes.push_back(record.frame);
    // The list already includes this submission, hence <=: with a limit of 0 even the first encode
    // leaves its fence unsignalled.
    signal = s.seen.encodes.size() <= s.machine.hang_after_encodes;
    s.encode_cmds.insert(cmd);
    // Both conditions must hold. With 4 encodes and 4 command buffers, a single session
    // alternating between two buffers never sets the flag; a second session has to submit as well.
    if (s.machine.stop && s.seen.encodes.size() >= s.machine.stop_after_encodes &&
        s.encode_cmds.size() >= s.machine.stop_after_cmds) {
      s.machine.stop->store(true);
    }
  } else {
    s.seen.other_submits.push_back(queue);
  }
  // When the machine hangs the fence is left as it was, so one that the load reset beforehand
  // keeps timing out.
  if (fence && signal) s.fences[fence] = true;
  return VK_SUCCESS;
}
inline VKAPI_ATTR VkResult VKAPI_CALL DeviceWaitIdle(VkDevice) {
  // The null queue marks an access to all queues. Submitted work counts as done already, so there
  // is nothing else to wait for.
  accessQueues(VK_NULL_HANDLE);
  return VK_SUCCESS;
}
inline VKAPI_ATTR void VKAPI_CALL CmdPipelineBarrier2(VkCommandBuffer, const VkDependencyInfo*) {}
inline VKAPI_ATTR void VKAPI_CALL CmdBeginVideoCodingKHR(VkCommandBuffer cmd, const VkVideoBeginCodingInfoKHR* info) {
  XK_FAKE_LOCK;
  // Overwritten by each begin-coding command, so a buffer with several coding scopes keeps the
  // answer of the last one.
  state().cmds[cmd].frame.rate_control_chained = findNext(info->pNext, h264enc::kEncodeRateControlInfo) != nullptr;
}
inline VKAPI_ATTR void VKAPI_CALL CmdControlVideoCodingKHR(VkCommandBuffer cmd, const VkVideoCodingControlInfoKHR* info) {
  XK_FAKE_LOCK;
  state().cmds[cmd].frame.control = info->flags;
}
inline VKAPI_ATTR void VKAPI_CALL CmdEncodeVideoKHR(VkCommandBuffer cmd, const h264enc::VideoEncodeInfoKHR* info) {
  XK_FAKE_LOCK;
  CmdRecord& record = state().cmds[cmd];
  // Marks the buffer as an encode. From here on QueueSubmit logs it in Seen::encodes rather than
  // among the other submissions.
  record.encoded = true;
  record.frame.coded = info->srcPictureResource.codedExtent;
  auto* picture = static_cast<const h264enc::VideoEncodeH264PictureInfoKHR*>(findNext(info->pNext, h264enc::kH264PictureInfo));
  if (picture && picture->naluSliceEntryCount == 1) record.frame.constant_qp = picture->pNaluSliceEntries[0].constantQp;
}
inline VKAPI_ATTR void VKAPI_CALL CmdEndVideoCodingKHR(VkCommandBuffer, const VkVideoEndCodingInfoKHR*) {}

// Declared ahead because the two functions below call lookup, while lookup's table holds their
// addresses.
inline PFN_vkVoidFunction lookup(const char* name);

// The device handle is ignored, as is the instance below, so instance and device functions can be
// fetched through either one.
inline VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetDeviceProcAddr(VkDevice, const char* name) { return lookup(name); }
inline VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL GetInstanceProcAddr(VkInstance, const char* name) { return lookup(name); }

inline PFN_vkVoidFunction lookup(const char* name) {
  {
    // The lock covers just the check of `missing`, which comes before the table so that a function
    // served there can be made to look absent.
    XK_FAKE_LOCK;
    if (state().machine.missing == name) return nullptr;
  }
#define XK_FAKE_ENTRY(fn) {"vk" #fn, reinterpret_cast<PFN_vkVoidFunction>(&fn)}
  // Built once, on the first lookup. XK_FAKE_ENTRY derives the name from the function, so
  // CreateDevice is found as "vkCreateDevice"; a new fake function has to be added here or the
  // load gets null for it.
  static const std::map<std::string, PFN_vkVoidFunction> entries = {
      XK_FAKE_ENTRY(CreateInstance), XK_FAKE_ENTRY(DestroyInstance), XK_FAKE_ENTRY(EnumeratePhysicalDevices),
      XK_FAKE_ENTRY(GetPhysicalDeviceProperties), XK_FAKE_ENTRY(GetPhysicalDeviceQueueFamilyProperties2),
      XK_FAKE_ENTRY(GetPhysicalDeviceMemoryProperties), XK_FAKE_ENTRY(GetPhysicalDeviceVideoCapabilitiesKHR),
      XK_FAKE_ENTRY(GetPhysicalDeviceVideoFormatPropertiesKHR), XK_FAKE_ENTRY(CreateDebugUtilsMessengerEXT),
      XK_FAKE_ENTRY(DestroyDebugUtilsMessengerEXT), XK_FAKE_ENTRY(CreateDevice), XK_FAKE_ENTRY(GetDeviceProcAddr),
      XK_FAKE_ENTRY(GetInstanceProcAddr), XK_FAKE_ENTRY(DestroyDevice), XK_FAKE_ENTRY(GetDeviceQueue),
      XK_FAKE_ENTRY(CreateVideoSessionKHR), XK_FAKE_ENTRY(DestroyVideoSessionKHR),
      XK_FAKE_ENTRY(GetVideoSessionMemoryRequirementsKHR), XK_FAKE_ENTRY(BindVideoSessionMemoryKHR),
      XK_FAKE_ENTRY(CreateVideoSessionParametersKHR), XK_FAKE_ENTRY(DestroyVideoSessionParametersKHR),
      XK_FAKE_ENTRY(AllocateMemory), XK_FAKE_ENTRY(FreeMemory), XK_FAKE_ENTRY(CreateImage), XK_FAKE_ENTRY(DestroyImage),
      XK_FAKE_ENTRY(GetImageMemoryRequirements), XK_FAKE_ENTRY(BindImageMemory), XK_FAKE_ENTRY(CreateImageView),
      XK_FAKE_ENTRY(DestroyImageView), XK_FAKE_ENTRY(CreateBuffer), XK_FAKE_ENTRY(DestroyBuffer),
      XK_FAKE_ENTRY(GetBufferMemoryRequirements), XK_FAKE_ENTRY(BindBufferMemory), XK_FAKE_ENTRY(MapMemory),
      XK_FAKE_ENTRY(UnmapMemory), XK_FAKE_ENTRY(CmdCopyBufferToImage), XK_FAKE_ENTRY(CreateQueryPool),
      XK_FAKE_ENTRY(DestroyQueryPool), XK_FAKE_ENTRY(CmdResetQueryPool), XK_FAKE_ENTRY(CmdBeginQuery),
      XK_FAKE_ENTRY(CmdEndQuery), XK_FAKE_ENTRY(GetQueryPoolResults), XK_FAKE_ENTRY(CreateCommandPool),
      XK_FAKE_ENTRY(DestroyCommandPool), XK_FAKE_ENTRY(AllocateCommandBuffers), XK_FAKE_ENTRY(BeginCommandBuffer),
      XK_FAKE_ENTRY(EndCommandBuffer), XK_FAKE_ENTRY(CreateFence), XK_FAKE_ENTRY(DestroyFence),
      XK_FAKE_ENTRY(WaitForFences), XK_FAKE_ENTRY(ResetFences), XK_FAKE_ENTRY(QueueSubmit), XK_FAKE_ENTRY(DeviceWaitIdle),
      XK_FAKE_ENTRY(CmdPipelineBarrier2), XK_FAKE_ENTRY(CmdBeginVideoCodingKHR), XK_FAKE_ENTRY(CmdControlVideoCodingKHR),
      XK_FAKE_ENTRY(CmdEncodeVideoKHR), XK_FAKE_ENTRY(CmdEndVideoCodingKHR),
  };
#undef XK_FAKE_ENTRY
  auto it = entries.find(name);
  return it == entries.end() ? nullptr : it->second;
}

#undef XK_FAKE_LOCK
#undef XK_FAKE_FAIL

// The one pointer a load needs: every other function, GetDeviceProcAddr included, is reached
// through it.
inline PFN_vkGetInstanceProcAddr entry() { return &GetInstanceProcAddr; }

}  // namespace xk::test::fakevenc
