// discover through the real NVIDIA session: without the management library, and against the
// scripted stand-in found by its soname through the library search path.
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "tests/support/build_paths.h"
#include "tests/support/run_program.h"
#include "tests/support/scripted_library.h"
#include "tests/support/temp_dir.h"

namespace xk::nvml_discover_test {
namespace {

using test::ProgramRun;

constexpr const char* kTwoCards = R"({"driver_version": "550.54.14", "nvml_version": "12.550.54.14",
  "cards": {
    "0": {"name": "NVIDIA GeForce RTX 3090", "uuid": "GPU-1111", "serial": "1320121000001",
          "pci": {"bus_id": "00000000:01:00.0", "bus": 1, "device_id": 570691806, "subsystem_id": 948180066},
          "arch": 7, "vbios": "94.02.42.00.A9", "memory": [25769803776, 25000000000],
          "temperature": 61, "power_mw": 250500, "enforced_mw": 350000,
          "clocks": {"0": 1695, "1": 1695, "2": 9751, "3": 1515},
          "max_clocks": {"0": 2100, "1": 2100, "2": 9751, "3": 1950},
          "ecc": {"0:0": 3, "1:0": 0, "0:1": 12, "1:1": 1}, "ecc_mode": [1, 1]},
    "1": {"name": "NVIDIA RTX A4000", "uuid": "GPU-2222",
          "pci": {"bus_id": "00000000:02:00.0", "bus": 2, "device_id": 582029534, "subsystem_id": 336794846},
          "arch": 7, "memory": [17179869184, 17000000000], "temperature": 48,
          "clocks": {"0": 210, "1": 210, "2": 405, "3": 555},
          "ecc": {"0:0": 0, "1:0": 0, "0:1": 0, "1:1": 0}, "ecc_mode": [1, 1]}}})";

class NvmlDiscover : public ::testing::Test {
 protected:
  ProgramRun run(const std::vector<std::string>& args, std::optional<std::string> library_dir) {
    return test::runWithScriptedLibrary(m_dir, "XK_FAKE_NVML_SCRIPT", kTwoCards, args, library_dir);
  }
  test::TempDir m_dir;
};

TEST_F(NvmlDiscover, WithoutTheLibraryTheReasonNamesIt) {
  ProgramRun r = run({"--nvidia", "discover"}, std::nullopt);
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_NE(r.err.find("NVIDIA (NVML): NVML library (libnvidia-ml.so.1) not found; is the NVIDIA driver "
                       "installed?\n"),
            std::string::npos)
      << r.err;
}

TEST_F(NvmlDiscover, ListsTheScriptedCards) {
  const std::string library_dir = std::filesystem::path(XK_FAKE_NVML).parent_path().string();
  const std::string document = m_dir.path() + "/discover.cbor";
  ProgramRun r = run({"--nvidia", "--json", document, "discover"}, library_dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  for (const char* line : {"NVML 12.550.54.14 | driver 550.54.14\n", "2 accelerator(s)\n",
                           "GPU 0 - NVIDIA GeForce RTX 3090\n", "GPU 1 - NVIDIA RTX A4000\n",
                           "  die         GA102\n", "  board       MSI  (subsystem 0x38841462)\n",
                           "  uuid        GPU-2222\n", "  pci         00000000:01:00.0  (device id 0x220410de)\n",
                           "  temp        61 C\n", "  temp        48 C\n",
                           "  clocks      gfx 1695 MHz  sm 1695 MHz  mem 9751 MHz\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }

  // The ECC counters, read back by an independent decoder.
  const std::string script = m_dir.write("check.py",
                                         "import cbor2, sys\n"
                                         "doc = cbor2.load(open(sys.argv[1], 'rb'))\n"
                                         "for g in doc['gpus']:\n"
                                         "    e = g['ecc']\n"
                                         "    print(g['serial'] if 'serial' in g else '-', e['volatile_corrected'],\n"
                                         "          e['aggregate_corrected'], e['aggregate_uncorrected'])\n");
  FILE* pipe = ::popen((std::string(XK_TEST_PYTHON) + " " + script + " " + document).c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char buffer[256] = {};
  std::string decoded;
  while (std::fgets(buffer, sizeof buffer, pipe)) decoded += buffer;
  EXPECT_EQ(::pclose(pipe), 0);
  EXPECT_EQ(decoded, "1320121000001 3 12 1\n- 0 0 0\n");
}

// Prints the program's CBOR document member `expression` (Python, over `doc`) as JSON, read by an
// independent decoder.
std::string decodedMember(const test::TempDir& dir, const std::string& document, const std::string& expression) {
  const std::string script = dir.write("member.py",
                                       "import cbor2, json, sys\n"
                                       "doc = cbor2.load(open(sys.argv[1], 'rb'))\n"
                                       "print(json.dumps(" + expression + ", sort_keys=True))\n");
  FILE* pipe = ::popen((std::string(XK_TEST_PYTHON) + " " + script + " " + document).c_str(), "r");
  if (pipe == nullptr) return "";
  char buffer[1024] = {};
  std::string decoded;
  while (std::fgets(buffer, sizeof buffer, pipe)) decoded += buffer;
  ::pclose(pipe);
  return decoded;
}

TEST_F(NvmlDiscover, AFailedRowRemapMakesTheCardEligibleForReplacement) {
  const std::string library_dir = std::filesystem::path(XK_FAKE_NVML).parent_path().string();
  const std::string document = m_dir.path() + "/d.cbor";
  ProgramRun r = test::runWithScriptedLibrary(m_dir, "XK_FAKE_NVML_SCRIPT", R"({"driver_version": "550.54.14",
      "cards": {"0": {"name": "NVIDIA H100 80GB HBM3", "uuid": "GPU-3333",
                      "pci": {"bus_id": "00000000:41:00.0", "bus": 65, "device_id": 590418142},
                      "arch": 9, "memory": [85899345920, 85000000000],
                      "remapped": [0, 5, 0, 1], "histogram": [10, 0, 0, 0, 3]}}})",
                                              {"--nvidia", "--json", document, "discover"}, library_dir);
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const nlohmann::json expected = {
      {"status", "rma_eligible"},
      {"needs_field_diag", true},
      {"findings",
       {{{"code", "row_remap_failure"},
         {"detail",
          "firmware HBM row-remap FAILURE flag set (NVIDIA RMA trigger: 8 uncorrectable remaps/bank, a repeat remap, "
          "or 512 total)"},
         {"level", "rma_eligible"}},
        {{"code", "row_remap_banks_exhausted"},
         {"detail", "3 HBM bank(s) with no remap resource left"},
         {"level", "monitor"}}}}};
  EXPECT_EQ(nlohmann::json::parse(decodedMember(m_dir, document, "doc['gpus'][0]['rma']"), nullptr, false), expected);
}

}  // namespace
}  // namespace xk::nvml_discover_test
