// The known-fault labels of the next checks: fault classes, a note and the specimen id.
#pragma once

#include "gui/kit/form_widgets.h"
#include "gui/model/run_state.h"

#include <string>
#include <vector>

namespace xk::gui {

// Classes as typed: split at tabs, line feeds, blanks and commas, empty pieces dropped.
std::vector<std::string> splitFaultClasses(const std::string& text);
// A hint label and an input on one row at the cursor, which moves below them.
DsInput* addLabeledInput(const char* labelKey, const std::string& initial, int* y);

}  // namespace xk::gui
