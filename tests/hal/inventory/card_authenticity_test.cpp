#include "hal/inventory/card_authenticity.h"

#include <gtest/gtest.h>

#include <optional>

#include "core/vram_type_name.h"

namespace xk::card_authenticity_test {
namespace {

using nlohmann::json;

// An NVIDIA card with a reference row and nothing else known.
SkuCheckInput referenced() {
  SkuCheckInput in;
  in.has_reference = true;
  in.vendor = Vendor::NVIDIA;
  return in;
}

// A copy, so that a check of a temporary result is safe to keep.
std::optional<AuthCheck> findCheck(const AuthenticityResult& r, const std::string& feature) {
  for (const AuthCheck& c : r.checks) {
    if (c.feature == feature) return c;
  }
  return std::nullopt;
}

TEST(CardAuthenticity, WithoutAReferenceNothingIsCompared) {
  SkuCheckInput in = referenced();
  in.has_reference = false;
  in.model = "GeForce RTX 4090";
  in.die = "GA102";
  AuthenticityResult r = checkSkuClaims(in);
  EXPECT_FALSE(r.verified_against_reference);
  EXPECT_TRUE(r.checks.empty());
  EXPECT_TRUE(r.findings.empty());
  EXPECT_EQ(r.conformance, Conformance::not_checked);
  EXPECT_EQ(r.status, AuthenticityLevel::authentic);
  EXPECT_FALSE(r.verdict_capped);
}

TEST(CardAuthenticity, GenerationOfTheNameAgainstTheDie) {
  SkuCheckInput in = referenced();
  in.model = "NVIDIA GeForce RTX 4090";
  in.die = "AD102";
  AuthenticityResult r = checkSkuClaims(in);
  ASSERT_EQ(r.checks.size(), 1u);
  EXPECT_EQ(r.checks[0].feature, "name_generation");
  EXPECT_EQ(r.checks[0].reference.text, "Ada");
  EXPECT_EQ(r.checks[0].reading.text, "Ada");
  EXPECT_EQ(r.checks[0].source, CheckSource::lookup);
  EXPECT_EQ(r.checks[0].result, CheckResult::agrees);
  // Agreement from a table alone is not a comparison with the card.
  EXPECT_EQ(r.conformance, Conformance::nothing_compared);

  in.die = "GA102";
  r = checkSkuClaims(in);
  EXPECT_EQ(r.status, AuthenticityLevel::mismatch);
  EXPECT_EQ(r.conformance, Conformance::contradicts);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].code, "name_arch_mismatch");
  EXPECT_EQ(r.findings[0].detail,
            "marketing name implies a Ada part, but the silicon (device id / die GA102) is Ampere -- a "
            "cross-generation re-mark/reflash; verify the supplier");
  EXPECT_EQ(r.checks[0].result, CheckResult::contradicts);

  // Without a die name the driver's architecture stands for the silicon.
  in.die = "";
  in.arch = "Turing";
  r = checkSkuClaims(in);
  EXPECT_EQ(r.checks[0].source, CheckSource::driver);
  EXPECT_EQ(r.findings[0].detail,
            "marketing name implies a Ada part, but the silicon (device id) is Turing -- a cross-generation "
            "re-mark/reflash; verify the supplier");
}

TEST(CardAuthenticity, GenerationAndArchitectureTables) {
  struct Case {
    const char* model;
    const char* generation;
  } names[] = {{"NVIDIA GB200", "Blackwell"},     {"NVIDIA H100 PCIe", "Hopper"},    {"NVIDIA GH200 480GB", "Hopper"},
               {"NVIDIA A100-SXM4-80GB", "Ampere"}, {"NVIDIA A10", "Ampere"},       {"NVIDIA L4 Tensor", "Ada"},
               {"NVIDIA L4", ""},                  {"NVIDIA RTX 5000 Ada Generation", "Ada"},
               {"GeForce RTX 5090", "Blackwell"},   {"GeForce RTX 3060", "Ampere"}, {"GeForce GTX 1660 Ti", "Turing"},
               {"geforce rtx 4090", ""},            {"Radeon RX 7900 XTX", ""}};
  for (const Case& c : names) EXPECT_EQ(generationFromName(c.model), c.generation) << c.model;

  struct Die {
    const char* die;
    const char* arch;
  } dies[] = {{"GA100", "Ampere"}, {"AD104", "Ada"},    {"GH100", "Hopper"}, {"GB202", "Blackwell"},
              {"TU116", "Turing"}, {"GV100", "Volta"},  {"GP102", "Pascal"}, {"G", ""},
              {"ga102", ""},       {"Navi 31", ""}};
  for (const Die& d : dies) EXPECT_EQ(archFromDieName(d.die), d.arch) << d.die;
}

