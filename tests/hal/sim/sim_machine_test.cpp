#include "hal/sim/sim_machine.h"

#include <gtest/gtest.h>

#include "hal/reference_data.h"
#include "hal/sim/sim_card_rates.h"
#include "tests/support/temp_dir.h"

namespace xk::sim_machine_test {
namespace {

TEST(SimMachine, ShortFormListsCardsInOrderWithDistinctBusIds) {
  auto m = parseSimGpus("nvidia:2,AMD:1");
  ASSERT_TRUE(m.ok()) << m.error().context;
  ASSERT_EQ(m->cards.size(), 3u);
  EXPECT_EQ(m->cards[0].vendor, Vendor::NVIDIA);
  EXPECT_EQ(m->cards[1].vendor, Vendor::NVIDIA);
  EXPECT_EQ(m->cards[2].vendor, Vendor::AMD);
  EXPECT_EQ(m->cards[0].pciBusIdText(), "00000000:01:00.0");
  EXPECT_EQ(m->cards[2].pciBusIdText(), "00000000:03:00.0");
  EXPECT_NE(m->cards[0].uuid, m->cards[1].uuid);
  EXPECT_EQ(m->cards[2].gfx, "gfx1100");
}

// A card of the short form looks like a current model of its vendor, with room for every profile's
// buffers.
TEST(SimMachine, ShortFormCardsAreCurrentModelsOfTheirVendor) {
  auto m = parseSimGpus("nvidia,amd");
  ASSERT_TRUE(m.ok()) << m.error().context;
  const SimCardSpec& nv = m->cards[0];
  EXPECT_EQ(nv.name, "NVIDIA GeForce RTX 4090");
  EXPECT_EQ(nv.pci_device_id, 0x268410deu);
  EXPECT_EQ(nv.cc_major * 10 + nv.cc_minor, 89);
  EXPECT_EQ(nv.sm_count, 128);
  EXPECT_EQ(nv.vram_bytes, uint64_t{24} << 30);
  EXPECT_DOUBLE_EQ(nv.memory_gbps, 1008);
  EXPECT_DOUBLE_EQ(nv.fp32_tflops, 82.58);
  EXPECT_EQ(nv.telemetry.value("power_limit_w", 0), 450);
  const SimCardSpec& amd = m->cards[1];
  EXPECT_EQ(amd.name, "AMD Radeon RX 7900 XTX");
  EXPECT_EQ(amd.pci_device_id, 0x744c1002u);
  EXPECT_EQ(amd.gfx, "gfx1100");
  EXPECT_GE(amd.vram_bytes, uint64_t{4} << 30);
}

TEST(SimMachine, MalformedValuesAreOneLineErrors) {
  struct Case {
    const char* value;
    const char* says;
  };
  const Case cases[] = {
      {"intel:1", "unknown vendor \"intel\""},
      {"nvidia:0", "not a number from 1 to 64"},
      {"nvidia:65", "not a number from 1 to 64"},
      {"nvidia:2x", "not a number from 1 to 64"},
      {"nvidia,,amd", "an empty card entry"},
      {"/no/such/machine.json", "nor a readable machine description"},
  };
  for (const Case& c : cases) {
    auto m = parseSimGpus(c.value);
    ASSERT_FALSE(m.ok()) << c.value;
    EXPECT_EQ(m.error().context.rfind("XK_SIM_GPUS: ", 0), 0u) << m.error().context;
    EXPECT_NE(m.error().context.find(c.says), std::string::npos) << m.error().context;
    EXPECT_EQ(m.error().context.find('\n'), std::string::npos);
  }
}

TEST(SimMachine, JsonDescriptionReadsCardsAndFaultsFromAFile) {
  test::TempDir dir;
  std::string path = dir.write("machine.json", R"({"clock_scale": 50, "cards": [
      {"vendor": "nvidia", "name": "Bench Card", "compute_capability": "7.5", "sm_count": 40,
       "vram_bytes": 67108864, "pci_bus_id": "00000000:41:00.0", "uuid": "GPU-1234",
       "host_gbps": 12.5,
       "telemetry": {"temperature_c": 61},
       "faults": [{"kind": "stuck_bit", "address": 4096, "bit": 3, "value": 1},
                  {"kind": "call_fails", "call": "cudaMemcpyAsync", "status": 700, "nth": 2},
                  {"kind": "wrong_word", "kernel": "addKernel", "word": 0, "value": 5}]},
      {"vendor": "amd", "gfx": "gfx1031"}]})");
  auto m = parseSimGpus(path);
  ASSERT_TRUE(m.ok()) << m.error().context;
  EXPECT_DOUBLE_EQ(m->clock_scale, 50);
  ASSERT_EQ(m->cards.size(), 2u);
  const SimCardSpec& nv = m->cards[0];
  EXPECT_EQ(nv.name, "Bench Card");
  EXPECT_EQ(nv.cc_major, 7);
  EXPECT_EQ(nv.cc_minor, 5);
  EXPECT_EQ(nv.sm_count, 40);
  EXPECT_EQ(nv.vram_bytes, 64u << 20);
  EXPECT_EQ(nv.pciBusIdText(), "00000000:41:00.0");
  EXPECT_DOUBLE_EQ(nv.host_gbps, 12.5);
  EXPECT_EQ(nv.telemetry.value("temperature_c", 0), 61);
  ASSERT_EQ(nv.faults.size(), 3u);
  EXPECT_EQ(nv.faults[0].kind, SimFaultKind::stuck_bit);
  EXPECT_EQ(nv.faults[0].address, 4096u);
  EXPECT_EQ(nv.faults[1].call, "memcpyasync");
  EXPECT_EQ(nv.faults[1].nth, 2u);
  EXPECT_EQ(nv.faults[2].set_value, 5u);
  EXPECT_EQ(m->cards[1].gfx, "gfx1031");
  EXPECT_EQ(m->cards[1].clock_mhz, simCardDefaults(Vendor::AMD, 1).clock_mhz);
}

