/*
 * Turns a run document's stored assessment into the lines a console shows about its cards.
 * buildCardLines produces them as data, each tagged with its card, line number, mark and colour,
 * and renderCardLines wraps and colours them. The two share a convention: card -2 means a line
 * about the whole box, line number -1 a card's heading, which exists only when there are several
 * cards. formatOutcomeLines adds a closing hint when a card's clauses call for it.
 */
#include "report/card_lines.h"

#include "core/metric_value.h"
#include "core/texts.h"
#include "judge/run/run_readers.h"
#include "judge/stored_assessment.h"
#include "judge/summary/card_words.h"
#include "judge/tldr_word.h"
#include "report/console_layout.h"
#include "report/tldr_render.h"

namespace xk {

namespace {

// The escape sequence that colours a mark, or empty.
const char* colourSequence(const std::string& colour) {
  // Each sequence sets bold bright white text on a red, blue or grey background. An unknown colour
  // gives an empty text, which renderCardLines takes as no colouring.
  if (colour == "red") return "\x1b[1;97;41m";
  if (colour == "blue_grey") return "\x1b[1;97;44m";
  if (colour == "grey") return "\x1b[1;97;100m";
  return "";
}

}  // namespace

// A record without an index counts by its position, so the second such record answers for GPU 1.
// The first match wins. The result refers into the document or to the static empty object, so the
// document must outlive it.
const nlohmann::json& findGpuRecord(const nlohmann::json& document, int32_t gpu_index) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  const nlohmann::json& gpus = arrayMember(document, "gpus");
  for (size_t k = 0; k < gpus.size(); ++k)
    if (jsonIntOr(gpus[k], "index", static_cast<int>(k)) == gpu_index) return gpus[k].is_object() ? gpus[k] : kEmpty;
  return kEmpty;
}

std::string cardHeading(const nlohmann::json& document, int32_t gpu_index) {
  if (gpu_index < 0) return "GPU ?";
  std::string heading = "GPU " + std::to_string(gpu_index);
  const std::string model = stringMember(findGpuRecord(document, gpu_index), "model");
  if (!model.empty()) heading += " - " + model;
  return heading;
}

std::vector<CardLine> buildCardLines(const nlohmann::json& document) {
  std::vector<CardLine> lines;
  const StoredAssessment stored = readStoredAssessment(document);
  const bool several = stored.cards.size() > 1;
  nlohmann::json box = nlohmann::json::array();
  for (const StoredClause& clause : stored.box_tldr) {
    // With several cards these two clauses are left out of the box lines; each card shown gets a
    // heading of its own below.
    if (several && (clause.key == "tldr.box.card" || clause.key == "tldr.box.card.any")) continue;
    box.push_back(*clause.written);
  }
  for (TldrLine& l : renderTldr(box)) lines.push_back({-2, l.line, "", "", std::move(l.text)});
  for (const StoredCard& card : stored.cards) {
    const nlohmann::json clauses = cardTldrLines(card);
    std::vector<TldrLine> rendered = renderTldr(clauses);
    // A card with nothing to show is skipped before its heading is written, so no heading stands
    // alone.
    if (rendered.empty()) continue;
    // A simulated card's outcome line says that it is one, wherever the judgement is shown.
    if (card.simulated) {
      TldrLine* outcome = &rendered.front();
      for (TldrLine& l : rendered) {
        if (l.line == 1) {
          outcome = &l;
          break;
        }
      }
      outcome->text += tr("cli.outcome.simulated");
    }
    const int32_t gpu = card.gpu_index.value_or(-1);
    if (several) lines.push_back({gpu, -1, "", "", cardHeading(document, gpu)});
    const OutcomeWordStyle* style = outcomeWordStyle(outcomeWordKey(readStoredClauses(clauses)));
    for (TldrLine& l : rendered) {
      const bool marked = l.line == 1 && style;
      lines.push_back({gpu, l.line, marked ? style->mark : "", marked ? style->colour : "", std::move(l.text)});
    }
  }
  return lines;
}

std::string renderCardLines(const std::vector<CardLine>& lines, bool colour, int32_t width) {
  std::string out;
  if (lines.empty()) {
    appendWrapped(out, tr("cli.outcome.none"), 2, "", 0, width);
    return out;
  }
  // Headings reveal whether there are several cards. If so, card lines are indented by 4 to sit
  // under them, while box lines stay at 2.
  bool multi = false;
  for (const CardLine& l : lines) multi |= l.line_no == -1;
  for (const CardLine& l : lines) {
    if (l.line_no == -1) {
      if (!out.empty()) out += '\n';
      appendWrapped(out, l.text, 2, "", 0, width);
      continue;
    }
    const int32_t indent = l.gpu_index == -2 || !multi ? 2 : 4;
    if (l.mark.empty()) {
      appendWrapped(out, l.text, indent, "", 0, width);
      continue;
    }
    const std::string sequence = colour ? colourSequence(l.colour) : "";
    // The colour is reset before the space, so only the mark is coloured. The mark's width is
    // passed separately because escape sequences take up no columns: a mark 4 columns wide gives
    // 5.
    const std::string prefix = sequence.empty() ? l.mark + " " : sequence + l.mark + "\x1b[0m ";
    appendWrapped(out, l.text, indent, prefix, displayWidth(l.mark) + 1, width);
  }
  return out;
}

bool needsDiagnoseHint(const nlohmann::json& document) {
  static const char* const kHintKeys[] = {"tldr.act.crash",        "tldr.act.crash.any",        "tldr.act.crash.single",
                                          "tldr.act.crash.single.any", "tldr.act.retry_report", "tldr.act.retry_report.any"};
  for (const StoredCard& card : readStoredAssessment(document).cards)
    for (const StoredClause& clause : card.tldr)
      for (const char* hint : kHintKeys)
        if (clause.key == hint) return true;
  return false;
}

std::string formatOutcomeLines(const nlohmann::json& document, int32_t width) {
  if (!needsDiagnoseHint(document)) return "";
  std::string out;
  // An empty line sets the hint apart only when there are card headings; the first one found
  // settles it.
  for (const CardLine& l : buildCardLines(document))
    if (l.line_no == -1) {
      out += '\n';
      break;
    }
  appendWrapped(out, tr("cli.outcome.diagnose_hint"), 2, "", 0, width);
  return out;
}

}  // namespace xk
