/*
 * Stands between a Vulkan application and a CPU renderer so that the renderer's one device appears
 * as a physical device for each simulated card. `simVulkanEntry` must run first: it stores the
 * renderer's lookup and hands back one that answers with the wrappers here. Instance wrappers swap
 * a card's handle for the renderer's and overlay the card's identity; device wrappers count
 * objects, ask the card for faults, and turn submissions into busy time on the machine's clock.
 * The maps in `state()` tie handles to records under one mutex, which is released before calls
 * into the renderer.
 */
#include "hal/sim/sim_vulkan.h"

#define VK_NO_PROTOTYPES
#include <vulkan/vulkan.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hal/sim/sim_card.h"
#include "hal/sim/sim_ray_query.h"
#include "hal/sim/sim_runtime.h"
#include "hal/sim/sim_vulkan_copies.h"

namespace xk {
namespace {

// Offered on card devices by `simEnumerateDeviceExtensionProperties` and taken out again by
// `simCreateDevice`, because the wrapper answers it and the renderer does not.
constexpr const char* kPciBusInfo = "VK_EXT_pci_bus_info";

// One card's physical device on one instance. Nothing below the wrapper ever sees this handle.
struct SimPhysicalDevice {
  void* dispatch_word = nullptr;  // a dispatchable handle's first word; unused
  // The CPU renderer's own handle, the same one for each card of an instance. It is what gets
  // passed down in place of the wrapper's handle.
  VkPhysicalDevice real = VK_NULL_HANDLE;
  // Position in the machine's card list, or -1 for the CPU renderer listed as itself. `cardFault`
  // and the busy-time helpers ignore -1.
  int card = -1;
  // Null for the CPU renderer listed as itself, which is how the wrappers know to leave its
  // properties, features and extensions alone. Otherwise it points into the machine's description
  // and does not own it.
  const SimCardSpec* spec = nullptr;
  const struct InstanceFns* fn = nullptr;  // the renderer's, of the instance that listed it
};

// The renderer's entry points for one instance, looked up once in `simCreateInstance`. A pointer
// can be null when the instance did not enable the extension behind it, so the surface and Xlib
// wrappers test theirs before calling.
struct InstanceFns {
  PFN_vkDestroyInstance DestroyInstance = nullptr;
  PFN_vkEnumeratePhysicalDevices EnumeratePhysicalDevices = nullptr;
  PFN_vkGetPhysicalDeviceProperties GetPhysicalDeviceProperties = nullptr;
  PFN_vkGetPhysicalDeviceProperties2 GetPhysicalDeviceProperties2 = nullptr;
  PFN_vkGetPhysicalDeviceFeatures GetPhysicalDeviceFeatures = nullptr;
  PFN_vkGetPhysicalDeviceFeatures2 GetPhysicalDeviceFeatures2 = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties GetPhysicalDeviceQueueFamilyProperties = nullptr;
  PFN_vkGetPhysicalDeviceQueueFamilyProperties2 GetPhysicalDeviceQueueFamilyProperties2 = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties GetPhysicalDeviceMemoryProperties = nullptr;
  PFN_vkGetPhysicalDeviceMemoryProperties2 GetPhysicalDeviceMemoryProperties2 = nullptr;
  PFN_vkGetPhysicalDeviceFormatProperties GetPhysicalDeviceFormatProperties = nullptr;
  PFN_vkGetPhysicalDeviceFormatProperties2 GetPhysicalDeviceFormatProperties2 = nullptr;
  PFN_vkGetPhysicalDeviceImageFormatProperties GetPhysicalDeviceImageFormatProperties = nullptr;
  PFN_vkGetPhysicalDeviceImageFormatProperties2 GetPhysicalDeviceImageFormatProperties2 = nullptr;
  PFN_vkEnumerateDeviceExtensionProperties EnumerateDeviceExtensionProperties = nullptr;
  PFN_vkEnumerateDeviceLayerProperties EnumerateDeviceLayerProperties = nullptr;
  PFN_vkCreateDevice CreateDevice = nullptr;
  PFN_vkGetDeviceProcAddr GetDeviceProcAddr = nullptr;
  PFN_vkGetPhysicalDeviceSurfaceSupportKHR GetPhysicalDeviceSurfaceSupportKHR = nullptr;
  PFN_vkGetPhysicalDeviceSurfaceCapabilitiesKHR GetPhysicalDeviceSurfaceCapabilitiesKHR = nullptr;
  PFN_vkGetPhysicalDeviceSurfaceFormatsKHR GetPhysicalDeviceSurfaceFormatsKHR = nullptr;
  PFN_vkGetPhysicalDeviceSurfacePresentModesKHR GetPhysicalDeviceSurfacePresentModesKHR = nullptr;
  // Kept untyped because the Vulkan headers declare the typed pointer only when Xlib support is
  // switched on; the wrapper casts it at the call.
  PFN_vkVoidFunction GetPhysicalDeviceXlibPresentationSupportKHR = nullptr;
};

// Held by `unique_ptr` in the state's map, so its address stays fixed while other instances come
// and go. The physical devices rely on that, since each points at this record's `fn`.
struct SimInstance {
  InstanceFns fn;
  // Set at the start of the first listing, whether or not that listing finds a device.
  bool listed = false;
  std::vector<VkPhysicalDevice> order;  // what vkEnumeratePhysicalDevices answers
  // Owns the records. A card's handle is the address of its record here, so removing one while the
  // instance lives would leave the application with a dangling handle.
  std::vector<std::unique_ptr<SimPhysicalDevice>> devices;
};

// The real entry points of a device's counted calls.
#define XK_SIM_VK_COUNTED(X)                                                                        \
  X(Buffer, VkBufferCreateInfo, VkBuffer)                                                           \
  X(BufferView, VkBufferViewCreateInfo, VkBufferView)                                               \
  X(Image, VkImageCreateInfo, VkImage)                                                              \
  X(ImageView, VkImageViewCreateInfo, VkImageView)                                                  \
  X(Sampler, VkSamplerCreateInfo, VkSampler)                                                        \
  X(ShaderModule, VkShaderModuleCreateInfo, VkShaderModule)                                         \
  X(PipelineLayout, VkPipelineLayoutCreateInfo, VkPipelineLayout)                                   \
  X(PipelineCache, VkPipelineCacheCreateInfo, VkPipelineCache)                                      \
  X(RenderPass, VkRenderPassCreateInfo, VkRenderPass)                                               \
  X(Framebuffer, VkFramebufferCreateInfo, VkFramebuffer)                                            \
  X(DescriptorSetLayout, VkDescriptorSetLayoutCreateInfo, VkDescriptorSetLayout)                    \
  X(DescriptorPool, VkDescriptorPoolCreateInfo, VkDescriptorPool)                                   \
  X(CommandPool, VkCommandPoolCreateInfo, VkCommandPool)                                            \
  X(Fence, VkFenceCreateInfo, VkFence)                                                              \
  X(Semaphore, VkSemaphoreCreateInfo, VkSemaphore)                                                  \
  X(Event, VkEventCreateInfo, VkEvent)                                                              \
  X(QueryPool, VkQueryPoolCreateInfo, VkQueryPool)                                                  \
  X(SwapchainKHR, VkSwapchainCreateInfoKHR, VkSwapchainKHR)

// Each row of `XK_SIM_VK_COUNTED` becomes a create and destroy pair of pointers here. The same
// table also produces the lookups in `simCreateDevice`, the wrappers and the entries by name, so
// one new row adds an object kind in all four places.
struct DeviceFns {
#define XK_SIM_VK_FIELDS(Name, Info, Handle) \
  PFN_vkCreate##Name Create##Name = nullptr; \
  PFN_vkDestroy##Name Destroy##Name = nullptr;
  // The members below are written out by hand because their calls do not fit the pattern of one
  // create info in, one handle out, or need extra work in their wrappers.
  XK_SIM_VK_COUNTED(XK_SIM_VK_FIELDS)
#undef XK_SIM_VK_FIELDS
  PFN_vkAllocateMemory AllocateMemory = nullptr;
  PFN_vkFreeMemory FreeMemory = nullptr;
  PFN_vkCreateGraphicsPipelines CreateGraphicsPipelines = nullptr;
  PFN_vkCreateComputePipelines CreateComputePipelines = nullptr;
  PFN_vkDestroyPipeline DestroyPipeline = nullptr;
  PFN_vkDestroyDevice DestroyDevice = nullptr;
  PFN_vkGetDeviceQueue GetDeviceQueue = nullptr;
  PFN_vkQueueSubmit QueueSubmit = nullptr;
  PFN_vkQueueWaitIdle QueueWaitIdle = nullptr;
  PFN_vkDeviceWaitIdle DeviceWaitIdle = nullptr;
  PFN_vkWaitForFences WaitForFences = nullptr;
  // Used to find out which fences of a finished wait have really signalled, and handed to the copy
  // tracker for the same kind of question.
  PFN_vkGetFenceStatus GetFenceStatus = nullptr;
  PFN_vkAllocateCommandBuffers AllocateCommandBuffers = nullptr;
  PFN_vkBeginCommandBuffer BeginCommandBuffer = nullptr;
  PFN_vkCmdCopyImageToBuffer CmdCopyImageToBuffer = nullptr;
  PFN_vkCmdCopyBuffer CmdCopyBuffer = nullptr;
  PFN_vkBindBufferMemory BindBufferMemory = nullptr;
  PFN_vkMapMemory MapMemory = nullptr;
  PFN_vkUnmapMemory UnmapMemory = nullptr;
};

// The card is busy from the first submission that is not known complete until the device is seen
// idle or the last such submission's fence signals, on the machine's clock.
struct SimDevice {
  int card = -1;
  VkDevice handle = VK_NULL_HANDLE;
  // The fallback for device calls that have no wrapper here.
  PFN_vkGetDeviceProcAddr real_proc_addr = nullptr;
  DeviceFns fn;
  // Guards `busy_since_ns`, `outstanding`, `pending` and `hung`. `noteCompleted`, `takeSignalled`
  // and `waitsOnHung` each lock it themselves, so none of them may be called with it held.
  std::mutex busy_mutex;
  // Start of the span not yet charged to the card; it has a meaning only while `outstanding` is
  // above zero.
  uint64_t busy_since_ns = 0;
  uint64_t outstanding = 0;  // submissions not seen complete
  std::map<VkFence, uint64_t> pending;  // fence -> submissions it completes
  std::set<VkFence> hung;  // fences of submissions that never complete (the hang fault)
  // Told of buffer binding, memory mapping, recorded copies, submissions and completions, so that
  // it can place the card's wrong copy words in the right memory once the copy is done.
  SimVkCopyFaults copies;
};

// Everything the wrappers find by handle. The mutex guards the maps, but lookups return raw
// pointers that are used after it is released. That holds because Vulkan requires the application
// not to destroy an object while another thread is using it.
struct SimVulkanState {
  std::mutex mutex;
  // The next lookup down, stored by `simVulkanEntry`. Creating an instance and resolving names
  // without a wrapper both go through it.
  PFN_vkGetInstanceProcAddr real = nullptr;
  std::map<VkInstance, std::unique_ptr<SimInstance>> instances;
  std::map<VkPhysicalDevice, SimPhysicalDevice*> physical;  // every listed handle, fake or real
  std::map<VkDevice, std::unique_ptr<SimDevice>> devices;
  std::map<VkQueue, SimDevice*> queues;
  std::map<VkCommandBuffer, SimDevice*> command_buffers;
  // Keyed by card position and not erased with a device, so creations and destructions can still
  // be compared after the device is gone.
  std::map<int, SimVulkanCounts> counts;
};

SimVulkanState& state() {
  static SimVulkanState* s = new SimVulkanState;  // lives as long as any instance may call in
  return *s;
}

// Null for an instance that was not created here or is already destroyed. The record found stays
// valid until `simDestroyInstance` takes it out of the map.
SimInstance* instanceOf(VkInstance instance) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.instances.find(instance);
  return it == s.instances.end() ? nullptr : it->second.get();
}

// The physical device behind a handle the wrapper listed (null for an unknown handle).
SimPhysicalDevice* physicalOf(VkPhysicalDevice handle) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.physical.find(handle);
  return it == s.physical.end() ? nullptr : it->second;
}

