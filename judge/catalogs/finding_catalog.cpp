/*
 * Classifies reliability findings through one constant table and an exact lookup. The effect
 * largely settles the other columns: only "fault" rows are marked current, "incomplete" rows carry
 * the "tool" reason and "history" evidence, and "anomaly" rows carry "unconfirmed" and point at
 * the link. The "not_tested" and "observation" rows name no reason, component or candidate. The
 * table is never written after it is built, so rows can be shared by pointer without copying or
 * locking.
 */
#include "judge/catalogs/finding_catalog.h"

namespace xk {

namespace {

// Short names for the columns that repeat.
constexpr const char* kFault = "fault";
// Goes with kTool and kHistory in each row that uses it, so a new row of this effect should fill
// all three columns alike.
constexpr const char* kIncomplete = "incomplete";
constexpr const char* kAnomaly = "anomaly";
constexpr const char* kNotTested = "not_tested";
constexpr const char* kObservation = "observation";
constexpr const char* kTool = "tool";
// Used only with kAnomaly, where the evidence is "link" and the proposed part is kLink.
constexpr const char* kUnconfirmed = "unconfirmed";
constexpr const char* kHistory = "history";
// Not interchangeable with kHistory: this one marks observations, which propose no part, while
// kHistory marks the incomplete rows, most of which do.
constexpr const char* kHistoryNote = "history_note";
constexpr const char* kTechnicianNote = "technician_note";
// Serves in two columns. In the component column it names the part outright, as for
// row_remap_failure; in the candidate column it only proposes the part, as for xid_48. No row
// fills both columns.
constexpr const char* kVram = "vram_cell";
constexpr const char* kCore = "gpu_core";
constexpr const char* kLink = "pcie_link";

// The last two columns have the same type, so swapping them compiles but changes the meaning:
// ecc_uncorrected_during_run is a current fault and yet leaves the component empty, proposing
// kVram only as a candidate. Some codes begin with another code, such as retired_pages,
// retired_pages_pending and retired_pages_over_limit, and their effects differ: incomplete,
// not_tested and fault.
constexpr FindingCodeEntry kCatalog[] = {
    {"row_remap_failure", kFault, "", "vendor_flag", true, kVram, ""},
    {"sram_threshold", kFault, "", "vendor_flag", true, kCore, ""},
    {"retired_pages_over_limit", kFault, "", "vendor_count", true, kVram, ""},
    {"ecc_uncorrected_during_run", kFault, "", "run_count", true, "", kVram},
    {"rma_status_unexplained", kFault, "", "vendor_unexplained", true, "", ""},
    {"ecc_uncorrected_lifetime", kIncomplete, kTool, kHistory, false, "", kVram},
    {"ecc_uncorrected_volatile", kIncomplete, kTool, kHistory, false, "", kVram},
    {"xid_64", kIncomplete, kTool, kHistory, false, "", kVram},
    {"xid_95", kIncomplete, kTool, kHistory, false, "", kVram},
    {"xid_171", kIncomplete, kTool, kHistory, false, "", kVram},
    {"xid_48", kIncomplete, kTool, kHistory, false, "", kVram},
    {"xid_94", kIncomplete, kTool, kHistory, false, "", kVram},
    {"xid_140", kIncomplete, kTool, kHistory, false, "", kVram},
    {"xid_168", kIncomplete, kTool, kHistory, false, "", kVram},
    {"xid_175", kIncomplete, kTool, kHistory, false, "", kVram},
    {"xid_172", kIncomplete, kTool, kHistory, false, "", kCore},
    {"xid_157", kIncomplete, kTool, kHistory, false, "", ""},
    {"xid_161", kIncomplete, kTool, kHistory, false, "", ""},
    {"row_remap_uncorrected", kIncomplete, kTool, kHistory, false, "", kVram},
    {"sram_uncorrected", kIncomplete, kTool, kHistory, false, "", kCore},
    {"retired_pages", kIncomplete, kTool, kHistory, false, "", kVram},
    {"xid_79", kAnomaly, kUnconfirmed, "link", false, "", kLink},
    {"xid_167", kAnomaly, kUnconfirmed, "link", false, "", kLink},
    {"xid_182", kAnomaly, kUnconfirmed, "link", false, "", kLink},
    {"row_remap_pending", kNotTested, "", "memory_pending", false, "", ""},
    {"retired_pages_pending", kNotTested, "", "memory_pending", false, "", ""},
    {"xid_63", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_92", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_74", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_62", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_119", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_120", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_143", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_158", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_169", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_156", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_160", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_177", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_144", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_145", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_146", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_147", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_148", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_149", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_150", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_121", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_173", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_179", kObservation, "", kHistoryNote, false, "", ""},
    {"xid_181", kObservation, "", kHistoryNote, false, "", ""},
    {"row_remap_banks_exhausted", kObservation, "", kHistoryNote, false, "", ""},
    {"ecc_corrected_during_run", kObservation, "", kHistoryNote, false, "", ""},
    {"pcie_link_errors", kObservation, "", "aer", false, "", ""},
    {"pcie_aer_c2c_note", kObservation, "", kHistoryNote, false, "", ""},
    {"ecc_disabled", kObservation, "", kTechnicianNote, false, "", ""},
    {"pcie_correctable_note", kObservation, "", kTechnicianNote, false, "", ""},
    {"recovery_action", kObservation, "", kTechnicianNote, false, "", ""},
    {"repair_pending", kObservation, "", kTechnicianNote, false, "", ""},
};

}  // namespace

std::span<const FindingCodeEntry> findingCatalog() { return kCatalog; }

// Scans from the top and returns the first match, so a duplicate code added lower down would never
// be found. Callers must be ready for null, which is the answer for any code the table lacks.
const FindingCodeEntry* lookupFindingCode(std::string_view code) {
  if (code.empty()) return nullptr;
  for (const FindingCodeEntry& row : kCatalog) {
    // Compares whole texts, length included: "xid_17" finds nothing although xid_171 and xid_172
    // exist, and "retired_pages" cannot return the row of retired_pages_pending.
    if (code == row.code) return &row;
  }
  return nullptr;
}

}  // namespace xk
