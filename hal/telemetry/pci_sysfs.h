// The operating system's PCI device tree: a card's upstream bridges, their link figures, and the
// PCIe Advanced Error Reporting totals of the port the card sits in. Read only through fixed paths
// under the sysfs root; a missing directory or file gives an empty text or an absent answer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace xk {

// How far the operating system's PCIe error totals of a port can be trusted.
// Values are stored in run documents; never renumber.
enum class KernelAerSource : int32_t {
  counted = 0,            // AER service bound upstream and no hypervisor
  os_does_not_count = 1,  // no upstream port has the AER service bound
  virtual_port = 2,       // a hypervisor or an emulated bridge lies above the card
  host_unknown = 3,       // AER bound, but whether a hypervisor is present is not known
};
// "counted", "os_does_not_count", "virtual_port", "host_unknown"; any other value "unknown".
const char* kernelAerSourceName(KernelAerSource source);

// The operating system's PCIe Advanced Error Reporting totals of a card's port.
struct KernelAerCounters {
  KernelAerSource source = KernelAerSource::host_unknown;
  std::optional<uint64_t> correctable;
  std::optional<uint64_t> non_fatal;
  std::optional<uint64_t> fatal;
};

// The sysfs root, "/sys" unless set; tests point it at a fixture tree.
const std::string& sysfsRoot();
void setSysfsRoot(std::string root);

// First lines of the files of that name in one PCI device directory; empty when missing.
struct SysfsPciDevice {
  std::string vendor;  // "0x1002"
  std::string klass;   // "class": a bridge's begins with "0x0604"
  std::string max_link_speed;
  std::string max_link_width;
  std::string current_link_speed;
  std::string current_link_width;
};

// The device directory first, then up to three bridges above it; empty when the directory does not
// resolve.
std::vector<SysfsPciDevice> readSysfsPciDevices(const std::string& device_dir);
// 2 when two AMD PCI-to-PCI bridges sit directly above the GPU function (the card's own switch),
// else 0: the directory levels to climb to reach the port the card sits in.
int countAmdInternalBridges(const std::vector<SysfsPciDevice>& devices);

// The value of the first (key, value) word pair whose key matches, when it is 1 to 19 decimal digits.
std::optional<uint64_t> parseAerTotal(const std::string& text, const std::string& key);
// The directory name of a PCI address: lower case, a domain longer than four digits shortened by
// its leading zeros ("00000000:01:00.0" -> "0000:01:00.0").
std::string sysfsDeviceName(const std::string& address);
// Whether the name is a PCI function address "dddd:bb:dd.f" (hex; four to eight domain digits),
// the only form that is ever joined into a sysfs path.
bool isPciFunctionName(const std::string& name);

// A display controller (PCI class 0x03) of the sysfs tree.
struct PciDisplayFunction {
  std::string address;    // "0000:01:00.0"
  std::string vendor_id;  // four lower-case hex digits, "10de"
  std::string device_id;  // "2684"
  std::string driver;     // the name of the bound driver ("nvidia", "amdgpu", "nouveau"); empty when none
};
// The display controllers under the sysfs root's bus/pci/devices, in address order; empty when the
// folder cannot be read.
std::vector<PciDisplayFunction> listPciDisplayFunctions();

// The device directory of a PCI address under the sysfs root; absent unless the address is well formed.
std::optional<std::string> pciDeviceDirectory(const std::string& address);

// The AER totals of the card's port; absent when the address is malformed, the device is not in
// the tree or none of the three totals could be read. hypervisor: whether the host runs under a
// hypervisor, absent when unknown.
std::optional<KernelAerCounters> readKernelAer(const std::string& address, std::optional<bool> hypervisor);

}  // namespace xk
