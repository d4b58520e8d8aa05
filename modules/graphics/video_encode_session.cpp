// One encode session of the co-heater: its objects, the noise upload and the frame loop.
#include <cstdarg>

#include "core/clock.h"
#include "modules/graphics/gfx_vulkan.h"
#include "modules/graphics/video_encode_vulkan.h"

namespace xk {

namespace {

// Bounds the wait for the noise upload, and the first wait on the encode fence, to 5 s, so that a
// device that stops answering ends the session with 0 frames instead of blocking its thread.
constexpr uint64_t kVencUploadWaitNs = 5'000'000'000ULL;
// Longest wait for a frame slot to come free. When 2 s pass without the fence signalling, the
// frame loop ends and the frames counted so far are returned.
constexpr uint64_t kVencFrameWaitNs = 2'000'000'000ULL;

// A session's objects and the calls that create them, each registering its release.
class EncodeSession {
 public:
  // Keeps references into `run` and copies just the device handle, so `run` and its function table
  // must outlive the session object, including its releases at destruction.
  explicit EncodeSession(const VideoEncodeShared& run) : m_run(run), f(*run.fns), dev(run.device) {}

  // The format attribute counts the hidden `this` as argument 1, which makes the format string
  // argument 2 and the first variadic value argument 3.
  void debug(const char* format, ...) const __attribute__((format(printf, 2, 3))) {
    if (!m_run.host.debug) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(m_run.host.log, format, args);
    va_end(args);
  }

  // The first memory type of `bits` with every flag of `wanted`, else the first allowed, else 0.
  uint32_t memoryType(uint32_t bits, VkMemoryPropertyFlags wanted) const {
    int32_t type = findMemoryType(m_run.memory, bits, wanted);
    // A negative index means no match. The second search drops the property flags, so a caller may
    // get memory without the properties it asked for and has to cope with that, as the noise
    // upload does by checking its map call.
    if (type < 0) type = findMemoryType(m_run.memory, bits, 0);
    return type < 0 ? 0 : static_cast<uint32_t>(type);
  }

  // Gives every resource an allocation of its own. The release is added only after success, and
  // the lambda copies the handle behind the reference, so later changes to the caller's variable
  // don't affect what is freed.
  bool allocate(const VkMemoryRequirements& req, VkMemoryPropertyFlags wanted, VkDeviceMemory& memory) {
    VkMemoryAllocateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_MEMORY_ALLOCATE_INFO;
    info.allocationSize = req.size;
    info.memoryTypeIndex = memoryType(req.memoryTypeBits, wanted);
    if (f.vkAllocateMemory(dev, &info, nullptr, &memory) != VK_SUCCESS) return false;
    m_releases.add([this, memory] { f.vkFreeMemory(dev, memory, nullptr); });
    return true;
  }

  // Returns the raw VkResult rather than a bool so that the caller can print the driver's code
  // before giving up.
  VkResult createSession(VkVideoSessionKHR& session) {
    VkVideoSessionCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_VIDEO_SESSION_CREATE_INFO_KHR;
    info.queueFamilyIndex = m_run.encode_family;
    info.pVideoProfile = m_run.profile;
    info.pictureFormat = m_run.src_format;
    info.maxCodedExtent = m_run.coded;
    info.referencePictureFormat = m_run.dpb_format;
    // One slot and one active reference are enough, because each frame is an IDR picture that
    // predicts from nothing; the slot just receives the reconstructed picture.
    info.maxDpbSlots = 1;
    info.maxActiveReferencePictures = 1;
    info.pStdHeaderVersion = &m_run.caps.stdHeaderVersion;
    const VkResult result = f.vkCreateVideoSessionKHR(dev, &info, nullptr, &session);
    if (result == VK_SUCCESS) m_releases.add([this, session] { f.vkDestroyVideoSessionKHR(dev, session, nullptr); });
    return result;
  }