// Null for a device without a record here, which includes those made by `simRayQueryCreateDevice`.
// Device wrappers turn null into an error, or into no action when they return nothing.
SimDevice* deviceOf(VkDevice device) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.devices.find(device);
  return it == s.devices.end() ? nullptr : it->second.get();
}

// Takes the state mutex through `simVulkanCount`, so it must be called without that mutex held;
// `std::mutex` cannot be locked twice by one thread.
void count(int card, uint64_t created, uint64_t destroyed) { simVulkanCount(card, created, destroyed); }

// The card's fault accounting for one Vulkan call of its device: the status to answer (VK_SUCCESS to
// go on). With `hangs`, a hang is reported there instead of blocking.
VkResult cardFault(int card, const char* call, bool* hangs = nullptr) {
  SimMachine* machine = simMachine();
  // Without a machine, or for the CPU renderer's -1, there is no card to fail, so the call goes
  // on. The sign is tested before the cast, which would turn -1 into a huge position.
  if (!machine || card < 0 || static_cast<size_t>(card) >= machine->cardCount()) return VK_SUCCESS;
  // The card answers a plain number, which is passed on as a `VkResult`. Zero is `VK_SUCCESS`, so
  // callers can write `if (VkResult fault = ...)` and return at once on anything else.
  return static_cast<VkResult>(machine->card(static_cast<size_t>(card)).enter(simCallName(call), false, -1, hangs));
}

const InstanceFns& fnsOf(const SimPhysicalDevice& pd) { return *pd.fn; }

// ---- global and instance level ----

VKAPI_ATTR VkResult VKAPI_CALL simCreateInstance(const VkInstanceCreateInfo* info, const VkAllocationCallbacks* alloc,
                                                 VkInstance* out) {
  auto& s = state();
  // Vulkan wants `vkCreateInstance` looked up with a null instance, since none exists yet. The
  // other pointers are looked up below with the new instance.
  auto create = reinterpret_cast<PFN_vkCreateInstance>(s.real(VK_NULL_HANDLE, "vkCreateInstance"));
  if (!create) return VK_ERROR_INITIALIZATION_FAILED;
  VkResult r = create(info, alloc, out);
  if (r != VK_SUCCESS) return r;
  auto rec = std::make_unique<SimInstance>();
  VkInstance inst = *out;
// Builds the Vulkan name from the member name and casts to that member's type, so
// `XK_RESOLVE(CreateDevice)` looks up "vkCreateDevice". A misspelt name does not compile, because
// no such member exists.
#define XK_RESOLVE(name) rec->fn.name = reinterpret_cast<decltype(rec->fn.name)>(s.real(inst, "vk" #name))
  XK_RESOLVE(DestroyInstance);
  XK_RESOLVE(EnumeratePhysicalDevices);
  XK_RESOLVE(GetPhysicalDeviceProperties);
  XK_RESOLVE(GetPhysicalDeviceProperties2);
  XK_RESOLVE(GetPhysicalDeviceFeatures);
  XK_RESOLVE(GetPhysicalDeviceFeatures2);
  XK_RESOLVE(GetPhysicalDeviceQueueFamilyProperties);
  XK_RESOLVE(GetPhysicalDeviceQueueFamilyProperties2);
  XK_RESOLVE(GetPhysicalDeviceMemoryProperties);
  XK_RESOLVE(GetPhysicalDeviceMemoryProperties2);
  XK_RESOLVE(GetPhysicalDeviceFormatProperties);
  XK_RESOLVE(GetPhysicalDeviceFormatProperties2);
  XK_RESOLVE(GetPhysicalDeviceImageFormatProperties);
  XK_RESOLVE(GetPhysicalDeviceImageFormatProperties2);
  XK_RESOLVE(EnumerateDeviceExtensionProperties);
  XK_RESOLVE(EnumerateDeviceLayerProperties);
  XK_RESOLVE(CreateDevice);
  XK_RESOLVE(GetDeviceProcAddr);
  XK_RESOLVE(GetPhysicalDeviceSurfaceSupportKHR);
  XK_RESOLVE(GetPhysicalDeviceSurfaceCapabilitiesKHR);
  XK_RESOLVE(GetPhysicalDeviceSurfaceFormatsKHR);
  XK_RESOLVE(GetPhysicalDeviceSurfacePresentModesKHR);
  XK_RESOLVE(GetPhysicalDeviceXlibPresentationSupportKHR);
#undef XK_RESOLVE
  // Locked only now, so that the renderer's creation and lookups ran without the mutex. Other
  // threads can find the instance once it is in the map, with its table complete.
  std::lock_guard<std::mutex> lock(s.mutex);
  s.instances[inst] = std::move(rec);
  return VK_SUCCESS;
}

// Unlinks the record under the mutex and calls the renderer after releasing it. The record is
// moved to a local first, because `rec->fn` supplies the destroy call and must outlive its removal
// from the map.
VKAPI_ATTR void VKAPI_CALL simDestroyInstance(VkInstance instance, const VkAllocationCallbacks* alloc) {
  auto& s = state();
  std::unique_ptr<SimInstance> rec;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.instances.find(instance);
    if (it == s.instances.end()) return;
    rec = std::move(it->second);
    s.instances.erase(it);
    // `order` holds each handle the instance listed, a card's or the renderer's own. Erasing them
    // makes a later use of such a handle answer as unknown instead of reaching a freed record.
    for (VkPhysicalDevice handle : rec->order) {
      auto pit = s.physical.find(handle);
      if (pit != s.physical.end()) s.physical.erase(pit);
    }
  }
  rec->fn.DestroyInstance(instance, alloc);
}