TEST(CardAuthenticity, MemoryClassOfTheBusAgainstTheRow) {
  struct Case {
    VramType ref;
    uint32_t bus;
    CheckResult want;
  } cases[] = {{VramType::HBM3, 5120, CheckResult::agrees},      {VramType::HBM2e, 1024, CheckResult::agrees},
               {VramType::GDDR6X, 384, CheckResult::agrees},     {VramType::GDDR6, 512, CheckResult::agrees},
               {VramType::GDDR6, 4096, CheckResult::contradicts}, {VramType::HBM3, 384, CheckResult::contradicts},
               {VramType::GDDR6, 768, CheckResult::not_judged}};
  for (const Case& c : cases) {
    SkuCheckInput in = referenced();
    in.ref_mem_type = c.ref;
    in.mem_bus_bits = c.bus;
    AuthenticityResult r = checkSkuClaims(in);
    std::optional<AuthCheck> check = findCheck(r, "memory_class");
    ASSERT_TRUE(check) << c.bus;
    EXPECT_EQ(check->result, c.want) << c.bus;
    EXPECT_EQ(check->reference.text, vramTypeName(c.ref));
    EXPECT_EQ(check->reading.number, c.bus);
    EXPECT_EQ(r.findings.size(), c.want == CheckResult::contradicts ? 1u : 0u);
  }
  SkuCheckInput in = referenced();
  in.ref_mem_type = VramType::GDDR6;
  in.mem_bus_bits = 4096;
  AuthenticityResult r = checkSkuClaims(in);
  EXPECT_EQ(r.findings[0].detail,
            "the device id resolves to a GDDR part, but the measured memory bus is 4096-bit (HBM class) -- the "
            "physical memory does not match the claimed SKU; likely a spoofed device id");
  EXPECT_EQ(r.status, AuthenticityLevel::mismatch);

  in.mem_bus_bits = 0;  // bus not reported
  EXPECT_FALSE(findCheck(checkSkuClaims(in), "memory_class"));
  in.mem_bus_bits = 384;
  in.ref_mem_type = VramType::unknown;
  EXPECT_FALSE(findCheck(checkSkuClaims(in), "memory_class"));
}

TEST(CardAuthenticity, MemorySizeWithinTenPercent) {
  SkuCheckInput in = referenced();
  in.ref_mem_gb = 24;
  in.vram_bytes = static_cast<uint64_t>(23.9 * 1073741824.0);
  AuthenticityResult r = checkSkuClaims(in);
  std::optional<AuthCheck> c = findCheck(r, "memory_size");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->result, CheckResult::agrees);
  EXPECT_EQ(checkValueJson(c->reading).dump(), "23.9");
  EXPECT_EQ(checkValueJson(c->reference).dump(), "24");
  EXPECT_EQ(c->source, CheckSource::driver);
  EXPECT_EQ(r.conformance, Conformance::matches);

  in.vram_bytes = 20ull << 30;  // 0.83 of the row
  EXPECT_EQ(findCheck(checkSkuClaims(in), "memory_size")->result, CheckResult::differs);
  in.device_id_shared = true;
  EXPECT_EQ(findCheck(checkSkuClaims(in), "memory_size")->result, CheckResult::not_judged);
}

