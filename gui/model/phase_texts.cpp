/*
 * Turns the phase and step names a run reports into display text by exact, case-sensitive
 * matching. A phase text is tried as a heat window first, then as a precision name, then as a
 * precision with the exact suffix; the first match picks the label or the language key. An unknown
 * phase keeps its own text as the display name and gets an empty explanation.
 */
#include "gui/model/phase_texts.h"

#include "core/texts.h"
#include "modules/module_registry.h"

#include <array>

namespace xk::gui {
namespace {

// The four flags of a row are edge, hotspot, memory and power, in that order. The table is static,
// so the row pointers findHeatWindow() hands out stay valid after the call.
const std::array<HeatWindow, 10>& heatWindows() {
  static const std::array<HeatWindow, 10> table = {{
      {"memory", "MEMORY", "log.window.memory", false, false, true, false},
      {"memory bandwidth", "MEMORY BANDWIDTH", "log.window.membw", false, false, true, false},
      {"edge temp/power", "EDGE TEMP & POWER", "log.window.edge", true, false, false, true},
      {"power", "POWER", "log.window.power", false, false, false, true},
      {"hotspot temp", "HOTSPOT TEMP", "log.window.hotspot", false, true, false, false},
      {"hotspot temp (recovery)", "HOTSPOT TEMP (RECOVERY)", "log.window.hotspot_recovery", false, true, false, false},
      {"power + hotspot temp", "POWER & HOTSPOT TEMP", "log.window.power_hotspot", false, true, false, true},
      {"power pulse", "POWER PULSE", "log.window.pulse", false, false, false, true},
      {"hold", "HOLD", "log.window.hold", true, true, false, false},
      {"compute heater", "COMPUTE HEATER", "log.window.compute_heater", true, true, false, true},
  }};
  return table;
}

// Each name is also the end of a language key, "log.prec." plus the name, so a new entry needs a
// text there to have an explanation.
constexpr std::array<const char*, 14> kPrecisions = {"fp64", "fp32", "tf32",  "fp16",  "bf16",  "fp8",   "fp8e4m3",
                                                     "fp8e5m2", "int8", "int4", "nvfp4", "mxfp8", "mxfp6", "mxfp4"};
constexpr const char* kExactSuffix = " exact";

}  // namespace

const HeatWindow* findHeatWindow(const std::string& text) {
  for (const HeatWindow& row : heatWindows()) {
    if (text == row.name) return &row;
  }
  return nullptr;
}

HeatAxes heatWindowAxes(const std::string& text) {
  const HeatWindow* row = findHeatWindow(text);
  if (row == nullptr) return {};
  return {row->edge, row->hotspot, row->memory, row->power};
}

bool isPrecisionName(const std::string& text) {
  for (const char* name : kPrecisions) {
    if (text == name) return true;
  }
  return false;
}

bool isExactPrecisionLabel(const std::string& text) {
  const std::string suffix = kExactSuffix;
  // The suffix has 6 characters, so a length of 7 leaves at least one for the precision and keeps
  // the subtraction from wrapping. "fp16 exact" has 10: the suffix matches at 4 and "fp16" is
  // looked up.
  return text.size() >= 7 && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0 &&
         isPrecisionName(text.substr(0, text.size() - suffix.size()));
}

std::string phaseDisplayName(const std::string& /*step*/, const std::string& text) {
  if (text.empty()) return {};
  if (const HeatWindow* row = findHeatWindow(text)) return row->label;
  if (isPrecisionName(text) || isExactPrecisionLabel(text)) return upperStep(text);
  return text;
}

std::string phaseExplanation(const std::string& /*step*/, const std::string& text) {
  if (text.empty()) return {};
  if (const HeatWindow* row = findHeatWindow(text)) return trOrEmpty(row->explanation_key);
  if (isPrecisionName(text)) return trOrEmpty(std::string("log.prec.") + text);
  if (isExactPrecisionLabel(text)) return trOrEmpty("log.prec.exact");
  return {};
}

std::optional<std::string> phaseOutcomeText(int32_t outcome) {
  switch (outcome) {
    case 4: return std::string(tr("log.measured"));
    case 5: return std::string(tr("log.notsupported"));
    case 6: return std::string(tr("log.skipped"));
    default: return std::nullopt;
  }
}

void toUpperAscii(std::string& text) {
  for (char& c : text) {
    // Only a to z change, whatever the locale, so the bytes of multi-byte UTF-8 characters pass
    // through intact.
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
}

std::string upperStep(const std::string& step) {
  std::string out = step;
  toUpperAscii(out);
  return out;
}

bool isQuietStep(const std::string& step) {
  const StepSpec* spec = findStepSpec(step);
  // A step the registry does not know counts as not quiet.
  return spec != nullptr && spec->quiet;
}

std::string stepWhatText(const std::string& step) { return step.empty() ? std::string() : trOrEmpty(std::string("log.what.") + step); }

std::string trOrEmpty(const std::string& key) {
  const std::string text = tr(key.c_str());
  // A result equal to the key is taken as a missing text, so callers show nothing instead of a raw
  // key.
  return text == key ? std::string() : text;
}

}  // namespace xk::gui
