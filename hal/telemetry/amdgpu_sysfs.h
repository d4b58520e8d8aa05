// The amdgpu kernel driver's per-card files under the sysfs root (sysfsRoot(), "/sys" in
// production): hwmon power figures, the bad-page list, and single-value attributes. Every reader
// takes the card's short PCI address ("dddd:bb:dd.f"); a malformed address reads nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "hal/telemetry/pci_sysfs.h"
#include "hal/telemetry/telemetry.h"

namespace xk {

// Watts; 0 where no entry gave the figure.
struct HwmonPower {
  float power_w = 0;
  float cap_w = 0;
  float default_cap_w = 0;
  float max_cap_w = 0;
};

// The first entry of the card's hwmon folder, in directory order, whose power or cap is above 0.
// Power is power1_average when at least 1 µW, else power1_input. All zeros when no entry qualifies,
// the folder is missing, or walking it fails before a qualifying entry was seen.
HwmonPower readHwmonPower(const std::string& address);

// A whole attribute file; absent when it cannot be read.
std::optional<std::string> readCardFile(const std::string& address, const char* name);
// The attribute as one number in the base (16 accepts a "0x" prefix); absent unless the whole first
// word parses.
std::optional<uint64_t> readCardNumber(const std::string& address, const char* name, int base);

// The bad-page list file "ras/gpu_vram_bad_pages": its bytes, or the system error of a failed open
// (open_error) or read (read_failed).
struct BadPagesFile {
  int open_error = 0;  // errno of the open; 0 when it opened
  bool read_failed = false;
  std::string text;
};
BadPagesFile readBadPagesFile(const std::string& address);

struct BadPageCounts {
  uint32_t reserved = 0;      // "R"
  uint32_t pending = 0;       // "P"
  uint32_t unreservable = 0;  // "F"
};
// Lines "0x<page> : 0x<size> : <flag>"; blank lines are skipped. Absent when any line is malformed
// or has another flag.
std::optional<BadPageCounts> parseBadPages(const std::string& text);

// PCIe generation (1..5) of a link-speed text such as "16.0 GT/s PCIe"; 0 when unknown.
uint32_t pcieGenerationOfSpeed(const std::string& text);
// Lane width of a width text, exactly one of 1, 2, 4, 8, 12, 16, 32; 0 otherwise.
uint32_t pcieWidthOfText(const std::string& text);

// The link reading of a card from its sysfs records (the card first, then its parents): the link of
// the port it sits in when the card carries its own AMD switch, capped by the port above.
PcieLinkReading pcieLinkFromSysfs(const std::vector<SysfsPciDevice>& records);

}  // namespace xk
