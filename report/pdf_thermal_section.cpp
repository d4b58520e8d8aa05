// "Thermal and power": how the hottest card of the soak held up: how long the soak ran, the
// sustained power against the limit, the limit against the factory one, peak temperatures with
// their means, the fan, and the driver's throttle reasons.
#include <algorithm>

#include "core/texts.h"
#include "judge/run/run_readers.h"
#include "modules/module_registry.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"

namespace xk {

using nlohmann::json;

// The pointers lead into doc itself, so doc must outlive the result and stay unchanged while it is
// in use. Entries come in record order, and an entry without "metrics" is left out because the
// section would have nothing to rank or print for it.
std::vector<const json*> burninEntries(const json& doc) {
  std::vector<const json*> entries;
  for (const json& step : arrayMember(doc, "modules")) {
    if (!isStep(jsonStringOr(step, "module", ""), StepId::burnin)) continue;
    for (const json& entry : arrayMember(step, "per_gpu")) {
      if (entry.is_object() && entry.contains("metrics")) entries.push_back(&entry);
    }
  }
  return entries;
}

namespace {

// Puts the mean in front of the row's own note, with a UTF-8 middle dot between them when both
// exist. Without a recorded mean the note comes back unchanged, so a row never mentions a mean
// that was not measured.
std::string meanNote(const json& entry, const char* mean_metric, const std::string& note) {
  double mean = 0;
  if (!metricsValue(entry, mean_metric, mean)) return note;
  std::string text = trFormat("pdf.load.mean_note", mean);
  if (!note.empty()) text += " \xC2\xB7 " + note;
  return text;
}

}  // namespace

void thermalSection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  layout.setHeading(sectionTitle("thermal"));
  const std::vector<const json*> entries = burninEntries(context.run_document);
  const json* chosen = nullptr;
  // Peaks of the entry chosen so far, in order of weight: hotspot, edge, power.
  double best[3] = {0, 0, 0};
  for (const json* entry : entries) {
    double triple[3] = {0, 0, 0};
    metricsValue(*entry, "hotspot_c_peak", triple[0]);
    metricsValue(*entry, "edge_c_peak", triple[1]);
    metricsValue(*entry, "power_w_peak", triple[2]);
    // The peaks compare as a tuple, so a later figure counts only when the earlier ones are equal:
    // (90, 72, 280) beats (90, 70, 300) on the edge temperature, and power is not consulted. A
    // full tie keeps the earlier entry. The null test lets the first entry in even when its peaks
    // are all zero, since zeros do not compare less than zeros.
    if (chosen == nullptr || std::lexicographical_compare(best, best + 3, triple, triple + 3)) {
      chosen = entry;
      std::copy(triple, triple + 3, best);
    }
  }
  if (chosen == nullptr) return;
  const json& e = *chosen;
  auto metric = [&](const char* name, double& out) { return metricsValue(e, name, out); };
  auto row = [&](const char* label, const std::string& value, const std::string& note) {
    layout.labelValue(tr(label), value, note);
  };
  if (entries.size() >= 2) {
    layout.paragraph(trFormat2("pdf.load.hottest_of", jsonNumberOr(e, "gpu_index", 0), static_cast<double>(entries.size())),
                     8.5, kContentWidth, kContentLeft, false);
  }
  // These are reused from row to row, so each row has to format its value before the next metric
  // call overwrites it.
  double v = 0, p = 0, d = 0;
  if (metric("soak_s_sum", v)) row("pdf.load.held", formatDuration(v), "");
  if (metric("power_w_mean", v)) {
    // The limit must be positive because the note divides by it: a 285 W mean under a 300 W limit
    // reads as 95 percent.
    const bool limit = metric("power_limit_w", p) && p > 0;
    row("pdf.load.power", trFormat("pdf.unit.w", v), limit ? trFormat2("pdf.load.power_note", v * 100 / p, p) : "");
  }
  if (metric("power_cap_of_default_frac", v) && v > 0 && metric("power_limit_default_w", d) && d > 0) {
    row("pdf.load.cap_changed", trFormat("pdf.unit.pct", v * 100), trFormat2("pdf.load.cap_changed_note", d, v * 100));
  }
  if (metric("hotspot_c_peak", v)) {
    row("pdf.load.hotspot", trFormat("pdf.unit.c", v), meanNote(e, "hotspot_c_mean", tr("pdf.load.hotspot_note")));
  }
  if (metric("memory_c_peak", v)) row("pdf.load.memtemp", trFormat("pdf.unit.c", v), meanNote(e, "memory_c_mean", ""));
  if (metric("edge_c_peak", v)) {
    double slowdown = 0;
    const std::string note = metric("slowdown_c", slowdown) && slowdown > 0 ? trFormat("pdf.load.edge_note", slowdown) : "";
    row("pdf.load.edge", trFormat("pdf.unit.c", v), meanNote(e, "edge_c_mean", note));
  }
  // Read ahead of the speed because both branches need it: beside an RPM figure the percentage
  // goes into the note, and without one it becomes the row's value.
  double pct = 0;
  const bool has_pct = metric("fan_pct_peak", pct);
  if (metric("fan_rpm_peak", v)) {
    std::string note;
    if (has_pct) {
      note = fanStalled(objectMember(e, "metrics")) ? trFormat("pdf.load.fan_dead", pct) : trFormat("pdf.load.fan_note", pct);
    }
    row("pdf.load.fan", trFormat("pdf.unit.rpm", v), note);
  } else if (has_pct) {
    row("pdf.load.fan", trFormat("pdf.unit.pct", pct), "");
  }

  double thermal = 0, hw_thermal = 0, power = 0, brake = 0, reliability = 0, board = 0;
  const bool has_thermal = metric("throttle_thermal_frac", thermal);
  metric("throttle_hardware_thermal_frac", hw_thermal);
  const bool has_power = metric("throttle_power_cap_frac", power);
  metric("throttle_hardware_brake_frac", brake);
  metric("throttle_reliability_frac", reliability);
  metric("throttle_board_limit_frac", board);
  // The larger share is taken, not the sum, so that time flagged by both reasons is not counted
  // twice: 0.10 and 0.04 give 10 percent.
  const double temperature = std::max(thermal, hw_thermal);
  bool first = true;
  // The row label appears on the first reason only; further reasons line up under it with an empty
  // label.
  auto reason = [&](const char* value_key, const std::string& note) {
    layout.labelValue(first ? tr("pdf.load.limited") : "", tr(value_key), note);
    first = false;
  };
  if (temperature > 0) reason("pdf.load.limited_temp", trFormat("pdf.load.limited_temp_note", temperature * 100));
  if (power > 0) reason("pdf.load.limited_power", trFormat("pdf.load.limited_power_note", power * 100));
  if (reliability > 0) reason("pdf.load.limited_reliability", trFormat("pdf.load.limited_reliability_note", reliability * 100));
  if (board > 0) reason("pdf.load.limited_board", trFormat("pdf.load.limited_board_note", board * 100));
  // An unrecorded share stays at zero, so zeros alone do not prove that nothing held the card
  // back. The all-clear therefore also needs the thermal and power-cap shares to have been
  // recorded. The brake share has no row of its own but still withholds this one.
  if (temperature <= 0 && power <= 0 && brake <= 0 && reliability <= 0 && board <= 0 && has_thermal && has_power) {
    reason("pdf.load.limited_none", tr("pdf.load.limited_none_note"));
  }
}

}  // namespace xk
