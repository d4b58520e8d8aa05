#include "judge/assessment.h"

#include "hal/inventory/card_authenticity.h"

namespace xk {

nlohmann::json buildAssessment(const nlohmann::json& document) {
  nlohmann::json assessment = nlohmann::json::object();
  assessment["authenticity"] = assessAuthenticity(document);
  return assessment;
}

}  // namespace xk
