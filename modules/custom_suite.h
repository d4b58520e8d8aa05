// The saved custom recipe "gui_custom_suite.json" in the local store: a JSON object from knob names
// to values (a boolean per flag knob, an integer per int32 knob, a floating-point number per double
// knob).
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "core/run_profile_plan.h"

namespace xk {

// The recipe's path, or "" when the local store's directory cannot be had.
std::string customSuitePath();

// Whether a recipe file is there at customSuitePath, whatever it holds.
bool customSuiteSaved();

// Overwrites the plan's knobs that the recipe at customSuitePath names. A missing, unreadable or
// malformed file changes nothing; so does a key that is not a knob or whose value has the wrong
// type (customSuiteProblem names them, so that a run refuses them). Values are kept within what
// the program can run: GEMM streams 1 to 4, a burn-in of at most 86400 s, a VRAM fraction above 0
// and at most 1.
void loadCustomSuite(RunProfilePlan& plan);
// The same over the recipe's text.
void applyCustomSuiteText(RunProfilePlan& plan, std::string_view text);

// Why the saved recipe cannot be run, in one line naming the file: it cannot be read, does not
// parse (with the line and column where it stops), is not a JSON object, holds a key that is no
// knob (naming the nearest knob), or a knob holds a value of the wrong type or out of its range
// (naming the knob and the range). Empty when the recipe is sound or none is saved.
std::string customSuiteProblem();
// The same over the recipe's text, without the file's name: "line 1, column 9: ...", "not a JSON
// object", "unknown knob "soak_s" (the nearest known knob is "soak_s_sum")", "sparsity_iters must
// be a whole number from 0 to 2147483647".
std::string customSuiteTextProblem(std::string_view text);

// Writes every knob to the recipe, replacing the file whole; an error when there is no local store
// or the file cannot be written.
Result<Unit> saveCustomSuite(const RunProfilePlan& plan);
// The recipe's text: all knobs, keys in byte order, indented by two spaces, no final line break.
std::string customSuiteText(const RunProfilePlan& plan);

}  // namespace xk
