/*
 * Condenses the stored assessment into an OutcomeBox and draws it. pdfOutcomeBox does the reading
 * and drawOutcomeBox works from the result, so the head section can also use the box to count the
 * cards. Documents without a card list get a single legacy verdict line. Otherwise one card gets a
 * shaded box with its further lines below, and two or more go to drawOutcomeTable. All drawing
 * moves down through the shared layout.y.
 */
#include "report/pdf_outcome_box.h"

#include <algorithm>
#include <cmath>

#include "core/metric_value.h"
#include "core/texts.h"
#include "judge/assessment_reader.h"
#include "judge/run/run_readers.h"
#include "judge/stored_assessment.h"
#include "judge/summary/card_words.h"
#include "judge/tldr_word.h"
#include "report/cards_not_tested.h"
#include "report/inventory_printout.h"
#include "report/partial_run_summary.h"
#include "report/pdf_report_data.h"

namespace xk {

namespace {

using nlohmann::json;

// A clause of line 1; a number that converts to the integer 1 counts (1.0 included).
bool isLineOne(const StoredClause& clause) { return clause.line && std::trunc(*clause.line) == 1; }

// Splits a card's first line into a coloured outcome word and a headline, and keeps the full
// rendered lines as well. The single-card box uses word and headline; the table uses word and
// lines.
OutcomeBoxCard cardOf(const json& doc, const StoredCard& element) {
  OutcomeBoxCard card;
  // A missing index becomes -1, which the table shows as "?".
  card.gpu_index = element.gpu_index.value_or(-1);
  const json& gpu = gpuByIndex(doc, card.gpu_index);
  card.model = jsonStringOr(gpu, "model", "");
  card.pci_bus_id = jsonStringOr(gpu, "pci_bus_id", "");
  const json clauses = cardTldrLines(element);
  card.lines = renderTldr(clauses);
  const std::vector<StoredClause> read = readStoredClauses(clauses);
  if (const OutcomeWordStyle* style = outcomeWordStyle(outcomeWordKey(read))) {
    card.word = tr(style->key);
    card.glyph = style->glyph;
    card.colour = style->colour;
    json head = json::array();
    for (const StoredClause& clause : read) {
      if (isLineOne(clause) && clause.key.rfind("tldr.word.", 0) != 0) head.push_back(*clause.written);
    }
    for (const TldrLine& line : renderTldr(head)) {
      if (line.line == 1) card.headline = line.text;
    }
  }
  // Reached when no style matched or nothing but the word was left. The full first line is used
  // then, unless it is the word itself.
  if (card.headline.empty()) {
    for (const TldrLine& line : card.lines) {
      if (line.line == 1 && line.text != card.word) card.headline = line.text;
    }
  }
  // This text is also what the table prints for a card without lines.
  if (card.lines.empty()) card.headline = tr("cli.outcome.none");
  // A simulated card's outcome says that it is one, in the block and in the table alike.
  if (simulatedCard(doc, card.gpu_index)) {
    card.headline += tr("cli.outcome.simulated");
    for (TldrLine& line : card.lines) {
      if (line.line == 1) {
        line.text += tr("cli.outcome.simulated");
        break;
      }
    }
  }
  return card;
}

}  // namespace

// Joins with ", " and gives an empty string for no steps. The limits section uses it too.
std::string joinedSteps(const std::vector<std::string>& steps) {
  std::string out;
  for (const std::string& step : steps) out += (out.empty() ? "" : ", ") + step;
  return out;
}

std::string legacyVerdictLine(const json& doc) {
  const StoredAssessment stored = readStoredAssessment(doc);
  if (!stored.verdict_stated) return tr("cli.outcome.none");
  const char* phrase;
  // The disposition is cast from its stored value; one that matches none of the three cases is
  // worded as inconclusive.
  switch (static_cast<Disposition>(stored.summary.disposition)) {
    case Disposition::no_fault: phrase = "tldr.legacy.no_fault"; break;
    case Disposition::repairable: phrase = "tldr.legacy.repairable"; break;
    case Disposition::non_repairable: phrase = "tldr.legacy.non_repairable"; break;
    default: phrase = "tldr.legacy.inconclusive"; break;
  }
  const json clause = {{"line", 1}, {"key", "tldr.head.legacy"}, {"args", {{"legacy", {{"k", phrase}}}}}};
  const std::vector<TldrLine> lines = renderTldr(json::array({clause}));
  return lines.empty() ? std::string(tr("cli.outcome.none")) : lines.front().text;
}

// The untested cards are filled in before the early return, so a legacy report names them as well.
// The stop fields are set only after it.
OutcomeBox pdfOutcomeBox(const json& doc) {
  OutcomeBox box;
  for (const CardsNotTested& cards : cardsNotTestedOf(doc)) box.cards_not_tested.push_back(cardsNotTestedLine(cards));
  const StoredAssessment stored = readStoredAssessment(doc);
  if (!stored.cards_listed) {
    box.legacy_line = legacyVerdictLine(doc);
    return box;
  }
  box.has_assessment = true;
  box.stopped = isPartialRun(doc);
  box.stop_reason = stopReasonText(doc);
  box.steps_not_run = stepsNotRun(doc);
  const size_t n = stored.cards.size();
  json kept = json::array();
  for (const StoredClause& clause : stored.box_tldr) {
    // With several cards, the clauses about a single card are dropped from the head, since each
    // card has its own row in the table.
    if (n > 1 && (clause.key == "tldr.box.card" || clause.key == "tldr.box.card.any")) continue;
    kept.push_back(*clause.written);
  }
  box.head_lines = renderTldr(kept);
  for (const StoredCard& element : stored.cards) {
    if (element.written != nullptr) box.cards.push_back(cardOf(doc, element));
  }
  return box;
}

namespace {

// Cards of another vendor that the run did not test are named on the first page, as on the console.
void drawCardsNotTested(PdfLayout& layout, const OutcomeBox& box) {
  for (const std::string& line : box.cards_not_tested) layout.paragraph(line, 9, kContentWidth, kContentLeft, true);
}

}  // namespace

// Chooses the form by the number of cards. With no cards but some head lines, the head box stands
// alone; with neither, a box says that there is no outcome.
void drawOutcomeBox(PdfLayout& layout, const OutcomeBox& box, const json& run) {
  if (!box.has_assessment) {
    layout.shadedBox(toneShade(""), "", "", {box.legacy_line});
    // The legacy path leaves box.stopped unset, so the partial flag is read from the run itself.
    if (isJsonTrue(objectMember(run, "partial"), "incomplete")) {
      layout.paragraph(tr("pdf.incomplete"), 9, kContentWidth, kContentLeft, false);
    }
    drawCardsNotTested(layout, box);
    return;
  }
  if (!box.head_lines.empty()) {
    std::vector<std::string> texts;
    for (const TldrLine& line : box.head_lines) texts.push_back(line.text);
    layout.shadedBox(0.94, "", "", texts);
  }
  const size_t c = box.cards.size();
  if (c == 1) {
    const OutcomeBoxCard& card = box.cards.front();
    std::vector<std::string> body;
    if (!card.headline.empty()) body.push_back(card.headline);
    layout.shadedBox(toneShade(card.colour), card.glyph, card.word, body);
    for (const TldrLine& line : card.lines) {
      if (line.line < 2) continue;
      layout.paragraph(line.text, 9.5, kContentWidth, kContentLeft, false);
      layout.y -= 3;
    }
  } else if (c == 0 && box.head_lines.empty()) {
    layout.shadedBox(0.94, "", "", {tr("cli.outcome.none")});
  } else if (c >= 2) {
    drawOutcomeTable(layout, box.cards);
  }
  // A stopped run says so on its first page: that it did not finish, why, and what it did not reach.
  if (box.stopped) {
    layout.paragraph(tr("pdf.incomplete"), 9, kContentWidth, kContentLeft, true);
    if (!box.stop_reason.empty()) layout.paragraph(box.stop_reason, 9, kContentWidth, kContentLeft, false);
    if (!box.steps_not_run.empty()) {
      layout.paragraph(trFormatText("pdf.not_run", joinedSteps(box.steps_not_run)), 9, kContentWidth, kContentLeft,
                       false);
    }
  }
  drawCardsNotTested(layout, box);
  layout.y -= 4;
}

// Draws a wrapped header, then for each card a row of four cells with its detail lines underneath,
// indented to the model column. Positions are absolute across the page, while layout.y carries the
// height from row to row.
void drawOutcomeTable(PdfLayout& layout, const std::vector<OutcomeBoxCard>& cards) {
  PdfDocument& doc = layout.doc;
  const double gw = doc.textWidth(8, tr("pdf.sys.gpu"));
  // The x position where the model column starts. It is at least 42 + 48 = 90, and a GPU header 50
  // points wide moves it to 58 + 48 = 106. The first column wraps at f - 54, which keeps 6 points
  // free before it.
  const double f = std::max(gw + 8, 42.0) + 48;
  struct Column {
    const char* header_key;
    double text_x, wrap, size;
    bool bold;
  };
  const Column columns[] = {{"pdf.sys.gpu", 48, f - 54, 9, false},
                            {"pdf.head.model", f, 252 - f, 9, false},
                            {"pdf.head.bus", 260, 98, 9, false},
                            {"pdf.head.outcome", 372, 169, 9.5, true}};
  layout.flushHeading();
  layout.reserve(40);
  size_t header_lines = 1;
  for (const Column& column : columns) {
    const std::vector<std::string> lines = wrapText(layout, tr(column.header_key), 8, column.wrap);
    for (size_t k = 0; k < lines.size(); ++k) {
      doc.drawText(column.text_x, layout.y - 10.0 * static_cast<double>(k), 8, lines[k], false);
    }
    header_lines = std::max(header_lines, lines.size());
  }
  // Extra header lines cost 10 points each: a header of two lines lowers the rule by 15.
  layout.y -= static_cast<double>(header_lines - 1) * 10 + 5;
  doc.drawLine(kContentLeft, layout.y, kContentRight, layout.y, 0.6, 0.75);
  layout.y -= 4;

  const double w = kContentRight - f;
  for (const OutcomeBoxCard& card : cards) {
    std::string outcome;
    if (!card.word.empty()) outcome = card.glyph.empty() ? card.word : card.glyph + " " + card.word;
    const std::string cells[] = {card.gpu_index < 0 ? "?" : std::to_string(card.gpu_index), card.model,
                                 card.pci_bus_id, outcome};
    std::vector<std::string> cell_lines[4];
    // Starting at 1 gives a row of empty cells the height of one line.
    size_t most = 1;
    for (int i = 0; i < 4; ++i) {
      if (!cells[i].empty()) cell_lines[i] = wrapText(layout, cells[i], columns[i].size, columns[i].wrap);
      most = std::max(most, cell_lines[i].size());
    }
    // The tallest cell sets the row height: one line gives 18.5 points, two give 31.
    const double m = static_cast<double>(most) * 12.5 + 6;
    // Asked for before anything of the row is drawn, because the shading and all four cells are
    // placed from the same layout.y.
    layout.reserve(m + 24);
    if (!card.word.empty()) doc.drawRect(366, layout.y - m + 2, 181, m, toneShade(card.colour), true);
    for (int i = 0; i < 4; ++i) {
      for (size_t k = 0; k < cell_lines[i].size(); ++k) {
        doc.drawText(columns[i].text_x, layout.y - 10 - 12.5 * static_cast<double>(k), columns[i].size,
                     cell_lines[i][k], columns[i].bold);
      }
    }
    // Comes to m + 8.6 points down: past the row, plus room for the first detail line.
    layout.y = layout.y - m + 2 - 3 - 7.6;
    if (card.lines.empty()) {
      layout.paragraph(card.headline, 9.5, w, f, false);
    } else {
      for (const TldrLine& line : card.lines) {
        const double size = line.line == 1 ? 9.5 : 8.5;
        for (const std::string& wrapped : wrapText(layout, line.text, size, w)) {
          // Checked for every wrapped line, so a card with long details can run on to the next
          // page.
          if (layout.y - (size + 4) < kPageBottom) layout.pageBreak();
          layout.textAt(f, kContentRight, layout.y, size, wrapped, false);
          layout.y -= size + 3;
        }
      }
    }
    layout.y -= 2;
    doc.drawLine(kContentLeft, layout.y + 4, kContentRight, layout.y + 4, 0.4, 0.85);
    layout.y -= 6;
  }
}

}  // namespace xk
