#include "report/rma_signs.h"

namespace xk {

// The assessment engine does not write RMA evidence into the documents yet, so there is nothing
// to show.
std::vector<std::string> formatRmaSigns(const nlohmann::json& card, const nlohmann::json& gpu) {
  (void)card;
  (void)gpu;
  return {};
}

}  // namespace xk