TEST(SimMachine, JsonDescriptionRefusesWhatCannotBeSimulated) {
  struct Case {
    const char* json;
    const char* says;
  };
  const Case cases[] = {
      {"[1,2]", "not a JSON object"},
      {R"({"cards": []})", "has no cards"},
      {R"({"cards": [{"name": "x"}]})", "has no vendor"},
      {R"({"cards": [{"vendor": "nv", "faults": [{"kind": "melt"}]}]})", "unknown fault kind \"melt\""},
      {R"({"cards": [{"vendor": "nv", "faults": [{"kind": "call_fails", "call": "cudaFree"}]}]})", "non-zero status"},
      {R"({"cards": [{"vendor": "nv", "faults": [{"kind": "stuck_bit", "bit": 8}]}]})",
       "card 0: a fault's bit must be a whole number from 0 to 7"},
      {R"({"cards": [{"vendor": "nv", "vram_bytes": 1024}]})", "vram_bytes from 1 MiB"},
      {R"({"cards": [{"vendor": "nv", "compute_capability": "eight"}]})", "not major.minor"},
      {R"({"cards": [{"vendor": "nv", "compute_capability": "99999999999.5"}]})", "not major.minor"},
      {R"({"cards": [{"vendor": "nv", "compute_capability": "8.9x"}]})", "not major.minor"},
      {R"({"clock_scale": 0, "cards": [{"vendor": "nv"}]})", "clock_scale"},
      {R"({"cards": [{"vendor": "nv", "faults": [{"kind": "slow_kernel", "factor": 0.5}]}]})",
       "card 0: a fault's factor must be a number from 1 to 1000000"},
      // A number out of range or a member of the wrong type is named, never taken as another value.
      {R"({"cards": [{"vendor": "nv", "clock_mhz": -100}]})", "card 0: clock_mhz must be a whole number from 1 to 100000"},
      {R"({"cards": [{"vendor": "nv"}, {"vendor": "nv", "clock_mhz": "fast"}]})",
       "card 1: clock_mhz must be a whole number from 1 to 100000"},
      {R"({"cards": [{"vendor": "nv", "l2_bytes": -1}]})", "card 0: l2_bytes must be a whole number from 0 to 1073741824"},
      {R"({"cards": [{"vendor": "nv", "sm_count": 4294967304}]})", "card 0: sm_count must be a whole number from 1 to 1024"},
      {R"({"cards": [{"vendor": "nv", "sm_count": 8.5}]})", "card 0: sm_count must be a whole number from 1 to 1024"},
      {R"({"cards": [{"vendor": "nv", "ecc": "yes"}]})", "card 0: ecc must be true or false"},
      {R"({"cards": [{"vendor": "nv", "name": 5}]})", "card 0: name must be text"},
      {R"({"cards": [{"vendor": "nv", "host_gbps": "fast"}]})", "card 0: host_gbps must be a number from 0 to 1000000"},
      {R"({"cards": [{"vendor": "nv", "faults": [{"kind": "hang", "call": "cudaMalloc", "nth": -1}]}]})",
       "card 0: a fault's nth must be a whole number from 0 to 18446744073709551615"},
      {R"({"clock_scale": "fast", "cards": [{"vendor": "nv"}]})", "XK_SIM_GPUS: clock_scale must be a number"},
      {R"({"work_scale": 0, "cards": [{"vendor": "nv"}]})", "work_scale must be a number above 0 and at most 1"},
      {R"({"work_scale": -0.5, "cards": [{"vendor": "nv"}]})", "work_scale must be a number above 0 and at most 1"},
      {R"({"work_scale": 1.5, "cards": [{"vendor": "nv"}]})", "work_scale must be a number above 0 and at most 1"},
      {R"({"work_scale": "0.1", "cards": [{"vendor": "nv"}]})", "work_scale must be a number above 0 and at most 1"},
      {R"({"work_scale": null, "cards": [{"vendor": "nv"}]})", "work_scale must be a number above 0 and at most 1"},
      // A key no reader knows is named with the nearest one: a misspelt figure would leave its default.
      {R"({"clOck_scale": 100, "cards": [{"vendor": "nv"}]})",
       "XK_SIM_GPUS: unknown key \"clOck_scale\" (the nearest known key is \"clock_scale\")"},
      {R"({"card": [{"vendor": "nv"}]})", "XK_SIM_GPUS: unknown key \"card\" (the nearest known key is \"cards\")"},
      {R"({"cards": [{"vendor": "nv", "sm_counv": 4}]})",
       "XK_SIM_GPUS: card 0: unknown key \"sm_counv\" (the nearest known key is \"sm_count\")"},
      {R"({"cards": [{"vendor": "nv"}, {"vendor": "nv", "vrAm_bytes": 1048576}]})",
       "XK_SIM_GPUS: card 1: unknown key \"vrAm_bytes\" (the nearest known key is \"vram_bytes\")"},
      {R"({"cards": [{"vendor": "nv", "freu_bytes": 1048576}]})", "card 0: unknown key \"freu_bytes\" (the nearest known key is \"free_bytes\")"},
      {R"({"cards": [{"vendor": "nv", "clokc_mhz": 1000}]})", "card 0: unknown key \"clokc_mhz\" (the nearest known key is \"clock_mhz\")"},
      {R"({"cards": [{"vendor": "nv", "telemetry": {"temperatur_c": 40}}]})",
       "card 0: telemetry: unknown key \"temperatur_c\" (the nearest known key is \"temperature_c\")"},
      {R"({"cards": [{"vendor": "nv", "telemetry": {"script": [{"at_s": 3, "memory_mz": 5001}]}}]})",
       "card 0: telemetry: a script step's unknown key \"memory_mz\" (the nearest known key is \"memory_mhz\")"},
      {R"({"cards": [{"vendor": "nv", "faults": [{"kind": "stuck_bit", "adress": 4096}]}]})",
       "card 0: a fault's unknown key \"adress\" (the nearest known key is \"address\")"},
      {R"({"cards": [{"vendor": "nv", "jpeg": {"engine": 1}}]})", "card 0: jpeg: unknown key \"engine\" (the nearest known key is \"engines\")"},
      {R"({"driver": {"context": false}, "cards": [{"vendor": "nv"}]})", "driver: unknown key \"context\""},
      {R"({"collective": {"faults": [{"kind": "hang", "rnak": 1}]}, "cards": [{"vendor": "nv"}]})",
       "collective: a fault's unknown key \"rnak\" (the nearest known key is \"rank\")"},
      {R"({"links": [{"a": 0, "b": 1, "cuont": 2}], "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})",
       "a link's unknown key \"cuont\" (the nearest known key is \"count\")"},
      // A member that holds others, of another type, would drop what it describes: it is named.
      {R"({"links": "0-1", "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})",
       "XK_SIM_GPUS: links must be a list of links such as [{\"a\": 0, \"b\": 1, \"count\": 4}]"},
      {R"({"links": 2, "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})", "links must be a list of links"},
      {R"({"links": false, "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})", "links must be a list of links"},
      {R"({"links": {"a": 0, "b": 1}, "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})", "links must be a list of links"},
      {R"({"links": [[0, 1]], "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})", "XK_SIM_GPUS: a link is not an object"},
      {R"({"links": [{"a": 0, "b": 1, "count": "4"}], "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})",
       "XK_SIM_GPUS: a link's count must be a whole number from 1 to 18"},
      {R"({"links": [{"a": 0, "b": 1, "count": 0}], "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})",
       "a link's count must be a whole number from 1 to 18"},
      {R"({"links": [{"a": 0, "b": 1, "count": 19}], "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})",
       "a link's count must be a whole number from 1 to 18"},
      {R"({"links": [{"a": "0", "b": 1}], "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})",
       "a link's a must be a whole number from 0 to 1"},
      {R"({"links": [{"a": 0, "b": 2}], "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})",
       "a link's b must be a whole number from 0 to 1"},
      {R"({"links": [{"a": 1, "b": 1}], "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})",
       "a link needs two different cards a and b"},
      {R"({"links": [{"a": 1}], "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})", "a link needs two different cards a and b"},
      {R"({"driver": false, "cards": [{"vendor": "nv"}]})", "XK_SIM_GPUS: driver must be an object"},
      {R"({"collective": [], "cards": [{"vendor": "nv"}]})", "XK_SIM_GPUS: collective must be an object"},
      {R"({"collective": {"faults": {}}, "cards": [{"vendor": "nv"}]})", "XK_SIM_GPUS: collective: faults must be a list"},
      {R"({"cards": [{"vendor": "nv", "telemetry": [40]}]})", "XK_SIM_GPUS: card 0: telemetry must be an object"},
      {R"({"cards": [{"vendor": "nv", "jpeg": 1}]})", "XK_SIM_GPUS: card 0: jpeg must be an object"},
      {R"({"cards": [{"vendor": "nv", "faults": {"kind": "hang"}}]})", "XK_SIM_GPUS: card 0: faults must be a list"},
      {R"({"cards": [{"vendor": "nv", "sm_ids": "0-3"}]})", "XK_SIM_GPUS: card 0: sm_ids must be a list"},
      // One key twice: the later value would silently win.
      {R"({"cards": [{"vendor": "nv"}], "cards": [{"vendor": "amd"}]})",
       "XK_SIM_GPUS: the machine description: the key \"cards\" appears twice in one object"},
      {R"({"cards": [{"vendor": "nv", "sm_count": 4, "sm_count": 8}]})",
       "the machine description: the key \"sm_count\" appears twice in one object"},
      // More free memory than the card has.
      {R"({"cards": [{"vendor": "nv", "vram_bytes": 1073741824, "free_bytes": 2147483648}]})",
       "card 0: free_bytes must be at most the card's vram_bytes (1073741824)"},
      // A text that is not JSON says where it stops being JSON.
      {"{\"cards\": [{\"vendor\": \"nv\"}",
       "XK_SIM_GPUS: the machine description is not valid JSON: line 1, column 28: syntax error while parsing array"},
      {"{\"cards\": [{\"vendor\": \"nv\"},\n  {\"vendor\" \"amd\"}]}", "not valid JSON: line 2, column 17: syntax error while parsing object separator"},
  };
  for (const Case& c : cases) {
    auto m = parseSimMachineJson(c.json);
    ASSERT_FALSE(m.ok()) << c.json;
    EXPECT_NE(m.error().context.find(c.says), std::string::npos) << m.error().context;
  }
}

