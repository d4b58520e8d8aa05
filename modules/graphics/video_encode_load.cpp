/*
 * Keeps a GPU's H.264 encoder busy through Vulkan, or merely checks that one can be used. Both
 * public entry points fill in a host record and call driveVideoEncode, which sets up instance,
 * device choice, profile and capabilities, stops there for a probe, and otherwise creates the
 * device and runs the encode sessions. Setup results are gathered in one shared record that the
 * sessions read, along with the function table and profile on driveVideoEncode's stack, so the
 * threads must be joined before it returns. Sessions may share queues, which is why submits and
 * idle waits go through one mutex. A setup failure yields 0.
 */
#include "modules/graphics/video_encode_load.h"

#include <algorithm>
#include <cstdlib>
#include <system_error>
#include <thread>
#include <vector>

#include "core/check_environment.h"
#include "hal/runtime/vulkan_loader.h"
#include "modules/graphics/video_encode_vulkan.h"

namespace xk {

namespace {

bool vencDebugEnabled() {
  // The environment is read once, on the first call, and later changes go unnoticed. The test is
  // for null alone, so the variable's value doesn't matter.
  static const bool enabled = checkEnv("XK_VENC_DEBUG") != nullptr;
  return enabled;
}

VKAPI_ATTR VkBool32 VKAPI_CALL vulkanDebugMessage(VkDebugUtilsMessageSeverityFlagBitsEXT severity,
                                                  VkDebugUtilsMessageTypeFlagsEXT, const VkDebugUtilsMessengerCallbackDataEXT* data,
                                                  void*) {
  // The severity bits grow with importance, so one comparison lets warnings and errors through.
  if (severity >= VK_DEBUG_UTILS_MESSAGE_SEVERITY_WARNING_BIT_EXT && data && data->pMessage) {
    std::fprintf(stderr, "[vk] %s\n", data->pMessage);
  }
  // VK_FALSE lets the Vulkan call that triggered the message carry on.
  return VK_FALSE;
}

// Looks up the whole list even after a miss and reports whether all were found. The two debug
// functions don't count towards the result, as a run can do without them.
bool loadVideoInstanceFunctions(VideoEncodeDeviceFunctions& fns, VkInstance instance, bool debug) {
  bool ok = true;
#define XK_VENC_LOAD(name)                                                                   \
  fns.name = reinterpret_cast<PFN_##name>(fns.vkGetInstanceProcAddr(instance, #name));      \
  if (!fns.name) ok = false;
  XK_VENC_INSTANCE_FNS(XK_VENC_LOAD)
#undef XK_VENC_LOAD
  if (debug) {
    fns.vkCreateDebugUtilsMessengerEXT = reinterpret_cast<PFN_vkCreateDebugUtilsMessengerEXT>(
        fns.vkGetInstanceProcAddr(instance, "vkCreateDebugUtilsMessengerEXT"));
    fns.vkDestroyDebugUtilsMessengerEXT = reinterpret_cast<PFN_vkDestroyDebugUtilsMessengerEXT>(
        fns.vkGetInstanceProcAddr(instance, "vkDestroyDebugUtilsMessengerEXT"));
  }
  return ok;
}

// Needs vkGetDeviceProcAddr, so the instance functions have to be loaded first. As there, one
// missing name makes the result false.
bool loadVideoDeviceFunctions(VideoEncodeDeviceFunctions& fns, VkDevice device) {
  bool ok = true;
#define XK_VENC_LOAD(name)                                                              \
  fns.name = reinterpret_cast<PFN_##name>(fns.vkGetDeviceProcAddr(device, #name));      \
  if (!fns.name) ok = false;
  XK_VENC_DEVICE_FNS(XK_VENC_LOAD)
#undef XK_VENC_LOAD
  return ok;
}

// Written in one go once a device qualifies, so a failed search leaves the defaults.
struct EncodeDeviceChoice {
  VkPhysicalDevice physical = VK_NULL_HANDLE;
  uint32_t encode_family = 0;
  uint32_t encode_queues = 0;
  uint32_t transfer_family = 0;
};

// The first device, in enumeration order and never a CPU device, with a queue family that encodes
// H.264 and one that can transfer.
bool pickEncodeDevice(const VideoEncodeDeviceFunctions& fns, VkInstance instance, EncodeDeviceChoice& choice) {
  uint32_t n = 0;
  if (fns.vkEnumeratePhysicalDevices(instance, &n, nullptr) != VK_SUCCESS || n == 0) return false;
  std::vector<VkPhysicalDevice> devices(n);
  // Lets VK_INCOMPLETE pass, with n lowered to the handles actually written.
  if (fns.vkEnumeratePhysicalDevices(instance, &n, devices.data()) < 0) return false;
  devices.resize(n);
  for (VkPhysicalDevice physical : devices) {
    VkPhysicalDeviceProperties props{};
    fns.vkGetPhysicalDeviceProperties(physical, &props);
    if (props.deviceType == VK_PHYSICAL_DEVICE_TYPE_CPU) continue;
    uint32_t count = 0;
    fns.vkGetPhysicalDeviceQueueFamilyProperties2(physical, &count, nullptr);
    std::vector<VkQueueFamilyVideoPropertiesKHR> video(count);
    std::vector<VkQueueFamilyProperties2> families(count);
    for (uint32_t i = 0; i < count; ++i) {
      video[i] = VkQueueFamilyVideoPropertiesKHR{};
      video[i].sType = VK_STRUCTURE_TYPE_QUEUE_FAMILY_VIDEO_PROPERTIES_KHR;
      families[i] = VkQueueFamilyProperties2{};
      families[i].sType = VK_STRUCTURE_TYPE_QUEUE_FAMILY_PROPERTIES_2;
      // Links each family to its video record, so one query fills both. The vectors are already at
      // full size, which keeps these addresses valid.
      families[i].pNext = &video[i];
    }
    fns.vkGetPhysicalDeviceQueueFamilyProperties2(physical, &count, families.data());
    // Guards the loop below against a count larger than the arrays.
    count = std::min<uint32_t>(count, static_cast<uint32_t>(families.size()));
    // 64-bit, so that -1 can mean "none yet" beside any 32-bit family index.
    int64_t encode = -1, transfer = -1;
    uint32_t encode_queues = 0;
    for (uint32_t i = 0; i < count; ++i) {
      const VkQueueFlags flags = families[i].queueFamilyProperties.queueFlags;
      // The first match is kept. The codec test is needed as well, because an encode queue may
      // support other codecs but not H.264.
      if (encode < 0 && (flags & h264enc::kQueueVideoEncode) &&
          (video[i].videoCodecOperations & h264enc::kCodecOperationEncodeH264)) {
        encode = i;
        encode_queues = families[i].queueFamilyProperties.queueCount;
      }
      // Graphics and compute families can transfer even if they don't report the transfer bit.
      if (flags & (VK_QUEUE_GRAPHICS_BIT | VK_QUEUE_COMPUTE_BIT | VK_QUEUE_TRANSFER_BIT)) {
        // Later families replace earlier ones, but the encode family never displaces one already
        // found. With graphics, compute, transfer and encode+transfer as families 0 to 3, transfer
        // ends at 2 and encode is 3. The two coincide only if no other family qualifies.
        if (!(static_cast<int64_t>(i) == encode && transfer >= 0)) transfer = i;
      }
    }
    if (encode >= 0 && transfer >= 0) {
      choice.physical = physical;
      choice.encode_family = static_cast<uint32_t>(encode);
      choice.encode_queues = encode_queues;
      choice.transfer_family = static_cast<uint32_t>(transfer);
      return true;
    }
  }
  return false;
}

// The first picture format the driver offers for that image usage of the profile; undefined when
// the query fails or lists none.
VkFormat firstVideoFormat(const VideoEncodeDeviceFunctions& fns, VkPhysicalDevice physical,
                          const VkVideoProfileListInfoKHR& profiles, VkImageUsageFlags usage, const VideoEncodeHost& host) {
  VkPhysicalDeviceVideoFormatInfoKHR info{};
  info.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_VIDEO_FORMAT_INFO_KHR;
  // The query needs the profile, since the formats on offer depend on the codec and bit depth.
  info.pNext = &profiles;
  info.imageUsage = usage;
  uint32_t n = 0;
  if (fns.vkGetPhysicalDeviceVideoFormatPropertiesKHR(physical, &info, &n, nullptr) != VK_SUCCESS || n == 0) {
    return VK_FORMAT_UNDEFINED;
  }
  std::vector<VkVideoFormatPropertiesKHR> formats(n);
  // The driver expects the type to be set in each element before it fills the array.
  for (auto& f : formats) {
    f = VkVideoFormatPropertiesKHR{};
    f.sType = VK_STRUCTURE_TYPE_VIDEO_FORMAT_PROPERTIES_KHR;
  }
  if (fns.vkGetPhysicalDeviceVideoFormatPropertiesKHR(physical, &info, &n, formats.data()) < 0 || n == 0) {
    return VK_FORMAT_UNDEFINED;
  }
  if (host.debug) {
    std::fprintf(host.log, "[venc] videoFormat usage=0x%x: fmt[0]=%d usageFlags=0x%x (TRANSFER_DST=%d)\n", usage,
                 static_cast<int>(formats[0].format), formats[0].imageUsageFlags,
                 (formats[0].imageUsageFlags & VK_IMAGE_USAGE_TRANSFER_DST_BIT) ? 1 : 0);
  }
  return formats[0].format;
}

// Rounds up to a multiple of step, which must not be 0: 1080 with step 16 gives 1095 / 16 * 16 =
// 1088.
uint32_t vencRoundUp(uint32_t value, uint32_t step) { return (value + step - 1) / step * step; }

}  // namespace

// Turns the requested size into one the encoder accepts: 1920 x 1080 becomes 1920 x 1088 with a
// granularity of 16, if the limits allow it. Sizes below 1 count as 1.
VkExtent2D videoCodedExtent(int32_t width, int32_t height, const VkVideoCapabilitiesKHR& caps) {
  // A granularity of 0 would divide by zero in vencRoundUp, so 16 stands in for it.
  const uint32_t gw = caps.pictureAccessGranularity.width ? caps.pictureAccessGranularity.width : 16;
  const uint32_t gh = caps.pictureAccessGranularity.height ? caps.pictureAccessGranularity.height : 16;
  VkExtent2D coded{vencRoundUp(static_cast<uint32_t>(std::max(width, 1)), gw), vencRoundUp(static_cast<uint32_t>(std::max(height, 1)), gh)};
  coded.width = std::max(coded.width, caps.minCodedExtent.width);
  coded.height = std::max(coded.height, caps.minCodedExtent.height);
  // The maximum is applied last and so wins over rounding and minimum. A reported 0 is taken as no
  // limit, as it would otherwise shrink the picture to nothing.
  if (caps.maxCodedExtent.width) coded.width = std::min(coded.width, caps.maxCodedExtent.width);
  if (caps.maxCodedExtent.height) coded.height = std::min(coded.height, caps.maxCodedExtent.height);
  return coded;
}

// Vulkan requires that a queue isn't used from two threads at once. Sessions can share an encode
// queue and all have the same transfer queue, so they pass the common mutex; null means there is a
// single session and no lock is needed.
VkResult submitLocked(const VideoEncodeDeviceFunctions& fns, VkQueue queue, VkCommandBuffer cmd, VkFence fence,
                      std::mutex* mutex) {
  VkSubmitInfo submit{};
  submit.sType = VK_STRUCTURE_TYPE_SUBMIT_INFO;
  submit.commandBufferCount = 1;
  submit.pCommandBuffers = &cmd;
  if (!mutex) return fns.vkQueueSubmit(queue, 1, &submit, fence);
  std::lock_guard<std::mutex> lock(*mutex);
  return fns.vkQueueSubmit(queue, 1, &submit, fence);
}

void waitIdleLocked(const VideoEncodeDeviceFunctions& fns, VkDevice device, std::mutex* mutex) {
  if (!mutex) {
    fns.vkDeviceWaitIdle(device);
    return;
  }
  // Waiting for the device counts as using all its queues, so it takes the same lock as the
  // submits. Other sessions can't submit until the wait is over.
  std::lock_guard<std::mutex> lock(*mutex);
  fns.vkDeviceWaitIdle(device);
}

// Returns 1 for a successful probe and otherwise the sum of what the sessions return. A probe
// creates an instance but no logical device.
uint64_t driveVideoEncode(const VideoEncodeLoadConfig& config, const std::atomic<bool>* stop, bool probe_only,
                          const VideoEncodeHost& host) {
  if (!host.getInstanceProcAddr) return 0;
  VideoEncodeDeviceFunctions fns;
  fns.vkGetInstanceProcAddr = host.getInstanceProcAddr;
  fns.vkCreateInstance = reinterpret_cast<PFN_vkCreateInstance>(fns.vkGetInstanceProcAddr(VK_NULL_HANDLE, "vkCreateInstance"));
  if (!fns.vkCreateInstance) return 0;

  VkApplicationInfo app{};
  app.sType = VK_STRUCTURE_TYPE_APPLICATION_INFO;
  app.pApplicationName = "vigorant-venc";
  // Version 1.3 makes synchronization2 core, so no extension has to be named for it below.
  app.apiVersion = VK_MAKE_API_VERSION(0, 1, 3, 0);
  const char* layer = "VK_LAYER_KHRONOS_validation";
  const char* debug_extension = VK_EXT_DEBUG_UTILS_EXTENSION_NAME;
  VkInstanceCreateInfo instance_info{};
  instance_info.sType = VK_STRUCTURE_TYPE_INSTANCE_CREATE_INFO;
  instance_info.pApplicationInfo = &app;
  // With debugging on, the layer and the extension must be installed: vkCreateInstance fails
  // without them and the call returns 0.
  if (host.debug) {
    instance_info.enabledLayerCount = 1;
    instance_info.ppEnabledLayerNames = &layer;
    instance_info.enabledExtensionCount = 1;
    instance_info.ppEnabledExtensionNames = &debug_extension;
  }
  VkInstance instance = VK_NULL_HANDLE;
  if (fns.vkCreateInstance(&instance_info, nullptr, &instance) != VK_SUCCESS) return 0;
  // Fetched ahead of the full list so that the release is registered before anything later can
  // return early.
  fns.vkDestroyInstance = reinterpret_cast<PFN_vkDestroyInstance>(fns.vkGetInstanceProcAddr(instance, "vkDestroyInstance"));
  if (!fns.vkDestroyInstance) return 0;
  VideoEncodeReleases releases;
  // Holds fns by reference, which works because fns is declared before `releases` and so outlives
  // it.
  releases.add([&fns, instance] { fns.vkDestroyInstance(instance, nullptr); });
  if (!loadVideoInstanceFunctions(fns, instance, host.debug)) return 0;

  if (host.debug && fns.vkCreateDebugUtilsMessengerEXT && fns.vkDestroyDebugUtilsMessengerEXT) {
    VkDebugUtilsMessengerCreateInfoEXT messenger_info{};
    messenger_info.sType = VK_STRUCTURE_TYPE_DEBUG_UTILS_MESSENGER_CREATE_INFO_EXT;
    messenger_info.messageSeverity = 0x1100;  // warnings and errors
    messenger_info.messageType = 7;           // general, validation, performance
    messenger_info.pfnUserCallback = &vulkanDebugMessage;
    VkDebugUtilsMessengerEXT messenger = VK_NULL_HANDLE;
    // A messenger that can't be created is ignored, since it affects diagnostics and not the load.
    if (fns.vkCreateDebugUtilsMessengerEXT(instance, &messenger_info, nullptr, &messenger) == VK_SUCCESS) {
      releases.add([&fns, instance, messenger] { fns.vkDestroyDebugUtilsMessengerEXT(instance, messenger, nullptr); });
    }
  }

  EncodeDeviceChoice choice;
  if (!pickEncodeDevice(fns, instance, choice)) return 0;

  VideoEncodeShared run;
  run.fns = &fns;
  run.config = config;
  run.stop = stop;
  run.host = host;
  run.encode_family = choice.encode_family;
  run.transfer_family = choice.transfer_family;
  fns.vkGetPhysicalDeviceMemoryProperties(choice.physical, &run.memory);

  // Its defaults select the Main profile. This record and the two below stay on the stack while
  // `run` and the sessions point to them.
  h264enc::VideoEncodeH264ProfileInfoKHR h264_profile;
  VkVideoProfileInfoKHR profile{};
  profile.sType = VK_STRUCTURE_TYPE_VIDEO_PROFILE_INFO_KHR;
  profile.pNext = &h264_profile;
  profile.videoCodecOperation = static_cast<VkVideoCodecOperationFlagBitsKHR>(h264enc::kCodecOperationEncodeH264);
  profile.chromaSubsampling = VK_VIDEO_CHROMA_SUBSAMPLING_420_BIT_KHR;
  profile.lumaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
  profile.chromaBitDepth = VK_VIDEO_COMPONENT_BIT_DEPTH_8_BIT_KHR;
  VkVideoProfileListInfoKHR profiles{};
  profiles.sType = VK_STRUCTURE_TYPE_VIDEO_PROFILE_LIST_INFO_KHR;
  profiles.profileCount = 1;
  profiles.pProfiles = &profile;
  run.profile = &profile;
  run.profile_list = &profiles;

  // Chains general, encode and H.264 capabilities so that one query fills all three.
  run.caps.sType = VK_STRUCTURE_TYPE_VIDEO_CAPABILITIES_KHR;
  run.caps.pNext = &run.encode_caps;
  run.encode_caps.pNext = &run.h264_caps;
  if (fns.vkGetPhysicalDeviceVideoCapabilitiesKHR(choice.physical, &profile, &run.caps) != VK_SUCCESS) return 0;
  // The links served that query alone; cutting them leaves plain values in `run`.
  run.caps.pNext = nullptr;
  run.encode_caps.pNext = nullptr;
  // Far enough for a probe: a device was found and it accepts the profile. Picture formats and
  // device creation are not tried.
  if (probe_only) return 1;

  run.coded = videoCodedExtent(config.width, config.height, run.caps);
  // Records whether the driver offers coding without rate control.
  run.rate_control_off = (run.encode_caps.rateControlModes & h264enc::kRateControlModeDisabled) != 0;
  run.level = run.h264_caps.maxLevelIdc;
  run.src_format = firstVideoFormat(fns, choice.physical, profiles, h264enc::kImageUsageEncodeSrc, host);
  if (run.src_format == VK_FORMAT_UNDEFINED) return 0;
  run.dpb_format = firstVideoFormat(fns, choice.physical, profiles, h264enc::kImageUsageEncodeDpb, host);
  if (run.dpb_format == VK_FORMAT_UNDEFINED) return 0;

  // The upper limit of 4 matches the size of `priorities` below.
  const uint32_t sessions = static_cast<uint32_t>(std::clamp(config.sessions, 1, 4));
  // The smaller of sessions and available queues, and at least 1: 4 sessions on a family with 2
  // queues use 2.
  const uint32_t hw_queues = sessions < choice.encode_queues ? sessions : std::max<uint32_t>(choice.encode_queues, 1);

  const float priorities[4] = {1.0f, 1.0f, 1.0f, 1.0f};
  VkDeviceQueueCreateInfo queue_infos[2]{};
  queue_infos[0].sType = VK_STRUCTURE_TYPE_DEVICE_QUEUE_CREATE_INFO;
  queue_infos[0].queueFamilyIndex = choice.encode_family;
  queue_infos[0].queueCount = hw_queues;
  queue_infos[0].pQueuePriorities = priorities;
  queue_infos[1] = queue_infos[0];
  queue_infos[1].queueFamilyIndex = choice.transfer_family;
  queue_infos[1].queueCount = 1;
  const char* extensions[] = {"VK_KHR_video_queue", "VK_KHR_video_encode_queue", "VK_KHR_video_encode_h264"};
  VkPhysicalDeviceSynchronization2Features sync2{};
  sync2.sType = VK_STRUCTURE_TYPE_PHYSICAL_DEVICE_SYNCHRONIZATION_2_FEATURES;
  sync2.synchronization2 = VK_TRUE;
  VkDeviceCreateInfo device_info{};
  device_info.sType = VK_STRUCTURE_TYPE_DEVICE_CREATE_INFO;
  device_info.pNext = &sync2;
  // Vulkan doesn't allow the same family twice. If one family does both jobs, the second entry
  // goes unread and the transfer queue is queue 0 of the encode family.
  device_info.queueCreateInfoCount = choice.transfer_family == choice.encode_family ? 1 : 2;
  device_info.pQueueCreateInfos = queue_infos;
  device_info.enabledExtensionCount = 3;
  device_info.ppEnabledExtensionNames = extensions;
  VkDevice device = VK_NULL_HANDLE;
  if (fns.vkCreateDevice(choice.physical, &device_info, nullptr, &device) != VK_SUCCESS) return 0;
  fns.vkDestroyDevice = reinterpret_cast<PFN_vkDestroyDevice>(fns.vkGetDeviceProcAddr(device, "vkDestroyDevice"));
  if (!fns.vkDestroyDevice) return 0;
  releases.add([&fns, device] { fns.vkDestroyDevice(device, nullptr); });
  // The release for the device is already registered, so an incomplete function list can simply
  // return.
  if (!loadVideoDeviceFunctions(fns, device)) return 0;
  run.device = device;
  fns.vkGetDeviceQueue(device, choice.transfer_family, 0, &run.transfer_queue);

  std::vector<VkQueue> queues(hw_queues, VK_NULL_HANDLE);
  for (uint32_t q = 0; q < hw_queues; ++q) fns.vkGetDeviceQueue(device, choice.encode_family, q, &queues[q]);

  // Runs on the caller's thread, before any mutex is put into `run`.
  if (sessions == 1) return runEncodeSession(run, queues[0]);

  if (host.debug) std::fprintf(host.log, "[venc] multi-session: %u sessions over %u hw queue(s)\n", sessions, hw_queues);
  std::mutex submit_mutex;
  // Must be set before the first thread starts, as the sessions read `run` without a lock.
  run.submit_mutex = &submit_mutex;
  std::atomic<uint64_t> total{0};
  std::vector<std::thread> threads;
  for (uint32_t i = 0; i < sessions; ++i) {
    // Deals the queues out in turn: 4 sessions over 2 queues get 0, 1, 0, 1.
    const VkQueue queue = queues[i % hw_queues];
    try {
      // The queue is copied because the loop variable is gone before the thread ends; `run` and
      // `total` are shared and outlive the joins.
      threads.emplace_back([&run, &total, queue] { total.fetch_add(runEncodeSession(run, queue)); });
    } catch (const std::system_error&) {
      break;  // the sessions already started carry the load
    }
  }
  for (std::thread& t : threads) t.join();
  return total.load();
}

// Sets up and queries a fresh instance on each call, as the answer is not cached. The size, QP and
// session count below don't influence it, since a probe returns before they are used.
bool videoEncodeAvailable() {
  const VulkanLoader* loader = vulkanLoader();
  VideoEncodeHost host;
  // Without a loader the function pointer stays null, and driveVideoEncode returns 0 straight
  // away.
  host.getInstanceProcAddr = loader ? reinterpret_cast<PFN_vkGetInstanceProcAddr>(loader->getInstanceProcAddr) : nullptr;
  host.debug = vencDebugEnabled();
  VideoEncodeLoadConfig probe;
  probe.seconds = 0;
  probe.width = 3840;
  probe.height = 2160;
  probe.constant_qp = 10;
  probe.sessions = 1;
  return driveVideoEncode(probe, nullptr, true, host) == 1;
}

// Blocks until the sessions have ended. `stop` is handed on as a pointer, so it must stay valid
// for the whole call.
uint64_t runVideoEncodeLoad(const VideoEncodeLoadConfig& config, const std::atomic<bool>* stop) {
  const VulkanLoader* loader = vulkanLoader();
  VideoEncodeHost host;
  host.getInstanceProcAddr = loader ? reinterpret_cast<PFN_vkGetInstanceProcAddr>(loader->getInstanceProcAddr) : nullptr;
  host.debug = vencDebugEnabled();
  return driveVideoEncode(config, stop, false, host);
}

}  // namespace xk
