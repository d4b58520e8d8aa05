// What each driver Xid number means for a card's reliability record: its finding code, a short
// text for people and a level.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "hal/inventory/inventory.h"

namespace xk {

struct XidEntry {
  std::string code;  // "xid_" followed by the number in unsigned decimal
  std::string text;
  RmaStatus level = RmaStatus::healthy;
};

// A listed Xid gives its entry at level monitor; an unlisted number from 1 to 184 gives none; 0 and
// every number above 184 give a healthy entry whose text says that the catalog does not list it.
std::optional<XidEntry> xidDescription(uint32_t xid);

}  // namespace xk
