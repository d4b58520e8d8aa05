#include "hal/telemetry/pci_sysfs.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <system_error>

namespace xk {

const char* kernelAerSourceName(KernelAerSource source) {
  switch (source) {
    case KernelAerSource::counted: return "counted";
    case KernelAerSource::os_does_not_count: return "os_does_not_count";
    case KernelAerSource::virtual_port: return "virtual_port";
    case KernelAerSource::host_unknown: return "host_unknown";
  }
  return "unknown";
}

namespace fs = std::filesystem;

namespace {

// sysfs attribute files are one page at most; anything longer is not one.
constexpr std::streamsize kMaxPciAttributeBytes = 64 * 1024;
constexpr int kMaxDevicesUpward = 4;

std::string& rootSetting() {
  static std::string root = "/sys";
  return root;
}

std::string readWholeFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string text(static_cast<size_t>(kMaxPciAttributeBytes), '\0');
  in.read(text.data(), kMaxPciAttributeBytes);
  text.resize(static_cast<size_t>(in.gcount()));
  return text;
}

std::string firstLine(const fs::path& path) {
  std::string text = readWholeFile(path);
  size_t end = text.find('\n');
  if (end != std::string::npos) text.resize(end);
  return text;
}

bool hasFile(const fs::path& dir, const char* name) {
  std::error_code ec;
  return fs::is_regular_file(dir / name, ec);
}

std::optional<fs::path> canonicalDir(const fs::path& dir) {
  std::error_code ec;
  fs::path resolved = fs::canonical(dir, ec);
  if (ec || !fs::is_directory(resolved, ec)) return std::nullopt;
  return resolved;
}

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }

// "0x10DE" -> "10de".
std::string hexId(std::string text) {
  if (text.rfind("0x", 0) == 0) text.erase(0, 2);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

std::vector<PciDisplayFunction> listPciDisplayFunctions() {
  std::error_code ec;
  const fs::path dir = fs::path(sysfsRoot()) / "bus" / "pci" / "devices";
  std::vector<fs::path> devices;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (isPciFunctionName(it->path().filename().string())) devices.push_back(it->path());
  }
  std::sort(devices.begin(), devices.end());
  std::vector<PciDisplayFunction> found;
  for (const fs::path& p : devices) {
    if (firstLine(p / "class").rfind("0x03", 0) != 0) continue;
    PciDisplayFunction f;
    f.address = p.filename().string();
    f.vendor_id = hexId(firstLine(p / "vendor"));
    f.device_id = hexId(firstLine(p / "device"));
    std::error_code link_ec;
    const fs::path driver = fs::read_symlink(p / "driver", link_ec);
    if (!link_ec) f.driver = driver.filename().string();
    found.push_back(std::move(f));
  }
  return found;
}

const std::string& sysfsRoot() { return rootSetting(); }
void setSysfsRoot(std::string root) { rootSetting() = std::move(root); }

std::vector<SysfsPciDevice> readSysfsPciDevices(const std::string& device_dir) {
  std::vector<SysfsPciDevice> devices;
  std::optional<fs::path> dir = canonicalDir(device_dir);
  if (!dir) return devices;
  fs::path current = *dir;
  for (int i = 0; i < kMaxDevicesUpward; ++i) {
    if (!hasFile(current, "vendor")) break;
    SysfsPciDevice device;
    device.vendor = firstLine(current / "vendor");
    device.klass = firstLine(current / "class");
    device.max_link_speed = firstLine(current / "max_link_speed");
    device.max_link_width = firstLine(current / "max_link_width");
    device.current_link_speed = firstLine(current / "current_link_speed");
    device.current_link_width = firstLine(current / "current_link_width");
    devices.push_back(std::move(device));
    if (!current.has_parent_path() || current.parent_path() == current) break;
    current = current.parent_path();
  }
  return devices;
}

int countAmdInternalBridges(const std::vector<SysfsPciDevice>& devices) {
  if (devices.size() < 3) return 0;
  auto isBridge = [](const SysfsPciDevice& d) { return d.klass.rfind("0x0604", 0) == 0; };
  const SysfsPciDevice& first = devices[1];
  const SysfsPciDevice& second = devices[2];
  if (first.vendor != "0x1002" || !isBridge(first)) return 0;
  if ((second.vendor != "0x1002" && second.vendor != "0x1022") || !isBridge(second)) return 0;
  return 2;
}

