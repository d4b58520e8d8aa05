// The summary of a card whose outcome is "fault": the word, then by the family of the one fault
// finding it describes, the head, its evidence, one action and, for most families, why the result
// can be trusted.
#pragma once

#include <nlohmann/json.hpp>

#include "judge/summary/card_context.h"

namespace xk {

void faultBody(const CardTldrContext& ctx, nlohmann::json& clauses);

}  // namespace xk