  // A video session owns no memory when created. The driver lists the separate blocks it needs,
  // and each has to be allocated and bound before the session is used in a command buffer. Blocks
  // allocated before a failure are already registered for release.
  bool bindSessionMemory(VkVideoSessionKHR session) {
    uint32_t n = 0;
    if (f.vkGetVideoSessionMemoryRequirementsKHR(dev, session, &n, nullptr) != VK_SUCCESS) return false;
    std::vector<VkVideoSessionMemoryRequirementsKHR> reqs(n);
    // Vulkan reads sType even in structures it fills, so each element has to be initialised
    // between the counting call and the filling call.
    for (auto& r : reqs) {
      r = VkVideoSessionMemoryRequirementsKHR{};
      r.sType = VK_STRUCTURE_TYPE_VIDEO_SESSION_MEMORY_REQUIREMENTS_KHR;
    }
    if (n && f.vkGetVideoSessionMemoryRequirementsKHR(dev, session, &n, reqs.data()) != VK_SUCCESS) return false;
    // The second call may write a smaller count than the first. Trimming to it keeps unfilled
    // entries from being allocated; a larger count would have come back as VK_INCOMPLETE and
    // failed above.
    reqs.resize(std::min<size_t>(n, reqs.size()));
    std::vector<VkBindVideoSessionMemoryInfoKHR> binds;
    for (const auto& r : reqs) {
      VkDeviceMemory memory = VK_NULL_HANDLE;
      if (!allocate(r.memoryRequirements, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, memory)) return false;
      VkBindVideoSessionMemoryInfoKHR bind{};
      bind.sType = VK_STRUCTURE_TYPE_BIND_VIDEO_SESSION_MEMORY_INFO_KHR;
      // The bind index is the driver's own label for the block and need not equal the position in
      // the array, so it is copied from the matching requirement.
      bind.memoryBindIndex = r.memoryBindIndex;
      bind.memory = memory;
      bind.memorySize = r.memoryRequirements.size;
      binds.push_back(bind);
    }
    // A driver that asks for no memory is a success. The bind call must not be reached then, as
    // Vulkan requires its count to be above zero.
    if (binds.empty()) return true;
    return f.vkBindVideoSessionMemoryKHR(dev, session, static_cast<uint32_t>(binds.size()), binds.data()) == VK_SUCCESS;
  }

  // Builds the one SPS and one PPS that the stream uses. Both keep id 0 from zero initialisation,
  // which is also the id the zero-initialised picture info of the frame loop refers to. The
  // structures can be locals because Vulkan doesn't keep pointers to them after the create call.
  VkResult createParameters(VkVideoSessionKHR session, VkVideoSessionParametersKHR& parameters) {
    StdVideoH264SequenceParameterSet sps{};
    sps.flags.direct_8x8_inference_flag = 1;
    sps.flags.frame_mbs_only_flag = 1;
    sps.profile_idc = STD_VIDEO_H264_PROFILE_IDC_MAIN;
    sps.level_idc = m_run.level;
    sps.chroma_format_idc = STD_VIDEO_H264_CHROMA_FORMAT_IDC_420;
    sps.pic_order_cnt_type = STD_VIDEO_H264_POC_TYPE_0;
    sps.max_num_ref_frames = 1;
    // H.264 stores the size in 16-pixel macroblocks minus one: a coded size of 1920x1088 gives 119
    // and 67. The division truncates, so the coded extent has to be a multiple of 16 for the SPS
    // to match the pictures. Height map units equal macroblock rows here because
    // frame_mbs_only_flag is set.
    sps.pic_width_in_mbs_minus1 = m_run.coded.width / 16 - 1;
    sps.pic_height_in_map_units_minus1 = m_run.coded.height / 16 - 1;
    // The zeroed PPS selects CAVLC entropy coding, a single slice group and an initial QP of 26;
    // the QP in use is carried by the slice.
    StdVideoH264PictureParameterSet pps{};
    h264enc::VideoEncodeH264SessionParametersAddInfoKHR add;
    add.stdSPSCount = 1;
    add.pStdSPSs = &sps;
    add.stdPPSCount = 1;
    add.pStdPPSs = &pps;
    h264enc::VideoEncodeH264SessionParametersCreateInfoKHR h264;
    h264.maxStdSPSCount = 1;
    h264.maxStdPPSCount = 1;
    h264.pParametersAddInfo = &add;
    VkVideoSessionParametersCreateInfoKHR info{};
    info.sType = VK_STRUCTURE_TYPE_VIDEO_SESSION_PARAMETERS_CREATE_INFO_KHR;
    info.pNext = &h264;
    info.videoSession = session;
    const VkResult result = f.vkCreateVideoSessionParametersKHR(dev, &info, nullptr, &parameters);
    if (result == VK_SUCCESS) {
      m_releases.add([this, parameters] { f.vkDestroyVideoSessionParametersKHR(dev, parameters, nullptr); });
    }
    return result;
  }