// Lists the cards' devices over the CPU renderer: built once per instance, so handles stay put.
void listDevices(VkInstance instance, SimInstance& rec) {
  if (rec.listed) return;
  // Set before anything can fail, so a failed listing is not tried again and the instance goes on
  // showing no devices. Later calls answer the same handles in the same order.
  rec.listed = true;
  SimMachine* machine = simMachine();
  if (!machine || !rec.fn.EnumeratePhysicalDevices || !rec.fn.GetPhysicalDeviceProperties) return;
  uint32_t n = 0;
  if (rec.fn.EnumeratePhysicalDevices(instance, &n, nullptr) != VK_SUCCESS || n == 0) return;
  std::vector<VkPhysicalDevice> real(n);
  // Only negative codes are errors. `VK_INCOMPLETE` is positive and still fills the array, and the
  // resize that follows trims it to the number written.
  if (rec.fn.EnumeratePhysicalDevices(instance, &n, real.data()) < 0) return;
  real.resize(n);
  VkPhysicalDevice cpu = VK_NULL_HANDLE;
  for (VkPhysicalDevice pd : real) {
    VkPhysicalDeviceProperties p{};
    rec.fn.GetPhysicalDeviceProperties(pd, &p);
    // The first device of CPU type renders for all the cards. Real GPUs of the host are passed
    // over, so results do not depend on the hardware underneath.
    if (p.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) {
      cpu = pd;
      break;
    }
  }
  // Without a CPU renderer nothing could carry out a card's work, so no card is listed.
  if (cpu == VK_NULL_HANDLE) return;
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // When the description asks for it, the renderer is listed as itself, ahead of the cards and
  // under its real handle. Its record keeps `card` at -1 and `spec` null, so calls pass through
  // with no change of identity.
  if (machine->spec().vulkan_cpu_device) {
    auto self = std::make_unique<SimPhysicalDevice>();
    self->real = cpu;
    rec.order.push_back(cpu);
    s.physical[cpu] = self.get();
    self->fn = &rec.fn;
    rec.devices.push_back(std::move(self));
  }
  for (size_t i = 0; i < machine->spec().cards.size(); ++i) {
    const SimCardSpec& card = machine->spec().cards[i];
    // A card without Vulkan is skipped but the index still advances. With cards 0 and 2 enabled,
    // the second card device listed belongs to card 2, and its faults and busy time go there.
    if (!card.vulkan) continue;
    auto pd = std::make_unique<SimPhysicalDevice>();
    pd->real = cpu;
    pd->card = static_cast<int>(i);
    pd->spec = &card;
    // The record's address serves as the handle. It is unique while the instance lives, and
    // `physicalOf` finds it by map lookup, so an unknown handle is not dereferenced.
    auto handle = reinterpret_cast<VkPhysicalDevice>(pd.get());
    rec.order.push_back(handle);
    s.physical[handle] = pd.get();
    pd->fn = &rec.fn;
    rec.devices.push_back(std::move(pd));
  }
}

VKAPI_ATTR VkResult VKAPI_CALL simEnumeratePhysicalDevices(VkInstance instance, uint32_t* count, VkPhysicalDevice* out) {
  SimInstance* rec = instanceOf(instance);
  if (!rec || !count) return VK_ERROR_INITIALIZATION_FAILED;
  listDevices(instance, *rec);
  const uint32_t total = static_cast<uint32_t>(rec->order.size());
  if (!out) {
    *count = total;
    return VK_SUCCESS;
  }
  // The usual Vulkan pattern of two calls: a null array asks for the count, and a short array gets
  // what fits. With three devices and room for two, two are written and the answer is
  // `VK_INCOMPLETE`.
  const uint32_t n = std::min(*count, total);
  std::copy(rec->order.begin(), rec->order.begin() + n, out);
  *count = n;
  return n < total ? VK_INCOMPLETE : VK_SUCCESS;
}

// Overwrites the identity fields and nothing else. Limits and API version remain the renderer's,
// which is right because the renderer is what carries out the work.
void applyIdentity(const SimPhysicalDevice& pd, VkPhysicalDeviceProperties& p) {
  if (!pd.spec) return;
  // The description packs both PCI numbers in one word, vendor in the low half and device in the
  // high half: 0x268410DE splits into vendor 0x10DE and device 0x2684.
  p.vendorID = pd.spec->pci_device_id & 0xFFFFu;
  p.deviceID = pd.spec->pci_device_id >> 16;
  p.deviceType = pd.spec->integrated ? VK_PHYSICAL_DEVICE_TYPE_INTEGRATED_GPU : VK_PHYSICAL_DEVICE_TYPE_DISCRETE_GPU;
  // Clearing the field removes the rest of a longer renderer name, and the copy stops one byte
  // short so the text stays terminated even when a card's name is cut.
  std::memset(p.deviceName, 0, sizeof(p.deviceName));
  std::strncpy(p.deviceName, pd.spec->name.c_str(), sizeof(p.deviceName) - 1);
}

VKAPI_ATTR void VKAPI_CALL simGetPhysicalDeviceProperties(VkPhysicalDevice handle, VkPhysicalDeviceProperties* p) {
  SimPhysicalDevice* pd = physicalOf(handle);
  if (!pd) return;
  // The renderer fills the whole structure first; applied earlier, the card's identity would be
  // overwritten.
  fnsOf(*pd).GetPhysicalDeviceProperties(pd->real, p);
  applyIdentity(*pd, *p);
}

VKAPI_ATTR void VKAPI_CALL simGetPhysicalDeviceProperties2(VkPhysicalDevice handle, VkPhysicalDeviceProperties2* p) {
  SimPhysicalDevice* pd = physicalOf(handle);
  if (!pd || !p) return;
  // The renderer has no PCI address: the card's is filled in here, its record kept out of the
  // renderer's sight and put back into the caller's chain afterwards.
  std::vector<std::pair<VkBaseOutStructure*, VkBaseOutStructure*>> taken;  // (previous, taken)
  VkBaseOutStructure* prev = reinterpret_cast<VkBaseOutStructure*>(p);
  while (prev->pNext) {
    VkBaseOutStructure* next = prev->pNext;
    // A PCI record is taken out only for a card. For the CPU renderer listed as itself the chain
    // goes down as the caller built it.
    if (pd->spec && next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_PCI_BUS_INFO_PROPERTIES_EXT) {
      prev->pNext = next->pNext;
      taken.emplace_back(prev, next);
      // `prev` stays where it is, because its new successor has not been looked at yet and may
      // have to be taken out too.
      continue;
    }
    prev = next;
  }
  fnsOf(*pd).GetPhysicalDeviceProperties2(pd->real, p);
  applyIdentity(*pd, p->properties);
  // Put back last taken first. If A and B followed P directly, both were stored with P as
  // predecessor: restoring B gives P, B, and restoring A then gives P, A, B, the caller's order.
  // Going forwards would swap them.
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    auto* info = reinterpret_cast<VkPhysicalDevicePCIBusInfoPropertiesEXT*>(it->second);
    info->pciDomain = pd->spec->pci_domain;
    info->pciBus = pd->spec->pci_bus;
    info->pciDevice = pd->spec->pci_device;
    info->pciFunction = 0;
    // Links the record to what now follows its predecessor before the predecessor is pointed at
    // it; in the other order the record would point to itself and the rest of the chain would be
    // lost.
    it->second->pNext = it->first->pNext;
    it->first->pNext = it->second;
  }
}

VKAPI_ATTR VkResult VKAPI_CALL simEnumerateDeviceExtensionProperties(VkPhysicalDevice handle, const char* layer,
                                                                     uint32_t* count, VkExtensionProperties* out) {
  SimPhysicalDevice* pd = physicalOf(handle);
  if (!pd || !count) return VK_ERROR_INITIALIZATION_FAILED;
  const InstanceFns& fn = fnsOf(*pd);
  uint32_t n = 0;
  VkResult r = fn.EnumerateDeviceExtensionProperties(pd->real, layer, &n, nullptr);
  if (r != VK_SUCCESS) return r;
  std::vector<VkExtensionProperties> all(n);
  r = fn.EnumerateDeviceExtensionProperties(pd->real, layer, &n, all.data());
  // A positive `VK_INCOMPLETE` is accepted, and the list is cut to the entries really written.
  if (r < 0) return r;
  all.resize(n);
  auto offer = [&all](const char* name) {
    VkExtensionProperties e{};
    std::strncpy(e.extensionName, name, sizeof(e.extensionName) - 1);
    e.specVersion = 1;
    all.push_back(e);
  };
  // Extra extensions are offered only when no layer is named, because a query with a layer name
  // asks for what that layer itself provides.
  if (pd->spec && !layer) offer(kPciBusInfo);
  if (pd->spec && pd->spec->ray_query && !layer) {
    for (const char* name : kSimRayQueryExtensions) offer(name);
  }
  // The total includes the extensions added here, so the count answered to a null array and the
  // later fill agree: ten from the renderer plus the PCI one are reported as eleven.
  const uint32_t total = static_cast<uint32_t>(all.size());
  if (!out) {
    *count = total;
    return VK_SUCCESS;
  }
  const uint32_t k = std::min(*count, total);
  std::copy(all.begin(), all.begin() + k, out);
  *count = k;
  return k < total ? VK_INCOMPLETE : VK_SUCCESS;
}

