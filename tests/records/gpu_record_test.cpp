#include "records/gpu_record.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

namespace xk::gpu_record_test {
namespace {

using nlohmann::json;

TEST(IsUsableIdentity, PlaceholdersShortAndRepetitiveTexts) {
  struct Case {
    const char* id;
    bool usable;
  };
  const Case cases[] = {
      {"N/A", false},          {"[n/a]", false},         {"  Unknown  ", false},  {"0", false},
      {"Not Available", false}, {"abc1234", false},     {"00000000", false},     {"1111-2222", false},
      {"", false},             {"1320621050712", true}, {"GPU-8f4e2c1a-33b7", true}, {"ab-ab-ab-c", true},
  };
  for (const Case& c : cases) EXPECT_EQ(isUsableIdentity(c.id), c.usable) << '"' << c.id << '"';
}

TEST(CardKey, MatchesAnIndependentDigest) {
  const std::string uuid = "GPU-8f4e2c1a-33b7-4d1e-9c55-0a6b2e7f1d90";
  std::string cmd = std::string(XK_TEST_PYTHON) +
                    " -c \"import hashlib;print(hashlib.sha256(b'vigorant-card-v1\\nuuid:" + uuid +
                    "').hexdigest())\"";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char buf[128] = {};
  ASSERT_NE(fgets(buf, sizeof buf, p), nullptr);
  pclose(p);
  std::string expected(buf);
  expected.erase(expected.find_last_not_of("\n") + 1);

  CardKey key = cardKey("uuid", "  " + uuid + "\t");
  EXPECT_EQ(key.key, expected);
  EXPECT_EQ(key.source, "uuid");
  // Case is part of the identity.
  EXPECT_NE(cardKey("uuid", "gpu-8f4e2c1a-33b7-4d1e-9c55-0a6b2e7f1d90").key, expected);
}

TEST(PickCardKey, UuidFirstSerialOnlyWhenNotRedacted) {
  const char* uuid = "GPU-8f4e2c1a-33b7";
  const char* serial = "1320621050712";
  EXPECT_EQ(pickCardKey(uuid, serial, false).source, "uuid");
  EXPECT_EQ(pickCardKey(uuid, serial, true).source, "uuid");
  EXPECT_EQ(pickCardKey("N/A", serial, false).source, "serial");
  EXPECT_EQ(pickCardKey("N/A", serial, false).key, cardKey("serial", serial).key);
  EXPECT_TRUE(pickCardKey("N/A", serial, true).key.empty());
  EXPECT_TRUE(pickCardKey("", "0", false).source.empty());
}

GpuInfo card() {
  GpuInfo c;
  c.ctx.index = 1;
  c.ctx.props.vendor = Vendor::NVIDIA;
  c.ctx.props.model = "Test Card";
  c.ctx.props.uuid = "GPU-8f4e2c1a-33b7";
  c.ctx.props.serial = "1320621050712";
  c.ctx.props.pci_bus_id = "00000000:01:00.0";
  c.ctx.props.pci_device_id = 0x268410DE;
  c.ctx.memory.total_bytes = 24ull << 30;
  return c;
}

TEST(InventoryToJson, ASimulatedMachineMarksEveryRecord) {
  EXPECT_FALSE(inventoryToJson(card(), false).contains("simulated"));
  setenv("XK_SIM_GPUS", "nvidia:1", 1);
  EXPECT_EQ(inventoryToJson(card(), false)["simulated"], true);
}

TEST(InventoryToJson, MinimalCard) {
  json o = inventoryToJson(card(), false);
  EXPECT_EQ(o["index"], 1);
  EXPECT_EQ(o["vendor"], "NVIDIA");
  EXPECT_EQ(o["pci_device_id"], "0x268410de");
  EXPECT_EQ(o["uuid"], "GPU-8f4e2c1a-33b7");
  EXPECT_EQ(o["card_key_source"], "uuid");
  EXPECT_EQ(o["vram_bytes"], 24ull << 30);
  EXPECT_EQ(o["capabilities"], json::object());
  EXPECT_EQ(o["rma"], (json{{"status", "healthy"}, {"needs_field_diag", false}, {"findings", json::array()}}));
  for (const char* absent : {"idle", "pcie", "ecc", "xids", "resizable_bar", "tensor_cores", "pci_subsystem_id",
                             "host_attach", "memory_topology", "identity_error"}) {
    EXPECT_FALSE(o.contains(absent)) << absent;
  }
}

TEST(InventoryToJson, RedactedRunKeepsOnlyTheKey) {
  json o = inventoryToJson(card(), true);
  EXPECT_FALSE(o.contains("uuid"));
  EXPECT_FALSE(o.contains("serial"));
  EXPECT_EQ(o["card_key"], cardKey("uuid", "GPU-8f4e2c1a-33b7").key);
}

TEST(InventoryToJson, ResizableBar) {
  struct Case {
    uint64_t bar1;
    std::optional<bool> own_flag;
    json expected;  // null = absent
  };
  const Case cases[] = {
      {256ull << 20, true, false},
      {32ull << 30, std::nullopt, true},
      {12ull << 30, std::nullopt, true},
      {0, true, true},
      {0, std::nullopt, nullptr},
  };
  for (const Case& c : cases) {
    GpuInfo g = card();
    g.ctx.props.bar1_bytes = c.bar1;
    g.ctx.props.resizable_bar = c.own_flag;
    json o = inventoryToJson(g, false);
    if (c.expected.is_null()) {
      EXPECT_FALSE(o.contains("resizable_bar")) << c.bar1;
    } else {
      EXPECT_EQ(o["resizable_bar"], c.expected) << c.bar1;
    }
  }
}

TEST(InventoryToJson, UnitCountsAndTopology) {
  GpuInfo g = card();
  g.ctx.props.unit_counts_known = true;
  g.ctx.props.cuda_cores = 16384;
  g.ctx.props.integrated = false;
  g.ctx.props.pageable_host_page_tables = false;
  g.ctx.props.numa_node = 0;
  json o = inventoryToJson(g, false);
  EXPECT_EQ(o["tensor_cores"], 0);
  EXPECT_EQ(o["rt_cores"], 0);
  EXPECT_EQ(o["cuda_cores"], 16384);
  EXPECT_EQ(o["host_attach"], (json{{"integrated", false}, {"pageable_host_page_tables", false}, {"numa_node", 0}}));
  EXPECT_EQ(o["memory_topology"], "dedicated");
  g.ctx.props.numa_node = -1;
  EXPECT_FALSE(inventoryToJson(g, false)["host_attach"].contains("numa_node"));
}

TEST(InventoryToJson, HealthIdleAndXids) {
  GpuInfo g = card();
  g.temp_c = 41.0;
  g.power_rejected_w = -3.0;
  g.power_rejected_reason = "non_positive";
  g.health.recovery_action = 7;
  g.health.remap = RowRemapReading{};
  g.health.remap_after = RowRemapReading{};
  g.health.remap_after->pending = true;
  XidLogEvent plain;
  plain.code = 79;
  XidLogEvent located;
  located.code = 48;
  located.uptime_s = 12.5;
  located.dram = XidDramLocation{48, 2, -1, 0x1f000};
  g.health.xid_log = std::vector<XidLogEvent>{plain, located};
  g.health.recent_xids = std::vector<XidEvent>{{13, 0}};
  g.capabilities = {{"power", ReadingState::collected}, {"ecc", ReadingState::permission_denied}};

  json o = inventoryToJson(g, false);
  EXPECT_EQ(o["idle"], (json{{"temp_c", 41.0}, {"power_rejected_w", -3.0}, {"power_rejected_reason", "non_positive"}}));
  EXPECT_EQ(o["recovery_action"], "code_7");
  EXPECT_EQ(o["remap"]["after"]["pending"], true);
  EXPECT_EQ(o["remap"]["pending"], false);
  EXPECT_EQ(o["xids"], (json{{"nvml_event", {{{"code", 13}}}},
                            {"kernel_log", {{{"code", 79}},
                                            {{"code", 48},
                                             {"uptime_s", 12.5},
                                             {"dram", {{"partition", 2}, {"phys_addr", "0x1f000"}}}}}}}));
  EXPECT_EQ(o["capabilities"], (json{{"power", "collected"}, {"ecc", "permission_denied"}}));
}

}  // namespace
}  // namespace xk::gpu_record_test
