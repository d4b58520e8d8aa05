#include "net/host_evidence.h"

#include <unistd.h>

#include <cctype>
#include <climits>
#include <string>

#include "core/bounded_json.h"
#include "hal/telemetry/pci_sysfs.h"

namespace xk {

namespace {

struct VendorRow {
  const char* pci_vendor;
  const char* name;
  const char* modules[4];
};

constexpr VendorRow kVendors[] = {
    {"10de", "NVIDIA", {"nvlddmkm", "nvidia", "nvidia-drm", nullptr}},
    {"1002", "AMD", {"amdkmdag", "amdkmdap", "amdgpu", nullptr}},
    {"8086", "Intel", {"igfxn", "igdkmdn", "i915", "xe"}},
};

// Drivers that run any display adapter without knowing the card.
constexpr const char* kGenericDrivers[] = {"basicdisplay", "nouveau"};

bool sameIgnoringCase(const std::string& a, const char* b) {
  const std::string other(b);
  if (a.size() != other.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(other[i])))
      return false;
  }
  return true;
}

// The masks are scanned by hand rather than with std::regex, whose matcher recurses once per
// character and can exhaust the stack on one long captured line. Each matcher answers the length of
// the match that begins at i (the leftmost-longest match its pattern describes), or 0.
using Matcher = size_t (*)(const std::string& text, size_t i);

bool isHexDigit(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }
bool startsWith(const std::string& text, size_t i, const char* word) {
  return text.compare(i, std::char_traits<char>::length(word), word) == 0;
}

// "GPU-" and at least eight hex digits or dashes.
size_t gpuUuidAt(const std::string& text, size_t i) {
  if (!startsWith(text, i, "GPU-")) return 0;
  size_t j = i + 4;
  while (j < text.size() && (isHexDigit(text[j]) || text[j] == '-')) ++j;
  return j - (i + 4) >= 8 ? j - i : 0;
}

// Hex digits in groups of 8-4-4-4-12 joined by dashes.
size_t uuidAt(const std::string& text, size_t i) {
  static constexpr size_t kGroups[] = {8, 4, 4, 4, 12};
  size_t j = i;
  for (size_t g = 0; g < 5; ++g) {
    if (g > 0) {
      if (j >= text.size() || text[j] != '-') return 0;
      ++j;
    }
    for (size_t k = 0; k < kGroups[g]; ++k, ++j) {
      if (j >= text.size() || !isHexDigit(text[j])) return 0;
    }
  }
  return j - i;
}

// After a label: blanks, ":" or "=", then the offset where the value's blanks end.
size_t afterSeparator(const std::string& text, size_t j) {
  while (j < text.size() && isSpace(text[j])) ++j;
  if (j >= text.size() || (text[j] != ':' && text[j] != '=')) return std::string::npos;
  ++j;
  while (j < text.size() && isSpace(text[j])) ++j;
  return j;
}

// "Serial Number" or "serial", a separator and one word.
size_t serialAt(const std::string& text, size_t i) {
  size_t j;
  if (startsWith(text, i, "Serial Number")) {
    j = i + 13;
  } else if (startsWith(text, i, "serial")) {
    j = i + 6;
  } else {
    return 0;
  }
  j = afterSeparator(text, j);
  if (j == std::string::npos || j >= text.size()) return 0;
  while (j < text.size() && !isSpace(text[j])) ++j;
  return j - i;
}

// "ComputerName", "Computer" or "MachineName", a separator and the rest of the line.
size_t computerAt(const std::string& text, size_t i) {
  for (const char* label : {"ComputerName", "Computer", "MachineName"}) {
    if (!startsWith(text, i, label)) continue;
    const size_t label_end = i + std::char_traits<char>::length(label);
    size_t j = label_end;
    while (j < text.size() && isSpace(text[j])) ++j;
    if (j >= text.size() || (text[j] != ':' && text[j] != '=')) continue;
    const size_t value_from = j + 1;
    size_t k = value_from;
    while (k < text.size() && isSpace(text[k])) ++k;
    // The value begins where the blanks end, or, when a line end follows them, at the last blank
    // that is not one.
    while (k > value_from && (k >= text.size() || text[k] == '\r' || text[k] == '\n') ) --k;
    if (k >= text.size() || text[k] == '\r' || text[k] == '\n') continue;
    while (k < text.size() && text[k] != '\r' && text[k] != '\n') ++k;
    return k - i;
  }
  return 0;
}

bool endsFolderName(char c) { return c == '\r' || c == '\n' || c == '"' || c == '\'' || c == ' '; }

