// The "rma signs" lines of one card in console reports.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk {

// card: the card's object of "assessment"/"cards" (or null); gpu: its object of "gpus" (or null).
// Each line is ready to print, without a line end; an empty list prints nothing.
std::vector<std::string> formatRmaSigns(const nlohmann::json& card, const nlohmann::json& gpu);

}  // namespace xk
