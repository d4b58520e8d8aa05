#include "hal/reference_data.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/vram_type_name.h"
#include "tests/support/scratch_dir.h"

namespace xk::reference_data_test {
namespace {

DeviceProps cardWithId(uint32_t device_id, const std::string& arch = "") {
  DeviceProps p;
  p.pci_device_id = device_id << 16 | 0x10de;
  p.arch = arch;
  return p;
}

MemoryInfo memoryOf(double gib, VramType type = VramType::unknown) {
  MemoryInfo m;
  m.total_bytes = static_cast<uint64_t>(gib * 1073741824.0);
  m.vram_type = static_cast<int32_t>(type);
  return m;
}

TEST(ReferenceData, ReadsEveryFieldOfARow) {
  ReferenceData d = parseReferenceData(R"({"data_revision": "r7", "gpus": [{
      "arch": "Ada", "cc": "8.9", "sm_count": 128, "rt_cores": 128, "gpc_count": 11, "hbm_stacks": 5,
      "xcd": 8, "match": {"device_id": ["0x2684", "1a2b", "11a2b", 7], "mem_type": "gddr6x", "mem_gb": 24},
      "mem": {"type": "HBM3", "gb": 80, "bw_tbps": 1.008}, "nvlink": {"gen": 4},
      "fp64_vec_tflops": 1.29, "fp_consumer_validated": true, "process": "TSMC 4N", "die_mm2": 608.5,
      "transistors_b": 76.3, "released": "2022-10", "base_clock_mhz": 2235, "tdp_w": 450,
      "fp32_tflops": 82.58, "tf32_tflops": 1, "bf16_tflops": 2, "fp16_tflops": 3, "fp8_tflops": 4,
      "int8_tops": 5}]})");
  ASSERT_EQ(d.gpus.size(), 1u);
  EXPECT_EQ(d.data_revision, "r7");
  const ReferenceGpu& g = d.gpus[0];
  EXPECT_EQ(g.device_ids, (std::vector<int32_t>{0x2684, 0x1a2b, 0x1a2b}));
  EXPECT_EQ(g.arch, "Ada");
  EXPECT_EQ(g.cc, "8.9");
  EXPECT_EQ(g.mem_type, VramType::GDDR6X);  // "match" wins over "mem"
  EXPECT_EQ(g.mem_gb, 24);
  EXPECT_EQ(g.sm_count, 128);
  EXPECT_EQ(g.rt_cores, 128);
  EXPECT_EQ(g.gpc_count, 11);
  EXPECT_EQ(g.hbm_stacks, 5);
  EXPECT_EQ(g.xcd, 8);
  EXPECT_EQ(g.nvlink_gen, 4);
  EXPECT_DOUBLE_EQ(g.fp64_rate, 1.29);
  EXPECT_EQ(g.fp64_vec_tflops, 1.29);
  EXPECT_TRUE(g.fp_consumer_validated);
  EXPECT_EQ(g.process, "TSMC 4N");
  EXPECT_EQ(g.die_mm2, 608.5);
  EXPECT_EQ(g.transistors_b, 76.3);
  EXPECT_EQ(g.released, "2022-10");
  EXPECT_EQ(g.base_clock_mhz, 2235);
  EXPECT_EQ(g.tdp_w, 450.0);
  EXPECT_EQ(g.fp32_tflops, 82.58);
  EXPECT_EQ(g.tf32_tflops, 1.0);
  EXPECT_EQ(g.bf16_tflops, 2.0);
  EXPECT_EQ(g.fp16_tflops, 3.0);
  EXPECT_EQ(g.fp8_tflops, 4.0);
  EXPECT_EQ(g.int8_tops, 5.0);
  EXPECT_DOUBLE_EQ(*g.bw_gbps, 1008.0);
}

TEST(ReferenceData, MembersOfTheWrongTypeAreAbsent) {
  ReferenceData d = parseReferenceData(R"({"data_revision": 3, "gpus": [
      7, "row", null,
      {"arch": 5, "cc": 8.9, "sm_count": 128.0, "rt_cores": "none", "gpc_count": 1.5,
       "match": {"device_id": "0x2684", "mem_type": "GDDR6", "mem_gb": 24.0},
       "mem": {"type": "GDDR7", "gb": "24", "bw_gbps": "1008", "bw_tbps": 2},
       "nvlink": 4, "fp64_vec_tflops": "1.3", "fp_consumer_validated": 1, "tdp_w": true},
      {"match": [], "mem": 1, "sm_count": 99999999999}]})");
  ASSERT_EQ(d.gpus.size(), 2u);  // the non-object rows are skipped
  EXPECT_EQ(d.data_revision, "");
  const ReferenceGpu& g = d.gpus[0];
  EXPECT_TRUE(g.device_ids.empty());
  EXPECT_EQ(g.arch, "");
  EXPECT_EQ(g.cc, "");
  EXPECT_EQ(g.sm_count, 0);
  EXPECT_EQ(g.rt_cores, -1);
  EXPECT_FALSE(g.gpc_count.has_value());
  EXPECT_EQ(g.mem_type, VramType::GDDR6);
  EXPECT_EQ(g.mem_gb, 0);  // 24.0 has a fraction part in JSON terms; "gb" is a string
  EXPECT_DOUBLE_EQ(*g.bw_gbps, 2000.0);
  EXPECT_EQ(g.nvlink_gen, 0);
  EXPECT_EQ(g.fp64_rate, 0.0);
  EXPECT_FALSE(g.fp64_vec_tflops.has_value());
  EXPECT_FALSE(g.fp_consumer_validated);
  EXPECT_FALSE(g.tdp_w.has_value());
  EXPECT_EQ(d.gpus[1].sm_count, 0);  // out of range
  EXPECT_EQ(d.gpus[1].mem_type, VramType::unknown);
}

