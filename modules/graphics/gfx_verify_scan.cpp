#include "modules/graphics/gfx_verify_scan.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/check_environment.h"
#include "modules/graphics/gfx_scan_window.h"
#include "modules/graphics/scan_resources.h"

namespace xk {

namespace {

constexpr const char* kSubmitFailed = "frame submit failed (the GPU did not complete the render)";
constexpr const char* kMapFailed = "could not map the readback buffer";

// Reads an integer of base 0 at `p`; false when no digit was read.
bool readInt(const char*& p, long& out) {
  char* end = nullptr;
  out = std::strtol(p, &end, 0);
  if (end == p) return false;
  p = end;
  return true;
}

// The word of `bytes` at byte offset `at`.
uint32_t wordAt(const std::vector<uint8_t>& bytes, uint64_t at) {
  uint32_t w = 0;
  std::memcpy(&w, bytes.data() + at, 4);
  return w;
}

// The injector armed for this scan: the checks that disarm it, each said on standard error.
GfxInjectSpec armInjector(const GfxScanResources& r, int32_t frames) {
  GfxInjectSpec inject = parseGfxVerifyInject(checkEnv("XK_GFX_VERIFY_INJECT"));
  if (inject.frame < 0) return inject;
  const int32_t dim = static_cast<int32_t>(r.sizes.dim);
  if (inject.frame >= frames) {
    std::fprintf(stderr,
                 "XK_GFX_VERIFY_INJECT: frame %d is at or past the %d frames this scan runs -- injector DISARMED. "
                 "Nothing was corrupted, so a clean scan below proves nothing.\n",
                 inject.frame, frames);
    return GfxInjectSpec{};
  }
  if (!r.context->CmdFillBuffer) {
    std::fprintf(stderr,
                 "XK_GFX_VERIFY_INJECT: this driver exposes no vkCmdFillBuffer, which is how the corruption is "
                 "written -- injector DISARMED.\n");
    return GfxInjectSpec{};
  }
  if (inject.x < 0 || inject.y < 0) inject.x = inject.y = dim / 2;
  if (inject.x >= dim || inject.y >= dim) {
    std::fprintf(stderr,
                 "XK_GFX_VERIFY_INJECT: texel (%d,%d) is outside the %dx%d frame -- injector DISARMED rather than "
                 "wrapped onto a pixel nobody asked for. Nothing was corrupted, so a clean scan below proves nothing "
                 "about the detector.\n",
                 inject.x, inject.y, dim, dim);
    return GfxInjectSpec{};
  }
  return inject;
}

void writeDump(const char* prefix, uint32_t setup, const std::vector<uint8_t>& bytes) {
  const std::string name = std::string(prefix) + ".v" + std::to_string(setup) + ".raw";
  FILE* f = std::fopen(name.c_str(), "wb");
  if (!f) return;
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

}  // namespace

GfxInjectSpec parseGfxVerifyInject(const char* value) {
  GfxInjectSpec spec;
  if (!value || !*value) return spec;
  const char* p = value;
  long frame = 0;
  if (!readInt(p, frame) || frame < 1 || frame > INT32_MAX) {
    std::fprintf(stderr,
                 "XK_GFX_VERIFY_INJECT=%s does not name a valid index -- injector DISARMED. Expected "
                 "<frame>[:<x>,<y>][:<hex mask>] with frame >= 1, e.g. 3:256,256:0f. Nothing was injected, so a clean "
                 "result below proves nothing about the detector.\n",
                 value);
    return spec;
  }
  while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n') ++p;
  if (*p != '\0' && *p != ':') {
    std::fprintf(stderr,
                 "XK_GFX_VERIFY_INJECT=%s is not a valid spec -- injector DISARMED. Expected "
                 "<frame>[:<x>,<y>][:<hex mask>] with frame >= 1, e.g. 3:256,256:0f. Nothing was injected, so a clean "
                 "scan below proves nothing about the detector.\n",
                 value);
    return spec;
  }
  spec.frame = static_cast<int32_t>(frame);
  if (*p == '\0') return spec;
  ++p;
  long x = 0;
  if (readInt(p, x) && *p == ',') {
    ++p;
    long y = 0;
    const bool has_y = readInt(p, y);
    if (!has_y || x < 0 || y < 0 || x > INT32_MAX || y > INT32_MAX) {
      std::fprintf(stderr, "XK_GFX_VERIFY_INJECT=%s has an unusable texel -- falling back to the centre of the frame.\n",
                   value);
    } else {
      spec.x = static_cast<int32_t>(x);
      spec.y = static_cast<int32_t>(y);
    }
  }
  if (*p != ':') return spec;
  ++p;
  char* end = nullptr;
  const unsigned long mask = std::strtoul(p, &end, 16);
  if (end == p || static_cast<uint32_t>(mask) == 0) {
    std::fprintf(stderr,
                 "XK_GFX_VERIFY_INJECT=%s has a zero or unparsable mask -- using the default. A zero mask arms the "
                 "marker and corrupts nothing.\n",
                 value);
  } else {
    spec.mask = static_cast<uint32_t>(mask);
  }
  return spec;
}

uint64_t frameHash(const uint8_t* bytes, size_t n) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < n; ++i) {
    h ^= bytes[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

bool firstDifferingPixel(const uint8_t* frame, const uint8_t* reference, uint64_t image_bytes, int32_t dim,
                         GfxScanResult& r) {
  const uint64_t words = image_bytes / 4;
  for (uint64_t i = 0; i < words; ++i) {
    uint32_t a = 0, b = 0;
    std::memcpy(&a, frame + i * 4, 4);
    std::memcpy(&b, reference + i * 4, 4);
    if (a == b) continue;
    r.bad_x = static_cast<int32_t>(i % static_cast<uint64_t>(dim));
    r.bad_y = static_cast<int32_t>(i / static_cast<uint64_t>(dim));
    r.got = a;
    r.expected = b;
    return true;
  }
  return false;
}

void differingPixelBox(const uint8_t* frame, const uint8_t* reference, uint64_t image_bytes, int32_t dim,
                       GfxScanResult& r) {
  const uint64_t words = image_bytes / 4;
  int64_t count = 0, min_x = INT64_MAX, min_y = INT64_MAX, max_x = -1, max_y = -1;
  for (uint64_t i = 0; i < words; ++i) {
    if (std::memcmp(frame + i * 4, reference + i * 4, 4) == 0) continue;
    const int64_t x = static_cast<int64_t>(i % static_cast<uint64_t>(dim));
    const int64_t y = static_cast<int64_t>(i / static_cast<uint64_t>(dim));
    ++count;
    min_x = std::min(min_x, x);
    max_x = std::max(max_x, x);
    min_y = std::min(min_y, y);
    max_y = std::max(max_y, y);
  }
  r.differing_pixels = static_cast<int32_t>(count);
  r.box_width = count ? static_cast<int32_t>(max_x - min_x + 1) : 0;
  r.box_height = count ? static_cast<int32_t>(max_y - min_y + 1) : 0;
}

Result<GfxScanResult> gfxVerifyScan(GfxVulkanContext& context, int32_t requested_frames, int32_t requested_dim) {
  if (!gfxVulkanReady(&context)) return makeError(FailureKind::unsupported, gfxVulkanError(context));
  const int32_t frames = std::max(requested_frames, 2);
  GfxScanSizes sizes;
  sizes.dim = static_cast<uint32_t>(std::max(requested_dim, 64)) / 16 * 16;
  if (const char* shift = checkEnv("XK_GFX_VERIFY_SHIFT")) {
    sizes.shift_mode = true;
    sizes.shift = static_cast<uint32_t>(std::clamp(std::strtol(shift, nullptr, 10), 0L, 256L));
  }
  sizes.probe_scene = checkEnv("XK_GFX_VERIFY_PROBE_SCENE") != nullptr;
  const char* dump = checkEnv("XK_GFX_VERIFY_DUMP");
  uint32_t setups = static_cast<uint32_t>(std::clamp(frames / 2, 1, 8));

  auto built = buildGfxScanResources(context, sizes);
  if (!built) return std::move(built).error();
  GfxScanResources& r = **built;
  const GfxInjectSpec inject = armInjector(r, frames);
  const uint64_t inject_at = inject.frame < 0 ? 0 : (uint64_t{sizes.dim} * static_cast<uint64_t>(inject.y) +
                                                    static_cast<uint64_t>(inject.x)) * 4;

  GfxScanResult result;
  result.dim = static_cast<int32_t>(sizes.dim);
  result.scene_revision = 2;
  result.msaa_samples = static_cast<int32_t>(r.msaa);
  result.anisotropic = r.anisotropic;
  result.bc = r.bc;
  result.shadow_pcf = r.shadow_pcf;
  result.compute = true;

  GfxScanWindow window;
  const bool windowed = openGfxScanWindow(window, context, sizes.dim);
  if (windowed) setups = 8;

  const uint64_t bytes = sizes.readbackBytes();
  const uint64_t image_bytes = sizes.imageBytes();
  std::vector<std::vector<uint8_t>> references(setups);
  std::vector<uint64_t> reference_hash(setups, 0);
  std::vector<uint8_t> frame(bytes);
  for (int32_t f = 0;; ++f) {
    if (windowed ? !pumpGfxScanWindow(window) : f >= frames) break;
    const uint32_t s = static_cast<uint32_t>(f) % setups;
    recordScanFrame(r, s);
    const bool shown = windowed && acquireGfxScanImage(window) && blitToGfxScanWindow(window, r);
    if (inject.frame >= 0 && f >= inject.frame && result.injected_frame < 0 && !references[s].empty()) {
      recordReadbackFill(r, inject_at, wordAt(references[s], inject_at) ^ inject.mask);
      result.injected_frame = f;
    }
    if (context.EndCommandBuffer(r.cmd) != VK_SUCCESS || !submitAndWait(context, r.cmd)) {
      return makeError(FailureKind::cuda_error, kSubmitFailed);
    }
    if (shown) presentGfxScanWindow(window);
    void* mapped = nullptr;
    if (context.MapMemory(context.device, r.readback.memory, 0, bytes, 0, &mapped) != VK_SUCCESS) {
      return makeError(FailureKind::cuda_error, kMapFailed);
    }
    std::memcpy(frame.data(), mapped, bytes);
    context.UnmapMemory(context.device, r.readback.memory);
    ++result.frames;
    if (windowed) setGfxScanWindowTitle(window, result.frames, result.mismatches);
    const uint64_t h = frameHash(frame.data(), frame.size());
    if (references[s].empty()) {
      references[s] = frame;
      reference_hash[s] = h;
      if (f == 0) result.first_hash = h;
      if (sizes.shift_mode) {
        std::fprintf(stderr, "gfx-verify shift-probe: shift=%d variant=%u hash=%016llx\n", static_cast<int>(sizes.shift),
                     s, static_cast<unsigned long long>(h));
        if (dump) writeDump(dump, s, frame);
      }
      continue;
    }
    if (h == reference_hash[s]) continue;
    ++result.mismatches;
    if (result.first_bad_frame >= 0) continue;
    result.first_bad_frame = f;
    result.first_bad_setup = static_cast<int32_t>(s);
    const std::vector<uint8_t>& ref = references[s];
    if (firstDifferingPixel(frame.data(), ref.data(), image_bytes, result.dim, result)) {
      differingPixelBox(frame.data(), ref.data(), image_bytes, result.dim, result);
      result.folded_differs =
          !sizes.shift_mode && std::memcmp(frame.data() + image_bytes, ref.data() + image_bytes, bytes - image_bytes) != 0;
    } else {
      result.folded_differs = true;
    }
  }
  if (const char* error = runThreeCopyCheck(r, result)) return makeError(FailureKind::cuda_error, error);
  return result;
}

}  // namespace xk
