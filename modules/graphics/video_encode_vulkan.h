// The encode load's Vulkan side: its entry-point table, the device and capabilities one run shares
// between its sessions, and the session itself. Everything reaches Vulkan through the table, so
// tests drive it with a fake vkGetInstanceProcAddr.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <vector>

#include "modules/graphics/video_encode_h264.h"
#include "modules/graphics/video_encode_load.h"

namespace xk {

#define XK_VENC_INSTANCE_FNS(X)                 \
  X(vkDestroyInstance)                          \
  X(vkEnumeratePhysicalDevices)                 \
  X(vkGetPhysicalDeviceProperties)              \
  X(vkGetPhysicalDeviceQueueFamilyProperties2)  \
  X(vkGetPhysicalDeviceMemoryProperties)        \
  X(vkGetPhysicalDeviceVideoCapabilitiesKHR)    \
  X(vkGetPhysicalDeviceVideoFormatPropertiesKHR) \
  X(vkGetDeviceProcAddr)                        \
  X(vkCreateDevice)

#define XK_VENC_DEVICE_FNS(X)                  \
  X(vkDestroyDevice)                           \
  X(vkGetDeviceQueue)                          \
  X(vkCreateVideoSessionKHR)                   \
  X(vkDestroyVideoSessionKHR)                  \
  X(vkGetVideoSessionMemoryRequirementsKHR)    \
  X(vkBindVideoSessionMemoryKHR)               \
  X(vkCreateVideoSessionParametersKHR)         \
  X(vkDestroyVideoSessionParametersKHR)        \
  X(vkAllocateMemory)                          \
  X(vkFreeMemory)                              \
  X(vkCreateImage)                             \
  X(vkDestroyImage)                            \
  X(vkGetImageMemoryRequirements)              \
  X(vkBindImageMemory)                         \
  X(vkCreateImageView)                         \
  X(vkDestroyImageView)                        \
  X(vkCreateBuffer)                            \
  X(vkDestroyBuffer)                           \
  X(vkGetBufferMemoryRequirements)             \
  X(vkBindBufferMemory)                        \
  X(vkMapMemory)                               \
  X(vkUnmapMemory)                             \
  X(vkCmdCopyBufferToImage)                    \
  X(vkCreateQueryPool)                         \
  X(vkDestroyQueryPool)                        \
  X(vkCmdResetQueryPool)                       \
  X(vkCmdBeginQuery)                           \
  X(vkCmdEndQuery)                             \
  X(vkGetQueryPoolResults)                     \
  X(vkCreateCommandPool)                       \
  X(vkDestroyCommandPool)                      \
  X(vkAllocateCommandBuffers)                  \
  X(vkBeginCommandBuffer)                      \
  X(vkEndCommandBuffer)                        \
  X(vkCreateFence)                             \
  X(vkDestroyFence)                            \
  X(vkWaitForFences)                           \
  X(vkResetFences)                             \
  X(vkQueueSubmit)                             \
  X(vkDeviceWaitIdle)                          \
  X(vkCmdPipelineBarrier2)                     \
  X(vkCmdBeginVideoCodingKHR)                  \
  X(vkCmdControlVideoCodingKHR)                \
  X(vkCmdEncodeVideoKHR)                       \
  X(vkCmdEndVideoCodingKHR)

// The released form of vkCmdEncodeVideoKHR (the system headers declare only the provisional one).
using PFN_vkCmdEncodeVideoKHR = h264enc::PFN_CmdEncodeVideoKHR;

// The entry points the load uses; every one is required except the debug messenger's.
struct VideoEncodeDeviceFunctions {
  PFN_vkGetInstanceProcAddr vkGetInstanceProcAddr = nullptr;
  PFN_vkCreateInstance vkCreateInstance = nullptr;
  PFN_vkCreateDebugUtilsMessengerEXT vkCreateDebugUtilsMessengerEXT = nullptr;
  PFN_vkDestroyDebugUtilsMessengerEXT vkDestroyDebugUtilsMessengerEXT = nullptr;
#define XK_VENC_FN_FIELD(name) PFN_##name name = nullptr;
  XK_VENC_INSTANCE_FNS(XK_VENC_FN_FIELD)
  XK_VENC_DEVICE_FNS(XK_VENC_FN_FIELD)
#undef XK_VENC_FN_FIELD
};

// Where the load finds Vulkan and where its diagnostics go.
struct VideoEncodeHost {
  PFN_vkGetInstanceProcAddr getInstanceProcAddr = nullptr;  // null: no loader (0 frames, probe false)
  bool debug = false;                                       // XK_VENC_DEBUG
  std::FILE* log = stderr;                                  // the "[venc]" lines
};

// What one run shares between its sessions.
struct VideoEncodeShared {
  const VideoEncodeDeviceFunctions* fns = nullptr;
  VkDevice device = VK_NULL_HANDLE;
  uint32_t encode_family = 0;
  VkQueue transfer_queue = VK_NULL_HANDLE;
  uint32_t transfer_family = 0;
  VkPhysicalDeviceMemoryProperties memory{};
  VkVideoCapabilitiesKHR caps{};
  h264enc::VideoEncodeCapabilitiesKHR encode_caps{};
  h264enc::VideoEncodeH264CapabilitiesKHR h264_caps{};
  bool rate_control_off = false;  // the driver lists the DISABLED rate control mode
  const VkVideoProfileInfoKHR* profile = nullptr;
  const VkVideoProfileListInfoKHR* profile_list = nullptr;
  VkExtent2D coded{};
  VkFormat src_format = VK_FORMAT_UNDEFINED;
  VkFormat dpb_format = VK_FORMAT_UNDEFINED;
  StdVideoH264LevelIdc level = STD_VIDEO_H264_LEVEL_IDC_1_0;
  VideoEncodeLoadConfig config;
  const std::atomic<bool>* stop = nullptr;
  std::mutex* submit_mutex = nullptr;  // null with one session
  VideoEncodeHost host;
};

// Releases what a set-up created, in reverse order of creation.
class VideoEncodeReleases {
 public:
  VideoEncodeReleases() = default;
  ~VideoEncodeReleases() {
    for (auto it = m_release.rbegin(); it != m_release.rend(); ++it) (*it)();
  }
  VideoEncodeReleases(const VideoEncodeReleases&) = delete;
  VideoEncodeReleases& operator=(const VideoEncodeReleases&) = delete;
  void add(std::function<void()> release) { m_release.push_back(std::move(release)); }

