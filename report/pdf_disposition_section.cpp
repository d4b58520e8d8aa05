// "For the technician": per card, the rules that fired, the findings, the parts, the hypotheses,
// the rows set aside and the observations; for run documents without per-card assessments, the
// run-level disposition with its reason, confidence, outranked classes and hypotheses.
#include <algorithm>
#include <climits>
#include <cstdio>

#include "core/json_fields.h"
#include "core/metric_value.h"
#include "core/texts.h"
#include "judge/assessment_reader.h"
#include "judge/catalogs/marker_sentences.h"
#include "judge/catalogs/marker_table.h"
#include "judge/run/run_readers.h"
#include "judge/run/stop_reasons.h"
#include "judge/stored_assessment.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"

namespace xk {

using nlohmann::json;

namespace {

// What the technician's lists show for an entry that names nothing.
const std::string kUnnamed = "?";

// Strings appear without quotes, numbers with six significant digits (0.1234567 becomes 0.123457),
// and other values as JSON, such as true or a nested list.
std::string argText(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) {
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value.get<double>());
    return text;
  }
  return value.dump();
}

// Beside a code the technician reads, its words in the sheet's language: "ecc_disabled (...)". The
// codes are English names, so an English sheet shows the code alone; a code without words, too.
std::string withWords(const std::string& code, const std::string& key, const std::string& value = {}) {
  if (code.empty() || !keyHasText(key)) return code;
  const std::string text = tr(key.c_str());
  // Identical wording in the current language and in English means the words would add nothing to
  // the code.
  if (text == trEnglish(key.c_str())) return code;
  const std::string words = value.empty() ? text : trFormatText(key.c_str(), value);
  std::string line = tr("pdf.tech.code_words");
  // Fills the template's placeholders in order, the code first and its words second. Searching for
  // "%s" instead of calling a printf function needs no buffer size, and a template with fewer
  // placeholders just ends the loop.
  for (const std::string& part : {code, words}) {
    const size_t at = line.find("%s");
    if (at == std::string::npos) break;
    line.replace(at, 2, part);
  }
  return line;
}

// A finding code with its words: Xid codes share one text around their number.
std::string findingCodeText(const std::string& code) {
  constexpr const char* kXid = "xid_";
  // "xid_79" passes 79 to the shared text, while "xid_7a" is looked up under its own key. The size
  // test is needed because a bare "xid_" has no character after the prefix and would pass the
  // digit search.
  if (code.rfind(kXid, 0) == 0 && code.size() > 4 &&
      code.find_first_not_of("0123456789", 4) == std::string::npos) {
    return withWords(code, "pdf.tech.code.xid", code.substr(4));
  }
  return withWords(code, "pdf.tech.code." + code);
}

std::string partText(const std::string& component) { return withWords(component, "pdf.tech.part." + component); }

std::string joinedParts(const std::vector<std::string>& components) {
  std::vector<std::string> shown;
  for (const std::string& component : components) shown.push_back(partText(component));
  return joinWithCommas(shown);
}

void paragraph(PdfLayout& layout, const std::string& text) { layout.paragraph(text, 9, kContentWidth, kContentLeft, false); }

// Writes nothing for an empty list, not even the introduction, so callers need not test first.
void keyedList(PdfLayout& layout, const char* key, const std::vector<std::string>& items) {
  if (items.empty()) return;
  paragraph(layout, tr(key));
  for (const std::string& item : items) layout.paragraph("- " + item, 8.5, 489, 58, false);
}

// Empty text means that no wording was found; an index of -1 makes gpuListPrefix leave the text
// without a GPU label.
struct MarkerLine {
  std::string text;
  int32_t gpu_index = -1;
};

MarkerLine notCertifiableMarker(const AssessmentSummary& summary, const json& doc) {
  for (const MarkerRule& row : markerTable()) {
    // Only the row for the summary's own code matters. If that row has no text, the search ends
    // and the caller gets an empty line.
    if (summary.not_certifiable_code != row.flag) continue;
    if (!keyHasText(row.text_key)) break;
    return {markerText(doc, row.flag), markerGpuIndex(doc, row.flag)};
  }
  return {};
}

