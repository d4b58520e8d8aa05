// The records and constants of the released Vulkan video encode extensions (VK_KHR_video_encode_queue
// and VK_KHR_video_encode_h264, with the H.264 encode video std header 1.0.0), laid out as their
// published definitions give them. The system headers we build against carry only the provisional
// forms of these extensions, whose records differ; the video queue records they share with decoding
// (profile, session, picture resource, reference slot, coding control) come from <vulkan/vulkan.h>
// and the H.264 SPS and PPS from <vk_video/vulkan_video_codec_h264std.h>.
#pragma once

#ifndef VK_NO_PROTOTYPES
#define VK_NO_PROTOTYPES
#endif
#include <vk_video/vulkan_video_codec_h264std.h>
#include <vulkan/vulkan.h>

#include <cstdint>

namespace xk::h264enc {

// Structure types.
constexpr VkStructureType kEncodeInfo = static_cast<VkStructureType>(1000299000);
// A driver decides how to read a record from this number alone, so each value must stay paired
// with the matching struct below.
constexpr VkStructureType kEncodeRateControlInfo = static_cast<VkStructureType>(1000299001);
constexpr VkStructureType kEncodeCapabilities = static_cast<VkStructureType>(1000299003);
// Chained to a query pool's create info to say which feedback values its queries return.
constexpr VkStructureType kQueryPoolEncodeFeedbackCreateInfo = static_cast<VkStructureType>(1000299005);
constexpr VkStructureType kH264Capabilities = static_cast<VkStructureType>(1000038000);
constexpr VkStructureType kH264SessionParametersCreateInfo = static_cast<VkStructureType>(1000038001);
constexpr VkStructureType kH264SessionParametersAddInfo = static_cast<VkStructureType>(1000038002);
constexpr VkStructureType kH264PictureInfo = static_cast<VkStructureType>(1000038003);
constexpr VkStructureType kH264DpbSlotInfo = static_cast<VkStructureType>(1000038004);
constexpr VkStructureType kH264NaluSliceInfo = static_cast<VkStructureType>(1000038005);
// Identifies the record that driveVideoEncode chains to the general video profile.
constexpr VkStructureType kH264ProfileInfo = static_cast<VkStructureType>(1000038007);

// Flags and enumerants.
constexpr VkQueueFlags kQueueVideoEncode = 0x40;
// Tested against a queue family's codec operations when a device is picked, and cast to the codec
// enum for the profile.
constexpr uint32_t kCodecOperationEncodeH264 = 0x00010000;
constexpr VkImageUsageFlags kImageUsageEncodeSrc = 0x4000;
// The same number as kBufferUsageEncodeDst, but from a different set of flags; the two are not
// interchangeable.
constexpr VkImageUsageFlags kImageUsageEncodeDpb = 0x8000;
constexpr VkBufferUsageFlags kBufferUsageEncodeDst = 0x8000;
// Input pictures and reference pictures have separate layouts, just as they have separate usage
// bits above.
constexpr VkImageLayout kLayoutEncodeSrc = static_cast<VkImageLayout>(1000299001);
constexpr VkImageLayout kLayoutEncodeDpb = static_cast<VkImageLayout>(1000299002);
// Equal in value to kEncodeInfo, which does no harm because query types and structure types are
// separate enumerations.
constexpr VkQueryType kQueryTypeEncodeFeedback = static_cast<VkQueryType>(1000299000);
constexpr VkPipelineStageFlags2 kStageVideoEncode = 0x08000000ULL;
// This is bit 37 and the write flag is bit 38. Neither fits the 32-bit access flags, so barriers
// using them need the synchronization2 forms.
constexpr VkAccessFlags2 kAccessVideoEncodeRead = 0x2000000000ULL;
constexpr VkAccessFlags2 kAccessVideoEncodeWrite = 0x4000000000ULL;
// A new video session has to be reset with this before it codes its first picture.
constexpr VkFlags kCodingControlReset = 0x1;
constexpr VkFlags kCodingControlEncodeRateControl = 0x2;
// driveVideoEncode looks for this bit in rateControlModes to decide whether rate control can be
// turned off.
constexpr VkFlags kRateControlModeDisabled = 0x1;
constexpr VkFlags kFeedbackBitstreamBufferOffset = 0x1;
// Results come in bit order, so a query with both bits set returns the offset first and then the
// byte count.
constexpr VkFlags kFeedbackBitstreamBytesWritten = 0x2;

// VK_KHR_video_encode_queue.
struct VideoEncodeInfoKHR {
  // The default is part of the layout's contract: a freshly declared record already carries the
  // right type and an empty chain. Member order and widths here and in the records below must not
  // change, as the driver reads them as raw memory.
  VkStructureType sType = kEncodeInfo;
  const void* pNext = nullptr;
  VkFlags flags = 0;
  VkBuffer dstBuffer = VK_NULL_HANDLE;
  // Offset and range bound the part of dstBuffer the coded picture may occupy.
  VkDeviceSize dstBufferOffset = 0;
  VkDeviceSize dstBufferRange = 0;
  VkVideoPictureResourceInfoKHR srcPictureResource{};
  // The slot the reconstructed picture is stored in, as opposed to pReferenceSlots, which are the
  // ones read for prediction.
  const VkVideoReferenceSlotInfoKHR* pSetupReferenceSlot = nullptr;
  uint32_t referenceSlotCount = 0;
  const VkVideoReferenceSlotInfoKHR* pReferenceSlots = nullptr;
  uint32_t precedingExternallyEncodedBytes = 0;
};

// Filled by the driver, which is why pNext is not const. It hangs off VkVideoCapabilitiesKHR in
// the capability query and carries the H.264 record behind it.
struct VideoEncodeCapabilitiesKHR {
  VkStructureType sType = kEncodeCapabilities;
  void* pNext = nullptr;
  VkFlags flags = 0;
  VkFlags rateControlModes = 0;
  uint32_t maxRateControlLayers = 0;
  uint64_t maxBitrate = 0;
  uint32_t maxQualityLevels = 0;
  VkExtent2D encodeInputPictureGranularity{};
  VkFlags supportedEncodeFeedbackFlags = 0;
};

struct QueryPoolVideoEncodeFeedbackCreateInfoKHR {
  VkStructureType sType = kQueryPoolEncodeFeedbackCreateInfo;
  const void* pNext = nullptr;
  VkFlags encodeFeedbackFlags = 0;
};

struct VideoEncodeRateControlInfoKHR {
  VkStructureType sType = kEncodeRateControlInfo;
  const void* pNext = nullptr;
  VkFlags flags = 0;
  VkFlags rateControlMode = 0;  // one VkVideoEncodeRateControlModeFlagBitsKHR
  // Stays 0, with pLayers null, when the mode is disabled.
  uint32_t layerCount = 0;
  const void* pLayers = nullptr;  // VkVideoEncodeRateControlLayerInfoKHR[layerCount]
  uint32_t virtualBufferSizeInMs = 0;
  uint32_t initialVirtualBufferSizeInMs = 0;
};

// The H.264 encode video std header.
struct StdVideoEncodeH264SliceHeaderFlags {
  uint32_t direct_spatial_mv_pred_flag : 1;
  uint32_t num_ref_idx_active_override_flag : 1;
  uint32_t reserved : 30;
};

struct StdVideoEncodeH264PictureInfoFlags {
  // Bit order matters as much as member order here: five flags and 27 reserved bits fill one word.
  uint32_t IdrPicFlag : 1;
  uint32_t is_reference : 1;
  uint32_t no_output_of_prior_pics_flag : 1;
  uint32_t long_term_reference_flag : 1;
  uint32_t adaptive_ref_pic_marking_mode_flag : 1;
  uint32_t reserved : 27;
};

struct StdVideoEncodeH264ReferenceInfoFlags {
  uint32_t used_for_long_term_reference : 1;
  uint32_t reserved : 31;
};

// Unlike the KHR records, the std records have no default values. Value-initialize them, or the
// reserved fields and pointers hold garbage.
struct StdVideoEncodeH264PictureInfo {
  StdVideoEncodeH264PictureInfoFlags flags;
  uint8_t seq_parameter_set_id;
  uint8_t pic_parameter_set_id;
  uint16_t idr_pic_id;
  StdVideoH264PictureType primary_pic_type;
  uint32_t frame_num;
  int32_t PicOrderCnt;
  uint8_t temporal_id;
  // Pads temporal_id to four bytes.
  uint8_t reserved1[3];
  const void* pRefLists;  // StdVideoEncodeH264ReferenceListsInfo
};

// Describes a picture held in a reference slot, while the record above describes the picture being
// coded.
struct StdVideoEncodeH264ReferenceInfo {
  StdVideoEncodeH264ReferenceInfoFlags flags;
  StdVideoH264PictureType primary_pic_type;
  uint32_t FrameNum;
  int32_t PicOrderCnt;
  uint16_t long_term_pic_num;
  uint16_t long_term_frame_idx;
  uint8_t temporal_id;
};

struct StdVideoEncodeH264SliceHeader {
  StdVideoEncodeH264SliceHeaderFlags flags;
  uint32_t first_mb_in_slice;
  StdVideoH264SliceType slice_type;
  int8_t slice_alpha_c0_offset_div2;
  int8_t slice_beta_offset_div2;
  int8_t slice_qp_delta;
  uint8_t reserved1;
  StdVideoH264CabacInitIdc cabac_init_idc;
  StdVideoH264DisableDeblockingFilterIdc disable_deblocking_filter_idc;
  // Untyped because the weight table's record isn't declared here.
  const void* pWeightTable;  // StdVideoEncodeH264WeightTable
};

// VK_KHR_video_encode_h264.
struct VideoEncodeH264CapabilitiesKHR {
  VkStructureType sType = kH264Capabilities;
  void* pNext = nullptr;
  VkFlags flags = 0;
  // The lowest level until the driver overwrites it; driveVideoEncode then takes the reported
  // value as the level for the run.
  StdVideoH264LevelIdc maxLevelIdc = STD_VIDEO_H264_LEVEL_IDC_1_0;
  uint32_t maxSliceCount = 0;
  uint32_t maxPPictureL0ReferenceCount = 0;
  uint32_t maxBPictureL0ReferenceCount = 0;
  uint32_t maxL1ReferenceCount = 0;
  uint32_t maxTemporalLayerCount = 0;
  VkBool32 expectDyadicTemporalLayerPattern = VK_FALSE;
  // The range constantQp has to stay within.
  int32_t minQp = 0;
  int32_t maxQp = 0;
  VkBool32 prefersGopRemainingFrames = VK_FALSE;
  VkBool32 requiresGopRemainingFrames = VK_FALSE;
  VkFlags stdSyntaxFlags = 0;
};

struct VideoEncodeH264ProfileInfoKHR {
  VkStructureType sType = kH264ProfileInfo;
  const void* pNext = nullptr;
  // Main is what the load encodes: driveVideoEncode declares this record and leaves the default
  // alone.
  StdVideoH264ProfileIdc stdProfileIdc = STD_VIDEO_H264_PROFILE_IDC_MAIN;
};

struct VideoEncodeH264SessionParametersAddInfoKHR {
  VkStructureType sType = kH264SessionParametersAddInfo;
  const void* pNext = nullptr;
  // Each count gives the length of the array that follows it, and the arrays remain the caller's.
  uint32_t stdSPSCount = 0;
  const StdVideoH264SequenceParameterSet* pStdSPSs = nullptr;
  uint32_t stdPPSCount = 0;
  const StdVideoH264PictureParameterSet* pStdPPSs = nullptr;
};

struct VideoEncodeH264SessionParametersCreateInfoKHR {
  VkStructureType sType = kH264SessionParametersCreateInfo;
  const void* pNext = nullptr;
  // Capacities fixed at creation; parameter sets added later count against them too.
  uint32_t maxStdSPSCount = 0;
  uint32_t maxStdPPSCount = 0;
  const VideoEncodeH264SessionParametersAddInfoKHR* pParametersAddInfo = nullptr;
};

struct VideoEncodeH264NaluSliceInfoKHR {
  VkStructureType sType = kH264NaluSliceInfo;
  const void* pNext = nullptr;
  // Applies when rate control is disabled and must be 0 in the other modes.
  int32_t constantQp = 0;
  const StdVideoEncodeH264SliceHeader* pStdSliceHeader = nullptr;
};

struct VideoEncodeH264PictureInfoKHR {
  VkStructureType sType = kH264PictureInfo;
  const void* pNext = nullptr;
  // One entry per slice, each with its own QP and slice header.
  uint32_t naluSliceEntryCount = 0;
  const VideoEncodeH264NaluSliceInfoKHR* pNaluSliceEntries = nullptr;
  const StdVideoEncodeH264PictureInfo* pStdPictureInfo = nullptr;
  VkBool32 generatePrefixNalu = VK_FALSE;
};

struct VideoEncodeH264DpbSlotInfoKHR {
  VkStructureType sType = kH264DpbSlotInfo;
  const void* pNext = nullptr;
  // Chained to a reference slot record to give the H.264 side of that slot.
  const StdVideoEncodeH264ReferenceInfo* pStdReferenceInfo = nullptr;
};

// The entry points the released extension adds.
using PFN_CmdEncodeVideoKHR = void(VKAPI_PTR*)(VkCommandBuffer, const VideoEncodeInfoKHR*);

}  // namespace xk::h264enc