  // A picture of the coded size in device-local memory with its 2-D view. `memory_failed` says
  // that the image was made but its memory could not be had.
  bool createPicture(VkFormat format, VkImageUsageFlags usage, VkImage& image, VkImageView& view, bool& memory_failed) {
    // Cleared on entry because the caller passes the same flag for both pictures, and a value left
    // from the first must not describe the second.
    memory_failed = false;
    VkImageCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_IMAGE_CREATE_INFO;
    // Images with video usage have to name the profiles they will be used with at creation, so the
    // profile list is chained here.
    info.pNext = m_run.profile_list;
    info.imageType = VK_IMAGE_TYPE_2D;
    info.format = format;
    info.extent = {m_run.coded.width, m_run.coded.height, 1};
    info.mipLevels = 1;
    info.arrayLayers = 1;
    info.samples = VK_SAMPLE_COUNT_1_BIT;
    info.tiling = VK_IMAGE_TILING_OPTIMAL;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    info.initialLayout = VK_IMAGE_LAYOUT_UNDEFINED;
    if (f.vkCreateImage(dev, &info, nullptr, &image) != VK_SUCCESS) return false;
    // Registered straight after creation, before memory and view exist, so that a failure further
    // down still releases the image.
    m_releases.add([this, image] { f.vkDestroyImage(dev, image, nullptr); });
    VkMemoryRequirements req{};
    f.vkGetImageMemoryRequirements(dev, image, &req);
    VkDeviceMemory memory = VK_NULL_HANDLE;
    if (!allocate(req, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, memory) ||
        f.vkBindImageMemory(dev, image, memory, 0) != VK_SUCCESS) {
      memory_failed = true;
      return false;
    }
    VkImageViewCreateInfo view_info{};
    view_info.sType = VK_STRUCTURE_TYPE_IMAGE_VIEW_CREATE_INFO;
    view_info.image = image;
    view_info.viewType = VK_IMAGE_VIEW_TYPE_2D;
    view_info.format = format;
    view_info.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
    if (f.vkCreateImageView(dev, &view_info, nullptr, &view) != VK_SUCCESS) return false;
    m_releases.add([this, view] { f.vkDestroyImageView(dev, view, nullptr); });
    return true;
  }

  // A buffer bound to memory of the wanted kind; `profiled` chains the video profile list.
  bool createBuffer(VkDeviceSize size, VkBufferUsageFlags usage, bool profiled, VkMemoryPropertyFlags wanted,
                    VkBuffer& buffer, VkDeviceMemory& memory) {
    VkBufferCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_BUFFER_CREATE_INFO;
    // The bitstream buffer is used by the video encoder and must carry the profile list; the
    // staging buffer takes part in a plain transfer and goes without it.
    info.pNext = profiled ? m_run.profile_list : nullptr;
    info.size = size;
    info.usage = usage;
    info.sharingMode = VK_SHARING_MODE_EXCLUSIVE;
    if (f.vkCreateBuffer(dev, &info, nullptr, &buffer) != VK_SUCCESS) return false;
    m_releases.add([this, buffer] { f.vkDestroyBuffer(dev, buffer, nullptr); });
    VkMemoryRequirements req{};
    f.vkGetBufferMemoryRequirements(dev, buffer, &req);
    if (!allocate(req, wanted, memory)) return false;
    return f.vkBindBufferMemory(dev, buffer, memory, 0) == VK_SUCCESS;
  }

  // A command pool on `family` with `count` primary command buffers.
  bool createCommands(uint32_t family, VkCommandPoolCreateFlags flags, uint32_t count, VkCommandBuffer* buffers) {
    VkCommandPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_POOL_CREATE_INFO;
    info.flags = flags;
    info.queueFamilyIndex = family;
    VkCommandPool pool = VK_NULL_HANDLE;
    if (f.vkCreateCommandPool(dev, &info, nullptr, &pool) != VK_SUCCESS) return false;
    // Destroying the pool frees its command buffers too, so they need no release of their own.
    m_releases.add([this, pool] { f.vkDestroyCommandPool(dev, pool, nullptr); });
    VkCommandBufferAllocateInfo alloc{};
    alloc.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_ALLOCATE_INFO;
    alloc.commandPool = pool;
    alloc.level = VK_COMMAND_BUFFER_LEVEL_PRIMARY;
    alloc.commandBufferCount = count;
    return f.vkAllocateCommandBuffers(dev, &alloc, buffers) == VK_SUCCESS;
  }

