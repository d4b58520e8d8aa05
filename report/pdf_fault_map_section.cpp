// "Where the fault is": for every card on which a check localised faults to compute units, a grid
// of its units (dark where a unit miscomputed) with a two-entry legend; unit numbers outside the
// card's count are listed in a line instead.
#include <algorithm>
#include <map>
#include <set>

#include "core/metric_value.h"
#include "core/texts.h"
#include "judge/assessment_reader.h"
#include "judge/run/run_readers.h"
#include "net/unit_grid.h"
#include "report/inventory_printout.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"

namespace xk {

using nlohmann::json;

// Draws one grid of compute units per card with localised faults. It first merges the fault_units
// of all steps into a sorted set per card, leaving out entries with an injection claim, then goes
// through the cards in index order. Nothing is collected when the run detected a driver reset, and
// then not even the heading appears. The sets must stay sorted, because each grid cell looks up
// its range of units with lower_bound.
void faultMapSection(ReportContext& context) {
  PdfLayout& layout = context.layout;
  PdfDocument& pdf = context.doc;
  const json& doc = context.run_document;
  std::map<int32_t, std::set<int32_t>> units;
  std::map<int32_t, std::string> prefixes;
  if (!isJsonTrue(context.run, "driver_reset_detected")) {
    for (const json& step : arrayMember(doc, "modules")) {
      for (const json& entry : arrayMember(step, "per_gpu")) {
        const json* faults = entry.is_object() && entry.contains("fault_units") ? &entry["fault_units"] : nullptr;
        if (faults == nullptr || !faults->is_array() || carriesInjectionClaim(entry)) continue;
        const int32_t g = jsonIntOr(entry, "gpu_index", 0);
        prefixes[g] = gpuPrefix(doc, entry);
        // The card is entered here even if its list turns out empty; it then gets a grid with no
        // dark cell.
        std::set<int32_t>& set = units[g];
        for (const json& fault : *faults) {
          if (fault.is_object() && fault.contains("unit") && fault["unit"].is_number()) {
            set.insert(jsonIntOr(fault, "unit", 0));
          }
        }
      }
    }
  }
  bool first = true;
  for (const auto& [g, set] : units) {
    int32_t s = 0;
    for (const json& gpu : arrayMember(doc, "gpus")) {
      // A card that is not found, or that has no sm_count, leaves s at 0. No grid is drawn then,
      // and every unit goes into the outside line.
      if (jsonIntOr(gpu, "index", -1) == g) s = jsonIntOr(gpu, "sm_count", 0);
    }
    std::string outside;
    for (int32_t unit : set) {
      if (unit >= 0 && unit < s) continue;
      outside += (outside.empty() ? "" : ", ") + std::to_string(unit);
    }
    if (first) layout.setHeading(sectionTitle("fault_map"));
    first = false;
    const std::string& prefix = prefixes[g];
    if (s > 0) {
      const UnitGrid grid = unitGridLayout(s);
      const int32_t n = grid.per_block, k = grid.blocks, c = grid.columns, r = grid.rows;
      // Cells are 11 points wide with 2 points between them: three rows take 33 + 4 = 37 points.
      const double h = 11.0 * r + 2.0 * (r - 1), w = 11.0 * c + 2.0 * (c - 1);
      layout.reserve(h + 72);
      layout.flushHeading();
      if (!prefix.empty()) layout.paragraph(prefix, 8.5, kContentWidth, kContentLeft, false);
      // Read only after the heading and the prefix paragraph are out, since the cells are placed
      // at absolute positions below this height.
      const double v = layout.y;
      for (int32_t j = 0; j < n; ++j) {
        // Cell j covers units u0 up to but not including u1, and the last cell is cut off at s.
        // With k = 2 and s = 5, cell 2 covers unit 4 alone.
        const int32_t u0 = j * k, u1 = std::min(u0 + k, s);
        auto hit = set.lower_bound(u0);
        const bool faulty = hit != set.end() && *hit < u1;
        pdf.drawRect(48 + 13.0 * (j % c), v - 13.0 * (j / c) - 11, 11, 11, faulty ? 0.15 : 0.8, true);
      }
      const double l = 48 + w + 16;
      pdf.drawRect(l, v - 11, 11, 11, 0.15, true);
      pdf.drawText(l + 17, v - 9, 8.5, tr("pdf.faultmap.bad"), false);
      pdf.drawRect(l, v - 24, 11, 11, 0.8, true);
      pdf.drawText(l + 17, v - 22, 8.5, tr("pdf.faultmap.ok"), false);
      // Drawing straight into the PDF does not move the layout, so the height used is taken off by
      // hand.
      layout.y = v - h - 6;
      if (k > 1) layout.paragraph(trFormat("pdf.faultmap.grouped", k), 8.5, kContentWidth, kContentLeft, false);
    }
    if (!outside.empty()) {
      layout.paragraph(prefix + tr("pdf.faultmap.bad") + ": " + outside, 8.5, kContentWidth, kContentLeft, false);
    }
  }
}

}  // namespace xk
