/*
 * Builds small sysfs trees on disk and checks what the PCI readers make of them: error totals, how
 * far those can be trusted, and the chain of bridges above a card. The fixture points the
 * process-wide sysfs root at a temporary folder, so a test first adds its devices, counter files
 * and driver bindings and only then calls the readers. The tests after the fixture's own pass text
 * or device lists straight to the helpers and need no tree.
 */
#include "hal/telemetry/pci_sysfs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.h"

namespace xk::pci_sysfs_test {
namespace {

namespace fs = std::filesystem;

// The total, 12, differs on purpose from the sum of the named counts, 1, so a reader that added up
// the lines would fail the tests expecting 12.
const char* kCorrectable = "RxErr 0\nBadTLP 1\nBadDLLP 0\nTOTAL_ERR_COR 12\n";
const char* kNonFatal = "Undefined 0\nTOTAL_ERR_NONFATAL 3\n";
const char* kFatal = "Undefined 0\nTOTAL_ERR_FATAL 0\n";

// A sysfs tree in a temporary folder, reached the way the kernel lays it out: device folders
// nested under their bridges and a bus/pci/devices link per address.
class SysfsTree : public ::testing::Test {
 protected:
  // The old root is saved before it is replaced. The devices folder must exist before addDevice
  // puts its links there.
  void SetUp() override {
    fs::create_directories(m_root / "bus/pci/devices");
    fs::create_directories(m_root / "bus/pci_express/drivers/aer");
    m_old_root = sysfsRoot();
    setSysfsRoot(m_root.string());
  }
  void TearDown() override { setSysfsRoot(m_old_root); }

  // path: the chain of addresses from the root port down, e.g. {"0000:00:01.0", "0000:01:00.0"}.
  fs::path addDevice(const std::vector<std::string>& chain, const std::string& vendor, const std::string& klass) {
    fs::path dir = m_root / "devices/pci0000:00";
    // Only the last folder of the chain gets attribute files and a link, so a parent that a test
    // relies on needs its own addDevice call.
    for (const std::string& address : chain) dir /= address;
    fs::create_directories(dir);
    write(dir / "vendor", vendor + "\n");
    write(dir / "class", klass + "\n");
    write(dir / "max_link_speed", "16.0 GT/s PCIe\n");
    write(dir / "max_link_width", "16\n");
    write(dir / "current_link_speed", "2.5 GT/s PCIe\n");
    write(dir / "current_link_width", "8\n");
    // The link leads to the nested folder, which is how a reader given a bare address can find the
    // bridges above it. Adding the same address twice in a test throws, as the link already
    // exists.
    fs::create_directory_symlink(dir, m_root / "bus/pci/devices" / chain.back());
    return dir;
  }
  void addAerFiles(const fs::path& dir) {
    write(dir / "aer_dev_correctable", kCorrectable);
    write(dir / "aer_dev_nonfatal", kNonFatal);
    write(dir / "aer_dev_fatal", kFatal);
  }
  // An empty file stands in for the kernel's link: the binding shows in the entry's name, the
  // port's address followed by a service suffix.
  void bindAer(const std::string& port) { write(m_root / "bus/pci_express/drivers/aer" / (port + ":pcie002"), ""); }
  void write(const fs::path& path, const std::string& text) {
    m_dir.write(fs::relative(path, m_dir.path()).string(), text);
  }