  bool createFence(bool signalled, VkFence& fence) {
    VkFenceCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_FENCE_CREATE_INFO;
    info.flags = signalled ? VK_FENCE_CREATE_SIGNALED_BIT : 0;
    if (f.vkCreateFence(dev, &info, nullptr, &fence) != VK_SUCCESS) return false;
    m_releases.add([this, fence] { f.vkDestroyFence(dev, fence, nullptr); });
    return true;
  }

  bool createFeedbackQueries(VkQueryPool& pool) {
    h264enc::QueryPoolVideoEncodeFeedbackCreateInfoKHR feedback;
    feedback.pNext = m_run.profile;
    // Results come back in the order of the flag bits: offset first, then bytes written. The frame
    // loop's debug readback indexes its two words by that order.
    feedback.encodeFeedbackFlags = h264enc::kFeedbackBitstreamBufferOffset | h264enc::kFeedbackBitstreamBytesWritten;
    VkQueryPoolCreateInfo info{};
    info.sType = VK_STRUCTURE_TYPE_QUERY_POOL_CREATE_INFO;
    info.pNext = &feedback;
    info.queryType = h264enc::kQueryTypeEncodeFeedback;
    // One query for each frame slot, so a slot's result can be read while the other slot is still
    // encoding.
    info.queryCount = 2;
    if (f.vkCreateQueryPool(dev, &info, nullptr, &pool) != VK_SUCCESS) return false;
    m_releases.add([this, pool] { f.vkDestroyQueryPool(dev, pool, nullptr); });
    return true;
  }

  // From here on the device may hold the session's work: it goes idle before anything is released.
  void noteSubmitting() {
    // The guard keeps repeated calls from registering more than one idle wait. The call belongs
    // before the first submission, so that any return after it, including a timed-out upload,
    // still waits for the device.
    if (m_submitting) return;
    m_submitting = true;
    m_releases.add([this] { waitIdleLocked(f, dev, m_run.submit_mutex); });
  }

  void begin(VkCommandBuffer cmd) const {
    VkCommandBufferBeginInfo info{};
    info.sType = VK_STRUCTURE_TYPE_COMMAND_BUFFER_BEGIN_INFO;
    // Each recording is submitted once and then recorded anew. Beginning a buffer again resets it
    // implicitly, which needs the reset flag on its pool and the previous submission to have
    // finished.
    info.flags = VK_COMMAND_BUFFER_USAGE_ONE_TIME_SUBMIT_BIT;
    f.vkBeginCommandBuffer(cmd, &info);
  }

  void barriers(VkCommandBuffer cmd, const VkImageMemoryBarrier2* list, uint32_t count) const {
    VkDependencyInfo dep{};
    dep.sType = VK_STRUCTURE_TYPE_DEPENDENCY_INFO;
    dep.imageMemoryBarrierCount = count;
    dep.pImageMemoryBarriers = list;
    f.vkCmdPipelineBarrier2(cmd, &dep);
  }

  const VideoEncodeShared& m_run;
  const VideoEncodeDeviceFunctions& f;
  const VkDevice dev;