VKAPI_ATTR VkResult VKAPI_CALL simCreateDevice(VkPhysicalDevice handle, const VkDeviceCreateInfo* info,
                                               const VkAllocationCallbacks* alloc, VkDevice* out) {
  SimPhysicalDevice* pd = physicalOf(handle);
  if (!pd || !info) return VK_ERROR_INITIALIZATION_FAILED;
  const InstanceFns& fn = fnsOf(*pd);
  // A device that asks for ray queries is made elsewhere and gets no `SimDevice` record here.
  // `simGetDeviceProcAddr` recognises such a device and sends its lookups to the ray-query side.
  if (pd->spec && pd->spec->ray_query && simRayQueryRequested(info)) {
    VkPhysicalDeviceMemoryProperties memory{};
    // The new device is given the renderer's memory properties, the same memory types and heaps
    // the application sees when it queries this physical device.
    fn.GetPhysicalDeviceMemoryProperties(pd->real, &memory);
    return simRayQueryCreateDevice(pd->card, memory, out);
  }
  // Asked before the renderer is called, so an injected failure leaves no real device behind to
  // destroy.
  if (VkResult fault = cardFault(pd->card, "vkCreateDevice")) return fault;
  VkDeviceCreateInfo copy = *info;
  std::vector<const char*> extensions;
  for (uint32_t i = 0; i < info->enabledExtensionCount; ++i) {
    // Vulkan refuses to create a device with an extension the implementation lacks, so the one
    // provided by the wrapper is filtered out. `extensions` must live until `CreateDevice`
    // returns, since the copied info points into it.
    if (pd->spec && std::strcmp(info->ppEnabledExtensionNames[i], kPciBusInfo) == 0) continue;
    extensions.push_back(info->ppEnabledExtensionNames[i]);
  }
  copy.enabledExtensionCount = static_cast<uint32_t>(extensions.size());
  copy.ppEnabledExtensionNames = extensions.empty() ? nullptr : extensions.data();
  VkResult r = fn.CreateDevice(pd->real, &copy, alloc, out);
  if (r != VK_SUCCESS) return r;
  auto dev = std::make_unique<SimDevice>();
  dev->card = pd->card;
  dev->real_proc_addr = fn.GetDeviceProcAddr;
  VkDevice d = *out;
  // Device-level lookup gives pointers tied to this one device, which is why each `SimDevice`
  // keeps its own table instead of sharing one per instance.
  auto resolve = [&](const char* n) { return fn.GetDeviceProcAddr(d, n); };
#define XK_SIM_VK_RESOLVE(Name, Info, Handle)                                                       \
  dev->fn.Create##Name = reinterpret_cast<PFN_vkCreate##Name>(resolve("vkCreate" #Name));        \
  dev->fn.Destroy##Name = reinterpret_cast<PFN_vkDestroy##Name>(resolve("vkDestroy" #Name));
  XK_SIM_VK_COUNTED(XK_SIM_VK_RESOLVE)
#undef XK_SIM_VK_RESOLVE
  dev->fn.AllocateMemory = reinterpret_cast<PFN_vkAllocateMemory>(resolve("vkAllocateMemory"));
  dev->fn.FreeMemory = reinterpret_cast<PFN_vkFreeMemory>(resolve("vkFreeMemory"));
  dev->fn.CreateGraphicsPipelines = reinterpret_cast<PFN_vkCreateGraphicsPipelines>(resolve("vkCreateGraphicsPipelines"));
  dev->fn.CreateComputePipelines = reinterpret_cast<PFN_vkCreateComputePipelines>(resolve("vkCreateComputePipelines"));
  dev->fn.DestroyPipeline = reinterpret_cast<PFN_vkDestroyPipeline>(resolve("vkDestroyPipeline"));
  dev->fn.DestroyDevice = reinterpret_cast<PFN_vkDestroyDevice>(resolve("vkDestroyDevice"));
  dev->fn.GetDeviceQueue = reinterpret_cast<PFN_vkGetDeviceQueue>(resolve("vkGetDeviceQueue"));
  dev->fn.QueueSubmit = reinterpret_cast<PFN_vkQueueSubmit>(resolve("vkQueueSubmit"));
  dev->fn.QueueWaitIdle = reinterpret_cast<PFN_vkQueueWaitIdle>(resolve("vkQueueWaitIdle"));
  dev->fn.DeviceWaitIdle = reinterpret_cast<PFN_vkDeviceWaitIdle>(resolve("vkDeviceWaitIdle"));
  dev->fn.WaitForFences = reinterpret_cast<PFN_vkWaitForFences>(resolve("vkWaitForFences"));
  dev->fn.GetFenceStatus = reinterpret_cast<PFN_vkGetFenceStatus>(resolve("vkGetFenceStatus"));
  dev->fn.AllocateCommandBuffers = reinterpret_cast<PFN_vkAllocateCommandBuffers>(resolve("vkAllocateCommandBuffers"));
  dev->fn.BeginCommandBuffer = reinterpret_cast<PFN_vkBeginCommandBuffer>(resolve("vkBeginCommandBuffer"));
  dev->fn.CmdCopyImageToBuffer = reinterpret_cast<PFN_vkCmdCopyImageToBuffer>(resolve("vkCmdCopyImageToBuffer"));
  dev->fn.CmdCopyBuffer = reinterpret_cast<PFN_vkCmdCopyBuffer>(resolve("vkCmdCopyBuffer"));
  dev->fn.BindBufferMemory = reinterpret_cast<PFN_vkBindBufferMemory>(resolve("vkBindBufferMemory"));
  dev->fn.MapMemory = reinterpret_cast<PFN_vkMapMemory>(resolve("vkMapMemory"));
  dev->fn.UnmapMemory = reinterpret_cast<PFN_vkUnmapMemory>(resolve("vkUnmapMemory"));
  dev->handle = *out;
  // Kept aside because `dev` is moved into the map below and is null by the time the creation is
  // counted.
  const int card = dev->card;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.devices[d] = std::move(dev);
  }
  // The device itself counts as one created object, matched in `simDestroyDevice`. The block above
  // has ended and released the state mutex, which `count` takes again.
  count(card, 1, 0);
  return VK_SUCCESS;
}