// Links as the description gives them: both ends of the count, and an empty list for no links.
TEST(SimMachine, LinksTakeTheirCountFromOneTo18) {
  auto linked = parseSimMachineJson(
      R"({"links": [{"a": 0, "b": 1}, {"a": 1, "b": 2, "count": 18}], "cards": [{"vendor": "nv"}, {"vendor": "nv"}, {"vendor": "nv"}]})");
  ASSERT_TRUE(linked.ok()) << linked.error().context;
  ASSERT_EQ(linked->cards[1].nvlinks.size(), 2u);
  EXPECT_EQ(linked->cards[1].nvlinks[0].count, 1);
  EXPECT_EQ(linked->cards[1].nvlinks[1].count, 18);
  auto none = parseSimMachineJson(R"({"links": [], "cards": [{"vendor": "nv"}, {"vendor": "nv"}]})");
  ASSERT_TRUE(none.ok()) << none.error().context;
  EXPECT_TRUE(none->cards[0].nvlinks.empty());
}

TEST(SimMachine, TheWorkScaleIsTheDescriptionsOrTheDefault) {
  EXPECT_DOUBLE_EQ(parseSimGpus("nvidia:2")->work_scale, kSimWorkScale);
  EXPECT_DOUBLE_EQ(parseSimMachineJson(R"({"cards": [{"vendor": "nv"}]})")->work_scale, kSimWorkScale);
  EXPECT_DOUBLE_EQ(parseSimMachineJson(R"({"work_scale": 1, "cards": [{"vendor": "nv"}]})")->work_scale, 1.0);
  EXPECT_DOUBLE_EQ(parseSimMachineJson(R"({"work_scale": 0.25, "cards": [{"vendor": "nv"}]})")->work_scale, 0.25);
}

