// The graphics determinism scan: on the scan's Vulkan context the same procedural scene is rendered
// frame after frame, every frame read back, hashed and compared bit for bit with the first frame of
// the same camera/light setup; the first difference is located to a pixel. Then the three-copy
// check draws one image at four places of one frame and compares the copies with each other, which
// sees a fault that repeats identically on every frame. Self-test injectors plant one wrong pixel
// (XK_GFX_VERIFY_INJECT) or one wrong copy word (XK_GFX_VERIFY_INJECT_TILE) into the read-back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>

#include "core/result.h"
#include "modules/graphics/scan_vulkan_context.h"

namespace xk {

struct GfxScanResources;

struct GfxScanResult {
  int32_t frames = 0;            // rendered and read back
  int32_t dim = 0;
  int32_t mismatches = 0;        // frames whose hash differed from their setup's reference
  uint64_t first_hash = 0;       // of frame 0
  int32_t first_bad_frame = -1;
  int32_t first_bad_setup = -1;
  int32_t bad_x = -1, bad_y = -1;  // the first differing pixel (-1: none located)
  uint32_t got = 0, expected = 0;  // that pixel's word in the frame and in the reference
  int32_t differing_pixels = 0;
  int32_t box_width = 0, box_height = 0;
  bool folded_differs = false;
  int32_t scene_revision = 0;
  int32_t msaa_samples = 1;
  bool anisotropic = false, bc = false, shadow_pcf = false, compute = false;
  int32_t tiles = 0;             // copies drawn by the three-copy check (4 when it ran)
  int32_t tiles_disagree = 0;
  int32_t bad_tile = -1, bad_tile_x = -1, bad_tile_y = -1;
  int32_t bad_tile_pixels = 0;
  int32_t tile_injected = -1;
  int32_t injected_frame = -1;
};

// XK_GFX_VERIFY_INJECT, "<frame>[:<x>,<y>][:<hex mask>]": frame -1 is disarmed, x and y -1 the
// frame's centre.
struct GfxInjectSpec {
  int32_t frame = -1;
  int32_t x = -1;
  int32_t y = -1;
  uint32_t mask = 0x1;
};

// Parses the variable's value (null or empty: disarmed, silently); what it cannot use is said on
// standard error and disarms, or falls back to the centre or to mask 0x1.
GfxInjectSpec parseGfxVerifyInject(const char* value);

// 64-bit FNV-1a over the bytes.
uint64_t frameHash(const uint8_t* bytes, size_t n);
// The first 32-bit word that differs: its x, y and both words into `r`; false when all match.
bool firstDifferingPixel(const uint8_t* frame, const uint8_t* reference, uint64_t image_bytes, int32_t dim,
                         GfxScanResult& r);
// The count of differing words and the size of the box that bounds them.
void differingPixelBox(const uint8_t* frame, const uint8_t* reference, uint64_t image_bytes, int32_t dim,
                       GfxScanResult& r);

// Renders max(frames, 2) frames of max(dim, 64) rounded down to 16 pixels, then the three-copy
// check. Errors: {unsupported, the context's text} when it is not ready; kind cuda_error for a
// failed build ("could not create the shadow map", ...), "frame submit failed (the GPU did not
// complete the render)" and "could not map the readback buffer".
Result<GfxScanResult> gfxVerifyScan(GfxVulkanContext& context, int32_t frames, int32_t dim);

// The three-copy check's copy k (modulo 4) of side t: its origin in the main target.
std::pair<uint32_t, uint32_t> tileOrigin(uint32_t k, uint32_t t);

// The vote over the four copies' hashes: the copies that differ from the majority (4 when all
// differ) and, when exactly one differs from three that agree, its index (else -1).
struct TileVote {
  int32_t disagree = 0;
  int32_t odd = -1;
};
TileVote voteTiles(const uint64_t hashes[4]);

// Runs the three-copy check on a scan's resources when its conditions hold (not shift mode, dynamic
// viewport and scissor, copies of at least 32 pixels) and fills the tile fields of `r`. A failed
// submit or mapping answers the frame loop's error text for it (a card that stops completing work
// is never passed); else null.
const char* runThreeCopyCheck(GfxScanResources& resources, GfxScanResult& r);

}  // namespace xk