VKAPI_ATTR void VKAPI_CALL simGetPhysicalDeviceFeatures(VkPhysicalDevice h, VkPhysicalDeviceFeatures* f) {
  // An unknown handle leaves the caller's structure untouched, as the call has no way to report an
  // error.
  if (auto* pd = physicalOf(h)) fnsOf(*pd).GetPhysicalDeviceFeatures(pd->real, f);
}
// The renderer answers its own features; a card's ray-query features are filled in here, their
// records kept out of the renderer's sight and put back into the caller's chain afterwards.
VKAPI_ATTR void VKAPI_CALL simGetPhysicalDeviceFeatures2(VkPhysicalDevice h, VkPhysicalDeviceFeatures2* f) {
  auto* pd = physicalOf(h);
  if (!pd || !f) return;
  std::vector<std::pair<VkBaseOutStructure*, VkBaseOutStructure*>> taken;  // (previous, taken)
  VkBaseOutStructure* prev = reinterpret_cast<VkBaseOutStructure*>(f);
  while (prev->pNext) {
    VkBaseOutStructure* next = prev->pNext;
    // The taking out and putting back follow the same scheme as in
    // `simGetPhysicalDeviceProperties2`, here for two kinds of record, which may both be in the
    // chain.
    if (pd->spec && (next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR ||
                     next->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_ACCELERATION_STRUCTURE_FEATURES_KHR)) {
      prev->pNext = next->pNext;
      taken.emplace_back(prev, next);
      continue;
    }
    prev = next;
  }
  fnsOf(*pd).GetPhysicalDeviceFeatures2(pd->real, f);
  // Both features follow the card's single `ray_query` setting. For a card without it the records
  // are still taken out and answered with false, whatever the renderer supports.
  const VkBool32 offered = pd->spec && pd->spec->ray_query ? VK_TRUE : VK_FALSE;
  for (auto it = taken.rbegin(); it != taken.rend(); ++it) {
    if (it->second->sType == VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_RAY_QUERY_FEATURES_KHR) {
      reinterpret_cast<VkPhysicalDeviceRayQueryFeaturesKHR*>(it->second)->rayQuery = offered;
    } else {
      auto* as = reinterpret_cast<VkPhysicalDeviceAccelerationStructureFeaturesKHR*>(it->second);
      as->accelerationStructure = offered;
      // Only the basic acceleration structure feature is offered; the optional ones are written as
      // false so that the caller does not read leftover values.
      as->accelerationStructureCaptureReplay = VK_FALSE;
      as->accelerationStructureIndirectBuild = VK_FALSE;
      as->accelerationStructureHostCommands = VK_FALSE;
      as->descriptorBindingAccelerationStructureUpdateAfterBind = VK_FALSE;
    }
    it->second->pNext = it->first->pNext;
    it->first->pNext = it->second;
  }
}
// This and the next queries only swap the handle. The renderer does not know a card's handle and
// would treat the record behind it as its own object.
VKAPI_ATTR void VKAPI_CALL simGetPhysicalDeviceQueueFamilyProperties(VkPhysicalDevice h, uint32_t* n,
                                                                      VkQueueFamilyProperties* q) {
  if (auto* pd = physicalOf(h)) fnsOf(*pd).GetPhysicalDeviceQueueFamilyProperties(pd->real, n, q);
}
VKAPI_ATTR void VKAPI_CALL simGetPhysicalDeviceQueueFamilyProperties2(VkPhysicalDevice h, uint32_t* n,
                                                                       VkQueueFamilyProperties2* q) {
  if (auto* pd = physicalOf(h)) fnsOf(*pd).GetPhysicalDeviceQueueFamilyProperties2(pd->real, n, q);
}
VKAPI_ATTR void VKAPI_CALL simGetPhysicalDeviceMemoryProperties(VkPhysicalDevice h, VkPhysicalDeviceMemoryProperties* m) {
  if (auto* pd = physicalOf(h)) fnsOf(*pd).GetPhysicalDeviceMemoryProperties(pd->real, m);
}
VKAPI_ATTR void VKAPI_CALL simGetPhysicalDeviceMemoryProperties2(VkPhysicalDevice h, VkPhysicalDeviceMemoryProperties2* m) {
  if (auto* pd = physicalOf(h)) fnsOf(*pd).GetPhysicalDeviceMemoryProperties2(pd->real, m);
}
VKAPI_ATTR void VKAPI_CALL simGetPhysicalDeviceFormatProperties(VkPhysicalDevice h, VkFormat f, VkFormatProperties* p) {
  if (auto* pd = physicalOf(h)) fnsOf(*pd).GetPhysicalDeviceFormatProperties(pd->real, f, p);
}
VKAPI_ATTR void VKAPI_CALL simGetPhysicalDeviceFormatProperties2(VkPhysicalDevice h, VkFormat f, VkFormatProperties2* p) {
  if (auto* pd = physicalOf(h)) fnsOf(*pd).GetPhysicalDeviceFormatProperties2(pd->real, f, p);
}
VKAPI_ATTR VkResult VKAPI_CALL simGetPhysicalDeviceImageFormatProperties(VkPhysicalDevice h, VkFormat f, VkImageType t,
                                                                         VkImageTiling tl, VkImageUsageFlags u,
                                                                         VkImageCreateFlags c, VkImageFormatProperties* p) {
  auto* pd = physicalOf(h);
  // Unlike the queries without a result, these can report an unknown handle, and do so without
  // calling the renderer.
  return pd ? fnsOf(*pd).GetPhysicalDeviceImageFormatProperties(pd->real, f, t, tl, u, c, p) : VK_ERROR_INITIALIZATION_FAILED;
}
VKAPI_ATTR VkResult VKAPI_CALL simGetPhysicalDeviceImageFormatProperties2(VkPhysicalDevice h,
                                                                          const VkPhysicalDeviceImageFormatInfo2* i,
                                                                          VkImageFormatProperties2* p) {
  auto* pd = physicalOf(h);
  return pd ? fnsOf(*pd).GetPhysicalDeviceImageFormatProperties2(pd->real, i, p) : VK_ERROR_INITIALIZATION_FAILED;
}
VKAPI_ATTR VkResult VKAPI_CALL simEnumerateDeviceLayerProperties(VkPhysicalDevice h, uint32_t* n, VkLayerProperties* p) {
  auto* pd = physicalOf(h);
  return pd ? fnsOf(*pd).EnumerateDeviceLayerProperties(pd->real, n, p) : VK_ERROR_INITIALIZATION_FAILED;
}
VKAPI_ATTR VkResult VKAPI_CALL simGetPhysicalDeviceSurfaceSupportKHR(VkPhysicalDevice h, uint32_t family,
                                                                     VkSurfaceKHR surface, VkBool32* out) {
  auto* pd = physicalOf(h);
  // The pointer is null when the instance was created without the surface extension. The surface
  // queries all answer a lost surface then, which an application already has to handle.
  if (!pd || !fnsOf(*pd).GetPhysicalDeviceSurfaceSupportKHR) return VK_ERROR_SURFACE_LOST_KHR;
  return fnsOf(*pd).GetPhysicalDeviceSurfaceSupportKHR(pd->real, family, surface, out);
}
VKAPI_ATTR VkResult VKAPI_CALL simGetPhysicalDeviceSurfaceCapabilitiesKHR(VkPhysicalDevice h, VkSurfaceKHR surface,
                                                                          VkSurfaceCapabilitiesKHR* out) {
  auto* pd = physicalOf(h);
  if (!pd || !fnsOf(*pd).GetPhysicalDeviceSurfaceCapabilitiesKHR) return VK_ERROR_SURFACE_LOST_KHR;
  return fnsOf(*pd).GetPhysicalDeviceSurfaceCapabilitiesKHR(pd->real, surface, out);
}
VKAPI_ATTR VkResult VKAPI_CALL simGetPhysicalDeviceSurfaceFormatsKHR(VkPhysicalDevice h, VkSurfaceKHR surface,
                                                                     uint32_t* n, VkSurfaceFormatKHR* out) {
  auto* pd = physicalOf(h);
  if (!pd || !fnsOf(*pd).GetPhysicalDeviceSurfaceFormatsKHR) return VK_ERROR_SURFACE_LOST_KHR;
  return fnsOf(*pd).GetPhysicalDeviceSurfaceFormatsKHR(pd->real, surface, n, out);
}
VKAPI_ATTR VkResult VKAPI_CALL simGetPhysicalDeviceSurfacePresentModesKHR(VkPhysicalDevice h, VkSurfaceKHR surface,
                                                                          uint32_t* n, VkPresentModeKHR* out) {
  auto* pd = physicalOf(h);
  if (!pd || !fnsOf(*pd).GetPhysicalDeviceSurfacePresentModesKHR) return VK_ERROR_SURFACE_LOST_KHR;
  return fnsOf(*pd).GetPhysicalDeviceSurfacePresentModesKHR(pd->real, surface, n, out);
}
using XlibPresentationSupport = VkBool32(VKAPI_PTR*)(VkPhysicalDevice, uint32_t, void*, unsigned long);
// The display is a plain pointer and the visual an `unsigned long`, as Xlib defines them, so the
// call can be forwarded without including the Xlib headers.
VKAPI_ATTR VkBool32 VKAPI_CALL simGetPhysicalDeviceXlibPresentationSupportKHR(VkPhysicalDevice h, uint32_t family,
                                                                              void* display, unsigned long visual) {
  auto* pd = physicalOf(h);
  if (!pd || !fnsOf(*pd).GetPhysicalDeviceXlibPresentationSupportKHR) return VK_FALSE;
  auto fn = reinterpret_cast<XlibPresentationSupport>(fnsOf(*pd).GetPhysicalDeviceXlibPresentationSupportKHR);
  return fn(pd->real, family, display, visual);
}

// ---- device level: counted creations and destructions ----