// Collects all of a card's lines before drawing anything, so that a card with nothing to report
// leaves no label behind. Entries that are not objects are skipped in each list.
void cardMode(ReportContext& context, const std::vector<StoredCard>& cards) {
  PdfLayout& layout = context.layout;
  const json& doc = context.run_document;
  for (const StoredCard& card : cards) {
    if (card.written == nullptr) continue;  // not a card entry
    const std::string rules = joinWithCommas(firedRuleNames(card));
    const std::string parts = joinedParts(card.components);
    std::vector<std::string> findings, candidates, voids, observations;
    for (const StoredFinding& finding : card.findings) {
      if (finding.object) findings.push_back(techFindingLineOf(finding));
    }
    for (const StoredCandidate& candidate : card.candidates) {
      if (!candidate.object) continue;
      // The name falls back from the class to the subject and then to "?". All three are existing
      // strings, so the reference binds without a copy.
      const std::string& name = !candidate.class_name.empty() ? candidate.class_name
                                : !candidate.subject.empty()  ? candidate.subject
                                                              : kUnnamed;
      candidates.push_back(partText(name) + " -- " + techSourceText(candidate.source));
    }
    for (const StoredVoid& set_aside : card.voids) {
      if (!set_aside.object) continue;
      std::string line = (set_aside.code.empty() ? kUnnamed : set_aside.code) + " (" + set_aside.scope + ")";
      if (!set_aside.module.empty())
        line += " -- " + set_aside.module + (set_aside.stage.empty() ? "" : "/" + set_aside.stage);
      voids.push_back(line);
    }
    for (const StoredFinding& observation : card.observations) {
      if (observation.object) observations.push_back(techFindingLineOf(observation));
    }
    if (rules.empty() && parts.empty() && findings.empty() && candidates.empty() && voids.empty() &&
        observations.empty()) {
      continue;
    }
    // The label is needed only when several cards are listed. It is placed by hand at the current
    // y, so room is reserved first: 17.5 points cover the 2 and 13.5 subtracted here.
    if (cards.size() > 1) {
      layout.flushHeading();
      layout.reserve(17.5);
      layout.y -= 2;
      layout.textAt(kContentLeft, kContentRight, layout.y, 9.5, gpuLabel(doc, card.gpu_index.value_or(-1)), true);
      layout.y -= 13.5;
    }
    if (!rules.empty()) paragraph(layout, std::string(tr("pdf.tech.rules")) + " " + rules);
    keyedList(layout, "pdf.tech.findings", findings);
    if (!parts.empty()) paragraph(layout, std::string(tr("pdf.tech.parts")) + " " + parts);
    keyedList(layout, "pdf.tech.candidates", candidates);
    keyedList(layout, "pdf.tech.voids", voids);
    keyedList(layout, "pdf.tech.observations", observations);
  }
}

