// The console's end-of-run texts: accelerator lines, the per-step rows and the result screen with
// each card's summary lines.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"
#include "hal/inventory/inventory.h"

namespace xk {

// Pass 0, Warning 1, Fail 2, anything else 3.
int exitCodeForStatus(Status status);

// "\nAccelerator: GPU %d - %s\n" per card, "(unidentified)" without a model name; then, once per
// vendor whose cards the run leaves out (the host's `cards_not_tested`), a blank line and the line
// that names them and the command that tests them ("cli.collect.cards_not_tested").
void printAcceleratorLines(const Inventory& inventory);
// The lines of those cards alone: what a single check prints before its banner.
void printCardsNotTested(const Inventory& inventory);

// One row per step: two spaces, the status tag ("[FAIL]", "[WARN]", "[N/A ]"; blanks for a pass)
// padded to the widest tag, two spaces and the step name.
std::string formatModuleStatusRows(const std::vector<ModuleResult>& modules);

// Title bar, step rows, separator, the card lines, the diagnose hint, the wrapped note on steps
// this build has no module for, closing bar; laid out for width columns, marks in colour when asked.
std::string formatResultScreen(const std::vector<ModuleResult>& modules, const nlohmann::json& document,
                               const std::vector<std::string>& not_in_build, bool colour, int32_t width);
// The screen for standard output: its width and whether it takes colour.
void printResultScreen(const std::vector<ModuleResult>& modules, const nlohmann::json& document,
                       const std::vector<std::string>& not_in_build);

// The card lines and the diagnose hint after a single check (report/card_lines.h).
void printCardAssessments(const nlohmann::json& document);
void printOutcomeLines(const nlohmann::json& document);

}  // namespace xk
