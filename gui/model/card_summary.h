// The ready view's model: the selected card's name, its facts, its idle readings, the four profiles
// and the known-fault notice, every text already in the active language.
#pragma once

#include "gui/model/card_spec.h"
#include "gui/model/idle_sampler.h"
#include "gui/model/run_results.h"
#include "gui/model/run_state.h"

#include <string>
#include <vector>

namespace xk {
struct GpuInfo;
struct HostInfo;
}  // namespace xk

namespace xk::gui {

struct SummaryRow {
  std::string label;
  std::string value;
  std::string note;
  bool live = false;     // a live reading (the reading colour)
  bool missing = false;  // not available: no value, the not-read note
  bool alarm = false;    // a warning (the warning colour)
};

struct ProfileChoice {
  Profile id = Profile::Diagnostic;
  std::string label;
  std::string description;
  std::string tag;
  bool selected = false;
};

struct CardSummary {
  int32_t vendor = 3;
  std::string name;
  std::string subtitle;
  std::vector<SummaryRow> spec_rows;
  std::vector<SummaryRow> reading_rows;
  // The idle sampler's chart points of the board power, oldest first (empty: no chart).
  std::vector<float> power_points;
  std::vector<ProfileChoice> profiles;  // stress, diagnostic, endurance, custom
  std::string fault_head;  // empty: no known-fault label
  std::string fault_body;
};

std::string formatValue(const char* format, double value);
SummaryRow notReadRow(const std::string& label);
// The classes joined by ", ", else the specimen, else the note.
std::string faultLabelText(const RunLabels& labels);
CardSummary buildCardSummary(const GpuInfo& card, const HostInfo& host, const CardSpec& spec,
                             const CardConformance& conformance, const IdleSample& sample, Profile selected,
                             const RunLabels& labels);

}  // namespace xk::gui