 private:
  std::vector<std::function<void()>> m_release;
};

// Waits for the device to go idle, holding the submission mutex when there is one (waiting for the
// device is an access to every one of its queues).
void waitIdleLocked(const VideoEncodeDeviceFunctions& fns, VkDevice device, std::mutex* mutex);

// Runs the load, or with `probe_only` answers 1 when an H.264 encode path exists (the device and
// its capabilities are found) and 0 otherwise. Returns the frames submitted; everything created is
// released before it returns.
uint64_t driveVideoEncode(const VideoEncodeLoadConfig& config, const std::atomic<bool>* stop, bool probe_only,
                          const VideoEncodeHost& host);

// One encode session on `queue` (of the encode family): creates every object it needs, uploads the
// noise picture, encodes until stopped, out of time or failed, and destroys all it created. Returns
// the frames submitted; 0 when any object could not be created.
uint64_t runEncodeSession(const VideoEncodeShared& run, VkQueue queue);

// vkQueueSubmit of one command buffer with the fence, under the mutex when there is one.
VkResult submitLocked(const VideoEncodeDeviceFunctions& fns, VkQueue queue, VkCommandBuffer cmd, VkFence fence,
                      std::mutex* mutex);

// The coded size for a requested one: each side rounded up to the picture access granularity
// (16 where the driver reports 0), then kept within the driver's minimum and maximum.
VkExtent2D videoCodedExtent(int32_t width, int32_t height, const VkVideoCapabilitiesKHR& caps);

}  // namespace xk