#define XK_SIM_VK_WRAP(Name, Info, Handle)                                                                  \
  VKAPI_ATTR VkResult VKAPI_CALL simCreate##Name(VkDevice d, const Info* info, const VkAllocationCallbacks* a, \
                                                 Handle* out) {                                             \
    SimDevice* dev = deviceOf(d);                                                                           \
    if (!dev || !dev->fn.Create##Name) return VK_ERROR_INITIALIZATION_FAILED;                               \
    if (VkResult fault = cardFault(dev->card, "vkCreate" #Name)) return fault;                              \
    VkResult r = dev->fn.Create##Name(d, info, a, out);                                                     \
    if (r == VK_SUCCESS) count(dev->card, 1, 0);                                                            \
    return r;                                                                                               \
  }                                                                                                         \
  VKAPI_ATTR void VKAPI_CALL simDestroy##Name(VkDevice d, Handle h, const VkAllocationCallbacks* a) {        \
    SimDevice* dev = deviceOf(d);                                                                           \
    if (!dev || !dev->fn.Destroy##Name) return;                                                             \
    if (h != VK_NULL_HANDLE) count(dev->card, 0, 1);                                                        \
    dev->fn.Destroy##Name(d, h, a);                                                                         \
  }
// Writes a create and a destroy wrapper for each row. Creation asks the card for a fault first and
// counts only if the renderer succeeds. Destruction skips a null handle in the count, since Vulkan
// allows destroying null, but still passes it on. Both numbers therefore refer to real objects,
// and a difference between them is what the application has not released.
XK_SIM_VK_COUNTED(XK_SIM_VK_WRAP)
#undef XK_SIM_VK_WRAP

VKAPI_ATTR VkResult VKAPI_CALL simAllocateMemory(VkDevice d, const VkMemoryAllocateInfo* info,
                                                 const VkAllocationCallbacks* a, VkDeviceMemory* out) {
  SimDevice* dev = deviceOf(d);
  if (!dev) return VK_ERROR_INITIALIZATION_FAILED;
  // An injected failure returns before the renderer allocates, so nothing is counted and the
  // application has nothing to free.
  if (VkResult fault = cardFault(dev->card, "vkAllocateMemory")) return fault;
  VkResult r = dev->fn.AllocateMemory(d, info, a, out);
  if (r == VK_SUCCESS) count(dev->card, 1, 0);
  return r;
}
VKAPI_ATTR void VKAPI_CALL simFreeMemory(VkDevice d, VkDeviceMemory m, const VkAllocationCallbacks* a) {
  SimDevice* dev = deviceOf(d);
  if (!dev) return;
  if (m != VK_NULL_HANDLE) count(dev->card, 0, 1);
  // Reported while the handle still names this memory. After the real free, another thread's
  // allocation could receive the same handle value.
  dev->copies.freed(m);
  dev->fn.FreeMemory(d, m, a);
}
// One call can create several pipelines and leave null in the places of those it did not make, so
// the handles are counted, not the number asked for: three asked with one null adds two.
uint64_t createdPipelines(uint32_t n, const VkPipeline* out) {
  uint64_t k = 0;
  for (uint32_t i = 0; i < n; ++i) k += out[i] != VK_NULL_HANDLE ? 1 : 0;
  return k;
}
VKAPI_ATTR VkResult VKAPI_CALL simCreateGraphicsPipelines(VkDevice d, VkPipelineCache c, uint32_t n,
                                                          const VkGraphicsPipelineCreateInfo* info,
                                                          const VkAllocationCallbacks* a, VkPipeline* out) {
  SimDevice* dev = deviceOf(d);
  if (!dev) return VK_ERROR_INITIALIZATION_FAILED;
  if (VkResult fault = cardFault(dev->card, "vkCreateGraphicsPipelines")) return fault;
  VkResult r = dev->fn.CreateGraphicsPipelines(d, c, n, info, a, out);
  // Non-negative results include positive codes such as `VK_PIPELINE_COMPILE_REQUIRED`, with which
  // some of the pipelines may exist. `createdPipelines` sorts out which.
  if (r >= 0) count(dev->card, createdPipelines(n, out), 0);
  return r;
}
VKAPI_ATTR VkResult VKAPI_CALL simCreateComputePipelines(VkDevice d, VkPipelineCache c, uint32_t n,
                                                         const VkComputePipelineCreateInfo* info,
                                                         const VkAllocationCallbacks* a, VkPipeline* out) {
  SimDevice* dev = deviceOf(d);
  if (!dev) return VK_ERROR_INITIALIZATION_FAILED;
  if (VkResult fault = cardFault(dev->card, "vkCreateComputePipelines")) return fault;
  VkResult r = dev->fn.CreateComputePipelines(d, c, n, info, a, out);
  if (r >= 0) count(dev->card, createdPipelines(n, out), 0);
  return r;
}
VKAPI_ATTR void VKAPI_CALL simDestroyPipeline(VkDevice d, VkPipeline p, const VkAllocationCallbacks* a) {
  SimDevice* dev = deviceOf(d);
  if (!dev) return;
  if (p != VK_NULL_HANDLE) count(dev->card, 0, 1);
  dev->fn.DestroyPipeline(d, p, a);
}
// Declared ahead because destroying a device has to close its busy time, and that code stands with
// the submissions below.
void noteCompleted(SimDevice& dev, uint64_t done, bool all);
void applyCorruptions(SimDevice& dev, uint32_t n, const VkFence* fences, bool all);

// Takes the record out of the maps first, then settles its busy time and count, and calls the
// renderer last through the record's own table. The local `dev` keeps that table alive until the
// function returns.
VKAPI_ATTR void VKAPI_CALL simDestroyDevice(VkDevice d, const VkAllocationCallbacks* a) {
  if (d == VK_NULL_HANDLE) return;
  std::unique_ptr<SimDevice> dev;
  {
    auto& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.devices.find(d);
    if (it == s.devices.end()) return;
    dev = std::move(it->second);
    s.devices.erase(it);
    // Queue entries hold raw pointers to the device, so they go with it; a later submission to
    // such a queue then finds no device. `erase` returns the next position, which keeps the loop
    // valid.
    for (auto q = s.queues.begin(); q != s.queues.end();) {
      q = q->second == dev.get() ? s.queues.erase(q) : std::next(q);
    }
    // Command buffers end with their device in the same way, so none of their entries is left
    // pointing at the freed record.
    std::erase_if(s.command_buffers, [&dev](const auto& entry) { return entry.second == dev.get(); });
  }
  // Ends a span still open. Without it the card would go on being busy for a device that no longer
  // exists, as the open span is filed under this record's address.
  noteCompleted(*dev, 0, true);
  count(dev->card, 0, 1);
  dev->fn.DestroyDevice(d, a);
}

// ---- device level: submissions keep the card busy ----

uint64_t machineNowNs() {
  SimMachine* machine = simMachine();
  // Time is read from the machine's clock, not the host's, so that busy spans lie on the timeline
  // the card's other readings use.
  return machine ? machine->clock().nowNs() : 0;
}

void noteCardBusy(int card, uint64_t from_ns, uint64_t to_ns) {
  SimMachine* machine = simMachine();
  // Empty and backward spans are dropped here, for instance when work is seen complete at the same
  // instant it was submitted.
  if (!machine || card < 0 || static_cast<size_t>(card) >= machine->cardCount() || to_ns <= from_ns) return;
  SimCard& target = machine->card(static_cast<size_t>(card));
  // Charged to this process's card first; the next call passes the same span on beyond this
  // process.
  target.noteBusy(from_ns, to_ns);
  target.shareBusy(from_ns, to_ns);  // a child's graphics burn loads its parent's card too
}

// The device's work keeps the card busy from `from_ns` until it is seen complete (`to_ns` of the
// next `noteCardBusy`), for every reader of the card in this process and in the others.
void noteCardBusyFrom(const SimDevice& dev, uint64_t from_ns) {
  SimMachine* machine = simMachine();
  if (!machine || dev.card < 0 || static_cast<size_t>(dev.card) >= machine->cardCount()) return;
  SimCard& target = machine->card(static_cast<size_t>(dev.card));
  // The device's address is the key of the open span, and `noteCardIdle` closes it with the same
  // key. Two devices on one card can therefore each hold a span of their own.
  target.openBusy(&dev, from_ns);
  // The largest value stands for an end that is not known yet.
  target.shareBusy(from_ns, UINT64_MAX);
}

void noteCardIdle(const SimDevice& dev) {
  SimMachine* machine = simMachine();
  if (!machine || dev.card < 0 || static_cast<size_t>(dev.card) >= machine->cardCount()) return;
  machine->card(static_cast<size_t>(dev.card)).closeBusy(&dev);
}

// `done` submissions were seen complete now (all of them when `all`).
void noteCompleted(SimDevice& dev, uint64_t done, bool all) {
  std::lock_guard<std::mutex> lock(dev.busy_mutex);
  // With nothing outstanding no span is open, so repeated waits for idle charge nothing.
  if (dev.outstanding == 0) return;
  const uint64_t now = machineNowNs();
  // The span so far is charged and, if work remains, a new one starts at the same instant. With
  // three submissions out since 10 ms and one seen complete at 50 ms, 10 to 50 is charged, two
  // remain, and the next span starts at 50, with no gap or overlap.
  noteCardBusy(dev.card, dev.busy_since_ns, now);
  noteCardIdle(dev);
  dev.busy_since_ns = now;
  // Limited to what is outstanding, because the counter is unsigned and would wrap to a huge
  // number below zero.
  dev.outstanding = all ? 0 : dev.outstanding - std::min(done, dev.outstanding);
  // Fences still listed belong to work now counted as complete; left in, a later wait on one would
  // take its submissions off a second time.
  if (all) dev.pending.clear();
  if (dev.outstanding > 0) noteCardBusyFrom(dev, now);
}

// A queue carries no reference to its device, so the link is the one recorded by
// `simGetDeviceQueue`. A queue not obtained there is unknown, and callers answer
// `VK_ERROR_DEVICE_LOST`.
SimDevice* queueDevice(VkQueue queue) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.queues.find(queue);
  return it == s.queues.end() ? nullptr : it->second;
}

VKAPI_ATTR void VKAPI_CALL simGetDeviceQueue(VkDevice d, uint32_t family, uint32_t index, VkQueue* out) {
  SimDevice* dev = deviceOf(d);
  if (!dev) return;
  dev->fn.GetDeviceQueue(d, family, index, out);
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Asking again for the same queue returns the same handle and just rewrites the same entry.
  s.queues[*out] = dev;
}

VKAPI_ATTR VkResult VKAPI_CALL simQueueSubmit(VkQueue queue, uint32_t n, const VkSubmitInfo* submits, VkFence fence) {
  SimDevice* dev = queueDevice(queue);
  if (!dev) return VK_ERROR_DEVICE_LOST;
  // Passing the flag makes a hang come back as a report. The submission itself then returns
  // normally, and it is the wait for its fence that gets stuck.
  bool hangs = false;
  if (VkResult fault = cardFault(dev->card, "vkQueueSubmit", &hangs)) return fault;
  if (hangs) {
    // The renderer still runs the work, but the card never reports it complete: its fence stays
    // unsignalled for every waiter.
    const VkResult r = dev->fn.QueueSubmit(queue, n, submits, VK_NULL_HANDLE);
    // Without a fence there is nothing for `simWaitForFences` to recognise, so nothing is
    // recorded.
    if (r == VK_SUCCESS && fence != VK_NULL_HANDLE) {
      std::lock_guard<std::mutex> lock(dev->busy_mutex);
      dev->hung.insert(fence);
    }
    return r;
  }
  const VkResult r = dev->fn.QueueSubmit(queue, n, submits, fence);
  if (r == VK_SUCCESS) {
    // The copy tracker needs a card to ask for its faults, so submissions on the CPU renderer's
    // own device are not reported to it.
    if (SimMachine* machine = simMachine(); machine && dev->card >= 0 && static_cast<size_t>(dev->card) < machine->cardCount()) {
      dev->copies.submitted(machine->card(static_cast<size_t>(dev->card)), n, submits, fence);
    }
    std::lock_guard<std::mutex> lock(dev->busy_mutex);
    // Only the first submission after idle opens a span; later ones fall inside it. Overlapping
    // work is thus charged once, from the earliest start.
    if (dev->outstanding == 0) {
      dev->busy_since_ns = machineNowNs();
      noteCardBusyFrom(*dev, dev->busy_since_ns);
    }
    ++dev->outstanding;
    if (fence != VK_NULL_HANDLE) {
      // Links the fence to its submission so a wait can take it off `outstanding`. A submission
      // without a fence stays outstanding until the queue or device is waited idle, or the device
      // is destroyed.
      ++dev->pending[fence];
      // A fence reused for a normal submission will signal again, so waits on it must go back to
      // the renderer.
      dev->hung.erase(fence);
    }
  }
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL simQueueWaitIdle(VkQueue queue) {
  SimDevice* dev = queueDevice(queue);
  if (!dev) return VK_ERROR_DEVICE_LOST;
  const VkResult r = dev->fn.QueueWaitIdle(queue);
  if (r == VK_SUCCESS) {
    // Done before the wait returns, since the application may read the copied bytes right
    // afterwards. No fences are named: `all` covers each submission.
    applyCorruptions(*dev, 0, nullptr, true);
    noteCompleted(*dev, 0, true);
  }
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL simDeviceWaitIdle(VkDevice d) {
  SimDevice* dev = deviceOf(d);
  if (!dev) return VK_ERROR_DEVICE_LOST;
  const VkResult r = dev->fn.DeviceWaitIdle(d);
  if (r == VK_SUCCESS) {
    // The same two steps as for an idle queue: wrong words are put in place first, then the busy
    // span ends.
    applyCorruptions(*dev, 0, nullptr, true);
    noteCompleted(*dev, 0, true);
  }
  return r;
}

// The submissions completed by the fences that have signalled (taken out of the pending list).
uint64_t takeSignalled(SimDevice& dev, VkDevice d, uint32_t n, const VkFence* fences) {
  uint64_t done = 0;
  std::lock_guard<std::mutex> lock(dev.busy_mutex);
  for (uint32_t i = 0; i < n; ++i) {
    auto it = dev.pending.find(fences[i]);
    // A wait for any one fence can return while others are still unsignalled, so each is asked.
    // Fences without pending work are skipped before the renderer is called.
    if (it == dev.pending.end() || dev.fn.GetFenceStatus(d, fences[i]) != VK_SUCCESS) continue;
    done += it->second;
    // Removed once counted, so waiting twice on a signalled fence takes its submissions off
    // `outstanding` only once.
    dev.pending.erase(it);
  }
  return done;
}

// A wait that includes the fence of a hung submission (any of them when `all`, all of them
// otherwise) runs out after `timeout` of the machine's clock.
bool waitsOnHung(SimDevice& dev, uint32_t n, const VkFence* fences, VkBool32 all) {
  std::lock_guard<std::mutex> lock(dev.busy_mutex);
  uint32_t hung = 0;
  for (uint32_t i = 0; i < n; ++i) hung += dev.hung.count(fences[i]) ? 1 : 0;
  // With two fences, one of them hung, a wait for both can only time out, while a wait for either
  // may still succeed through the other. The test on `n` keeps an empty list from counting as
  // hung.
  return all ? hung > 0 : hung == n && n > 0;
}

VKAPI_ATTR VkResult VKAPI_CALL simWaitForFences(VkDevice d, uint32_t n, const VkFence* fences, VkBool32 all,
                                                uint64_t timeout) {
  SimDevice* dev = deviceOf(d);
  if (!dev) return VK_ERROR_DEVICE_LOST;
  if (waitsOnHung(*dev, n, fences, all)) {
    SimMachine* machine = simMachine();
    if (!machine) return VK_TIMEOUT;
    const uint64_t now = machine->clock().nowNs();
    // A timeout that would carry the present time past the largest value means waiting without
    // limit, `UINT64_MAX` being the usual one. The card position needs no check: only a real card
    // can report a hang, so a device with hung fences has a valid one.
    if (timeout >= UINT64_MAX - now) machine->card(static_cast<size_t>(dev->card)).hangForever();
    // The limit keeps the sum from wrapping round to a moment already past, which would end the
    // wait at once.
    machine->clock().sleepUntilNs(now + std::min<uint64_t>(timeout, UINT64_MAX - now));
    return VK_TIMEOUT;
  }
  // The CPU renderer takes seconds for a frame a card renders in milliseconds: a bounded wait runs
  // out on the host's slowness, never on the card's. Work the card completes is waited for; only a
  // poll (no time) answers at once, and a hung submission runs out above on the machine's clock.
  const VkResult r = dev->fn.WaitForFences(d, n, fences, all, timeout == 0 ? 0 : UINT64_MAX);
  if (r == VK_SUCCESS) {
    // Given the fences and not `all`, because other submissions may still be running and their
    // copies are not in memory yet.
    applyCorruptions(*dev, n, fences, false);
    const uint64_t done = takeSignalled(*dev, d, n, fences);
    // Zero means that these fences had no pending submissions, for example on a second wait, so
    // the busy span is left as it is.
    if (done > 0) noteCompleted(*dev, done, false);
  }
  return r;
}

// The card's wrong copy words of the submissions seen complete.
void applyCorruptions(SimDevice& dev, uint32_t n, const VkFence* fences, bool all) {
  // Hands over the renderer's own map and unmap functions. The wrappers would report the tracker's
  // private mapping back to it as if the application had made it.
  dev.copies.completed(dev.handle, dev.fn.GetFenceStatus, dev.fn.MapMemory, dev.fn.UnmapMemory, n, fences, all);
}

// Recording calls name a command buffer and no device, so the device comes from the entry made
// when the buffer was allocated.
SimDevice* commandBufferDevice(VkCommandBuffer cmd) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  auto it = s.command_buffers.find(cmd);
  return it == s.command_buffers.end() ? nullptr : it->second;
}

VKAPI_ATTR VkResult VKAPI_CALL simAllocateCommandBuffers(VkDevice d, const VkCommandBufferAllocateInfo* info,
                                                         VkCommandBuffer* out) {
  SimDevice* dev = deviceOf(d);
  if (!dev || !dev->fn.AllocateCommandBuffers) return VK_ERROR_INITIALIZATION_FAILED;
  const VkResult r = dev->fn.AllocateCommandBuffers(d, info, out);
  if (r != VK_SUCCESS) return r;
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A handle value used again simply replaces its old entry. The entries let the recording
  // wrappers find the copy tracker, and `simDestroyDevice` clears them.
  for (uint32_t i = 0; i < info->commandBufferCount; ++i) s.command_buffers[out[i]] = dev;
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL simBeginCommandBuffer(VkCommandBuffer cmd, const VkCommandBufferBeginInfo* info) {
  SimDevice* dev = commandBufferDevice(cmd);
  if (!dev) return VK_ERROR_INITIALIZATION_FAILED;
  // Beginning a command buffer starts its contents afresh, so the tracker is told before new
  // copies are recorded under the same handle.
  dev->copies.begun(cmd);
  return dev->fn.BeginCommandBuffer(cmd, info);
}

VKAPI_ATTR void VKAPI_CALL simCmdCopyImageToBuffer(VkCommandBuffer cmd, VkImage image, VkImageLayout layout, VkBuffer dst,
                                                   uint32_t n, const VkBufferImageCopy* regions) {
  SimDevice* dev = commandBufferDevice(cmd);
  if (!dev) return;
  if (n > 0) {
    // What the first region wrote, as 4-byte texels (the read-backs this serves are RGBA8).
    const VkExtent3D e = regions[0].imageExtent;
    // A 64 by 32 image of depth 1 is noted as 4 * 64 * 32 = 8192 bytes from the region's offset.
    // The constant is a `VkDeviceSize`, so the product is worked out in 64 bits.
    dev->copies.copied(cmd, "vkCmdCopyImageToBuffer", dst, regions[0].bufferOffset, VkDeviceSize{4} * e.width * e.height * e.depth);
  }
  dev->fn.CmdCopyImageToBuffer(cmd, image, layout, dst, n, regions);
}

VKAPI_ATTR void VKAPI_CALL simCmdCopyBuffer(VkCommandBuffer cmd, VkBuffer src, VkBuffer dst, uint32_t n,
                                            const VkBufferCopy* regions) {
  SimDevice* dev = commandBufferDevice(cmd);
  if (!dev) return;
  // Notes the destination range of the first region only; the renderer still copies all of them.
  if (n > 0) dev->copies.copied(cmd, "vkCmdCopyBuffer", dst, regions[0].dstOffset, regions[0].size);
  dev->fn.CmdCopyBuffer(cmd, src, dst, n, regions);
}

VKAPI_ATTR VkResult VKAPI_CALL simBindBufferMemory(VkDevice d, VkBuffer buffer, VkDeviceMemory memory, VkDeviceSize offset) {
  SimDevice* dev = deviceOf(d);
  if (!dev) return VK_ERROR_INITIALIZATION_FAILED;
  const VkResult r = dev->fn.BindBufferMemory(d, buffer, memory, offset);
  // Recorded only after success. The tracker knows copies by buffer, and needs the memory and
  // offset behind it to find the bytes.
  if (r == VK_SUCCESS) dev->copies.bound(buffer, memory, offset);
  return r;
}

VKAPI_ATTR VkResult VKAPI_CALL simMapMemory(VkDevice d, VkDeviceMemory memory, VkDeviceSize offset, VkDeviceSize size,
                                            VkMemoryMapFlags flags, void** out) {
  SimDevice* dev = deviceOf(d);
  if (!dev) return VK_ERROR_INITIALIZATION_FAILED;
  const VkResult r = dev->fn.MapMemory(d, memory, offset, size, flags, out);
  // The offset goes along with the pointer, because the pointer stands for that offset and not for
  // the start of the memory.
  if (r == VK_SUCCESS) dev->copies.mapped(memory, offset, *out);
  return r;
}

VKAPI_ATTR void VKAPI_CALL simUnmapMemory(VkDevice d, VkDeviceMemory memory) {
  SimDevice* dev = deviceOf(d);
  if (!dev) return;
  // Told first, because the mapped pointer stops being valid once the renderer unmaps it.
  dev->copies.unmapped(memory);
  dev->fn.UnmapMemory(d, memory);
}

struct NamedEntry {
  const char* name;
  PFN_vkVoidFunction fn;
};

// Derives the Vulkan name and the wrapper from one word: `XK_ENTRY(QueueSubmit)` pairs
// "vkQueueSubmit" with `simQueueSubmit`, so the two cannot drift apart.
#define XK_ENTRY(name) {"vk" #name, reinterpret_cast<PFN_vkVoidFunction>(&sim##name)}

// A wrapper takes effect only once it is listed here; for a name that is missing, the application
// gets the renderer's function directly. The list is built on first use and then shared.
const std::vector<NamedEntry>& deviceEntries() {
  static const std::vector<NamedEntry> entries = {
#define XK_SIM_VK_ENTRIES(Name, Info, Handle) XK_ENTRY(Create##Name), XK_ENTRY(Destroy##Name),
      XK_SIM_VK_COUNTED(XK_SIM_VK_ENTRIES)
#undef XK_SIM_VK_ENTRIES
      XK_ENTRY(AllocateMemory), XK_ENTRY(FreeMemory), XK_ENTRY(CreateGraphicsPipelines),
      XK_ENTRY(CreateComputePipelines), XK_ENTRY(DestroyPipeline), XK_ENTRY(DestroyDevice),
      XK_ENTRY(GetDeviceQueue), XK_ENTRY(QueueSubmit), XK_ENTRY(QueueWaitIdle), XK_ENTRY(DeviceWaitIdle),
      XK_ENTRY(WaitForFences), XK_ENTRY(AllocateCommandBuffers), XK_ENTRY(BeginCommandBuffer),
      XK_ENTRY(CmdCopyImageToBuffer), XK_ENTRY(CmdCopyBuffer), XK_ENTRY(BindBufferMemory), XK_ENTRY(MapMemory),
      XK_ENTRY(UnmapMemory),
  };
  return entries;
}

// Compares whole names, so an extension variant with a suffix needs an entry of its own. Null
// tells the caller to try the next source.
PFN_vkVoidFunction findEntry(const std::vector<NamedEntry>& entries, const char* name) {
  for (const NamedEntry& e : entries) {
    if (std::strcmp(e.name, name) == 0) return e.fn;
  }
  return nullptr;
}

VKAPI_ATTR PFN_vkVoidFunction VKAPI_CALL simGetDeviceProcAddr(VkDevice device, const char* name) {
  if (!name) return nullptr;
  if (std::strcmp(name, "vkGetDeviceProcAddr") == 0) return reinterpret_cast<PFN_vkVoidFunction>(&simGetDeviceProcAddr);
  // Must come before the wrappers: those look the device up in the state's map, where a ray-query
  // device has no record, and would answer an error for it.
  if (simRayQueryOwns(device)) return simRayQueryProcAddr(name);
  if (PFN_vkVoidFunction own = findEntry(deviceEntries(), name)) return own;
  SimDevice* dev = deviceOf(device);
  // An unknown device gets null, as there is no renderer table to ask.
  return dev ? dev->real_proc_addr(device, name) : nullptr;
}

// Instance calls and those on physical devices. The two KHR names lead to the same wrappers as the
// core ones, so applications using the older extension also see the card's identity and features.
const std::vector<NamedEntry>& instanceEntries() {
  static const std::vector<NamedEntry> entries = {
      XK_ENTRY(CreateInstance),
      XK_ENTRY(DestroyInstance),
      XK_ENTRY(EnumeratePhysicalDevices),
      XK_ENTRY(GetPhysicalDeviceProperties),
      XK_ENTRY(GetPhysicalDeviceProperties2),
      {"vkGetPhysicalDeviceProperties2KHR", reinterpret_cast<PFN_vkVoidFunction>(&simGetPhysicalDeviceProperties2)},
      XK_ENTRY(GetPhysicalDeviceFeatures),
      XK_ENTRY(GetPhysicalDeviceFeatures2),
      {"vkGetPhysicalDeviceFeatures2KHR", reinterpret_cast<PFN_vkVoidFunction>(&simGetPhysicalDeviceFeatures2)},
      XK_ENTRY(GetPhysicalDeviceQueueFamilyProperties),
      XK_ENTRY(GetPhysicalDeviceQueueFamilyProperties2),
      XK_ENTRY(GetPhysicalDeviceMemoryProperties),
      XK_ENTRY(GetPhysicalDeviceMemoryProperties2),
      XK_ENTRY(GetPhysicalDeviceFormatProperties),
      XK_ENTRY(GetPhysicalDeviceFormatProperties2),
      XK_ENTRY(GetPhysicalDeviceImageFormatProperties),
      XK_ENTRY(GetPhysicalDeviceImageFormatProperties2),
      XK_ENTRY(EnumerateDeviceExtensionProperties),
      XK_ENTRY(EnumerateDeviceLayerProperties),
      XK_ENTRY(CreateDevice),
      XK_ENTRY(GetDeviceProcAddr),
      XK_ENTRY(GetPhysicalDeviceSurfaceSupportKHR),
      XK_ENTRY(GetPhysicalDeviceSurfaceCapabilitiesKHR),
      XK_ENTRY(GetPhysicalDeviceSurfaceFormatsKHR),
      XK_ENTRY(GetPhysicalDeviceSurfacePresentModesKHR),
      XK_ENTRY(GetPhysicalDeviceXlibPresentationSupportKHR),
  };
  return entries;
}

// Calls that take a physical device and that the wrapper does not translate are answered as
// absent, never handed a handle the renderer does not know.
bool takesPhysicalDevice(const char* name) {
  // Works by prefix, so calls added by newer extensions are caught too. It is asked only after
  // both tables, so the names that do have a wrapper are not affected.
  for (const char* prefix : {"vkGetPhysicalDevice", "vkEnumerateDevice", "vkEnumeratePhysicalDevice", "vkGetDisplay",
                             "vkAcquire", "vkReleaseDisplay", "vkGetRandROutputDisplay", "vkCreateDisplayMode"}) {
    if (std::strncmp(name, prefix, std::strlen(prefix)) == 0) return true;
  }
  return false;
}

void* simGetInstanceProcAddr(void* instance, const char* name) {
  if (!name) return nullptr;
  if (std::strcmp(name, "vkGetInstanceProcAddr") == 0) return reinterpret_cast<void*>(&simGetInstanceProcAddr);
  if (PFN_vkVoidFunction own = findEntry(instanceEntries(), name)) return reinterpret_cast<void*>(own);
  // Vulkan lets device functions be fetched through the instance as well. Without this step such a
  // lookup would bypass the counts, the faults and the busy time.
  if (PFN_vkVoidFunction own = findEntry(deviceEntries(), name)) return reinterpret_cast<void*>(own);
  if (takesPhysicalDevice(name)) return nullptr;
  // What is left takes no handle made up here, so the renderer's function can be given out
  // directly.
  return reinterpret_cast<void*>(state().real(static_cast<VkInstance>(instance), name));
}

}  // namespace

SimVkProcAddr simVulkanEntry(SimVkProcAddr real) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // A later call replaces the lookup for new instances and names; tables already filled keep the
  // pointers they have.
  s.real = reinterpret_cast<PFN_vkGetInstanceProcAddr>(real);
  return &simGetInstanceProcAddr;
}

// Adds to both totals and does not keep a difference, so work that creates and releases can be
// told from no work at all. A card's first use starts from zero.
void simVulkanCount(int card_position, uint64_t created, uint64_t destroyed) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.counts[card_position].created += created;
  s.counts[card_position].destroyed += destroyed;
}

SimVulkanCounts simVulkanCounts(size_t card_position) {
  auto& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Looked up with `find`, so that reading does not add an entry; a card without Vulkan objects so
  // far answers zeros.
  auto it = s.counts.find(static_cast<int>(card_position));
  return it == s.counts.end() ? SimVulkanCounts{} : it->second;
}

}  // namespace xk