TEST(ReferenceData, TextsThatHoldNoRowsGiveEmptyData) {
  for (const char* text : {"", "not json", "[1, 2]", R"({"gpus": {}})", R"({"data_revision": "r1"})",
                           R"({"gpus": [{"arch": "Ada"}], })", R"({"gpus": [] /* note */})"}) {
    ReferenceData d = parseReferenceData(text);
    EXPECT_TRUE(d.gpus.empty()) << text;
    EXPECT_EQ(d.data_revision, "") << text;
  }
}

TEST(ReferenceData, LoadsTheNamedFileOrNothing) {
  test::ScratchDir dir;
  dir.write("ref.json", R"({"data_revision": "local", "gpus": [{"arch": "Ada"}]})");
  ReferenceData d = loadReferenceData(dir.file("ref.json"));
  ASSERT_EQ(d.gpus.size(), 1u);
  EXPECT_EQ(d.data_revision, "local");
  EXPECT_TRUE(loadReferenceData(dir.file("missing.json")).gpus.empty());

  ::setenv("XK_RESOURCE_DIR", dir.path().c_str(), 1);
  ::chdir(dir.path().c_str());
  EXPECT_TRUE(loadReferenceData().gpus.empty());  // no reference.json anywhere it is looked for
  dir.write("reference.json", R"({"gpus": [{"arch": "Hopper"}, {"arch": "Ada"}]})");
  EXPECT_EQ(loadReferenceData().gpus.size(), 2u);
}

const char* kTwoSizes = R"({"gpus": [
    {"arch": "Ada", "match": {"device_id": ["0x26b1"], "mem_gb": 24}, "sm_count": 1},
    {"arch": "Ada", "match": {"device_id": ["0x26b1"], "mem_gb": 48}, "sm_count": 2},
    {"arch": "Ada", "match": {"device_id": ["0x26b1"], "mem_gb": 72}, "sm_count": 3},
    {"arch": "Ada", "match": {"device_id": ["0x26b5"], "mem_gb": 20}, "sm_count": 4},
    {"arch": "Ada", "match": {"device_id": ["0x26b5"], "mem_gb": 28}, "sm_count": 5}]})";

TEST(ReferenceData, ByDeviceIdTheNearestMemorySizeWins) {
  ReferenceData d = parseReferenceData(kTwoSizes);
  struct Case {
    uint32_t id;
    double gib;
    int32_t sm;
  } cases[] = {
      {0x26b1, 47.9, 2},  // 47 whole GiB: nearer 48 than 24
      {0x26b1, 23.5, 1},
      {0x26b1, 100, 3},
      {0x26b1, 0, 1},     // size unknown: every row is at distance 0, the first wins
      {0x26b5, 24, 4},    // equal distance: the earlier row
  };
  for (const Case& c : cases) {
    bool by_id = false;
    auto row = findReferenceGpu(d, cardWithId(c.id), memoryOf(c.gib), &by_id);
    ASSERT_TRUE(row.has_value()) << c.gib;
    EXPECT_EQ(row->sm_count, c.sm) << c.gib;
    EXPECT_TRUE(by_id);
  }
}