  // Must stay declared before m_root, whose initializer reads its path.
  test::TempDir m_dir;
  fs::path m_root{m_dir.path()};
  std::string m_old_root;
};

TEST_F(SysfsTree, TotalsOfTheCardsPortAndHowFarToTrustThem) {
  addDevice({"0000:00:01.0"}, "0x8086", "0x060400");
  addAerFiles(addDevice({"0000:00:01.0", "0000:01:00.0"}, "0x10de", "0x030000"));
  bindAer("0000:00:01.0");

  // Eight domain digits still find the folder named with four. With false as the second argument
  // and the root port bound, the totals rate as counted.
  auto counted = readKernelAer("00000000:01:00.0", false);
  ASSERT_TRUE(counted);
  EXPECT_EQ(counted->source, KernelAerSource::counted);
  EXPECT_EQ(counted->correctable, 12u);
  EXPECT_EQ(counted->non_fatal, 3u);
  EXPECT_EQ(counted->fatal, 0u);

  EXPECT_EQ(readKernelAer("0000:01:00.0", std::nullopt)->source, KernelAerSource::host_unknown);
  EXPECT_EQ(readKernelAer("0000:01:00.0", true)->source, KernelAerSource::virtual_port);
  EXPECT_FALSE(readKernelAer("0000:02:00.0", false));  // not in the tree
}

TEST_F(SysfsTree, UnboundServiceAndMissingFiles) {
  addDevice({"0000:00:01.0"}, "0x8086", "0x060400");
  fs::path gpu = addDevice({"0000:00:01.0", "0000:01:00.0"}, "0x10de", "0x030000");
  EXPECT_FALSE(readKernelAer("0000:01:00.0", false));  // no AER files at all

  // One file is enough for a reading: the missing correctable total stays empty, while the fatal
  // total is a real 0. No port is bound here, hence os_does_not_count.
  write(gpu / "aer_dev_fatal", kFatal);
  auto only_fatal = readKernelAer("0000:01:00.0", false);
  ASSERT_TRUE(only_fatal);
  EXPECT_EQ(only_fatal->source, KernelAerSource::os_does_not_count);
  EXPECT_FALSE(only_fatal->correctable);
  EXPECT_EQ(only_fatal->fatal, 0u);
}

TEST_F(SysfsTree, EmulatedBridgeMakesAVirtualPort) {
  // Apart from this vendor ID the tree matches the one that reads as counted, so the bridge alone
  // makes the port virtual, even though the caller passes false.
  addDevice({"0000:00:01.0"}, "0x1b36", "0x060400");
  addAerFiles(addDevice({"0000:00:01.0", "0000:01:00.0"}, "0x10de", "0x030000"));
  bindAer("0000:00:01.0");
  EXPECT_EQ(readKernelAer("0000:01:00.0", false)->source, KernelAerSource::virtual_port);
}

TEST_F(SysfsTree, AmdCardClimbsPastItsOwnSwitch) {
  addDevice({"0000:00:01.1"}, "0x1022", "0x060400");
  addAerFiles(addDevice({"0000:00:01.1", "0000:01:00.0"}, "0x1002", "0x060400"));
  addDevice({"0000:00:01.1", "0000:01:00.0", "0000:02:00.0"}, "0x1002", "0x060400");
  fs::path gpu = addDevice({"0000:00:01.1", "0000:01:00.0", "0000:02:00.0", "0000:03:00.0"}, "0x1002", "0x030000");
  // A decoy: 99 would come back if the GPU's own file were read instead of the one two levels up,
  // which holds 12.
  write(gpu / "aer_dev_correctable", "TOTAL_ERR_COR 99\n");
  bindAer("0000:00:01.1");

  // The list runs from the device upward: entry 0 is the GPU and entry 3 the root port.
  auto devices = readSysfsPciDevices((m_root / "bus/pci/devices/0000:03:00.0").string());
  ASSERT_EQ(devices.size(), 4u);
  EXPECT_EQ(devices[0].klass, "0x030000");
  EXPECT_EQ(devices[0].current_link_speed, "2.5 GT/s PCIe");
  EXPECT_EQ(devices[3].vendor, "0x1022");
  EXPECT_EQ(countAmdInternalBridges(devices), 2);

  auto aer = readKernelAer("0000:03:00.0", false);  // the switch's upstream port, not the GPU
  ASSERT_TRUE(aer);
  EXPECT_EQ(aer->correctable, 12u);
  EXPECT_EQ(aer->source, KernelAerSource::counted);
}

TEST_F(SysfsTree, MalformedAddressesNeverReachThePath) {
  addAerFiles(addDevice({"0000:00:01.0"}, "0x8086", "0x060400"));
  bindAer("0000:00:01.0");
  // In order: empty, a climbing path, a valid address with a path tail, no function, function 8
  // where 7 is the highest, and a digit that is not hexadecimal.
  const char* addresses[] = {"", "../../..", "0000:00:01.0/..", "0000:00:01", "0000:00:01.8", "0000:0g:01.0"};
  for (const char* address : addresses) EXPECT_FALSE(readKernelAer(address, false)) << address;
  EXPECT_TRUE(readKernelAer("0000:00:01.0", false));
  EXPECT_TRUE(readSysfsPciDevices((m_root / "missing").string()).empty());
  EXPECT_EQ(pciDeviceDirectory("00000000:00:01.0"), (m_root / "bus/pci/devices/0000:00:01.0").string());
  EXPECT_FALSE(pciDeviceDirectory("0000:00:01.0/../.."));
}

TEST(PciSysfs, CountAmdInternalBridges) {
  auto device = [](const char* vendor, const char* klass) {
    SysfsPciDevice d;
    d.vendor = vendor;
    d.klass = klass;
    return d;
  };
  SysfsPciDevice gpu = device("0x1002", "0x030000");
  // A 0x1022 bridge counts like a 0x1002 one, but the result is all or nothing: the next three
  // chains have one matching bridge directly above the GPU and give 0, not 1.
  EXPECT_EQ(countAmdInternalBridges({gpu, device("0x1002", "0x060400"), device("0x1022", "0x060400")}), 2);
  EXPECT_EQ(countAmdInternalBridges({gpu, device("0x1002", "0x060400"), device("0x8086", "0x060400")}), 0);
  EXPECT_EQ(countAmdInternalBridges({gpu, device("0x1002", "0x060400"), device("0x1002", "0x030000")}), 0);
  EXPECT_EQ(countAmdInternalBridges({gpu, device("0x1002", "0x060400")}), 0);
}

TEST(PciSysfs, ParseAerTotal) {
  struct Case {
    const char* text;
    std::optional<uint64_t> expected;
  };
  // Text is read as name and value pairs. A bad value ends the search, so the later 5 is not used,
  // and 20 digits are refused even where the number would fit in 64 bits.
  const Case cases[] = {
      {"RxErr 0 TOTAL_ERR_COR 12", 12},
      {"TOTAL_ERR_COR -1 TOTAL_ERR_COR 5", std::nullopt},
      {"TOTAL_ERR_COR 12345678901234567890", std::nullopt},
      {"TOTAL_ERR_COR 1234567890123456789", 1234567890123456789ull},
      {"RxErr TOTAL_ERR_COR 7", std::nullopt},  // pairs: (RxErr, TOTAL_ERR_COR), (7, -)
      {"TOTAL_ERR_COR", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parseAerTotal(c.text, "TOTAL_ERR_COR"), c.expected) << c.text;
}

TEST(PciSysfs, DeviceNames) {
  EXPECT_EQ(sysfsDeviceName("00000000:01:00.0"), "0000:01:00.0");
  EXPECT_EQ(sysfsDeviceName("0000:C1:00.0"), "0000:c1:00.0");
  // Domain 10000 does not fit in four digits, so it is kept whole; only surplus leading zeros are
  // dropped.
  EXPECT_EQ(sysfsDeviceName("10000:01:00.0"), "10000:01:00.0");
  // Text that is no address is still lowercased and returned, so validity has to be checked
  // separately with isPciFunctionName.
  EXPECT_EQ(sysfsDeviceName("ABC"), "abc");
  EXPECT_TRUE(isPciFunctionName("10000:e1:00.7"));
  EXPECT_FALSE(isPciFunctionName("000:01:00.0"));
  EXPECT_FALSE(isPciFunctionName("0000:01:00.0\n"));
}

}  // namespace
}  // namespace xk::pci_sysfs_test