 private:
  bool m_submitting = false;
  VideoEncodeReleases m_releases;  // last member: released first, while the run's table still lives
};

// Starts a barrier with empty stage and access masks and no queue family transfer. Callers fill in
// the masks they need and, for an ownership transfer, set both family indices.
VkImageMemoryBarrier2 imageBarrier(VkImage image, VkImageLayout from, VkImageLayout to) {
  VkImageMemoryBarrier2 b{};
  b.sType = VK_STRUCTURE_TYPE_IMAGE_MEMORY_BARRIER_2;
  b.oldLayout = from;
  b.newLayout = to;
  b.srcQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.dstQueueFamilyIndex = VK_QUEUE_FAMILY_IGNORED;
  b.image = image;
  b.subresourceRange = {VK_IMAGE_ASPECT_COLOR_BIT, 0, 1, 0, 1};
  return b;
}

// The noise picture: 32-bit words of a xorshift generator.
void fillNoise(void* data, VkDeviceSize size) {
  auto* words = static_cast<uint32_t*>(data);
  // The seed must not be zero, since xorshift would then yield zeros forever. Being fixed, it
  // gives every run the same picture. Noise is hard to predict spatially, so the encoder has many
  // coefficients to code.
  uint32_t x = 0x9E3779B9u;
  // Works in whole 32-bit words; a remainder of up to three bytes would stay unwritten.
  for (VkDeviceSize i = 0; i < size / 4; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    words[i] = x;
  }
}

}  // namespace

// Runs one session from creation to idle on the given encode queue. Setup goes in dependency
// order: session and its memory, parameters, pictures, buffers, commands, noise upload, layout
// preparation. A failed setup step returns 0 and leaves the cleanup to the destructor of `s`.
// Afterwards the loop alternates between two frame slots until time, stop or an error ends it.
uint64_t runEncodeSession(const VideoEncodeShared& run, VkQueue queue) {
  EncodeSession s(run);
  const VideoEncodeDeviceFunctions& f = s.f;
  const VkDevice dev = s.dev;
  const VkExtent2D coded = run.coded;

  VkVideoSessionKHR session = VK_NULL_HANDLE;
  const VkResult created = s.createSession(session);
  s.debug("[venc] CreateVideoSession -> %d (coded %ux%u src=%d dpb=%d)\n", static_cast<int>(created), coded.width,
          coded.height, static_cast<int>(run.src_format), static_cast<int>(run.dpb_format));
  if (created != VK_SUCCESS || !s.bindSessionMemory(session)) return 0;

  VkVideoSessionParametersKHR parameters = VK_NULL_HANDLE;
  const VkResult params = s.createParameters(session, parameters);
  s.debug("[venc] CreateVideoSessionParameters -> %d\n", static_cast<int>(params));
  if (params != VK_SUCCESS) return 0;

  VkImage src = VK_NULL_HANDLE, dpb = VK_NULL_HANDLE;
  VkImageView src_view = VK_NULL_HANDLE, dpb_view = VK_NULL_HANDLE;
  bool memory_failed = false;
  if (!s.createPicture(run.src_format, h264enc::kImageUsageEncodeSrc | VK_IMAGE_USAGE_TRANSFER_DST_BIT, src, src_view,
                       memory_failed)) {
    if (!memory_failed) s.debug("[venc] src image FAILED\n");
    return 0;
  }
  if (!s.createPicture(run.dpb_format, h264enc::kImageUsageEncodeDpb, dpb, dpb_view, memory_failed)) {
    s.debug("[venc] dpb image FAILED\n");
    return 0;
  }
  s.debug("[venc] images ok\n");

  // The encoder may require the bitstream range to be a multiple of its alignment; 4096 stands in
  // when the driver reports 0.
  const VkDeviceSize align = run.caps.minBitstreamBufferSizeAlignment ? run.caps.minBitstreamBufferSizeAlignment : 4096;
  // Two bytes per pixel plus 4096 leaves room above the 1.5 bytes of 8-bit 4:2:0 video. For
  // 1920x1088 that is 4182016 bytes, and an alignment of 65536 rounds it up to 4194304. Dividing
  // and multiplying also works for alignments that aren't powers of two.
  const VkDeviceSize raw = VkDeviceSize{coded.width} * coded.height * 2 + 4096;
  const VkDeviceSize bitstream_size = (raw + align - 1) / align * align;
  VkBuffer bitstream = VK_NULL_HANDLE;
  VkDeviceMemory bitstream_memory = VK_NULL_HANDLE;
  if (!s.createBuffer(bitstream_size, h264enc::kBufferUsageEncodeDst, true, VK_MEMORY_PROPERTY_DEVICE_LOCAL_BIT, bitstream,
                      bitstream_memory)) {
    return 0;
  }

  VkCommandBuffer cmds[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkCommandBuffer transfer_cmd = VK_NULL_HANDLE;
  VkFence fences[2] = {VK_NULL_HANDLE, VK_NULL_HANDLE};
  VkFence transfer_fence = VK_NULL_HANDLE;
  VkQueryPool queries = VK_NULL_HANDLE;
  // Both frame fences start signalled so that the first wait on each slot passes; the upload fence
  // starts unsignalled because it is waited on only after its submission. The encode pool allows
  // resetting single buffers, since they are recorded again for each frame, while the transfer
  // buffer is recorded once.
  if (!s.createCommands(run.encode_family, VK_COMMAND_POOL_CREATE_RESET_COMMAND_BUFFER_BIT, 2, cmds) ||
      !s.createFence(true, fences[0]) || !s.createFence(true, fences[1]) ||
      !s.createCommands(run.transfer_family, 0, 1, &transfer_cmd) || !s.createFence(false, transfer_fence) ||
      !s.createFeedbackQueries(queries)) {
    return 0;
  }

  // Room for a full-size plane of one byte per pixel followed by a half-size plane of two-byte
  // chroma pairs: 1920x1088 takes 3133440 bytes.
  const VkDeviceSize staging_size = VkDeviceSize{coded.width} * coded.height * 3 / 2;
  VkBuffer staging = VK_NULL_HANDLE;
  VkDeviceMemory staging_memory = VK_NULL_HANDLE;
  if (!s.createBuffer(staging_size, VK_BUFFER_USAGE_TRANSFER_SRC_BIT, false,
                      VK_MEMORY_PROPERTY_HOST_VISIBLE_BIT | VK_MEMORY_PROPERTY_HOST_COHERENT_BIT, staging, staging_memory)) {
    return 0;
  }
  void* mapped = nullptr;
  // A failed map isn't fatal: the copy below still runs and the encoder gets whatever the staging
  // memory holds.
  if (f.vkMapMemory(dev, staging_memory, 0, staging_size, 0, &mapped) == VK_SUCCESS && mapped) {
    fillNoise(mapped, staging_size);
    f.vkUnmapMemory(dev, staging_memory);
  }

  // The noise goes up on the transfer queue, which then hands the picture to the encode family.
  const bool handover = run.transfer_family != run.encode_family;
  s.begin(transfer_cmd);
  // The undefined old layout lets the driver drop the previous contents, which is fine as the copy
  // overwrites both planes.
  VkImageMemoryBarrier2 to_copy = imageBarrier(src, VK_IMAGE_LAYOUT_UNDEFINED, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL);
  to_copy.dstStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
  to_copy.dstAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  s.barriers(transfer_cmd, &to_copy, 1);
  VkBufferImageCopy planes[2]{};
  planes[0].imageSubresource = {VK_IMAGE_ASPECT_PLANE_0_BIT, 0, 0, 1};
  planes[0].imageExtent = {coded.width, coded.height, 1};
  // The chroma plane follows the luma plane directly, at byte 2088960 for 1920x1088. Its extent
  // counts its own texels, hence half the width and half the height.
  planes[1].bufferOffset = VkDeviceSize{coded.width} * coded.height;
  planes[1].imageSubresource = {VK_IMAGE_ASPECT_PLANE_1_BIT, 0, 0, 1};
  planes[1].imageExtent = {coded.width / 2, coded.height / 2, 1};
  f.vkCmdCopyBufferToImage(transfer_cmd, staging, src, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, 2, planes);
  VkImageMemoryBarrier2 release = imageBarrier(src, VK_IMAGE_LAYOUT_TRANSFER_DST_OPTIMAL, h264enc::kLayoutEncodeSrc);
  release.srcStageMask = VK_PIPELINE_STAGE_2_COPY_BIT;
  release.srcAccessMask = VK_ACCESS_2_TRANSFER_WRITE_BIT;
  // Exclusive images change queue family only through an explicit ownership transfer. With a
  // single family the indices stay ignored and the barrier does nothing but change the layout.
  if (handover) {
    release.srcQueueFamilyIndex = run.transfer_family;
    release.dstQueueFamilyIndex = run.encode_family;
  }
  s.barriers(transfer_cmd, &release, 1);
  f.vkEndCommandBuffer(transfer_cmd);
  s.noteSubmitting();
  // Vulkan requires callers to serialise access to a queue, so submissions go through the run's
  // shared mutex.
  const VkResult uploaded = submitLocked(f, run.transfer_queue, transfer_cmd, transfer_fence, run.submit_mutex);
  // A failed submission never signals the fence, so its error is passed on rather than waiting out
  // the full 5 s.
  const VkResult upload_wait =
      uploaded == VK_SUCCESS ? f.vkWaitForFences(dev, 1, &transfer_fence, VK_TRUE, kVencUploadWaitNs) : uploaded;
  s.debug("[venc] noise-upload transfer wait -> %d\n", static_cast<int>(upload_wait));
  if (upload_wait != VK_SUCCESS) return 0;

  // Take the picture on the encode family and make the reference picture a DPB picture.
  f.vkWaitForFences(dev, 1, &fences[0], VK_TRUE, kVencUploadWaitNs);
  // A fence must be unsignalled when it is submitted, and this one was created signalled.
  f.vkResetFences(dev, 1, &fences[0]);
  s.begin(cmds[0]);
  VkImageMemoryBarrier2 prepare[2] = {imageBarrier(src, h264enc::kLayoutEncodeSrc, h264enc::kLayoutEncodeSrc),
                                      imageBarrier(dpb, VK_IMAGE_LAYOUT_UNDEFINED, h264enc::kLayoutEncodeDpb)};
  if (handover) {
    prepare[0].srcQueueFamilyIndex = run.transfer_family;
    prepare[0].dstQueueFamilyIndex = run.encode_family;
  }
  prepare[0].dstStageMask = h264enc::kStageVideoEncode;
  prepare[0].dstAccessMask = h264enc::kAccessVideoEncodeRead;
  // The reference picture has no earlier contents to keep, so it moves from the undefined layout
  // and is made ready for the encoder to write its reconstruction.
  prepare[1].dstStageMask = h264enc::kStageVideoEncode;
  prepare[1].dstAccessMask = h264enc::kAccessVideoEncodeWrite;
  s.barriers(cmds[0], prepare, 2);
  f.vkEndCommandBuffer(cmds[0]);
  // Nothing waits here. The submission signals the fence of slot 0, so frame 0 waits for it before
  // recording into the same command buffer. If it fails, the loop is never entered.
  const bool prepared = submitLocked(f, queue, cmds[0], fences[0], run.submit_mutex) == VK_SUCCESS;
  // The clock starts after setup and upload, so they don't eat into the configured seconds.
  const int64_t t0 = clock().nowNs();

  // What every frame encodes: one IDR slice of the noise picture, reconstructed into slot 0.
  VkVideoPictureResourceInfoKHR src_picture{};
  src_picture.sType = VK_STRUCTURE_TYPE_VIDEO_PICTURE_RESOURCE_INFO_KHR;
  src_picture.codedExtent = coded;
  src_picture.imageViewBinding = src_view;
  VkVideoPictureResourceInfoKHR dpb_picture = src_picture;
  dpb_picture.imageViewBinding = dpb_view;
  h264enc::StdVideoEncodeH264ReferenceInfo std_reference{};
  std_reference.primary_pic_type = STD_VIDEO_H264_PICTURE_TYPE_IDR;
  h264enc::VideoEncodeH264DpbSlotInfoKHR dpb_slot_info;
  dpb_slot_info.pStdReferenceInfo = &std_reference;
  VkVideoReferenceSlotInfoKHR setup_slot{};
  setup_slot.sType = VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR;
  setup_slot.pNext = &dpb_slot_info;
  setup_slot.slotIndex = 0;
  setup_slot.pPictureResource = &dpb_picture;
  // Vulkan wants each picture resource used inside a coding scope listed when the scope begins.
  // Index -1 lists the reference picture without claiming that it already holds an active slot;
  // the encode itself then activates slot 0 through the setup slot.
  VkVideoReferenceSlotInfoKHR begin_slot{};
  begin_slot.sType = VK_STRUCTURE_TYPE_VIDEO_REFERENCE_SLOT_INFO_KHR;
  begin_slot.slotIndex = -1;
  begin_slot.pPictureResource = &dpb_picture;
  h264enc::StdVideoEncodeH264SliceHeader slice_header{};
  slice_header.slice_type = STD_VIDEO_H264_SLICE_TYPE_I;
  h264enc::VideoEncodeH264NaluSliceInfoKHR slice;
  // A constant QP counts only while rate control is disabled; otherwise Vulkan requires this field
  // to be 0 and the driver chooses the quantiser.
  slice.constantQp = run.rate_control_off ? run.config.constant_qp : 0;
  slice.pStdSliceHeader = &slice_header;
  h264enc::StdVideoEncodeH264PictureInfo std_picture{};
  std_picture.flags.IdrPicFlag = 1;
  // Marked as a reference although no later frame predicts from it, so the encoder also
  // reconstructs the picture into the setup slot.
  std_picture.flags.is_reference = 1;
  std_picture.primary_pic_type = STD_VIDEO_H264_PICTURE_TYPE_IDR;
  h264enc::VideoEncodeH264PictureInfoKHR picture;
  picture.naluSliceEntryCount = 1;
  picture.pNaluSliceEntries = &slice;
  picture.pStdPictureInfo = &std_picture;
  h264enc::VideoEncodeInfoKHR encode;
  encode.pNext = &picture;
  encode.dstBuffer = bitstream;
  encode.dstBufferRange = bitstream_size;
  encode.srcPictureResource = src_picture;
  encode.pSetupReferenceSlot = &setup_slot;
  h264enc::VideoEncodeRateControlInfoKHR rate_control;
  rate_control.rateControlMode = h264enc::kRateControlModeDisabled;

  uint64_t n = 0;
  uint32_t slot = 0;
  bool going = prepared && !(run.stop && run.stop->load());
  while (going) {
    // Frame n waits for the previous use of its slot, which is what limits the work in flight to
    // two frames: frame 0 waits for the preparation, frame 1 finds its fence signalled from
    // creation, frame 2 waits for frame 0.
    if (f.vkWaitForFences(dev, 1, &fences[slot], VK_TRUE, kVencFrameWaitNs) != VK_SUCCESS) break;
    // From n = 2 on, the slot's query has been written by frame n - 2, whose fence has just
    // signalled, so the read doesn't stall. The first report comes at n = 4000 and shows the size
    // of frame 3998. It must precede the query reset recorded below.
    if (run.host.debug && n >= 2 && n % 4000 == 0) {
      uint32_t feedback[2] = {0, 0};
      f.vkGetQueryPoolResults(dev, queries, slot, 1, sizeof(feedback), feedback, sizeof(feedback), VK_QUERY_RESULT_WAIT_BIT);
      s.debug("[venc] frame %llu: bytesWritten=%u (offset %u)\n", static_cast<unsigned long long>(n), feedback[1],
              feedback[0]);
    }
    f.vkResetFences(dev, 1, &fences[slot]);
    const VkCommandBuffer cmd = cmds[slot];
    s.begin(cmd);
    // A query has to be reset before each reuse, and the reset isn't allowed inside a video coding
    // scope, so it comes before the scope begins.
    f.vkCmdResetQueryPool(cmd, queries, slot, 1);
    VkVideoBeginCodingInfoKHR begin{};
    begin.sType = VK_STRUCTURE_TYPE_VIDEO_BEGIN_CODING_INFO_KHR;
    // Every scope has to state the rate control the session is currently in. Frame 0 finds a fresh
    // session in its default state and chains nothing; later frames repeat the disabled mode that
    // frame 0 set.
    begin.pNext = run.rate_control_off && n > 0 ? &rate_control : nullptr;
    begin.videoSession = session;
    begin.videoSessionParameters = parameters;
    begin.referenceSlotCount = 1;
    begin.pReferenceSlots = &begin_slot;
    f.vkCmdBeginVideoCodingKHR(cmd, &begin);
    // A new session must be reset before its first encode. The same control command switches rate
    // control off, and that state lasts for the frames after it.
    if (n == 0) {
      VkVideoCodingControlInfoKHR control{};
      control.sType = VK_STRUCTURE_TYPE_VIDEO_CODING_CONTROL_INFO_KHR;
      control.flags = h264enc::kCodingControlReset;
      if (run.rate_control_off) {
        control.flags |= h264enc::kCodingControlEncodeRateControl;
        control.pNext = &rate_control;
      }
      f.vkCmdControlVideoCodingKHR(cmd, &control);
    }
    f.vkCmdBeginQuery(cmd, queries, slot, 0);
    f.vkCmdEncodeVideoKHR(cmd, &encode);
    f.vkCmdEndQuery(cmd, queries, slot);
    VkVideoEndCodingInfoKHR end{};
    end.sType = VK_STRUCTURE_TYPE_VIDEO_END_CODING_INFO_KHR;
    f.vkCmdEndVideoCodingKHR(cmd, &end);
    f.vkEndCommandBuffer(cmd);
    const VkResult submitted = submitLocked(f, queue, cmd, fences[slot], run.submit_mutex);
    if (n == 0) s.debug("[venc] first encode QueueSubmit -> %d\n", static_cast<int>(submitted));
    if (submitted == VK_ERROR_DEVICE_LOST) {
      s.debug("[venc] DEVICE_LOST at frame %llu\n", static_cast<unsigned long long>(n));
      break;
    }
    if (submitted != VK_SUCCESS) {
      s.debug("[venc] QueueSubmit -> %d at frame %llu\n", static_cast<int>(submitted), static_cast<unsigned long long>(n));
      break;
    }
    if (run.config.seconds > 0 && static_cast<double>(clock().nowNs() - t0) / 1e9 >= run.config.seconds) break;
    n += 1;
    // The low bit of the frame count picks the slot, so even frames use slot 0 and odd ones slot
    // 1.
    slot = static_cast<uint32_t>(n & 1);
    if (run.stop && run.stop->load()) break;
  }
  // Up to two frames may still be running when the loop ends, so the device is drained before the
  // count is reported.
  waitIdleLocked(f, dev, run.submit_mutex);
  s.debug("[venc] encode loop done: %llu frames\n", static_cast<unsigned long long>(n));
  return n;
}

}  // namespace xk
