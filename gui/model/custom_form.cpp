/*
 * Translates between a run recipe and the custom run form, whose numbers are held as typed text.
 * formFromRecipe fills the form, validateCustomForm checks it and writes a recipe back, and
 * loadSplitText words how the load time will be divided. Lengths are converted to seconds before
 * any comparison, whatever unit the form shows. The functions share no state, and a form with
 * errors yields messages and leaves the output recipe untouched.
 */
#include "gui/model/custom_form.h"

#include "core/texts.h"

#include <algorithm>
#include <cstdio>
#include <string>

namespace xk::gui {
namespace {

int64_t unitFactor(LoadUnit unit) {
  switch (unit) {
    case LoadUnit::Minutes: return 60;
    case LoadUnit::Hours: return 3600;
    case LoadUnit::Seconds: break;
  }
  return 1;
}

// The key's text as a printf format with its integer arguments, sized exactly.
template <typename... Args>
std::string formatText(const char* key, Args... args) {
  // The arguments must match the conversions in the translated text, which is why callers cast to
  // int. A failed or empty result gives an empty string.
  const char* format = tr(key);
  const int n = std::snprintf(nullptr, 0, format, args...);
  if (n <= 0) return {};
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, args...);
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

// Accepts digits alone: signs, blanks and decimals fail, while "0012" reads as 12. Checking the
// ceiling of 1000000000 after every digit keeps long input from overflowing. On failure the target
// keeps its old value.
bool wholeNumber(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
    if (v > 1000000000) return false;
  }
  *value = v;
  return true;
}

CustomFormValues formFromRecipe(const RunProfilePlan& r) {
  CustomFormValues f;
  f.selftest = r.selftest != 0;
  f.silicon = r.silicon != 0;
  f.vram = r.vram != 0;
  f.compute = r.compute != 0;
  f.bandwidth = r.bandwidth != 0;
  f.sparsity = r.sparsity != 0;
  f.raytrace = r.raytrace != 0;
  f.jpeg = r.jpeg != 0;
  f.underLoad = r.soak_s_sum > 0;
  // With the load off, the field still gets a usable number, so switching it on starts from a
  // valid form. The pulse text below does the same with 30.
  f.lengthText = r.soak_s_sum > 0 ? std::to_string(r.soak_s_sum) : "210";
  // The stored length is in seconds and is shown that way: two hours come back as 7200 seconds.
  f.unit = LoadUnit::Seconds;
  f.maxPower = r.max_power != 0;
  f.stopEarly = r.adaptive_plateau != 0;
  f.memHeatText = std::to_string(r.memory_window_s);
  // A memory-only recipe written by validateCustomForm meets this test, so the switch survives a
  // round trip through the recipe.
  f.memoryOnly = r.load_hbm != 0 && r.load_auto == 0 && r.run_gfx == 0 && r.load_gemm == 0 && r.load_mma == 0 &&
                 r.load_mma_mem == 0 && r.memory_window_s == 0;
  f.pulseOn = r.pulse_seconds > 0;
  f.pulseText = r.pulse_seconds > 0 ? std::to_string(r.pulse_seconds) : "30";
  f.blockAuto = r.load_auto != 0;
  f.blockGemm = r.load_gemm != 0;
  f.blockHbm = r.load_hbm != 0;
  f.blockCompute = r.load_compute != 0;
  f.blockTensor = r.load_tensor != 0;
  f.blockTensorFp8 = r.load_tensor_fp8 != 0;
  f.blockFp64 = r.load_fp64 != 0;
  f.blockCopy = r.load_copy != 0;
  f.blockRt = r.load_raytrace != 0;
  f.blockGfx = r.run_gfx != 0;
  // A precision outside 0 to 4 falls back to 0.
  f.gemmPrecision = r.gemm_compute >= 0 && r.gemm_compute <= 4 ? r.gemm_compute : 0;
  f.streamsText = std::to_string(r.gemm_streams_count);
  return f;
}

// Field errors are collected together so the user sees them at once; the check for an empty run
// comes last, when the fields are valid. The recipe is built in a copy, and out is assigned on
// success alone.
CustomCheckErrors validateCustomForm(const CustomFormValues& form, const RunProfilePlan& current, RunProfilePlan* out) {
  CustomCheckErrors errors;
  int64_t seconds = 0, memHeat = 0, pulse = 0, value = 0;
  if (form.underLoad) {
    if (!wholeNumber(form.lengthText, &value) || value == 0) {
      errors.length = tr("custom.err.length");
    } else {
      // The parsed number is at most 1000000000, so even as hours it fits easily in 64 bits before
      // the limit is applied.
      seconds = value * unitFactor(form.unit);
      if (seconds > kMaxLoadSeconds) errors.length = tr("custom.err.length_max");
    }
    if (!form.memoryOnly) {
      int64_t heat = 0;
      const bool whole = wholeNumber(form.memHeatText, &heat);
      // Zero means no separate memory window; otherwise it must be shorter than the load: for 300
      // seconds, 299 passes and 300 does not. An unreadable length leaves seconds at 0, and then
      // any whole number passes, so that one mistake is not reported twice.
      if (whole && (heat == 0 || seconds == 0 || heat < seconds)) {
        memHeat = heat;
      } else if (seconds > 0 && errors.length.empty()) {
        errors.memheat = formatText("custom.err.memheat", static_cast<int>(seconds));
      } else {
        errors.memheat = tr("custom.err.memheat_whole");
      }
    }
  }
  if (form.pulseOn) {
    if (!wholeNumber(form.pulseText, &value) || value == 0) {
      errors.pulse = tr("custom.err.pulse");
    } else {
      pulse = value;
    }
  }
  int64_t streams = 0;
  if (!wholeNumber(form.streamsText, &streams) || streams < 1 || streams > 4) errors.streams = tr("custom.err.streams");
  if (errors.any()) return errors;

  // Starting from the current recipe carries over settings that the form does not show and that
  // are not set below.
  RunProfilePlan r = current;
  r.selftest = form.selftest;
  r.silicon = form.silicon;
  r.vram = form.vram;
  r.compute = form.compute;
  r.bandwidth = form.bandwidth;
  r.sparsity = form.sparsity;
  r.raytrace = form.raytrace;
  r.jpeg = form.jpeg;
  r.topology = 0;
  r.nccl = 0;
  // The recipe runs what the form shows: the peak-rate step goes with "compute speed and matrix
  // maths", the cold passes with the "(cold and warm)" steps they belong to, and the graphics scan,
  // which has no switch on the form, is off.
  r.perf = form.compute;
  r.cold = 1;
  r.gfx_verify = 0;
  r.soak_s_sum = form.underLoad ? static_cast<int32_t>(seconds) : 0;
  r.pulse_seconds = form.pulseOn ? static_cast<int32_t>(pulse) : 0;
  // Memory-only overrides the block switches on the form: every other load is cleared, along with
  // the memory window and the early stop, whatever the form still holds for them.
  if (form.memoryOnly) {
    r.load_mma = r.load_mma_mem = r.run_gfx = r.load_copy = r.load_raytrace = r.load_compute = r.load_tensor = 0;
    r.load_tensor_fp8 = r.load_fp64 = r.load_gemm = r.max_power = r.load_auto = 0;
    r.load_hbm = 1;
    // Values up to 8 are raised to 16; a larger one, such as 12, is kept.
    if (r.heat_hbm_mlp <= 8) r.heat_hbm_mlp = 16;
    r.memory_window_s = 0;
    r.adaptive_plateau = 0;
  } else {
    r.memory_window_s = form.underLoad && memHeat > 0 ? static_cast<int32_t>(memHeat) : 0;
    r.load_auto = form.blockAuto;
    r.load_gemm = form.blockGemm;
    r.load_hbm = form.blockHbm;
    r.load_compute = form.blockCompute;
    r.load_tensor = form.blockTensor;
    r.load_tensor_fp8 = form.blockTensorFp8;
    r.load_fp64 = form.blockFp64;
    r.load_copy = form.blockCopy;
    r.load_raytrace = form.blockRt;
    r.run_gfx = form.blockGfx;
    r.max_power = form.maxPower;
    r.adaptive_plateau = form.stopEarly;
  }
  r.gemm_compute = form.gemmPrecision;
  r.gemm_streams_count = static_cast<int32_t>(streams);
  // A timed load or a pulse alone is enough to run. This tests the finished recipe, so the seconds
  // must already be stored in it.
  const bool anyStep = form.selftest || form.silicon || form.vram || form.compute || form.bandwidth || form.sparsity ||
                       form.raytrace || form.jpeg;
  if (!anyStep && r.soak_s_sum <= 0 && r.pulse_seconds <= 0) {
    errors.stages = tr("custom.nostage");
    return errors;
  }
  *out = r;
  return errors;
}

// The checks go from most to least decisive: no load gives no text, an unreadable length asks for
// one, and memory-only or a missing auto block rules out a split before the window is considered.
std::string loadSplitText(const CustomFormValues& form) {
  if (!form.underLoad) return {};
  int64_t value = 0;
  if (!wholeNumber(form.lengthText, &value) || value == 0) return tr("custom.split.wait");
  // An overlong length is capped here instead of rejected, so the hint still shows while
  // validation reports the error.
  const int64_t seconds = std::min(value * unitFactor(form.unit), kMaxLoadSeconds);
  if (form.memoryOnly) return tr("custom.split.memory_only");
  if (!form.blockAuto) return tr("custom.split.one");
  int64_t m = 0;
  if (!wholeNumber(form.memHeatText, &m)) m = 0;
  // Two phases need at least 20 seconds of memory heating and 60 seconds left over. With 300
  // seconds in all, a window of 45 splits into 45 and 255, while 250 would leave 50 and is
  // reported as dropped.
  if (m >= 20 && seconds - m >= 60) {
    return formatText("custom.split.two", static_cast<int>(m), static_cast<int>(seconds - m));
  }
  // These two numbers are shown to the user and must stay equal to the limits tested above.
  if (m > 0) return formatText("custom.split.dropped", 20, 60);
  return tr("custom.split.one");
}

}  // namespace xk::gui
