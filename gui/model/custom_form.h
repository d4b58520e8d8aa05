// The custom-check dialog's logic without widgets: the form's values, how they come from the saved
// recipe, how they are validated (limits and error texts), how a valid form becomes the new recipe,
// and the sentence that explains how the load time is divided.
#pragma once

#include "core/run_profile_plan.h"

#include <cstdint>
#include <string>

namespace xk::gui {

enum class LoadUnit : int32_t { Seconds = 0, Minutes = 1, Hours = 2 };

struct CustomFormValues {
  // Steps, in form order.
  bool selftest = false, silicon = false, vram = false, compute = false, bandwidth = false, sparsity = false,
       raytrace = false, jpeg = false;
  bool underLoad = false;
  std::string lengthText;
  LoadUnit unit = LoadUnit::Seconds;
  bool maxPower = false;
  bool stopEarly = false;
  std::string memHeatText;
  bool memoryOnly = false;
  bool pulseOn = false;
  std::string pulseText;
  // Load blocks, in form order.
  bool blockAuto = false, blockGemm = false, blockHbm = false, blockCompute = false, blockTensor = false,
       blockTensorFp8 = false, blockFp64 = false, blockCopy = false, blockRt = false, blockGfx = false;
  int32_t gemmPrecision = 0;  // 0 TF32, 1 FP16, 2 BF16, 3 FP8, 4 NVFP4
  std::string streamsText;
};

struct CustomCheckErrors {
  std::string length, memheat, pulse, streams, stages;
  bool any() const { return !length.empty() || !memheat.empty() || !pulse.empty() || !streams.empty() || !stages.empty(); }
};

// The longest load: 24 hours.
inline constexpr int64_t kMaxLoadSeconds = 86400;

// A text of digits only, at most 1 000 000 000; none otherwise.
bool wholeNumber(const std::string& text, int64_t* value);

CustomFormValues formFromRecipe(const RunProfilePlan& recipe);
// The errors of the form; when there are none, the new recipe (a copy of current with the form's
// choices) is written to out, which is otherwise left alone.
CustomCheckErrors validateCustomForm(const CustomFormValues& form, const RunProfilePlan& current, RunProfilePlan* out);
// How the load will be divided between memory heat and core load, for the text under the form.
std::string loadSplitText(const CustomFormValues& form);

}  // namespace xk::gui
