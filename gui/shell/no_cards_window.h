// The window shown instead of the shell window when no card was found: what each enabled vendor's
// driver answered, and two actions, search again and copy the technical details.
#pragma once

#include "core/vendor.h"
#include "gui/kit/bars.h"

#include <string>
#include <vector>

namespace xk::gui {

struct VendorAnswer {
  Vendor vendor = kNoVendor;
  std::string text;
};

// Runs the window until it closes: true when "Search again" was pressed.
bool showNoCardsWindow(std::vector<VendorAnswer> rows, const TopBarModel& model, const std::string& details,
                       const std::string& title);
// "No accelerator found: NVIDIA — ...; AMD — ...".
std::string noCardsSummary(const std::vector<VendorAnswer>& rows);

}  // namespace xk::gui
