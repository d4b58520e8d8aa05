// The determinism scan's three-copy check: one image drawn at four odd, mutually unaligned places of
// one frame; three copies that agree against one name the odd one's place.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "modules/graphics/gfx_verify_scan.h"
#include "core/check_environment.h"
#include "modules/graphics/scan_resources.h"

namespace xk {

std::pair<uint32_t, uint32_t> tileOrigin(uint32_t k, uint32_t t) {
  switch (k % 4) {
    case 0: return {0, 0};
    case 1: return {t + 1, 3};
    case 2: return {5, t + 3};
    default: return {t + 7, t + 5};
  }
}

TileVote voteTiles(const uint64_t hashes[4]) {
  int best = 0, best_count = 0;
  for (int k = 0; k < 4; ++k) {
    int count = 0;
    for (int j = 0; j < 4; ++j) count += hashes[j] == hashes[k] ? 1 : 0;
    if (count > best_count) {
      best = k;
      best_count = count;
    }
  }
  TileVote vote;
  if (best_count == 1) {
    vote.disagree = 4;
    return vote;
  }
  for (int k = 0; k < 4; ++k) {
    if (hashes[k] == hashes[best]) continue;
    ++vote.disagree;
    vote.odd = k;
  }
  if (vote.disagree != 1) vote.odd = -1;
  return vote;
}

const char* runThreeCopyCheck(GfxScanResources& r, GfxScanResult& result) {
  GfxVulkanContext& c = *r.context;
  const uint32_t t = r.sizes.tile();
  const uint64_t tile_bytes = uint64_t{t} * t * 4;
  if (r.sizes.shift_mode || !c.CmdSetViewport || !c.CmdSetScissor || t < 32 || tile_bytes == 0) return nullptr;
  recordScanCopies(r);
  if (const char* value = checkEnv("XK_GFX_VERIFY_INJECT_TILE"); value && c.CmdFillBuffer) {
    char* end = nullptr;
    const long k = std::strtol(value, &end, 10);
    if (end != value && k >= 0 && k <= 3) {
      recordReadbackFill(r, static_cast<uint64_t>(k) * tile_bytes + (tile_bytes / 8) * 4, 0xA5A5A5A5u);
      result.tile_injected = static_cast<int32_t>(k);
    }
  }
  if (c.EndCommandBuffer(r.cmd) != VK_SUCCESS || !submitAndWait(c, r.cmd)) {
    return "frame submit failed (the GPU did not complete the render)";
  }
  std::vector<uint8_t> copies(4 * tile_bytes);
  void* mapped = nullptr;
  if (c.MapMemory(c.device, r.readback.memory, 0, copies.size(), 0, &mapped) != VK_SUCCESS) {
    return "could not map the readback buffer";
  }
  std::memcpy(copies.data(), mapped, copies.size());
  c.UnmapMemory(c.device, r.readback.memory);

  result.tiles = 4;
  uint64_t h[4];
  for (int k = 0; k < 4; ++k) h[k] = frameHash(copies.data() + k * tile_bytes, tile_bytes);
  if (checkEnv("XK_GFX_VERIFY_DUMP")) {
    std::fprintf(stderr, "gfx-verify tiles: dim=%u bytes=%llu inject=%d h=%016llx %016llx %016llx %016llx\n", t,
                 static_cast<unsigned long long>(tile_bytes), result.tile_injected, static_cast<unsigned long long>(h[0]),
                 static_cast<unsigned long long>(h[1]), static_cast<unsigned long long>(h[2]),
                 static_cast<unsigned long long>(h[3]));
  }
  const TileVote vote = voteTiles(h);
  result.tiles_disagree = vote.disagree;
  if (vote.odd < 0) return nullptr;
  const auto [x, y] = tileOrigin(static_cast<uint32_t>(vote.odd), t);
  result.bad_tile = vote.odd;
  result.bad_tile_x = static_cast<int32_t>(x);
  result.bad_tile_y = static_cast<int32_t>(y);
  const uint8_t* odd = copies.data() + static_cast<uint64_t>(vote.odd) * tile_bytes;
  const uint8_t* other = copies.data() + (vote.odd == 0 ? tile_bytes : 0);
  int32_t pixels = 0;
  for (uint64_t i = 0; i < tile_bytes; i += 4) pixels += std::memcmp(odd + i, other + i, 4) != 0 ? 1 : 0;
  result.bad_tile_pixels = pixels;
  return nullptr;
}

}  // namespace xk