TEST(CardAuthenticity, UnitCountsAndComputeCapability) {
  SkuCheckInput in = referenced();
  in.ref_sm_count = 128;
  in.sm_count = 128;
  in.ref_cc = "8.9";
  in.compute_capability = "8.9";
  AuthenticityResult r = checkSkuClaims(in);
  EXPECT_EQ(findCheck(r, "sm_count")->source, CheckSource::driver);
  EXPECT_EQ(findCheck(r, "sm_count")->result, CheckResult::agrees);
  EXPECT_EQ(findCheck(r, "compute_capability")->result, CheckResult::agrees);

  in.measured_compute_units = 114;  // a module's count wins over the driver's
  in.compute_capability = "9.0";
  r = checkSkuClaims(in);
  EXPECT_EQ(findCheck(r, "sm_count")->source, CheckSource::measured);
  EXPECT_EQ(findCheck(r, "sm_count")->reading.number, 114);
  EXPECT_EQ(findCheck(r, "sm_count")->result, CheckResult::differs);
  EXPECT_EQ(findCheck(r, "compute_capability")->result, CheckResult::differs);
  EXPECT_EQ(r.conformance, Conformance::differs);
  EXPECT_EQ(r.status, AuthenticityLevel::authentic);  // differences alone raise no finding

  in.sm_count_ambiguous = true;
  EXPECT_EQ(findCheck(checkSkuClaims(in), "sm_count")->result, CheckResult::not_judged);

  // An AMD card that no module counted: neither check.
  SkuCheckInput amd = in;
  amd.vendor = Vendor::AMD;
  amd.measured_compute_units = 0;
  amd.sm_count = 96;
  r = checkSkuClaims(amd);
  EXPECT_FALSE(findCheck(r, "sm_count"));
  EXPECT_FALSE(findCheck(r, "compute_capability"));
  amd.measured_compute_units = 96;
  amd.ref_sm_count = 96;
  amd.sm_count_ambiguous = false;
  r = checkSkuClaims(amd);
  EXPECT_EQ(findCheck(r, "sm_count")->result, CheckResult::agrees);
  EXPECT_FALSE(findCheck(r, "compute_capability"));

  // No driver count either: the capability is still compared.
  SkuCheckInput blank = referenced();
  blank.ref_sm_count = 128;
  blank.ref_cc = "8.9";
  blank.compute_capability = "8.9";
  r = checkSkuClaims(blank);
  EXPECT_FALSE(findCheck(r, "sm_count"));
  EXPECT_TRUE(findCheck(r, "compute_capability"));
}

TEST(CardAuthenticity, Fp64RateAgainstTheReferenceGrade) {
  struct Case {
    double measured;
    CheckResult want;
    bool finding;
  } cases[] = {{6.0, CheckResult::differs, true}, {0.9, CheckResult::agrees, false},
               {0.5, CheckResult::not_judged, false}, {4.9, CheckResult::agrees, false}};
  for (const Case& c : cases) {
    SkuCheckInput in = referenced();
    in.ref_fp64_tflops = 1.29;
    in.measured_fp64_tflops = 1.29 * c.measured;
    AuthenticityResult r = checkSkuClaims(in);
    EXPECT_EQ(findCheck(r, "fp64_rate")->result, c.want) << c.measured;
    EXPECT_EQ(findCheck(r, "fp64_rate")->source, CheckSource::measured);
    EXPECT_EQ(r.status, c.finding ? AuthenticityLevel::suspect : AuthenticityLevel::authentic) << c.measured;
  }
  SkuCheckInput in = referenced();
  in.ref_fp64_tflops = 1.29;
  in.measured_fp64_tflops = 60.7;
  AuthenticityResult r = checkSkuClaims(in);
  ASSERT_EQ(r.findings.size(), 1u);
  EXPECT_EQ(r.findings[0].code, "fp64_vec_compute_mismatch");
  EXPECT_EQ(r.findings[0].detail,
            "measured FP64 60 TFLOP/s is an order of magnitude above the reference grade 1.290000 TFLOP/s for the "
            "claimed SKU -- an FP64-pipe discontinuity (possible re-mark); corroborate");
}

TEST(CardAuthenticity, Fp64RatePerClockOfTheArchitecture) {
  // An 8.9 part at FP64 1/64 of FP32 expects 4 results per SM per clock (the cap).
  struct Case {
    double measured;
    bool headroom;
    CheckResult want;
  } cases[] = {{4.0, false, CheckResult::agrees},  {3.2, false, CheckResult::agrees},
               {4.39, false, CheckResult::agrees}, {8.0, false, CheckResult::differs},
               {1.9, true, CheckResult::differs},  {1.9, false, CheckResult::not_judged},
               {3.0, true, CheckResult::not_judged}};
  for (const Case& c : cases) {
    SkuCheckInput in = referenced();
    in.ref_cc = "8.9";
    in.ref_fp64_tflops = 1.29;
    in.ref_fp32_tflops = 82.58;
    in.measured_fp64_per_unit_clock = c.measured;
    in.power_headroom = c.headroom;
    std::optional<AuthCheck> check = findCheck(checkSkuClaims(in), "fp64_rate_per_clock");
    ASSERT_TRUE(check);
    EXPECT_EQ(check->result, c.want) << c.measured << " " << c.headroom;
    EXPECT_EQ(check->reference.number, 3.999);  // 1.29 * 256 / 82.58, to 3 decimals
  }
  SkuCheckInput in = referenced();
  in.ref_cc = "7.0";  // not in the table
  in.ref_fp64_tflops = 7;
  in.ref_fp32_tflops = 14;
  in.measured_fp64_per_unit_clock = 32;
  EXPECT_FALSE(findCheck(checkSkuClaims(in), "fp64_rate_per_clock"));
}