// Writes the run-level account in a fixed order: disposition, reason, confidence, outranked
// classes, hypotheses. Each part after the first is left out when the summary holds nothing for
// it.
void summaryMode(ReportContext& context) {
  PdfLayout& layout = context.layout;
  PdfDocument& pdf = context.doc;
  const json& doc = context.run_document;
  const AssessmentSummary summary = readAssessment(doc);
  // A run that states no reason gets one sentence in place of the whole block.
  if (summary.rationale_key == "not_stated") {
    paragraph(layout, tr("pdf.why.not_stated"));
    return;
  }
  std::string value = tr(("pdf.disp." + std::string(dispositionName(summary.disposition))).c_str());
  // Components appear here as plain codes, without the words that cardMode adds through
  // joinedParts.
  for (const std::string& component : summary.components) value += "   " + component;
  const std::string label = tr("pdf.disposition");
  // The pdf calls below draw at layout.y directly and do not move it, so the heading and the space
  // are dealt with beforehand and y is lowered afterwards.
  layout.flushHeading();
  layout.reserve(16);
  pdf.drawText(kContentLeft, layout.y, 11, label, true);
  // The value starts where the label and two spaces end, measured at the same font size.
  const double w = pdf.textWidth(11, label + "  ");
  pdf.drawText(kContentLeft + w, layout.y, 11, value, false);
  layout.y -= 15;

  const bool multi = arrayMember(doc, "gpus").size() > 1;
  const std::string stop_key = stopReasonKey(summary.stopped_by, doc);
  if (!summary.rationale_key.empty() || !summary.stopped_by.empty()) {
    // A stop reason with a text of its own takes precedence over the rationale. Without such a
    // text the rationale is used, and if that is empty too, no reason is printed.
    if (!stop_key.empty() && keyHasText(stop_key)) {
      std::vector<int32_t> cards;
      for (const json& worker : arrayMember(objectMember(context.run, "partial"), "workers")) {
        const auto index = jsonInteger(worker, "gpu_index");
        // Keeps the workers that ended with the very disposition that stopped the run. The missing
        // index is tested before it is dereferenced, and the range test makes the narrowing to 32
        // bits exact.
        if (!worker.is_object() || jsonStringOr(worker, "disposition", "") != summary.stopped_by || !index ||
            *index < 0 || *index > INT32_MAX) {
          continue;
        }
        const auto gpu = static_cast<int32_t>(*index);
        // Several workers may name the same card; each card is listed once, in order of first
        // appearance.
        if (std::find(cards.begin(), cards.end(), gpu) == cards.end()) cards.push_back(gpu);
      }
      paragraph(layout, gpuListPrefix(multi, cards, tr(stop_key.c_str())));
    } else if (!summary.rationale_key.empty()) {
      const std::vector<WhyKey> entries = whyKeys(summary.rationale_key, doc);
      // One clause without a text replaces the whole reason by a general sentence, so a partial
      // explanation is not shown. The emptiness test is needed because all_of is true for an empty
      // list.
      const bool all_known =
          !entries.empty() && std::all_of(entries.begin(), entries.end(), [](const WhyKey& e) { return keyHasText(e.key); });
      if (all_known) {
        for (const WhyKey& entry : entries) paragraph(layout, gpuListPrefix(multi, entry.cards, tr(entry.key.c_str())));
      } else {
        paragraph(layout, tr("tldr.fmt.unknown_clause"));
      }
    }
    if (summary.rationale_key == "not_certifiable" && !summary.not_certifiable.empty()) {
      const MarkerLine marker = notCertifiableMarker(summary, doc);
      // Without wording for the marker, the stored text is printed as it stands.
      paragraph(layout, marker.text.empty() ? summary.not_certifiable
                                            : gpuListPrefix(multi, {marker.gpu_index}, marker.text));
    }
  }
  if (!summary.confidence.empty()) {
    const std::string key = "pdf.disp.conf." + summary.confidence;
    // An unknown confidence value is shown as stored.
    const std::string word = keyHasText(key) ? std::string(tr(key.c_str())) : summary.confidence;
    paragraph(layout, std::string(tr("pdf.disp.confidence")) + " " + word);
  }
  if (!summary.outranked.empty()) {
    paragraph(layout, tr("pdf.outranked.intro"));
    for (const std::string& fault_class : summary.outranked) {
      // One class can expand into several reasons, each with its own cards; a reason without a
      // text shows the class name.
      for (const WhyKey& entry : whyKeys(fault_class, doc)) {
        const std::string text = keyHasText(entry.key) ? std::string(tr(entry.key.c_str())) : fault_class;
        paragraph(layout, "  - " + gpuListPrefix(multi, entry.cards, text));
      }
      if (fault_class == "not_certifiable") {
        const MarkerLine marker = notCertifiableMarker(summary, doc);
        // Unlike the main reason above, a marker without words adds no line here, since the class
        // itself has already been listed.
        if (!marker.text.empty()) paragraph(layout, "    " + gpuListPrefix(multi, {marker.gpu_index}, marker.text));
      }
    }
  }
  if (!summary.candidates.empty()) {
    paragraph(layout, tr("pdf.candidates.intro"));
    for (const FaultCandidate& candidate : summary.candidates) {
      // The hypotheses of this mode are printed as stored, both class and basis, without a lookup
      // of words.
      paragraph(layout, "  - " + candidate.fault_class + " -- " + candidate.basis);
    }
  }
}

}  // namespace

