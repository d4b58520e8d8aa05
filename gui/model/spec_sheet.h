// The selected card's data sheet as the journal records it: label and value rows in a fixed order,
// rows of unknown values left out.
#pragma once

#include "gui/model/card_spec.h"
#include "gui/model/run_results.h"

#include <optional>
#include <string>
#include <vector>

namespace xk {
struct GpuInfo;
struct HostInfo;
}  // namespace xk

namespace xk::gui {

struct SpecRow {
  std::string label;
  std::string value;
};

// Appends the row only when its value is not empty.
void addSpecRow(std::vector<SpecRow>& rows, const std::string& label, const std::string& value);
std::vector<SpecRow> specSheetRows(const GpuInfo& card, const HostInfo& host, const CardSpec& spec,
                                   const std::optional<CardConformance>& conformance);
// The journal line: "Card under test: <model> | <label> <value> | ...".
std::string specSheetLine(const std::string& model, const std::vector<SpecRow>& rows);

}  // namespace xk::gui