TEST(CardAuthenticity, RayQueriesOnADieWithoutRtCores) {
  SkuCheckInput in = referenced();
  in.measured_rays = 1e6;
  in.ref_rt_cores = -1;  // unknown never qualifies
  EXPECT_FALSE(findCheck(checkSkuClaims(in), "rt_block"));
  in.ref_rt_cores = 0;
  AuthenticityResult r = checkSkuClaims(in);
  ASSERT_TRUE(findCheck(r, "rt_block"));
  EXPECT_EQ(findCheck(r, "rt_block")->result, CheckResult::differs);
  EXPECT_EQ(r.findings[0].code, "rt_core_unexpected");
  EXPECT_EQ(r.status, AuthenticityLevel::suspect);
  in.vendor = Vendor::AMD;
  EXPECT_FALSE(findCheck(checkSkuClaims(in), "rt_block"));
}

TEST(CardAuthenticity, VerdictIsCappedUnlessHbmOrValidated) {
  SkuCheckInput in = referenced();
  in.ref_mem_type = VramType::GDDR6;
  EXPECT_TRUE(checkSkuClaims(in).verdict_capped);
  in.ref_fp_consumer_validated = true;
  EXPECT_FALSE(checkSkuClaims(in).verdict_capped);
  in.ref_fp_consumer_validated = false;
  in.ref_mem_type = VramType::HBM2e;
  EXPECT_FALSE(checkSkuClaims(in).verdict_capped);
}

TEST(CardAuthenticity, CheckValuesAsJson) {
  EXPECT_EQ(checkValueJson(CheckValue{3, "Ada"}).dump(), "\"Ada\"");
  EXPECT_EQ(checkValueJson(CheckValue{24, ""}).dump(), "24");
  EXPECT_EQ(checkValueJson(CheckValue{-1, ""}).dump(), "-1");
  EXPECT_EQ(checkValueJson(CheckValue{1e15, ""}).dump(), "1e+15");
  EXPECT_EQ(checkValueJson(CheckValue{0.5, ""}).dump(), "0.5");
}

TEST(CardAuthenticity, MetricValuesAndDeviceIds) {
  EXPECT_EQ(metricValue(json(2.5)), 2.5);
  EXPECT_EQ(metricValue(json{{"v", 7}, {"n", 3}}), 7);
  EXPECT_EQ(metricValue(json{{"v", "7"}}), 0);
  EXPECT_EQ(metricValue(json("7")), 0);
  EXPECT_EQ(parsePciDeviceId(json("0x268410de")), 0x268410de);
  EXPECT_EQ(parsePciDeviceId(json("268410DE")), 0x268410de);
  EXPECT_EQ(parsePciDeviceId(json(0x268410de)), 0);
}

const char* kRows = R"({"data_revision": "test-1", "gpus": [
    {"arch": "Ada", "cc": "8.9", "sm_count": 128, "rt_cores": 128, "fp64_vec_tflops": 1.29, "fp32_tflops": 82.58,
     "match": {"device_id": ["0x2684"], "mem_type": "GDDR6X", "mem_gb": 24}},
    {"arch": "Hopper", "cc": "9.0", "sm_count": 132, "rt_cores": 0, "fp64_vec_tflops": 34,
     "match": {"device_id": ["0x2330"], "mem_type": "HBM3", "mem_gb": 80}},
    {"arch": "Hopper", "cc": "9.0", "sm_count": 114,
     "match": {"device_id": ["0x2330"], "mem_type": "HBM3", "mem_gb": 94}}]})";

json card(int index, const char* pci, const char* model, const char* die) {
  return {{"index", index}, {"pci_device_id", pci}, {"model", model}, {"die", die}, {"vendor", "NVIDIA"},
          {"arch", "Ada"}, {"mem_bus_bits", 384}, {"vram_bytes", 25757220864ull}, {"sm_count", 128},
          {"compute_capability", "8.9"}};
}

