// The reference rows shipped beside the program: every row reads, no device id names two models
// of one vendor, and the figures are physically consistent with the row's architecture.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

#include <nlohmann/json.hpp>

#include "core/resource_files.h"
#include "core/vram_type_name.h"
#include "hal/reference_data.h"

namespace xk::reference_json_test {
namespace {

const std::string kPath = std::string(XK_SOURCE_DIR) + "/resources/reference.json";

bool isAmd(const ReferenceGpu& g) { return g.arch.rfind("gfx", 0) == 0; }

std::string label(const ReferenceGpu& g) {
  char id[16] = "";
  if (!g.device_ids.empty()) std::snprintf(id, sizeof id, "0x%04x", static_cast<unsigned>(g.device_ids[0]));
  return g.arch + " " + id;
}

// FP32 lanes per SM (NVIDIA) or per CU (AMD, counting dual issue).
int fp32Lanes(const ReferenceGpu& g) {
  if (g.arch == "Turing" || g.cc == "8.0") return 64;
  if (g.arch.rfind("gfx10", 0) == 0) return 64;
  return 128;
}

// Compute capabilities each NVIDIA architecture ships with.
bool ccFitsArch(const std::string& arch, const std::string& cc) {
  static const std::map<std::string, std::set<std::string>> kCc = {
      {"Turing", {"7.5"}},        {"Ampere", {"8.0", "8.6", "8.7"}}, {"Ada", {"8.9"}},
      {"Hopper", {"9.0"}},        {"Blackwell", {"10.0", "10.3", "12.0", "12.1"}}};
  auto it = kCc.find(arch);
  return it != kCc.end() && it->second.count(cc) == 1;
}

// The FP64:FP32 ratio of each compute capability, as FP64 lanes per 256 FP32 lanes.
double fp64Per256Fp32(const std::string& cc) {
  static const std::map<std::string, double> kRatio = {{"7.5", 8},  {"8.0", 128}, {"8.6", 4},
                                                       {"8.9", 4},  {"9.0", 128}, {"12.0", 4}};
  auto it = kRatio.find(cc);
  return it == kRatio.end() ? 0 : it->second;
}

TEST(ReferenceJson, EveryRowReads) {
  std::string text = readWholeFile(kPath);
  ASSERT_FALSE(text.empty()) << kPath;
  nlohmann::json doc = nlohmann::json::parse(text);
  ReferenceData d = parseReferenceData(text);
  ASSERT_GT(d.gpus.size(), 0u);
  EXPECT_EQ(d.gpus.size(), doc["gpus"].size());
  EXPECT_FALSE(d.data_revision.empty());
  for (const ReferenceGpu& g : d.gpus) {
    SCOPED_TRACE(label(g));
    EXPECT_FALSE(g.device_ids.empty());
    EXPECT_FALSE(g.arch.empty());
    EXPECT_NE(g.mem_type, VramType::unknown);
  }
  // Every row names its model for the people who maintain the file; the program never reads it.
  for (const auto& row : doc["gpus"]) EXPECT_TRUE(row.contains("name"));
}

TEST(ReferenceJson, DeviceIdsAreUniquePerVendor) {
  ReferenceData d = loadReferenceData(kPath);
  std::set<std::pair<bool, int32_t>> seen;
  for (const ReferenceGpu& g : d.gpus) {
    for (int32_t id : g.device_ids) {
      EXPECT_TRUE(seen.insert({isAmd(g), id}).second) << std::hex << id;
      EXPECT_GT(id, 0);
    }
  }
}

TEST(ReferenceJson, FiguresMakePhysicalSense) {
  ReferenceData d = loadReferenceData(kPath);
  for (const ReferenceGpu& g : d.gpus) {
    SCOPED_TRACE(label(g));
    if (isAmd(g)) {
      EXPECT_TRUE(g.cc.empty());
      EXPECT_TRUE(isGddrType(g.mem_type));  // every RDNA part carries GDDR memory
    } else {
      EXPECT_TRUE(ccFitsArch(g.arch, g.cc)) << g.cc;
    }
    EXPECT_GE(g.mem_gb, 0);
    if (g.bw_gbps) {
      EXPECT_GT(*g.bw_gbps, 0);
      // GDDR boards reach at most ~2 TB/s; HBM parts start near 1 TB/s.
      if (isGddrType(g.mem_type)) { EXPECT_LE(*g.bw_gbps, 2000); }
      if (isHbmType(g.mem_type)) { EXPECT_GE(*g.bw_gbps, 900); }
    }
    EXPECT_GE(g.sm_count, 0);
    // Ray-tracing units come one per SM or CU, or not at all.
    if (g.rt_cores > 0 && g.sm_count > 0) { EXPECT_EQ(g.rt_cores, g.sm_count); }
    if (isHbmType(g.mem_type)) { EXPECT_EQ(g.rt_cores, 0); }
    if (g.fp32_tflops) {
      ASSERT_GT(g.sm_count, 0);
      // The peak rate implies a shader clock a real part of this generation runs at.
      double mhz = *g.fp32_tflops * 1e6 / (2.0 * fp32Lanes(g) * g.sm_count);
      EXPECT_GE(mhz, 1000);
      EXPECT_LE(mhz, 3000);
    }
    if (g.fp64_vec_tflops) {
      ASSERT_TRUE(g.fp32_tflops.has_value());
      EXPECT_GT(*g.fp64_vec_tflops, 0);
      if (double lanes = fp64Per256Fp32(g.cc); lanes > 0) {
        EXPECT_NEAR(*g.fp64_vec_tflops * 256 / *g.fp32_tflops, lanes, lanes * 0.05) << g.cc;
      }
    }
    for (const auto& rate : {g.tf32_tflops, g.bf16_tflops, g.fp16_tflops, g.fp8_tflops, g.int8_tops}) {
      if (!rate) continue;
      ASSERT_TRUE(g.fp32_tflops.has_value());
      EXPECT_GE(*rate, *g.fp32_tflops);  // tensor paths never run slower than plain FP32
    }
    if (g.base_clock_mhz) { EXPECT_GT(*g.base_clock_mhz, 0); }
    if (g.tdp_w) { EXPECT_GT(*g.tdp_w, 0); }
    if (g.die_mm2) { EXPECT_GT(*g.die_mm2, 0); }
    if (g.transistors_b) { EXPECT_GT(*g.transistors_b, 0); }
  }
}

}  // namespace
}  // namespace xk::reference_json_test
