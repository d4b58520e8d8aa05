// The reliability (RAS) findings a card's inventory entry carries in its "rma" block, turned into
// judge findings through the finding-code catalog with arguments from the card's counters; and the
// card's reliability read status: which reliability cells were read, which were not, and whether
// this version reads the vendor's records at all.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/card/card_evidence.h"
#include "judge/card/finding.h"

namespace xk {

// Adds one finding or observation per "rma" finding of the card's inventory entry (source "ras:" +
// code); an uncatalogued code gives "rma_status_unexplained" (level rma_eligible), "ras_unknown"
// (monitor: incomplete; otherwise an observation). A status "rma_eligible" that no rma_eligible
// finding explains adds "rma_status_unexplained" (source "ras:status"). True when the card carries
// current replacement-grade evidence (a current catalogued finding or an unexplained fault).
bool rasMonitor(const CardEvidence& evidence, CardFindings& card);

// The arguments of a catalogued RAS finding from the card's inventory entry: counts as floats
// ("n", "limit"), Xid codes as integers ("code"), texts and flags as they stand. A member that does
// not read leaves its key out; a code without arguments gives an empty object.
// putRasFindingArgs sets them on the finding, its words with them ("flag", "form").
void putRasFindingArgs(Finding& finding, const std::string& code, const CardView& inventory_entry);
nlohmann::json rasFindingArgs(const std::string& code, const CardView& inventory_entry);
nlohmann::json rasFindingArgs(const std::string& code, const nlohmann::json& inventory_entry);

// How far the card's reliability records read, written as its "ras" object: {"read", "unread",
// "absent", "flags", "log", "live"} over the cells "ecc", "row_remap", "sram_ecc",
// "retired_pages". "flags" is "no_reader" (this version reads no RAS records of the vendor at the
// run's schema version), "partly_unread", "none_kept" (every read cell is not supported by the
// card) or "read".
RasReadStatus rasReadStatus(const CardEvidence& evidence);
// The same as its JSON object (rasReadStatusToJson).
nlohmann::json cellReadStatus(const CardEvidence& evidence);

// Some listed cell's state (absent: "not_recorded") is neither "collected" nor "not_supported".
bool anyCellUnread(const std::vector<std::string>& cells, const std::map<std::string, std::string>& states);

}  // namespace xk
