// "SKU conformance": each compared card's conformance with the reference data of its model, and a
// row per individual check: what was compared, how it came out, the card's reading against the
// reference value and where the reading came from.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/json_fields.h"
#include "core/metric_value.h"
#include "core/texts.h"
#include "core/vram_type_name.h"
#include "judge/run/run_readers.h"
#include "report/inventory_printout.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"

namespace xk {

using nlohmann::json;

namespace {

// The fallback keeps codes without a text visible: the caller passes the code itself.
std::string textOr(const std::string& key, const std::string& fallback) {
  return keyHasText(key) ? std::string(tr(key.c_str())) : fallback;
}

// Picks the text key for an entry's conformance. A capped verdict gets a different wording, and
// there the two negative outcomes share one key. The result points to a string literal, so it may
// outlive the entry.
const char* verdictKey(const json& entry) {
  const bool capped = isJsonTrue(entry, "verdict_capped");
  switch (readConformance(entry)) {
    case Conformance::nothing_compared: return "pdf.auth.nothing_compared";
    case Conformance::matches: return capped ? "pdf.auth.conformance_ok" : "pdf.auth.authentic";
    case Conformance::differs: return capped ? "pdf.auth.conformance_gated" : "pdf.auth.suspect";
    case Conformance::contradicts: return capped ? "pdf.auth.conformance_gated" : "pdf.auth.mismatch";
    default: return isJsonTrue(entry, "verified_against_reference") ? "pdf.auth.unknown" : "pdf.auth.not_adjudicated";
  }
}

}  // namespace

json cardAuthenticity(const json& doc, const json& gpu) {
  // The two defaults differ on purpose in value: a card without an index (-1) cannot match an
  // entry without a gpu_index (-2). The first matching entry is returned as a copy, and an empty
  // object stands for none.
  const int32_t index = jsonIntOr(gpu, "index", -1);
  for (const json& entry : arrayMember(objectMember(doc, "assessment"), "authenticity")) {
    if (entry.is_object() && jsonIntOr(entry, "gpu_index", -2) == index) return entry;
  }
  return json::object();
}

namespace {

// "<value> (<class> class)", or the value alone when it has no class.
std::string withMemoryClass(const std::string& value, const char* memory_class) {
  if (value.empty() || *memory_class == '\0') return value;
  const char* format = tr("pdf.sku.mem_class");
  // The first call only measures, so a translated format of whatever length fits. The count leaves
  // out the terminator, hence one byte more for the second call and the resize that removes it.
  const int n = std::snprintf(nullptr, 0, format, value.c_str(), memory_class);
  if (n < 0) return value;
  std::string out(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(out.data(), out.size(), format, value.c_str(), memory_class);
  out.resize(static_cast<size_t>(n));
  return out;
}

// A side of a check's row. The memory class row compares classes: the bus width and the memory
// type each show the class they stand for, so that the two sides read alike.
std::string skuRowText(const std::string& feature, const json& check, const char* member) {
  const std::string text = skuValueText(feature, check, member);
  if (feature != "memory_class") return text;
  const json* value = jsonMember(check, member);
  // A string is taken as a memory type and a number as a bus width; each is looked up in its own
  // class function, and the class is added to the text already formatted.
  if (value != nullptr && value->is_string()) return withMemoryClass(text, memoryTypeClass(parseVramType(text)));
  if (value != nullptr && value->is_number()) return withMemoryClass(text, busWidthClass(value->get<double>()));
  return text;
}

}  // namespace

// Turns one side of a check into text. Strings pass unchanged and numbers get the unit of their
// feature; an absent member, another JSON type or a non-finite number gives an empty string.
std::string skuValueText(const std::string& feature, const json& check, const char* member) {
  const json* value = jsonMember(check, member);
  if (value == nullptr) return {};
  if (value->is_string()) return value->get<std::string>();
  if (!value->is_number()) return {};
  const double v = value->get<double>();
  if (!std::isfinite(v)) return {};
  // Some features word the two sides differently, such as memory size, whose reading uses the GiB
  // text and whose reference uses the GB text.
  const bool reading = std::string(member) == "reading";
  if (feature == "memory_class") return trFormat("pdf.unit.bits", v);
  if (feature == "memory_size") return trFormat(reading ? "pdf.sku.gib" : "pdf.sku.gb", v);
  if (feature == "fp64_rate") return trFormat("pdf.unit.tflops", v);
  if (feature == "fp64_rate_per_clock") return trFormat("pdf.sku.per_clock", v);
  // A numeric reading is replaced by a fixed sentence here; its value is not shown, while the
  // reference shows its number.
  if (feature == "rt_block") return reading ? std::string(tr("pdf.sku.rays_ran")) : trFormat("pdf.sku.rt_cores", v);
  // Features without a unit are shown as whole numbers only: 2048.0 gives "2048", 2.5 gives
  // nothing. The limit is 2^53, below which a double holds each integer exactly and the cast
  // cannot overflow.
  if (v != std::floor(v) || std::fabs(v) >= 9007199254740992.0) return {};
  return std::to_string(static_cast<long long>(v));
}

// Gathers verdicts and check lists for all cards before writing, because the layout depends on the
// whole set: no verdict means no heading, and a verdict shared by all cards is printed once.
void authenticitySection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  const json& doc = context.run_document;
  struct Verdict {
    int32_t gpu_index;
    const char* key;
  };
  std::vector<Verdict> verdicts;
  std::vector<std::pair<int32_t, json>> checks;
  for (const json& gpu : arrayMember(doc, "gpus")) {
    const json entry = cardAuthenticity(doc, gpu);
    if (!entry.is_object() || entry.empty()) continue;
    const int32_t index = jsonIntOr(gpu, "index", -1);
    verdicts.push_back({index, verdictKey(entry)});
    const json& list = arrayMember(entry, "checks");
    // The list is copied, since it refers into an entry that ends with this loop pass.
    if (!list.empty()) checks.emplace_back(index, list);
  }
  if (verdicts.empty()) return;
  layout.setHeading(sectionTitle("authenticity"));
  auto paragraph = [&](const std::string& text) { layout.paragraph(text, 9, kContentWidth, kContentLeft, false); };
  // Keys are compared as strings, because equal literals need not share an address. A single card
  // also counts as agreement, so its verdict carries no GPU label.
  const bool one_key = std::all_of(verdicts.begin(), verdicts.end(),
                                   [&](const Verdict& v) { return std::string(v.key) == verdicts.front().key; });
  if (one_key) {
    paragraph(tr(verdicts.front().key));
  } else {
    for (const Verdict& v : verdicts) paragraph("GPU " + std::to_string(v.gpu_index) + ": " + tr(v.key));
  }
  for (const auto& [index, list] : checks) {
    // The label depends on the number of verdicts, not of check lists: with two judged cards it
    // appears even when just one has checks.
    if (verdicts.size() > 1) paragraph("GPU " + std::to_string(index));
    for (const json& check : list) {
      if (!check.is_object()) continue;
      const std::string feature = jsonStringOr(check, "feature", "");
      const std::string result = jsonStringOr(check, "result", "");
      const std::string source = jsonStringOr(check, "source", "");
      const std::string reading = skuRowText(feature, check, "reading");
      const std::string reference = skuRowText(feature, check, "reference");
      const char* pair_format = tr("pdf.sku.pair");
      std::string note;
      const int n = std::snprintf(nullptr, 0, pair_format, reading.c_str(), reference.c_str());
      if (n < 0) {
        // If formatting fails, the row shows the bare format string instead of being lost.
        note = pair_format;
      } else {
        note.resize(static_cast<size_t>(n) + 1);
        std::snprintf(note.data(), note.size(), pair_format, reading.c_str(), reference.c_str());
        note.resize(static_cast<size_t>(n));
      }
      // A source without words is left out of the note, whereas an unknown feature or result below
      // falls back to its code.
      if (keyHasText("pdf.sku.src." + source)) note += "  (" + std::string(tr(("pdf.sku.src." + source).c_str())) + ")";
      layout.labelValue(textOr("pdf.sku.f." + feature, feature), textOr("pdf.sku.r." + result, result), note);
    }
  }
}

}  // namespace xk
