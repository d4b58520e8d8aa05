// What the operating system itself tells about a host on which no check could run: its display
// adapters and the drivers bound to them, and the masking of identifiers in captured text.
#pragma once

#include <string>
#include <vector>

#include "net/diag_document.h"

namespace xk {

// The display controllers of the PCI scan (sysfs under sysfsRoot()) made by NVIDIA, AMD or Intel,
// in address order; other makers are left out. Each record: source "pci-scan", vendor "NVIDIA",
// "AMD" or "Intel", pci "vvvv:dddd", instance_id the PCI address, the binding from the bound driver
// (always known): none when no driver is bound, generic for "nouveau", vendor when
// driverMatchesVendor accepts it, foreign otherwise. No problem code, install date or model is
// known here; enumerated is left false for the caller to set.
std::vector<DisplayAdapter> listDisplayAdapters();

// Whether a driver module belongs to the vendor ("NVIDIA", "AMD", "Intel", exactly); the module is
// compared without regard to case. False for an empty module.
bool driverMatchesVendor(const std::string& module, const std::string& vendor);

// The text with identifiers masked: GPU UUIDs ("GPU-REDACTED"), other UUIDs ("UUID-REDACTED"), serial
// numbers ("Serial Number: REDACTED"), computer names ("Computer: REDACTED"), user folders
// ("C:\Users\REDACTED", "/home/REDACTED") and this host's name as a whole word ("HOST-REDACTED").
// Safe to call from any thread.
std::string redactIds(const std::string& text);
// The same with the host name given (empty: none is masked).
std::string redactIds(const std::string& text, const std::string& host_name);
// redactIds over the string values of a JSON text, never its keys (a host named like a key must not
// rename it); a text that does not parse is masked whole. The JSON comes back dumped with indent 2.
std::string redactJsonIds(const std::string& json_text, const std::string& host_name);
std::string redactJsonIds(const std::string& json_text);

}  // namespace xk
