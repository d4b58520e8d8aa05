// What each reliability finding code (a card's "rma" findings, "xid_<n>" included) means to the
// judge: the effect the finding has on the card, its reason class, the kind of evidence it is,
// whether it is current evidence of a defect that warrants replacement, the component it
// implicates and the component class it proposes as a candidate.
#pragma once

#include <span>
#include <string_view>

namespace xk {

// Every text is a constant that lives as long as the program; an absent value is "".
struct FindingCodeEntry {
  const char* code;
  const char* effect;        // "fault", "incomplete", "anomaly", "not_tested" or "observation"
  const char* reason_class;  // "tool", "unconfirmed" or ""
  // "vendor_flag", "vendor_count", "run_count", "vendor_unexplained", "history", "link",
  // "memory_pending", "history_note", "aer" or "technician_note"
  const char* evidence;
  bool current;           // current evidence of a defect that warrants replacement
  const char* component;  // put on the finding's component list: "vram_cell", "gpu_core" or ""
  const char* candidate;  // proposed for the card: "vram_cell", "gpu_core", "pcie_link" or ""
};

// The whole catalog, in its fixed order; codes are unique.
std::span<const FindingCodeEntry> findingCatalog();

// The row whose code equals `code` byte for byte (no case folding, trimming or prefix match), or
// null; the empty text finds nothing. The row lives until the program ends.
const FindingCodeEntry* lookupFindingCode(std::string_view code);

}  // namespace xk
