#include "net/host_evidence.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "hal/telemetry/pci_sysfs.h"
#include "tests/support/temp_dir.h"

namespace xk::host_evidence_test {
namespace {

namespace fs = std::filesystem;

// A sysfs tree of PCI functions, each with its class, ids and (optionally) a bound driver.
class PciTree {
 public:
  PciTree() { setSysfsRoot(m_dir.path()); }
  ~PciTree() { setSysfsRoot("/sys"); }

  void add(const std::string& address, const char* klass, const char* vendor, const char* device, const char* driver) {
    const std::string dir = "devices/pci0000:00/" + address + "/";
    m_dir.write(dir + "class", std::string(klass) + "\n");
    m_dir.write(dir + "vendor", std::string(vendor) + "\n");
    m_dir.write(dir + "device", std::string(device) + "\n");
    const fs::path root(m_dir.path());
    if (driver != nullptr) {
      fs::create_directories(root / "bus/pci/drivers" / driver);
      fs::create_directory_symlink(root / "bus/pci/drivers" / driver, root / dir / "driver");
    }
    fs::create_directories(root / "bus/pci/devices");
    fs::create_directory_symlink(root / dir, root / "bus/pci/devices" / address);
  }

 private:
  test::TempDir m_dir;
};

TEST(ListDisplayAdapters, ThePciScanWithEachAdaptersDriverBinding) {
  PciTree tree;
  tree.add("0000:01:00.0", "0x030000", "0x10de", "0x2684", "nvidia");
  tree.add("0000:01:00.1", "0x040300", "0x10de", "0x22ba", "snd_hda_intel");  // the card's audio function
  tree.add("0000:02:00.0", "0x030200", "0x10DE", "0x1EB8", "nouveau");
  tree.add("0000:03:00.0", "0x030000", "0x1002", "0x73bf", "vfio-pci");
  tree.add("0000:04:00.0", "0x038000", "0x1002", "0x744c", nullptr);
  tree.add("0000:00:02.0", "0x030000", "0x8086", "0x4680", "i915");
  tree.add("0000:05:00.0", "0x030000", "0x1234", "0x1111", "bochs-drm");  // another maker: left out

  struct Expected {
    const char* vendor;
    const char* pci;
    const char* address;
    DriverBinding binding;
    const char* driver;
  };
  const Expected expected[] = {
      {"Intel", "8086:4680", "0000:00:02.0", DriverBinding::vendor, "i915"},
      {"NVIDIA", "10de:2684", "0000:01:00.0", DriverBinding::vendor, "nvidia"},
      {"NVIDIA", "10de:1eb8", "0000:02:00.0", DriverBinding::generic, "nouveau"},
      {"AMD", "1002:73bf", "0000:03:00.0", DriverBinding::foreign, "vfio-pci"},
      {"AMD", "1002:744c", "0000:04:00.0", DriverBinding::none, ""},
  };
  const std::vector<DisplayAdapter> adapters = listDisplayAdapters();
  ASSERT_EQ(adapters.size(), std::size(expected));
  for (size_t i = 0; i < adapters.size(); ++i) {
    const DisplayAdapter& a = adapters[i];
    EXPECT_EQ(a.source, "pci-scan");
    EXPECT_EQ(a.vendor, expected[i].vendor);
    EXPECT_EQ(a.pci, expected[i].pci);
    EXPECT_EQ(a.instance_id, expected[i].address);
    EXPECT_TRUE(a.binding_known);
    EXPECT_EQ(a.binding, expected[i].binding) << a.pci;
    EXPECT_EQ(a.bound_driver, expected[i].driver);
    EXPECT_FALSE(a.enumerated);
    EXPECT_FALSE(a.status_read);
    EXPECT_FALSE(a.has_install_date);
  }
}

TEST(DriverMatchesVendor, ModulesOfEachVendor) {
  struct Case {
    const char* module;
    const char* vendor;
    bool matches;
  } cases[] = {
      {"nvidia", "NVIDIA", true},  {"NVIDIA-DRM", "NVIDIA", true}, {"nvlddmkm", "NVIDIA", true},
      {"amdgpu", "AMD", true},     {"amdgpu", "NVIDIA", false},    {"xe", "Intel", true},
      {"i915", "intel", false},    {"", "NVIDIA", false},          {"nouveau", "NVIDIA", false},
  };
  for (const Case& c : cases) EXPECT_EQ(driverMatchesVendor(c.module, c.vendor), c.matches) << c.module;
}

TEST(RedactIds, MasksIdentifiersAndLeavesTheRest) {
  struct Case {
    std::string text;
    std::string redacted;
  } cases[] = {
      {"GPU UUID : GPU-5a000000-0000-0000-0000-000000000000\n", "GPU UUID : GPU-REDACTED\n"},
      {"uuid 5a000000-0000-0000-0000-00000000000a ok", "uuid UUID-REDACTED ok"},
      {"    Serial Number                         : 1324021012345\n    VBIOS",
       "    Serial Number: REDACTED\n    VBIOS"},
      {"serial=ABC123 rest", "Serial Number: REDACTED rest"},
      {"Serial Number : \n", "Serial Number : \n"},  // nothing to mask
      {"ComputerName: BENCH-07\r\nnext", "Computer: REDACTED\r\nnext"},
      {"Computer:   \nnext line", "Computer: REDACTED"},
      {"C:\\Users\\alice\\AppData\\Local\\x", "C:\\Users\\REDACTED\\AppData\\Local\\x"},
      {"d:\\Users\\bob smith", "C:\\Users\\REDACTED smith"},
      {"open /home/alice/.local/share/quenvale failed", "open /home/REDACTED/.local/share/quenvale failed"},
      {"GPU-12ab and /home/ and C:\\Users\\", "GPU-12ab and /home/ and C:\\Users\\"},
  };
  for (const Case& c : cases) EXPECT_EQ(redactIds(c.text, ""), c.redacted) << c.text;
}

TEST(RedactIds, TheHostNameAsAWholeWord) {
  EXPECT_EQ(redactIds("bench7 booted; bench70 did not; BENCH7.lab.example saw it", "bench7"),
            "HOST-REDACTED booted; bench70 did not; HOST-REDACTED.lab.example saw it");
  EXPECT_EQ(redactIds("on localhost", "localhost"), "on localhost");
  EXPECT_EQ(redactIds("a b", "a"), "a b");
}

TEST(RedactIds, InAJsonTextOnlyValuesAreMasked) {
  EXPECT_EQ(nlohmann::json::parse(redactJsonIds(R"({"model": "model GPU-5a000000-0000-0000-0000-000000000000",
                                                     "list": [{"path": "/home/alice/x"}]})",
                                                "model")),
            (nlohmann::json{{"model", "HOST-REDACTED GPU-REDACTED"}, {"list", {{{"path", "/home/REDACTED/x"}}}}}));
  EXPECT_EQ(redactJsonIds("{not json serial=42", ""), "{not json Serial Number: REDACTED");
}

TEST(RedactIds, OneLongLineIsMaskedWhole) {
  const std::string value(4u << 20, 'x');
  EXPECT_EQ(redactIds("MachineName = " + value + "\nend", ""), "Computer: REDACTED\nend");
}

}  // namespace
}  // namespace xk::host_evidence_test
