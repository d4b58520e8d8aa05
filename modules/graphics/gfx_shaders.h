// The Vulkan shader modules (the graphics burn's, the ray-query check's, the determinism scan's),
// compiled into the program at build time (modules/graphics/shaders/, cmake/gfx_shaders.cmake) and
// found by module name ("triangle.vert", "furgrid_tap.frag", "chase.comp", "ray_query.comp", ...).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace xk {

struct GfxShaderCode {
  const uint32_t* words = nullptr;
  size_t bytes = 0;  // 0: no such module
};

GfxShaderCode gfxShaderCode(const char* name);
std::vector<std::string> gfxShaderNames();

}  // namespace xk
