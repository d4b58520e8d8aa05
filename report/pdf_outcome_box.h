// The outcome box under the report's title: the run's judgement in the words of its summary
// lines. One card gets a shaded block with its outcome word, glyph and headline; several cards a
// table of one row each; a run document without per-card assessments the older rules' verdict.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "report/pdf/pdf_layout.h"
#include "report/tldr_render.h"

namespace xk {

struct OutcomeBoxCard {
  int32_t gpu_index = -1;
  std::string model;
  std::string pci_bus_id;
  std::string glyph;
  std::string colour;
  std::string word;
  std::string headline;
  std::vector<TldrLine> lines;
};

struct OutcomeBox {
  bool has_assessment = false;  // the assessment holds a "cards" array, possibly empty
  std::vector<TldrLine> head_lines;
  std::vector<OutcomeBoxCard> cards;
  std::string legacy_line;
  // A stopped run: why it stopped, and the steps it did not reach (both empty for a finished run).
  bool stopped = false;
  std::string stop_reason;
  std::vector<std::string> steps_not_run;
  // One line per vendor whose cards this run left out (the host's "cards_not_tested"), in the
  // console's words.
  std::vector<std::string> cards_not_tested;
};

// Reads only; never fails.
OutcomeBox pdfOutcomeBox(const nlohmann::json& doc);
// The older rules' conclusion: "Conclusion by the rules in use before 2026-10: <phrase>", or
// "No conclusion recorded." without a verdict.
std::string legacyVerdictLine(const nlohmann::json& doc);
// Draws the box at the cursor and moves the cursor below it.
void drawOutcomeBox(PdfLayout& layout, const OutcomeBox& box, const nlohmann::json& run);
// The step names joined with ", ".
std::string joinedSteps(const std::vector<std::string>& steps);
// The table of a run of two or more cards.
void drawOutcomeTable(PdfLayout& layout, const std::vector<OutcomeBoxCard>& cards);

}  // namespace xk