// Rewrites a source of the form "family:name" in words. The split is at the first colon, so
// "route:a:b" has the name "a:b". A source without a colon, or of a family without a text, is
// returned unchanged.
std::string techSourceText(const std::string& source) {
  const size_t colon = source.find(':');
  if (colon == std::string::npos) return source;
  const std::string family = source.substr(0, colon);
  const std::string name = source.substr(colon + 1);
  const std::string family_key = "pdf.tech.src." + family;
  if (!keyHasText(family_key)) return source;
  // The name in words where the tables have them: a step's plain name, how a test process ended.
  std::string shown = name;
  const std::string step_key = "tldr.step." + name;
  const std::string stop_key = "pdf.tech.stop." + name;
  // Each family has its own table for the name, so a route step and a worker's stop reason with
  // equal names do not mix. For ras the name is a finding code, which also covers the numbered Xid
  // codes. Other names stay as they are.
  if (family == "route" && keyHasText(step_key)) shown = tr(step_key.c_str());
  if (family == "worker" && keyHasText(stop_key)) shown = tr(stop_key.c_str());
  if (family == "ras") shown = findingCodeText(name);
  return trFormatText(family_key.c_str(), shown);
}


// Builds one line from the parts that are present. With no words to add, code a, effect b, reason
// c, source d, module m, stage s and an argument n of 2 give "a: b, c -- d; m/s; n=2". A reason is
// shown only beside an effect, and a stage only beside a module.
std::string techFindingLineOf(const StoredFinding& finding) {
  std::string line = finding.code.empty() ? kUnnamed : findingCodeText(finding.code);
  if (!finding.effect.empty()) {
    line += ": " + withWords(finding.effect, "pdf.tech.effect." + finding.effect);
    if (!finding.reason_class.empty())
      line += ", " + withWords(finding.reason_class, "pdf.tech.reason." + finding.reason_class);
  }
  if (!finding.source.empty()) line += " -- " + techSourceText(finding.source);
  if (!finding.module.empty()) {
    line += "; " + finding.module;
    if (!finding.stage.empty()) line += "/" + finding.stage;
  }
  const json& args = finding.args;
  // Null arguments count as empty as well. Object members come out sorted by key, so equal
  // findings read alike whatever order they were stored in.
  if (!args.empty()) {
    line += "; ";
    bool first = true;
    for (const auto& [key, value] : args.items()) {
      line += (first ? "" : ", ") + key + "=" + argText(value);
      first = false;
    }
  }
  return line;
}

// Puts the cards in front of a text when the run has several: 0 and 2 give "GPU 0, GPU 2: " before
// it. Negative indices mean no particular card and are skipped; if none remains, the text stands
// alone.
std::string gpuListPrefix(bool multi, const std::vector<int32_t>& gpus, const std::string& text) {
  if (!multi) return text;
  std::string list;
  for (int32_t gpu : gpus) {
    if (gpu < 0) continue;
    list += (list.empty() ? "GPU " : ", GPU ") + std::to_string(gpu);
  }
  return list.empty() ? text : list + ": " + text;
}

void dispositionSection(ReportContext& context) {
  context.layout.setHeading(sectionTitle("disposition"));
  // The presence of an assessment decides the mode, not whether it lists cards: one without a card
  // list does not fall back to the run-level summary.
  if (context.box.has_assessment) {
    const StoredAssessment stored = readStoredAssessment(context.run_document);
    if (stored.cards_listed) cardMode(context, stored.cards);
    return;
  }
  summaryMode(context);
}

}  // namespace xk
