// The console's plain end-of-run texts: accelerator lines, the per-step rows and the result screen,
// the per-card lines of an assessment. The summary-line wording of each card comes later; until
// then a card shows its outcome word and its route.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "hal/inventory/inventory.h"

namespace xk {

// Pass 0, Warning 1, Fail 2, anything else 3.
int exitCodeForStatus(Status status);

// "\nAccelerator: GPU %d - %s\n" per card, "(unidentified)" without a model name.
void printAcceleratorLines(const Inventory& inventory);

// One row per step: two spaces, the status tag ("[FAIL]", "[WARN]", "[N/A ]"; blanks for a pass)
// padded to the widest tag, two spaces and the step name.
std::string formatModuleStatusRows(const std::vector<ModuleResult>& modules);

// Title bar, step rows, separator, the card lines, the outcome lines, the note on steps this build
// has no module for, closing bar.
std::string formatResultScreen(const std::vector<ModuleResult>& modules, const nlohmann::json& document,
                               const std::vector<std::string>& not_in_build);
void printResultScreen(const std::vector<ModuleResult>& modules, const nlohmann::json& document,
                       const std::vector<std::string>& not_in_build);

// Per card of assessment.cards: "GPU <i>: <outcome>" and its route; "No conclusion recorded." when
// the document has no assessed card.
std::string formatCardAssessments(const nlohmann::json& document);
// The diagnose hint when a card's outcome asks for a report; empty otherwise.
std::string formatOutcomeLines(const nlohmann::json& document);
void printCardAssessments(const nlohmann::json& document);
void printOutcomeLines(const nlohmann::json& document);

}  // namespace xk
