#include "judge/summary/summary_lines.h"

namespace xk {

// No clauses are written yet; every card and the run get an empty list.
nlohmann::json buildCardTldr(const CardTldrFacts& /*facts*/, const RunHeaderFacts& /*header*/) {
  return nlohmann::json::array();
}

nlohmann::json buildTldr(const nlohmann::json& /*cards*/, const nlohmann::json& /*box*/,
                         const std::vector<const nlohmann::json*>& /*inventory_entries*/,
                         const std::vector<const nlohmann::json*>& /*burnin_entries*/,
                         const RunHeaderFacts& /*header*/) {
  return nlohmann::json::array();
}

}  // namespace xk