std::optional<uint64_t> parseAerTotal(const std::string& text, const std::string& key) {
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  for (size_t i = 0; i + 1 < words.size(); i += 2) {
    if (words[i] != key) continue;
    const std::string& value = words[i + 1];
    if (value.empty() || value.size() > 19) return std::nullopt;
    uint64_t total = 0;
    for (char c : value) {
      if (c < '0' || c > '9') return std::nullopt;
      total = total * 10 + static_cast<uint64_t>(c - '0');
    }
    return total;
  }
  return std::nullopt;
}

std::string sysfsDeviceName(const std::string& address) {
  std::string name;
  for (char c : address) name += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  size_t colon = name.find(':', 1);
  if (colon == std::string::npos) return name;
  size_t strip = 0;
  while (colon - strip > 4 && name[strip] == '0') ++strip;
  return name.substr(strip);
}

bool isPciFunctionName(const std::string& name) {
  size_t colon = name.find(':');
  if (colon == std::string::npos || colon < 4 || colon > 8) return false;
  // The rest is exactly "bb:dd.f".
  if (name.size() != colon + 8) return false;
  for (size_t i = 0; i < colon; ++i) {
    if (!isHex(name[i])) return false;
  }
  const char* rest = name.c_str() + colon;
  return rest[0] == ':' && isHex(rest[1]) && isHex(rest[2]) && rest[3] == ':' && isHex(rest[4]) &&
         isHex(rest[5]) && rest[6] == '.' && rest[7] >= '0' && rest[7] <= '7';
}

std::optional<std::string> pciDeviceDirectory(const std::string& address) {
  std::string name = sysfsDeviceName(address);
  if (!isPciFunctionName(name)) return std::nullopt;
  return (fs::path(sysfsRoot()) / "bus/pci/devices" / name).string();
}

std::optional<KernelAerCounters> readKernelAer(const std::string& address, std::optional<bool> hypervisor) {
  std::optional<std::string> device_dir = pciDeviceDirectory(address);
  if (!device_dir) return std::nullopt;
  fs::path root(sysfsRoot());

  std::vector<std::string> aer_ports;
  std::error_code ec;
  for (fs::directory_iterator it(root / "bus/pci_express/drivers/aer", ec), end; !ec && it != end;
       it.increment(ec)) {
    aer_ports.push_back(it->path().filename().string());
  }

  std::optional<fs::path> device = canonicalDir(*device_dir);
  if (!device) return std::nullopt;
  fs::path port = *device;
  for (int n = countAmdInternalBridges(readSysfsPciDevices(device->string())); n > 0; --n) {
    port = port.parent_path();
  }

  bool virtual_port = false;
  bool aer_bound = false;
  for (fs::path dir = port.parent_path(); hasFile(dir, "vendor"); dir = dir.parent_path()) {
    std::string vendor = readWholeFile(dir / "vendor").substr(0, 6);
    if (vendor == "0x1b36" || vendor == "0x15ad") virtual_port = true;
    std::string service = dir.filename().string() + ":pcie";
    for (const std::string& entry : aer_ports) {
      if (entry.rfind(service, 0) == 0) aer_bound = true;
    }
    if (dir.parent_path() == dir) break;
  }

  KernelAerCounters counters;
  counters.correctable = parseAerTotal(readWholeFile(port / "aer_dev_correctable"), "TOTAL_ERR_COR");
  counters.non_fatal = parseAerTotal(readWholeFile(port / "aer_dev_nonfatal"), "TOTAL_ERR_NONFATAL");
  counters.fatal = parseAerTotal(readWholeFile(port / "aer_dev_fatal"), "TOTAL_ERR_FATAL");
  if (!counters.correctable && !counters.non_fatal && !counters.fatal) return std::nullopt;
  if (hypervisor.value_or(false) || virtual_port) {
    counters.source = KernelAerSource::virtual_port;
  } else if (!aer_bound) {
    counters.source = KernelAerSource::os_does_not_count;
  } else if (hypervisor.has_value()) {
    counters.source = KernelAerSource::counted;
  } else {
    counters.source = KernelAerSource::host_unknown;
  }
  return counters;
}

}  // namespace xk
