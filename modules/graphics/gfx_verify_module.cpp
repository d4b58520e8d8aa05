#include "modules/graphics/gfx_verify_module.h"

#include <cstdio>
#include <string>

#include "core/inject_spec.h"
#include "core/metric_ids.h"
#include "hal/runtime/pci_bus_id.h"
#include "modules/graphics/vulkan_device_match.h"

namespace xk {

namespace {

constexpr int32_t kRescanFrames = 64;

std::string format(const char* fmt, auto... args) {
  const int n = std::snprintf(nullptr, 0, fmt, args...);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  std::snprintf(out.data(), out.size() + 1, fmt, args...);
  return out;
}

void set(GpuModuleResult& card, uint16_t id, double value) { setMetric(card, id, Measurement{value}); }

std::string tileEvidence(const GfxScanResult& s) {
  const std::string prefix = s.tile_injected >= 0 ? kSelfTestBanner : "";
  const std::string locating =
      s.bad_tile >= 0
          ? format(" Three copies agree and the one drawn at (%d,%d) does not, over %d pixel%s -- so the fault sits in "
                   "the hardware serving that part of the frame.",
                   s.bad_tile_x, s.bad_tile_y, s.bad_tile_pixels, s.bad_tile_pixels == 1 ? "" : "s")
          : std::string(" No three copies agree, so which one is wrong cannot be named -- the disagreement is reported "
                        "without a location rather than guessed at.");
  return format("%sthe SAME image drawn at %d different places in one frame came back different in %d of them, while "
                "every frame-to-frame comparison passed.%s A fault that repeats identically on every frame is invisible "
                "to comparing frames and shows up here. NOTE: this check is new and its false-positive rate is not yet "
                "established across cards.",
                prefix.c_str(), s.tiles, s.tiles_disagree, locating.c_str());
}

std::string frameEvidence(const GfxScanResult& s, const std::string& rescan_sentence) {
  const std::string prefix = s.injected_frame >= 0 ? kSelfTestBanner : "";
  const std::string closing = format(
      "Identical input must give identical output, so this is the artifact class that shows up in games and 3D work "
      "while compute tests pass.%s NOTE: this scene is new and its false-positive rate is not yet established across "
      "cards.",
      rescan_sentence.c_str());
  if (s.bad_x < 0) {
    return format("%sthe frame's pixels matched but the value the compute pass folded them into did NOT, on frame %d of "
                  "%d (camera/light setup %d). %s",
                  prefix.c_str(), s.first_bad_frame, s.frames, s.first_bad_setup, closing.c_str());
  }
  const std::string pixels = s.differing_pixels == 1
                                 ? format(" %d pixel differed in all.", s.differing_pixels)
                                 : format(" %d pixels differed in all, inside a %dx%d box.", s.differing_pixels,
                                          s.box_width, s.box_height);
  return format("%sthe same frame rendered DIFFERENTLY on frame %d of %d (camera/light setup %d): pixel (%d,%d) read "
                "0x%08X where the earlier frame of that same setup had 0x%08X.%s %s",
                prefix.c_str(), s.first_bad_frame, s.frames, s.first_bad_setup, s.bad_x, s.bad_y, s.got, s.expected,
                pixels.c_str(), closing.c_str());
}

}  // namespace

void judgeGfxScan(const GfxScanResult& s, int32_t requested_dim, const Result<GfxScanResult>* rescan,
                  GpuModuleResult& card) {
  using namespace metric;
  set(card, graphics_verify_frames_count, s.frames);
  set(card, graphics_verify_mismatches_count, s.mismatches);
  set(card, graphics_verify_dimension_count, s.dim != 0 ? s.dim : requested_dim);
  set(card, graphics_verify_scene_revision_code, s.scene_revision);
  set(card, graphics_verify_msaa_samples_count, s.msaa_samples);
  set(card, graphics_verify_anisotropic_flag, s.anisotropic ? 1 : 0);
  set(card, graphics_verify_bc_flag, s.bc ? 1 : 0);
  set(card, graphics_verify_shadow_pcf_flag, s.shadow_pcf ? 1 : 0);
  set(card, graphics_verify_compute_flag, 1);
  if (s.tiles > 0) {
    set(card, graphics_verify_tiles_count, s.tiles);
    set(card, graphics_verify_tiles_disagree_count, s.tiles_disagree);
    if (s.tile_injected >= 0) set(card, graphics_verify_tile_injected_flag, 1);
    if (s.bad_tile >= 0) {
      set(card, graphics_verify_bad_tile_x_code, s.bad_tile_x);
      set(card, graphics_verify_bad_tile_y_code, s.bad_tile_y);
    }
  }
  if (s.first_bad_frame >= 0) {
    set(card, graphics_verify_first_bad_frame_code, s.first_bad_frame);
    set(card, graphics_verify_compute_only_flag, s.bad_x < 0 ? 1 : 0);
    if (s.bad_x >= 0) {
      set(card, graphics_verify_bad_x_code, s.bad_x);
      set(card, graphics_verify_bad_y_code, s.bad_y);
    }
  }
  if (s.mismatches == 0 && s.tiles_disagree == 0) {
    card.status = Status::Pass;
    return;
  }
  card.status = Status::Warning;
  set(card, graphics_verify_unvalidated_flag, 1);
  if (s.mismatches == 0) {
    card.evidence = tileEvidence(s);
    return;
  }
  if (s.injected_frame >= 0) set(card, graphics_verify_injected_flag, 1);
  std::string sentence;
  if (rescan && rescan->ok()) {
    const GfxScanResult& again = rescan->value();
    set(card, graphics_verify_reproduced_flag, again.mismatches > 0 ? 1 : 0);
    sentence = again.mismatches > 0
                   ? format(" An automatic re-scan of %d more frames saw it AGAIN (%d frames differed), so this is "
                            "reproducible, not a one-off.",
                            again.frames, again.mismatches)
                   : format(" An automatic re-scan of %d more frames did NOT see it again (%d differed), so it did not "
                            "reproduce on this pass.",
                            again.frames, again.mismatches);
  } else {
    const std::string why = rescan ? rescan->error().context : std::string("not run");
    sentence = format(" The automatic re-scan could not run (%s), so whether it repeats is UNKNOWN -- not 'it did not'.",
                      why.c_str());
  }
  card.evidence = frameEvidence(s, sentence);
}

ModuleResult GfxVerifyModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  const OwnDeviceCard target = ownDeviceCard(config, cards);
  ModuleResult result;
  result.module = name();
  GpuModuleResult card;
  card.gpu_index = target.gpu_index;

  auto context = openGfxVulkan(pciVendorId(target.vendor), parsePciBusId(target.pci_bus_id));
  if (!gfxVulkanReady(context.get())) {
    card.failure = makeError(FailureKind::unsupported, gfxVulkanError(*context));
  } else {
    const int32_t frames = config.graphics_verify_frames_count < 1 ? 8 : config.graphics_verify_frames_count;
    const int32_t dim = config.graphics_verify_dimension_count < 1 ? 512 : config.graphics_verify_dimension_count;
    Result<GfxScanResult> scan = gfxVerifyScan(*context, frames, dim);
    if (!scan) {
      card.failure = scan.error();
    } else if (scan->mismatches > 0) {
      const Result<GfxScanResult> rescan = gfxVerifyScan(*context, kRescanFrames, dim);
      judgeGfxScan(*scan, dim, &rescan, card);
    } else {
      judgeGfxScan(*scan, dim, nullptr, card);
    }
  }
  result.per_gpu.push_back(card);
  result.status = card.status;
  closeGfxVulkan(std::move(context));
  return result;
}

}  // namespace xk
