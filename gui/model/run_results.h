// What the GUI reads back from a run document: the selected card's assessment, its summary lines,
// the marks its faults and voids put on the finished steps, each card's SKU conformance before any
// check, and the chip zones that finished steps cover. Pure functions over parsed JSON; members
// missing or of the wrong type read as absent.
#pragma once

#include "gui/model/card_spec.h"
#include "gui/model/run_state.h"
#include "hal/inventory/card_authenticity.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace xk {
struct Inventory;
}

namespace xk::gui {

// The version stamp the GUI shows and writes into its run records.
struct ToolIdentity {
  std::string version;
  std::string commit;
  std::string built;
  bool dirty = false;
};

struct CardConformance {
  Conformance conformance = Conformance::not_checked;
  bool verdict_capped = false;
};

struct ZoneSteps {
  std::vector<std::string> passed;
  std::vector<std::string> failed;
  std::vector<std::string> warned;
};

// The card's element of assessment.cards whose gpu_index equals index (-2 when absent); null when none.
nlohmann::json cardAssessment(const nlohmann::json& document, int gpuIndex);
// The card's summary: its outcome word, the rendered head line with and without the word, and the
// lines below it. Empty fields when the card has no summary or no outcome word.
TldrSummary readTldrSummary(const nlohmann::json& card);
// Steps that failed for a reason outside the card get fail_not_card; row voids mark the steps of
// their module voided, or voided_by_reset for a driver reset.
void markStepRecords(std::vector<StepRecord>& records, const nlohmann::json& card);
// Each card's conformance, from the run document of the inventory with no results.
std::map<int, CardConformance> cardConformanceMap(const Inventory& inventory, const ToolIdentity& tool);

// The zones a finished step is shown on: pulse on Power, burnin on Compute, else the zones it loads.
std::set<ChipZone> stepZones(const std::string& step);
std::map<ChipZone, ZoneSteps> zoneCoverage(const std::vector<StepRecord>& records);
struct FlaggedZones {
  std::set<ChipZone> failed;
  std::set<ChipZone> warned;
};
FlaggedZones flaggedZones(const std::vector<StepRecord>& records);
std::set<ChipZone> passedZones(const std::vector<StepRecord>& records);

}  // namespace xk::gui
