// "What the tests actually saw": first each card's own record (lifetime memory errors, row
// remapping, on-die SRAM errors, NVLink retrains, RMA details), then the evidence the check modules
// wrote for rows that failed, warned or carried a planted self-test fault.
#include "core/texts.h"
#include "judge/assessment_reader.h"
#include "judge/run/run_readers.h"
#include "report/evidence_words.h"
#include "report/inventory_printout.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"

namespace xk {

using nlohmann::json;

// Turns the run document into the evidence paragraphs. evidenceSection collects module rows first
// and card lines second, then prints them in the opposite order under one heading, so the two
// lists stay separate until the end. Each card goes through cardLines, which relies on
// tallyNvLinkRecovery to tell a full link count from a partial one. The tally adds up
// recovery_errors and counts the links that stated a number; known is set only when the card
// carries a link list or a numeric total.
NvLinkRecoveryTally tallyNvLinkRecovery(const json& card) {
  NvLinkRecoveryTally tally;
  const json& nv = objectMember(card, "nvlink");
  if (nv.empty()) return tally;
  tally.links_total = jsonNumberOr(nv, "links_total", 0);
  const json* links = nv.contains("links") ? &nv["links"] : nullptr;
  if (links != nullptr && links->is_array()) {
    // A missing or non-positive total falls back to the length of the list: three listed links
    // without a total give links_total 3.
    if (tally.links_total <= 0) tally.links_total = static_cast<double>(links->size());
    for (const json& link : *links) {
      // A link without a numeric count is skipped rather than taken as zero. With four links and
      // one lacking its count, counted_links ends at 3, and cardLines picks the partial wording.
      if (!link.is_object() || !link.contains("recovery_errors") || !link["recovery_errors"].is_number()) continue;
      tally.recovery_errors += link["recovery_errors"].get<double>();
      tally.counted_links += 1;
    }
    tally.known = true;
  } else if (nv.contains("recovery_errors") && nv["recovery_errors"].is_number()) {
    tally.known = true;
    tally.recovery_errors = nv["recovery_errors"].get<double>();
    // The summed form has no list to count, so the coverage is read from counted_links.recovery.
    // When that is absent it becomes 0, which also leads to the partial wording.
    tally.counted_links = jsonNumberOr(objectMember(nv, "counted_links"), "recovery", 0);
  }
  return tally;
}

namespace {

// Builds one card's lines in a fixed order: ECC, remapping, SRAM, NVLink, then RMA findings. A
// group whose object is missing or empty adds nothing, and the prefix is put before every line by
// the add lambda.
std::vector<std::string> cardLines(const json& card, const std::string& prefix) {
  std::vector<std::string> lines;
  auto add = [&](const std::string& text) { lines.push_back(prefix + text); };
  const json& ecc = objectMember(card, "ecc");
  const std::string mode = jsonStringOr(ecc, "mode", "");
  if (mode == "off") {
    add(tr("pdf.evidence.ecc_off"));
  } else if (mode == "on") {
    // The scope picks the pair of keys and the wording together. Anything other than "aggregate",
    // a missing scope included, is read as volatile.
    const bool aggregate = jsonStringOr(ecc, "counters_scope", "") == "aggregate";
    const char* corrected_key = aggregate ? "aggregate_corrected" : "volatile_corrected";
    const char* uncorrected_key = aggregate ? "aggregate_uncorrected" : "volatile_uncorrected";
    // Both counters must be numbers; with only one of them present no ECC count is printed.
    if (ecc.contains(corrected_key) && ecc[corrected_key].is_number() && ecc.contains(uncorrected_key) &&
        ecc[uncorrected_key].is_number()) {
      const double c = ecc[corrected_key].get<double>(), u = ecc[uncorrected_key].get<double>();
      if (c > 0 || u > 0) {
        add(trFormat2(aggregate ? "pdf.evidence.ecc_counts" : "pdf.evidence.ecc_counts_volatile", c, u));
      } else if (aggregate) {
        // Zero counts earn a clean line only when they are aggregate. Volatile counters start
        // again when the driver reloads, so zeros there say nothing about the card's lifetime.
        add(tr("pdf.evidence.ecc_clean"));
      }
    }
  }
  const json& remap = objectMember(card, "remap");
  if (!remap.empty()) {
    add(trFormat2("pdf.evidence.remap_counts", jsonNumberOr(remap, "uncorrected", 0), jsonNumberOr(remap, "corrected", 0)));
    const json& banks = objectMember(remap, "banks");
    if (!banks.empty() && jsonNumberOr(banks, "none", 0) > 0) {
      add(trFormat("pdf.evidence.remap_banks_none", jsonNumberOr(banks, "none", 0)));
    }
    if (isJsonTrue(remap, "failure")) add(tr("pdf.evidence.remap_flag"));
  }
  const json& sram = objectMember(card, "sram_ecc");
  if (!sram.empty()) {
    add(trFormat("pdf.evidence.sram_counts", jsonNumberOr(sram, "aggregate_uncorrected", 0)));
    if (isJsonTrue(sram, "threshold_exceeded")) add(tr("pdf.evidence.sram_flag"));
  }
  const NvLinkRecoveryTally t = tallyNvLinkRecovery(card);
  if (t.known) {
    // Unqualified wording needs every link counted. With 4 of 4 links and no errors the clean line
    // is used; with 3 of 4 the clean_partial line states both numbers. A total of 0 never passes
    // as full coverage.
    if (t.links_total > 0 && t.counted_links >= t.links_total) {
      add(t.recovery_errors > 0 ? trFormat("pdf.evidence.nvlink_recovery", t.recovery_errors)
                                : std::string(tr("pdf.evidence.nvlink_clean")));
    } else if (t.recovery_errors > 0) {
      add(trFormat3("pdf.evidence.nvlink_recovery_partial", t.recovery_errors, t.counted_links, t.links_total));
    } else {
      add(trFormat2("pdf.evidence.nvlink_clean_partial", t.counted_links, t.links_total));
    }
  }
  // Error correction switched off is said once, in the language of the sheet, whether the mode or
  // the card's own finding says it.
  bool ecc_off_said = mode == "off";
  for (const json& finding : arrayMember(objectMember(card, "rma"), "findings")) {
    if (jsonStringOr(finding, "code", "") == "ecc_disabled") {
      if (!ecc_off_said) add(tr("pdf.evidence.ecc_off"));
      ecc_off_said = true;
      // The finding's own detail is not printed as well, since the ECC line already stands for it.
      continue;
    }
    const std::string detail = jsonStringOr(finding, "detail", "");
    if (finding.is_object() && !detail.empty()) add(localizedEvidence(detail));
  }
  return lines;
}

}  // namespace

// Gathers everything before touching the layout, because the heading may be set only once it is
// known that there is something to print.
void evidenceSection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  const json& doc = context.run_document;
  std::vector<std::string> rows;
  for (const json& step : arrayMember(doc, "modules")) {
    if (!step.is_object()) continue;
    const std::string name = jsonStringOr(step, "module", "?");
    for (const json& entry : arrayMember(step, "per_gpu")) {
      if (!entry.is_object()) continue;
      const std::string status = jsonStringOr(entry, "status", "");
      // An entry with any other status still gets through if it carries an injection claim, so a
      // planted fault shows up even when its row did not fail.
      if (status != "Fail" && status != "Warning" && !carriesInjectionClaim(entry)) continue;
      const std::string evidence = jsonStringOr(entry, "evidence", "");
      if (!evidence.empty()) rows.push_back(gpuPrefix(doc, entry) + name + ": " + localizedEvidence(evidence));
    }
  }
  std::vector<std::string> card_lines;
  const json& gpus = arrayMember(doc, "gpus");
  for (const json& card : gpus) {
    if (!card.is_object()) continue;
    // A single card needs no label. With two or more, the lines start with "GPU 0: " and so on; a
    // card without an index is labelled 0.
    const std::string prefix =
        gpus.size() < 2 ? std::string()
                        : "GPU " + std::to_string(static_cast<long long>(jsonNumberOr(card, "index", 0))) + ": ";
    for (std::string& line : cardLines(card, prefix)) card_lines.push_back(std::move(line));
  }
  if (rows.empty() && card_lines.empty()) return;
  layout.setHeading(sectionTitle("evidence"));
  const std::string record = tr("pdf.evidence.card_record");
  for (const std::string& line : card_lines) layout.paragraph(record + ": " + line, 9, kContentWidth, kContentLeft, false);
  for (const std::string& row : rows) layout.paragraph(row, 9, kContentWidth, kContentLeft, false);
}

}  // namespace xk
