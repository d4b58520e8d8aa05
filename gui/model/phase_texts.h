// What the GUI shows for the phases a running step reports and for step names: display names,
// one-sentence explanations from the language table, the axes of a heat window, the word of a phase
// outcome and a step's description. Pure functions of their text and the active language.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace xk::gui {

struct HeatWindow {
  const char* name;             // as the soak reports it, compared exactly
  const char* label;            // display name
  const char* explanation_key;  // language key
  bool edge, hotspot, memory, power;
};

struct HeatAxes {
  bool edge = false, hotspot = false, memory = false, power = false;
};

const HeatWindow* findHeatWindow(const std::string& text);
HeatAxes heatWindowAxes(const std::string& text);
bool isPrecisionName(const std::string& text);
// "<precision> exact".
bool isExactPrecisionLabel(const std::string& text);
std::string phaseDisplayName(const std::string& step, const std::string& text);
std::string phaseExplanation(const std::string& step, const std::string& text);
// Outcomes 4, 5, 6 have a word; the others none.
std::optional<std::string> phaseOutcomeText(int32_t outcome);
std::string upperStep(const std::string& step);
void toUpperAscii(std::string& text);
// Steps that log no start or phase lines.
bool isQuietStep(const std::string& step);
std::string stepWhatText(const std::string& step);
// The key's text, or empty when the active table has none.
std::string trOrEmpty(const std::string& key);

}  // namespace xk::gui
