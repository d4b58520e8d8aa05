// The judgement of a run document: its "assessment" block.
#pragma once

#include <nlohmann/json.hpp>

namespace xk {

// The assessment block of a document holding schema_version, tool, run, host, gpus and modules
// (read only). For now it holds the card authenticity blocks under "authenticity".
nlohmann::json buildAssessment(const nlohmann::json& document);

}  // namespace xk
