// A sysfs tree for AMD cards in a temporary folder, laid out as the kernel does: device folders
// nested under their bridges, a bus/pci/devices link per address, and the amdgpu files inside the
// card's folder. Installs itself as the sysfs root for its lifetime.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "hal/telemetry/pci_sysfs.h"
#include "tests/support/temp_dir.h"

namespace xk::test {

class AmdSysfsTree {
 public:
  AmdSysfsTree() : m_old_root(sysfsRoot()) {
    std::filesystem::create_directories(m_root / "bus/pci/devices");
    setSysfsRoot(m_root.string());
  }
  ~AmdSysfsTree() { setSysfsRoot(m_old_root); }
  AmdSysfsTree(const AmdSysfsTree&) = delete;
  AmdSysfsTree& operator=(const AmdSysfsTree&) = delete;

  const std::filesystem::path& root() const { return m_root; }

  struct Link {
    std::string vendor = "0x1002";
    std::string klass = "0x030000";
    std::string max_speed = "16.0 GT/s PCIe";
    std::string max_width = "16";
    std::string current_speed = "16.0 GT/s PCIe";
    std::string current_width = "16";
  };

  // chain: the addresses from the root port down; the last one is the new device. Returns its folder.
  std::filesystem::path addDevice(const std::vector<std::string>& chain, const Link& link) {
    std::filesystem::path dir = m_root / "devices/pci0000:00";
    for (const std::string& address : chain) dir /= address;
    std::filesystem::create_directories(dir);
    write(dir, "vendor", link.vendor + "\n");
    write(dir, "class", link.klass + "\n");
    write(dir, "max_link_speed", link.max_speed + "\n");
    write(dir, "max_link_width", link.max_width + "\n");
    write(dir, "current_link_speed", link.current_speed + "\n");
    write(dir, "current_link_width", link.current_width + "\n");
    std::filesystem::create_directory_symlink(dir, m_root / "bus/pci/devices" / chain.back());
    return dir;
  }

  // A card folder without bridges above it.
  std::filesystem::path addCard(const std::string& address) { return addDevice({address}, Link{}); }

  void write(const std::filesystem::path& dir, const std::string& name, const std::string& text) {
    m_dir.write(std::filesystem::relative(dir / name, m_dir.path()).string(), text);
  }

 private:
  TempDir m_dir;
  std::filesystem::path m_root{m_dir.path()};
  std::string m_old_root;
};

}  // namespace xk::test