// A card's PCI header and the reference rows give the device id alone; the description takes it so,
// or as the whole word with the vendor's id.
TEST(SimMachine, ADeviceIdAloneTakesTheCardVendorsId) {
  struct Case {
    const char* card;
    uint32_t word;
  };
  const Case cases[] = {
      {R"({"vendor": "nvidia", "pci_device_id": 9860})", 0x268410deu},
      {R"({"vendor": "nvidia", "pci_device_id": 646189278})", 0x268410deu},
      {R"({"vendor": "amd", "pci_device_id": 29772})", 0x744c1002u},
      {R"({"vendor": "nvidia"})", 0x000010deu},
  };
  for (const Case& c : cases) {
    auto m = parseSimMachineJson(std::string(R"({"cards": [)") + c.card + "]}");
    ASSERT_TRUE(m.ok()) << c.card;
    EXPECT_EQ(m->cards[0].pci_device_id, c.word) << c.card;
  }
  // 9860 names the GeForce RTX 4090's reference row (device id 0x2684): the card takes its peaks there.
  ReferenceGpu row;
  row.device_ids = {0x2684};
  row.fp32_tflops = 82.58;
  ReferenceData reference;
  reference.gpus = {row};
  auto listed = parseSimMachineJson(R"({"cards": [{"vendor": "nvidia", "pci_device_id": 9860}]})");
  ASSERT_TRUE(listed.ok());
  SimCardSpec& card = listed->cards[0];
  fillCardRates(card, referenceRowOf(card, reference));
  EXPECT_DOUBLE_EQ(card.fp32_tflops, 82.58);
}

TEST(SimMachine, CallNamesOfBothVendorsMeetInOneForm) {
  EXPECT_EQ(simCallName("cudaMemcpy"), "memcpy");
  EXPECT_EQ(simCallName("hipMemcpy"), "memcpy");
  EXPECT_EQ(simCallName("hipHostMalloc"), "hostalloc");
  EXPECT_EQ(simCallName("cudaHostAlloc"), "hostalloc");
  EXPECT_EQ(simCallName("DeviceSynchronize"), "devicesynchronize");
}

}  // namespace
}  // namespace xk::sim_machine_test