// A drive letter, ":\Users\" and a folder name.
size_t windowsUserAt(const std::string& text, size_t i) {
  if (i + 9 >= text.size() || std::isalpha(static_cast<unsigned char>(text[i])) == 0 ||
      !startsWith(text, i + 1, ":\\Users\\")) {
    return 0;
  }
  size_t j = i + 9;
  while (j < text.size() && text[j] != '\\' && !endsFolderName(text[j])) ++j;
  return j > i + 9 ? j - i : 0;
}

// "/home/" and a folder name.
size_t homeAt(const std::string& text, size_t i) {
  if (!startsWith(text, i, "/home/")) return 0;
  size_t j = i + 6;
  while (j < text.size() && text[j] != '/' && !endsFolderName(text[j])) ++j;
  return j > i + 6 ? j - i : 0;
}

struct Mask {
  Matcher match;
  const char* replacement;
};

constexpr Mask kMasks[] = {
    {gpuUuidAt, "GPU-REDACTED"},
    {uuidAt, "UUID-REDACTED"},
    {serialAt, "Serial Number: REDACTED"},
    {computerAt, "Computer: REDACTED"},
    {windowsUserAt, "C:\\Users\\REDACTED"},
    {homeAt, "/home/REDACTED"},
};

std::string replaceAll(const std::string& text, const Mask& mask) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const size_t length = mask.match(text, i);
    if (length > 0) {
      out += mask.replacement;
      i += length;
    } else {
      out += text[i++];
    }
  }
  return out;
}

bool hostNameCharacter(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// Every whole-word occurrence of the name, in any letter case.
std::string maskWord(const std::string& text, const std::string& name, const char* mask) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    const bool starts_word = i == 0 || !hostNameCharacter(text[i - 1]);
    if (starts_word && i + name.size() <= text.size() && sameIgnoringCase(text.substr(i, name.size()), name.c_str()) &&
        (i + name.size() == text.size() || !hostNameCharacter(text[i + name.size()]))) {
      out += mask;
      i += name.size();
      continue;
    }
    out += text[i++];
  }
  return out;
}

std::string thisHostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace

bool driverMatchesVendor(const std::string& module, const std::string& vendor) {
  if (module.empty()) return false;
  for (const VendorRow& row : kVendors) {
    if (vendor != row.name) continue;
    for (const char* known : row.modules) {
      if (known != nullptr && sameIgnoringCase(module, known)) return true;
    }
  }
  return false;
}

std::vector<DisplayAdapter> listDisplayAdapters() {
  std::vector<DisplayAdapter> adapters;
  for (const PciDisplayFunction& f : listPciDisplayFunctions()) {
    const VendorRow* vendor = nullptr;
    for (const VendorRow& row : kVendors) {
      if (f.vendor_id == row.pci_vendor) vendor = &row;
    }
    if (vendor == nullptr) continue;
    DisplayAdapter a;
    a.source = "pci-scan";
    a.vendor = vendor->name;
    a.pci = f.vendor_id + ":" + f.device_id;
    a.instance_id = f.address;
    a.bound_driver = f.driver;
    a.binding_known = true;
    bool generic = false;
    for (const char* name : kGenericDrivers) generic = generic || sameIgnoringCase(f.driver, name);
    if (f.driver.empty()) {
      a.binding = DriverBinding::none;
    } else if (generic) {
      a.binding = DriverBinding::generic;
    } else {
      a.binding = driverMatchesVendor(f.driver, a.vendor) ? DriverBinding::vendor : DriverBinding::foreign;
    }
    adapters.push_back(std::move(a));
  }
  return adapters;
}

std::string redactIds(const std::string& text, const std::string& host_name) {
  std::string out = text;
  for (const Mask& mask : kMasks) out = replaceAll(out, mask);
  // A loopback name identifies nobody, and a one-letter name would mask single letters.
  if (host_name.size() >= 2 && !sameIgnoringCase(host_name, "localhost")) out = maskWord(out, host_name, "HOST-REDACTED");
  return out;
}

namespace {

const std::string& hostName() {
  static const std::string kHostName = thisHostName();
  return kHostName;
}

void redactStrings(nlohmann::json& value, const std::string& host_name) {
  if (value.is_string()) {
    value = redactIds(value.get<std::string>(), host_name);
  } else if (value.is_structured()) {
    for (nlohmann::json& item : value) redactStrings(item, host_name);
  }
}

}  // namespace

std::string redactIds(const std::string& text) { return redactIds(text, hostName()); }

std::string redactJsonIds(const std::string& json_text, const std::string& host_name) {
  nlohmann::json value = parseJsonBounded(json_text);
  if (value.is_discarded()) return redactIds(json_text, host_name);
  redactStrings(value, host_name);
  return value.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string redactJsonIds(const std::string& json_text) { return redactJsonIds(json_text, hostName()); }

}  // namespace xk