TEST(ReferenceData, WithoutAnIdRowTheArchitectureDecides) {
  ReferenceData d = parseReferenceData(R"({"gpus": [
      {"arch": "Hopper", "match": {"device_id": ["0x2330"], "mem_type": "HBM3", "mem_gb": 80}, "sm_count": 1},
      {"arch": "Hopper", "match": {"device_id": ["0x2335"], "mem_type": "HBM3e", "mem_gb": 141}, "sm_count": 2},
      {"arch": "Hopper", "match": {"device_id": ["0x2331"], "mem_type": "HBM2e"}, "sm_count": 3},
      {"arch": "", "sm_count": 4}]})");
  struct Case {
    uint32_t id;
    const char* arch;
    double gib;
    VramType type;
    int32_t sm;  // 0 = no row
  } cases[] = {
      {0, "Hopper", 80, VramType::unknown, 1},
      {0x2335, "Hopper", 80, VramType::unknown, 2},  // an id row wins even at another size
      {0x9999, "Hopper", 140, VramType::unknown, 2}, // unknown id: the 80 GiB row is 60 away
      {0, "Hopper", 84, VramType::HBM3, 1},          // within 4 GiB
      {0, "Hopper", 85, VramType::unknown, 3},       // too far from 80; the row without a size
      {0, "Hopper", 80, VramType::HBM2e, 3},         // memory type contradicts the first rows
      {0, "Hopper", 0, VramType::HBM3e, 2},
      {0, "Ada", 80, VramType::unknown, 0},
      {0, "", 80, VramType::unknown, 0},             // an empty architecture matches nothing
  };
  for (const Case& c : cases) {
    bool by_id = true;
    auto row = findReferenceGpu(d, cardWithId(c.id, c.arch), memoryOf(c.gib, c.type), &by_id);
    if (c.sm == 0) {
      EXPECT_FALSE(row.has_value()) << c.arch << " " << c.gib;
      continue;
    }
    ASSERT_TRUE(row.has_value()) << c.arch << " " << c.gib;
    EXPECT_EQ(row->sm_count, c.sm) << c.id << " " << c.gib;
    EXPECT_EQ(by_id, c.id == 0x2335) << c.id;
  }
  EXPECT_FALSE(findReferenceGpu(ReferenceData{}, cardWithId(0x2330, "Hopper"), memoryOf(80)).has_value());
}

TEST(ReferenceData, MemoryTypeComesFromTheDeviceThenTheRows) {
  ReferenceData d = parseReferenceData(R"({"gpus": [
      {"arch": "Ampere", "match": {"device_id": ["0x2204"], "mem_type": "GDDR6X"}},
      {"arch": "Ampere", "match": {"device_id": ["0x2230"], "mem_type": "GDDR6"}},
      {"arch": "Ampere", "match": {"device_id": ["0x2236"]}},
      {"arch": "Ada", "match": {"device_id": ["0x2684"], "mem_type": "GDDR6X"}},
      {"arch": "Ada", "match": {"device_id": ["0x26b5"]}},
      {"arch": "Hopper", "match": {"device_id": ["0x2330"]}, "mem": {"type": "HBM3"}}]})");
  struct Case {
    uint32_t id;
    const char* arch;
    VramType device;
    VramType want;
    VramTypeSource source;
  } cases[] = {
      {0x2204, "Ampere", VramType::HBM2, VramType::HBM2, VramTypeSource::driver},
      {0x2204, "Ampere", VramType::unknown, VramType::GDDR6X, VramTypeSource::reference},
      {0x2236, "Ampere", VramType::unknown, VramType::unknown, VramTypeSource::unknown},
      {0, "Ampere", VramType::unknown, VramType::unknown, VramTypeSource::unknown},  // rows disagree
      {0, "Ada", VramType::unknown, VramType::GDDR6X, VramTypeSource::reference_arch},
      {0x2330, "Hopper", VramType::unknown, VramType::HBM3, VramTypeSource::reference},
      {0, "Turing", VramType::unknown, VramType::unknown, VramTypeSource::unknown},
  };
  for (const Case& c : cases) {
    VramTypeSource source = VramTypeSource::driver;
    MemoryInfo m = memoryOf(24, c.device);
    EXPECT_EQ(d.vramTypeOf(cardWithId(c.id, c.arch), m, &source), c.want) << c.id << c.arch;
    EXPECT_EQ(source, c.source) << c.id << c.arch;
  }
  // The first architecture row is still what findReferenceGpu answers where the types disagree.
  auto row = findReferenceGpu(d, cardWithId(0, "Ampere"), memoryOf(24));
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->mem_type, VramType::GDDR6X);
  EXPECT_EQ(ReferenceData{}.vramTypeOf(cardWithId(0x2204), memoryOf(24)), VramType::unknown);
  EXPECT_STREQ(vramTypeSourceName(VramTypeSource::reference_arch), "reference_arch");
  EXPECT_STREQ(vramTypeSourceName(static_cast<VramTypeSource>(9)), "");
}

TEST(VramTypeName, ParsesNamesCaseInsensitivelyButExactly) {
  struct Case {
    const char* name;
    VramType want;
  } cases[] = {{"hbm2e", VramType::HBM2e}, {"GDDR6X", VramType::GDDR6X}, {"HBM3E", VramType::HBM3e},
               {"gddr5", VramType::GDDR5}, {"GDDR6 ", VramType::unknown}, {"HBM", VramType::unknown},
               {"", VramType::unknown}};
  for (const Case& c : cases) EXPECT_EQ(parseVramType(c.name), c.want) << c.name;
  for (int v = 1; v <= 8; ++v) {
    EXPECT_EQ(parseVramType(vramTypeName(static_cast<VramType>(v))), static_cast<VramType>(v));
  }
  EXPECT_STREQ(vramTypeName(static_cast<VramType>(9)), "");
}

}  // namespace
}  // namespace xk::reference_data_test
