/*
 * Looks a driver Xid number up in a constant table and returns a finding code, a text and a level.
 * The lookup has three outcomes: a listed number, a known number that deliberately yields nothing,
 * and a number outside the known range. The outcome depends on the number alone.
 */
#include "judge/catalogs/xid_catalog.h"

namespace xk {

namespace {

// The highest number of the vendor's Xid list this catalog follows.
constexpr uint32_t kLastKnownXid = 184;

struct XidRow {
  uint32_t xid;
  const char* text;
};

constexpr const char* kFirmwareFault = "PMU/GSP firmware fault (reset / power-cycle)";
constexpr const char* kNvLinkError = "NVLink error (reseat link; RMA if it persists)";

// The scan takes the first match, so a number should appear once. The rows carry no level: a text
// that asks for a reset and one that calls itself informational both come out as monitor.
constexpr XidRow kXids[] = {
    {48, "double-bit (uncorrectable) ECC error"},
    {62, kFirmwareFault},
    {63, "row remapped / page retired (trend signal)"},
    {64, "row-remap recording failed (uncorrectable, not auto-correctable)"},
    {74, kNvLinkError},
    {79, "the card fell off its link to the computer (slot, riser, power or card)"},
    {92, "high single-bit (correctable) ECC rate"},
    {94, "contained ECC error (app-scoped; informational)"},
    {95, "uncontained uncorrectable ECC error (GPU reset required)"},
    {119, kFirmwareFault},
    {120, kFirmwareFault},
    {121, "corrected errors on the NVLink-C2C link to the host CPU"},
    {140, "uncorrectable memory error the driver could not retire or remap (GPU reset)"},
    {143, "the GPU failed to initialise (reset; NVIDIA: contact support)"},
    {144, kNvLinkError},
    {145, kNvLinkError},
    {146, kNvLinkError},
    {147, kNvLinkError},
    {148, kNvLinkError},
    {149, kNvLinkError},
    {150, kNvLinkError},
    {156, "resource retired to repair an error (trend signal)"},
    {157, "resource retirement failed: no spare left to repair an error"},
    {158, "fatal GPU timeout (reset; NVIDIA: contact support)"},
    {160, "channel retired to contain an error (trend signal)"},
    {161, "channel retirement failed: no spare left to contain an error"},
    {167, "fatal PCIe timeout on the card's link to the computer (slot, riser, power or card)"},
    {168, "memory errors in the protected region reduced the usable memory at boot"},
    {169, "SEC2 micro-controller halted (reset / power-cycle)"},
    {171, "uncorrectable DRAM error reported by the driver"},
    {172, "uncorrectable SRAM error reported by the driver"},
    {173, "the NVLink-C2C link to the host CPU failed on a burst of corrected errors"},
    {175, "the memory subsystem halted on an internal error (GPU reset)"},
    {177, "memory bank remapped (trend signal)"},
    {179, "the host's RAS firmware contained the GPU on its NVLink-C2C link"},
    {181, "NVLink-C2C link training between the CPU and the GPU failed"},
    {182, "the card's PCIe reset failed (slot, riser, power or card)"},
};

}  // namespace

std::optional<XidEntry> xidDescription(uint32_t xid) {
  const std::string code = "xid_" + std::to_string(xid);
  // The table is searched before the range test, so 79 gives "xid_79" with its text, while 13,
  // which has no row, goes on to the next test and gives nothing.
  for (const XidRow& row : kXids) {
    if (row.xid == xid) return XidEntry{code, row.text, RmaStatus::monitor};
  }
  // The lower bound keeps 0 out of the silent range, so 0 is reported as not listed, just like
  // 185.
  if (xid >= 1 && xid <= kLastKnownXid) return std::nullopt;
  return XidEntry{code, "Xid " + std::to_string(xid) + ", a code the NVIDIA catalog this version follows does not list",
                  RmaStatus::healthy};
}

}  // namespace xk
