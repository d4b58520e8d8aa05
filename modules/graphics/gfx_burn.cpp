#include "modules/graphics/gfx_burn.h"

#include "hal/runtime/vulkan_loader.h"
#include "modules/graphics/gfx_render_paths.h"
#include "modules/graphics/gfx_scene.h"
#include "modules/graphics/gfx_tuning.h"

namespace xk {

uint64_t runGfxBurn(const GfxBurnOptions& options, const std::atomic<bool>* stop,
                    const std::function<std::string()>& title, const std::function<GfxPower()>& power,
                    bool* hung) {
  GfxBurnOptions o = options;
  applyGfxEnvTuning(o);
  clampGfxCounts(o);
  if (hung != nullptr) *hung = false;
  if (o.windowed) return runGfxWindowed(o, stop, title, power, vulkanLoader());
  return runGfxHeadless(o, stop, power, vulkanLoader(), hung);
}

bool vulkanGraphicsAvailable(uint32_t vendor_id) {
  GfxSession s;
  if (!openGfxInstance(s, vulkanLoader(), {}, false)) return false;
  return pickGfxDevice(s.fns, s.instance, VK_NULL_HANDLE, vendor_id, "", s.physical, s.family);
}

}  // namespace xk
