#include "gui/model/card_spec.h"

#include "hal/inventory/inventory.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xk::gui::card_spec_test {
namespace {

constexpr uint64_t kGiB = 1ull << 30;

const ReferenceData& reference() {
  static const ReferenceData data = parseReferenceData(R"({"gpus": [
    {"match": {"device_id": ["744c"], "mem_type": "GDDR6", "mem_gb": 24}, "arch": "gfx1100", "sm_count": 104},
    {"match": {"device_id": ["2684"], "mem_type": "GDDR6X", "mem_gb": 24}, "arch": "ada", "sm_count": 128,
     "gpc_count": 7},
    {"match": {"device_id": ["2330"], "mem_type": "HBM3", "mem_gb": 80}, "arch": "hopper", "sm_count": 132}
  ]})");
  return data;
}

DeviceProps amdCard(const std::string& arch, int32_t units) {
  DeviceProps p;
  p.vendor = Vendor::AMD;
  p.model = "AMD Radeon";
  p.arch = arch;
  p.sm_count = units;
  return p;
}

TEST(CardSpec, AmdTargetsNameTheirBlocksAndTheReferenceFillsMissingUnits) {
  struct Case {
    std::string arch;
    int32_t units;
    uint32_t device;
    ComputeBlockKind kind;
    int32_t expected_units;
    bool from_reference;
  };
  const Case cases[] = {
      {"gfx1100", 48, 0, ComputeBlockKind::Wgp, 48, false},
      {"gfx1201", 32, 0, ComputeBlockKind::Wgp, 32, false},
      {"gfx90a", 110, 0, ComputeBlockKind::Cu, 110, false},
      {"gfx1030", 40, 0, ComputeBlockKind::Mp, 40, false},
      {"gfx1", 40, 0, ComputeBlockKind::Mp, 40, false},
      {"gfx1100", 0, 0x744c1002, ComputeBlockKind::Cu, 104, true},
  };
  for (const Case& c : cases) {
    DeviceProps props = amdCard(c.arch, c.units);
    props.pci_device_id = c.device;
    MemoryInfo memory{24 * kGiB, 0, {}};
    const CardSpec spec = fillCardSpec(props, memory, reference());
    EXPECT_EQ(spec.block_kind, c.kind) << c.arch;
    EXPECT_EQ(spec.unit_count, c.expected_units) << c.arch;
    EXPECT_EQ(spec.unit_count_from_reference, c.from_reference) << c.arch;
  }
}

TEST(CardSpec, PartitionsSpreadTheBlockAndHbmStacksAreEstimatedFromTheSize) {
  DeviceProps ada;
  ada.vendor = Vendor::NVIDIA;
  ada.model = "NVIDIA GeForce RTX 4090";
  ada.pci_device_id = 0x268410de;
  ada.sm_count = 128;
  const CardSpec gddr = fillCardSpec(ada, MemoryInfo{24 * kGiB, 3, {}}, reference());
  EXPECT_TRUE(gddr.partitioned);
  EXPECT_EQ(gddr.partition_count, 7);
  EXPECT_EQ(gddr.units_per_partition, spreadUnits(gddr.grid_per_block, 7));
  EXPECT_EQ(gddr.hbm_stacks, 0);
  EXPECT_TRUE(gddr.board_memory);

  struct Case {
    uint64_t bytes;
    int32_t stacks;
  };
  for (const Case& c : {Case{80 * kGiB, 5}, Case{192 * kGiB, 8}, Case{8 * kGiB, 1}, Case{1 * kGiB, 1}}) {
    DeviceProps hopper;
    hopper.vendor = Vendor::NVIDIA;
    hopper.sm_count = 132;
    const CardSpec hbm = fillCardSpec(hopper, MemoryInfo{c.bytes, 7, {}}, ReferenceData{});
    EXPECT_EQ(hbm.hbm_stacks, c.stacks) << c.bytes;
    EXPECT_TRUE(hbm.hbm_stacks_estimated);
    EXPECT_FALSE(hbm.board_memory);
  }
}

TEST(CardSpec, SpreadUnitsGivesTheRemainderToTheLastPartitions) {
  EXPECT_EQ(spreadUnits(10, 4), (std::vector<int32_t>{2, 2, 3, 3}));
  EXPECT_EQ(spreadUnits(3, 4), (std::vector<int32_t>{0, 1, 1, 1}));
  EXPECT_EQ(spreadUnits(7, 0), (std::vector<int32_t>{7}));
}

