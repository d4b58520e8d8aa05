// From a card's identity to its printed authenticity line, through the run document and the
// shipped reference rows.
#include <gtest/gtest.h>

#include <cstdlib>

#include "records/run_document.h"
#include "report/inventory_printout.h"
#include "tests/support/run_program.h"
#include "tests/support/scratch_dir.h"

namespace xk::authenticity_lines_test {
namespace {

GpuInfo card(int index, uint32_t pci_device_id, const char* model, const char* die, double gib, int sm) {
  GpuInfo g;
  g.ctx.index = index;
  g.ctx.props.vendor = Vendor::NVIDIA;
  g.ctx.props.model = model;
  g.ctx.props.die = die;
  g.ctx.props.arch = "Ada";
  g.ctx.props.compute_capability = "8.9";
  g.ctx.props.sm_count = sm;
  g.ctx.props.mem_bus_bits = 384;
  g.ctx.props.pci_device_id = pci_device_id;
  g.ctx.memory.total_bytes = static_cast<uint64_t>(gib * 1073741824.0);
  return g;
}

TEST(AuthenticityLines, CardsWithAReferenceRowGetALine) {
  ::setenv("XK_RESOURCE_DIR", (std::string(XK_SOURCE_DIR) + "/resources").c_str(), 1);
  test::ScratchDir store;  // no signing material
  ::setenv("XK_DATA_DIR", store.path().c_str(), 1);
  Inventory inventory;
  inventory.gpus.push_back(card(0, 0x268410de, "NVIDIA GeForce RTX 4090", "AD102", 23.6, 128));
  inventory.gpus.push_back(card(1, 0x000010de, "Simulated NVIDIA GPU", "", 1, 16));          // no row
  inventory.gpus.push_back(card(2, 0x268410de, "NVIDIA GeForce RTX 4090", "AD102", 23.6, 64));  // half the SMs
  inventory.gpus.push_back(card(3, 0x268410de, "NVIDIA GeForce RTX 4090", "GA102", 23.6, 128)); // wrong die
  RunInfo info;
  info.command = "discover";
  nlohmann::json doc = buildRunDocumentJson(info, inventory, {});
  EXPECT_EQ(formatAuthenticityLines(doc),
            "GPU 0 SKU conformance: matches\n"
            "GPU 2 SKU conformance: differs\n"
            "GPU 3 SKU conformance: differs\n");  // a GDDR part's contradiction is capped
  EXPECT_EQ(doc["assessment"]["authenticity"][3]["findings"][0]["code"], "name_arch_mismatch");
}

TEST(AuthenticityLines, DiscoverPrintsTheLineOfASimulatedCardWithAReferenceRow) {
  test::ScratchDir dir;
  // 0x2684 is the RTX 4090's device id; the second card keeps the simulated default (id 0).
  dir.write("machine.json", R"({"cards": [
      {"vendor": "nvidia", "name": "NVIDIA GeForce RTX 4090", "compute_capability": "8.9", "sm_count": 128,
       "vram_bytes": 25757220864, "mem_bus_bits": 384, "pci_device_id": 646189278},
      {"vendor": "nvidia"}]})");
  test::ProgramRun r = test::runProgram({"discover"}, {{"XK_DATA_DIR", dir.path()},
                                                       {"XK_SIM_GPUS", dir.file("machine.json")},
                                                       {"XK_RESOURCE_DIR", std::nullopt},
                                                       {"XK_VENDOR", std::nullopt}});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("\nGPU 0 SKU conformance: matches\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("GPU 1 SKU conformance"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace xk::authenticity_lines_test
