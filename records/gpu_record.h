// One entry of a run document's "gpus" array: a card's identity, device facts, probed
// capabilities, idle readings, reliability counters before and after the run, Xid events and RAS
// verdict. The card key (a SHA-256 over a fixed tag and the card's UUID or serial) names the card
// even when a redacted run leaves the raw identifiers out.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "hal/inventory/inventory.h"

namespace xk {

struct CardKey {
  std::string key;     // 64 lower-case hex digits; empty when no identifier could serve
  std::string source;  // "uuid", "serial" or empty
};

// Without leading and trailing C-locale white space.
std::string trimSpaces(std::string_view text);
// Whether an identifier can name a card: not a placeholder ("n/a", "unknown", "0", ...; any
// letter case, spaces around), at least 8 bytes, and at least 3 distinct bytes besides "-".
bool isUsableIdentity(std::string_view id);
// sha256Hex of "vigorant-card-v1\n<source>:<trimmed identifier>" (the identifier's case is kept).
CardKey cardKey(const std::string& source, std::string_view id);
// From the UUID when usable; else from the serial when usable and the run is not redacted; else none.
CardKey pickCardKey(std::string_view uuid, std::string_view serial, bool redact);

// The GPU record of one card. A redacted run writes neither "uuid" nor "serial".
nlohmann::json inventoryToJson(const GpuInfo& card, bool redact);

}  // namespace xk
