// The "rma signs" block of one card in the inventory printout: the reliability evidence a returns
// desk looks at, said as the signs found (one per line), as where the tool looked and found none,
// or as why the card's record could not be read; corrected ECC errors follow as an ungraded note.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace xk {

struct StoredCard;

// card: a card entry of the stored assessment as read (stored_assessment.h; an empty one for a card
// without an entry); gpu: its object of "gpus" (or null). Each line is ready to print, without a line
// end.
std::vector<std::string> formatRmaSignsOf(const StoredCard& card, const nlohmann::json& gpu);
// The label of a finding's kind of evidence: "vendor flag", "vendor count", "history", "link",
// "pending", else "note".
std::string rmaSignLabel(const std::string& kind);
// "    - [corrected] ..." with the corrected ECC errors and remapped rows, or none when both are 0.
std::optional<std::string> eccCountersLine(const nlohmann::json& gpu);

}  // namespace xk
