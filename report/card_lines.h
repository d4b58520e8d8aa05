// The judgement of each card on the console, in the words of its summary lines: the run's summary
// box first, then each card's lines (under a heading when the run has several cards), line 1 led by
// its outcome mark; and the diagnose hint when a card's summary asks for a report.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk {

struct CardLine {
  int32_t gpu_index = -2;  // -2 for a line of the summary box; -1 for a card without an index
  int32_t line_no = 0;     // -1 for a card heading, else the summary line 0..4
  std::string mark;        // the outcome mark on line 1 of a card, or empty
  std::string colour;      // the mark's colour name, or empty
  std::string text;
};

// The box's lines (without its per-card lines when there are several cards), then every card's.
std::vector<CardLine> buildCardLines(const nlohmann::json& document);
// The lines wrapped to width: box lines and the lines of a lone card indented 2, a blank line
// before each later heading, card lines indented 4 under their heading; a mark in colour when
// asked. "No conclusion recorded." for no lines.
std::string renderCardLines(const std::vector<CardLine>& lines, bool colour, int32_t width);
// "GPU <i> - <model>", "GPU <i>" without a model, "GPU ?" without an index.
std::string cardHeading(const nlohmann::json& document, int32_t gpu_index);
// The card's element of "gpus" (its "index", else its position), or an empty object.
const nlohmann::json& findGpuRecord(const nlohmann::json& document, int32_t gpu_index);
// A card's stored summary asks to repeat and send the report.
bool needsDiagnoseHint(const nlohmann::json& document);
// The diagnose hint (after a blank line when there are card headings), or empty.
std::string formatOutcomeLines(const nlohmann::json& document, int32_t width);

}  // namespace xk