TEST(AssessAuthenticity, OneBlockPerCardFromTheDocument) {
  ReferenceData rows = parseReferenceData(kRows);
  json doc = {{"gpus", json::array({card(0, "0x268410de", "NVIDIA GeForce RTX 4090", "AD102"), "junk",
                                    card(5, "0x1b8010de", "GeForce GTX 1080", "GP104")})},
              {"modules", "not read here"}};
  // What the steps measured: the silicon step's count and the best FP64 rate; card 5 measured nothing.
  const CardMeasurementsByIndex measured = {{0, {.fp64_tflops = 1.25, .compute_units = 128}}};
  json blocks = assessAuthenticity(doc, measured, rows);
  ASSERT_EQ(blocks.size(), 2u);  // the non-object card is skipped
  const json& b = blocks[0];
  EXPECT_EQ(b["gpu_index"], 0);
  EXPECT_EQ(b["status"], "authentic");
  EXPECT_EQ(b["verified_against_reference"], true);
  EXPECT_EQ(b["verdict_capped"], true);
  EXPECT_EQ(b["conformance"], "matches");
  EXPECT_EQ(b["reference_data_revision"], "test-1");
  std::vector<std::string> features;
  for (const json& c : b["checks"]) features.push_back(c["feature"]);
  EXPECT_EQ(features, (std::vector<std::string>{"name_generation", "memory_class", "memory_size", "sm_count",
                                                 "compute_capability", "fp64_rate"}));
  EXPECT_EQ(b["checks"][3]["source"], "measured");  // the silicon step's count
  EXPECT_EQ(b["checks"][3]["reading"], 128);
  EXPECT_EQ(b["checks"][5]["reading"], 1.25);
  EXPECT_EQ(b["checks"][1]["reference"], "GDDR6X");
  // Keys stand sorted, as in every object of a run document.
  EXPECT_EQ(b.dump().substr(0, 12), "{\"checks\":[{");

  const json& unknown = blocks[1];
  EXPECT_EQ(unknown["gpu_index"], 5);
  EXPECT_EQ(unknown["verified_against_reference"], false);
  EXPECT_EQ(unknown["conformance"], "not_checked");
  EXPECT_EQ(unknown["verdict_capped"], false);
  EXPECT_TRUE(unknown["checks"].empty());
  EXPECT_TRUE(unknown["findings"].empty());
}

TEST(AssessAuthenticity, SharedIdsRaysAndOddMembers) {
  ReferenceData rows = parseReferenceData(kRows);
  json h100 = {{"pci_device_id", "0x233010de"}, {"model", "NVIDIA H100 80GB HBM3"}, {"vendor", "nvidia"},
               {"vram_bytes", 85899345920ull}, {"mem_bus_bits", 5120}, {"sm_count", 132},
               {"compute_capability", 9.0}, {"arch", 7}, {"die", nullptr}};
  json doc = {{"gpus", json::array({h100})},
              {"modules", json::array()}};
  const CardMeasurementsByIndex measured = {{0, {.rays = 1e6}}, {-1, {.rays = 5e9}}};
  json blocks = assessAuthenticity(doc, measured, rows);
  ASSERT_EQ(blocks.size(), 1u);
  const json& b = blocks[0];
  EXPECT_EQ(b["gpu_index"], 0);  // the position stands in for a missing index
  EXPECT_EQ(b["status"], "suspect");
  EXPECT_EQ(b["findings"][0]["code"], "rt_core_unexpected");
  EXPECT_EQ(b["verdict_capped"], false);
  for (const json& c : b["checks"]) {
    if (c["feature"] == "memory_size" || c["feature"] == "sm_count") {
      EXPECT_EQ(c["result"], "not_judged");
    }
    if (c["feature"] == "rt_block") {
      EXPECT_EQ(c["reading"], 1000000);
    }
    EXPECT_NE(c["feature"], "compute_capability");  // a number where a text belongs is absent
  }

  EXPECT_TRUE(assessAuthenticity(json::object(), measured, rows).empty());
  EXPECT_TRUE(assessAuthenticity(json::array(), measured, rows).empty());
  EXPECT_TRUE(assessAuthenticity(json{{"gpus", "none"}}, measured, rows).empty());
  // No reference data at all: every card is "not checked" and no revision is named.
  json none = assessAuthenticity(doc, measured, ReferenceData{});
  EXPECT_EQ(none[0]["conformance"], "not_checked");
  EXPECT_FALSE(none[0].contains("reference_data_revision"));
}

}  // namespace
}  // namespace xk::card_authenticity_test