TEST(CardSpec, NamesAndSubtitles) {
  CardSpec spec;
  spec.vram_type = VramType::GDDR6X;
  struct Sized {
    uint64_t bytes;
    const char* text;
  };
  for (const Sized& s : {Sized{static_cast<uint64_t>(23.6 * kGiB), "24 GB GDDR6X"}, Sized{kGiB * 4 / 10, ""}}) {
    spec.memory_bytes = s.bytes;
    EXPECT_EQ(memoryText(spec), s.text);
  }
  spec.memory_bytes = 24 * kGiB;
  DeviceProps props;
  props.vendor = Vendor::NVIDIA;
  struct Bus {
    const char* id;
    const char* subtitle;
  };
  for (const Bus& b : {Bus{"0000:01:00.0", "24 GB GDDR6X \xC2\xB7 PCIe 01:00.0"},
                       Bus{"0001:41:00.0", "24 GB GDDR6X \xC2\xB7 PCIe 0001:41:00.0"},
                       Bus{"01:00.0", "24 GB GDDR6X \xC2\xB7 PCIe 01:00.0"}}) {
    props.pci_bus_id = b.id;
    EXPECT_EQ(cardSubtitle(props, spec), b.subtitle);
  }
  spec.memory_bytes = 0;
  props.pci_bus_id = "0000:01:00.0";
  EXPECT_EQ(cardSubtitle(props, spec), "PCIe 01:00.0");

  props.model = "NVIDIA GeForce RTX 4090";
  EXPECT_EQ(cardDisplayName(props), "GeForce RTX 4090");
  props.model = "NVIDIA";
  EXPECT_EQ(cardDisplayName(props), "NVIDIA");
  props.vendor = Vendor::AMD;
  props.model = "NVIDIA GeForce";
  EXPECT_EQ(cardDisplayName(props), "NVIDIA GeForce");
  EXPECT_EQ(vramTypeLabel(0), "");
  EXPECT_EQ(vramTypeLabel(8), "HBM3e");
  EXPECT_EQ(vramTypeLabel(42), "unknown");
}

TEST(CardSpec, TheHostLinkIsNvlinkC2cOnCoherentMemoryOrUnifiedFromCapabilityTwelve) {
  struct Case {
    std::optional<bool> integrated;
    std::optional<bool> pageable;
    const char* cc;
    bool c2c;
  };
  const Case cases[] = {
      {true, {}, "12.1", true}, {true, {}, "11.0", false}, {false, true, "9.0", true},
      {false, false, "12.0", false}, {{}, {}, "12.1", false},
  };
  for (const Case& c : cases) {
    GpuInfo card;
    card.ctx.props.vendor = Vendor::NVIDIA;
    card.ctx.props.integrated = c.integrated;
    card.ctx.props.pageable_host_page_tables = c.pageable;
    card.ctx.props.compute_capability = c.cc;
    const CardSpec spec = buildCardSpec(card, ReferenceData{}, {});
    EXPECT_EQ(spec.host_link_text != nullptr, c.c2c) << c.cc;
  }
}

TEST(CardSpec, TheCodecProbeAsksTheRuntimeDeviceOfTheCard) {
  GpuInfo card;
  card.ctx.index = 2;
  card.ctx.props.vendor = Vendor::NVIDIA;
  int asked = -1;
  const CodecProbe probe = [&asked](Vendor v) -> CodecCounter {
    if (v != Vendor::NVIDIA) return {};
    return [&asked](int32_t device) {
      asked = device;
      return 1;
    };
  };
  EXPECT_TRUE(buildCardSpec(card, ReferenceData{}, probe).has_codec_engine);
  EXPECT_EQ(asked, 2);
  card.ctx.props.vendor = Vendor::AMD;
  EXPECT_FALSE(buildCardSpec(card, ReferenceData{}, probe).has_codec_engine);
}

TEST(CardSpec, StepsLoadTheirZonesByExactName) {
  EXPECT_EQ(stepLoadZones("sm-check-cold"), std::set<ChipZone>{ChipZone::Compute});
  EXPECT_EQ(stepLoadZones("bandwidth"), (std::set<ChipZone>{ChipZone::Memory, ChipZone::Cache, ChipZone::Link}));
  EXPECT_EQ(stepLoadZones("burnin").size(), 7u);
  EXPECT_TRUE(stepLoadZones("consistency").empty());
  EXPECT_TRUE(stepLoadZones("VRAM").empty());
}

}  // namespace
}  // namespace xk::gui::card_spec_test
