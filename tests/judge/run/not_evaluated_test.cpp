/*
 * Checks the caveats that collectNotEvaluated lists for what a run did not check, and the sorted
 * catalog of codes behind them. completeRun is the baseline and must give an empty list; many of
 * the other documents are copies of it with one gap opened, so the expected caveat can come from
 * that gap alone. If a new rule asks for more data, completeRun must supply it too, or the tests
 * built on it fail together.
 */
#include "judge/run/not_evaluated.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "core/texts.h"

namespace xk::not_evaluated_test {
namespace {

using nlohmann::json;

// Reduces the list to its codes, for tests where the order matters and the arguments do not. On a
// const json, operator[] requires the key to exist, so each element must have a code.
std::vector<std::string> codes(const json& list) {
  std::vector<std::string> out;
  for (const json& c : list) out.push_back(c["code"].get<std::string>());
  return out;
}

// Fills in Pass where a test gave no status, so a test spells out a status just when it matters.
// The entries are taken by value, so the caller's own objects stay unchanged.
json per(const char* module, std::vector<json> entries) {
  for (json& e : entries)
    if (!e.contains("status")) e["status"] = "Pass";
  return {{"module", module}, {"per_gpu", entries}};
}
json metrics(json m) { return {{"metrics", std::move(m)}}; }

// A run whose checks all ran and whose cards reported everything: no caveat at all.
json completeRun() {
  // With rt_cores above 0 a run without the raytrace step has a gap; with 0 that gap is not
  // reported.
  const json card = {{"capabilities", {{"xid_log", "collected"}, {"sensor_library", "collected"}}}, {"rt_cores", 40}};
  return {{"host", {{"os", "linux"}}},
          {"gpus", {card}},
          {"modules",
           {per("burnin", {metrics({{"hotspot_c_peak", 80}, {"memory_c_peak", 70}, {"power_limit_w", 300},
                                    {"power_limit_default_w", 300}})}),
            per("gfx-verify", {json::object()}), per("raytrace", {json::object()}), per("codec", {json::object()}),
            per("sm-check-cold", {json::object()})}}};
}

// The complete run with one module's first entry's metrics changed.
json with(const char* module, json extra) {
  json doc = completeRun();
  for (json& m : doc["modules"])
    if (m["module"] == module) {
      // This merges instead of replacing: setting power_limit_w to 294 keeps the default limit of
      // 300 and both temperatures in place.
      m["per_gpu"][0]["metrics"].update(extra);
      return doc;
    }
  // vram and gemm are not part of the complete run, so their metrics come in as a new module with
  // one passing entry.
  doc["modules"].push_back(per(module, {metrics(extra)}));
  return doc;
}

TEST(CaveatCatalog, RowsAreSortedWithTheirTextsAndArguments) {
  const auto rows = caveatCatalog();
  ASSERT_EQ(rows.size(), 29u);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].code);
    if (i > 0) {
      // Strictly less rules out duplicate codes as well as wrong order.
      EXPECT_LT(std::strcmp(rows[i - 1].code, rows[i].code), 0);
    }
    EXPECT_EQ(std::string(rows[i].text_key), std::string("pdf.limits.") + rows[i].code);
    EXPECT_STRNE(trEnglish(rows[i].text_key), rows[i].text_key);  // the language table holds it
    // Names must fill exactly the first arg_count slots. With two arguments, slots 0 and 1 are
    // named and slot 2 is an empty text.
    for (int a = 0; a < 3; ++a) EXPECT_EQ(a < rows[i].arg_count, rows[i].arg_names[a][0] != '\0');
  }
  ASSERT_NE(lookupCaveat("power_cap_below_factory"), nullptr);
  EXPECT_STREQ(lookupCaveat("power_cap_below_factory")->arg_names[1], "default_w");
  EXPECT_EQ(lookupCaveat("no_such"), nullptr);
  EXPECT_EQ(capabilityCatalog().size(), 28u);
}

TEST(CollectNotEvaluated, ARunThatCheckedEverythingHasNoCaveat) {
  EXPECT_EQ(collectNotEvaluated(completeRun()), json::array());
}

TEST(CollectNotEvaluated, ADocumentWithoutStepsListsItsGapsInOrder) {
  // An empty card list still gets no_rt, while a card known to have 0 ray tracing cores does not.
  // The error log gap has three codes: the plain one, one for Windows, and one for a kernel log
  // that was refused. Whichever applies keeps the same place, before no_cold.
  EXPECT_EQ(codes(collectNotEvaluated({{"gpus", json::array()}, {"host", {{"os", "linux"}}}})),
            (std::vector<std::string>{"no_soak", "no_gfx", "no_rt", "no_media", "no_error_log", "no_cold"}));
  EXPECT_EQ(codes(collectNotEvaluated({{"gpus", {{{"rt_cores", 0}}}}, {"host", {{"os", "windows"}}}})),
            (std::vector<std::string>{"no_soak", "no_gfx", "no_media", "no_error_log_platform", "no_cold"}));
  EXPECT_EQ(codes(collectNotEvaluated(
                {{"host", {{"os", "linux"}, {"kernel_log", {{"status", "permission_denied"}}}}}})),
            (std::vector<std::string>{"no_soak", "no_gfx", "no_rt", "no_media", "no_error_log_denied", "no_cold"}));
}

TEST(CollectNotEvaluated, EachGapGivesItsCaveatWithItsArguments) {
  struct Case {
    const char* name;
    json document;
    json expected;  // the whole list
  };
  constexpr double kGiB = 1073741824.0;
  json two_vram = completeRun();
  two_vram["modules"].push_back(per("vram", {metrics({{"vram_coverage_frac", 0.9}}), metrics({{"vram_coverage_frac", 0.6}})}));
  // These entries go straight into per_gpu, not through per, so they have no status. The
  // temperatures are there to keep sensor caveats out of the result, and the first two entries
  // name no power limit, which leaves the decision to the third.
  json three_burnin = completeRun();
  three_burnin["modules"][0]["per_gpu"] = {metrics({{"hotspot_c_peak", 1}, {"memory_c_peak", 1}}),
                                          metrics({{"hotspot_c_peak", 1}, {"memory_c_peak", 1}}),
                                          metrics({{"hotspot_c_peak", 1}, {"memory_c_peak", 1}, {"power_limit_w", 200},
                                                   {"power_limit_default_w", 300}})};
  // The first entry with a power limit decides even though its factory limit is 0. The later pair
  // of 200 and 300 would give power_cap_below_factory, but it is not reached.
  json first_decides = completeRun();
  first_decides["modules"][0]["per_gpu"] = {
      metrics({{"hotspot_c_peak", 1}, {"memory_c_peak", 1}, {"power_limit_w", 250}, {"power_limit_default_w", 0}}),
      metrics({{"hotspot_c_peak", 1}, {"memory_c_peak", 1}, {"power_limit_w", 200}, {"power_limit_default_w", 300}})};
  // The second entry lacks a hotspot reading, and the one card reports its sensor library as not
  // supported. That is why the caveat names the library.
  json no_hotspot_lib = with("burnin", json::object());
  no_hotspot_lib["modules"][0]["per_gpu"].push_back(metrics({{"memory_c_peak", 1}}));
  no_hotspot_lib["gpus"][0]["capabilities"]["sensor_library"] = "not_supported";
  // The expected count is 2, for the keys ending in fp16 and fp32. The values 0, 0 and 3 are not
  // added up, and fp16 appearing in both entries does not make it 3.
  json sizes = completeRun();
  sizes["modules"].push_back(per("gemm", {metrics({{"performance_dimension_skipped_count_fp16", 0},
                                                   {"performance_dimension_skipped_count_fp32", 0}}),
                                          metrics({{"performance_dimension_skipped_count_fp16", 3}})}));
  json inconclusive_gfx = completeRun();
  // Module positions follow completeRun: 1 is gfx-verify and 4 is sm-check-cold. An Inconclusive
  // step counts as not having measured, while a Fail is still a result.
  inconclusive_gfx["modules"][1]["per_gpu"][0]["status"] = "Inconclusive";
  json failed_cold = completeRun();
  failed_cold["modules"][4]["per_gpu"][0]["status"] = "Fail";
  // In the host budget case, 8 GiB free less a budget of 6 leaves the reserve of 2.0, and 5.95
  // tested is close enough to 6 to count as filled. When the budget equals the free memory nothing
  // was held back, so the plain code is expected.
  const Case cases[] = {
      {"lowest coverage decides", two_vram, {{{"code", "vram_partial"}, {"pct", 60.0}}}},
      {"coverage 0.95 is enough", with("vram", {{"vram_coverage_frac", 0.95}}), json::array()},
      {"coverage 0 is no sweep", with("vram", {{"vram_coverage_frac", 0}}), json::array()},
      {"host budget filled",
       with("vram", {{"vram_coverage_frac", 0.5}, {"vram_host_budget_bytes", 6 * kGiB}, {"vram_free_bytes", 8 * kGiB},
                     {"vram_tested_bytes_sum", 5.95 * kGiB}}),
       {{{"code", "vram_partial_host"}, {"pct", 50.0}, {"reserve_gib", 2.0}}}},
      {"budget equal to free memory",
       with("vram", {{"vram_coverage_frac", 0.5}, {"vram_host_budget_bytes", 8 * kGiB}, {"vram_free_bytes", 8 * kGiB},
                     {"vram_tested_bytes_sum", 8 * kGiB}}),
       {{{"code", "vram_partial"}, {"pct", 50.0}}}},
      {"third burn-in entry decides the power", three_burnin,
       {{{"code", "power_cap_below_factory"}, {"cap_w", 200.0}, {"default_w", 300.0}}}},
      {"cap at 98 percent is the factory's", with("burnin", {{"power_limit_w", 294}}), json::array()},
      {"first capped entry without a factory limit", first_decides, {{{"code", "no_power_reference"}, {"cap_w", 250.0}}}},
      {"hotspot library missing on every card", no_hotspot_lib, {{{"code", "no_hotspot_library"}}}},
      {"discarded windows summed",
       with("gemm", {{"gemm_windows_discarded_count_fp16", 2}, {"gemm_windows_discarded_count_fp32", -1},
                     {"vram_read_windows_discarded_count", 1}}),
       {{{"code", "windows_discarded"}, {"count", 3.0}}}},
      {"sizes skipped counts keys", sizes, {{{"code", "perf_size_not_measured"}, {"count", 2.0}}}},
      {"inconclusive gfx did not measure", inconclusive_gfx, {{{"code", "no_gfx"}}}},
      {"failed cold step still ran", failed_cold, json::array()},
      {"hot gates present and zero", with("burnin", {{"soak_exact_hot_gates_flag", 0}}),
       {{{"code", "soak_exact_hot_gates_closed"}}}},
      {"kernel uncovered by prefix", with("gemm", {{"gemm_exact_kernel_uncovered_flag_int8", "1"}}),
       {{{"code", "gemm_exact_kernel_uncovered"}}}},
  };
  // Of the discarded windows 2, -1 and 1, the negative one is skipped, giving 3 and not 2. A cap
  // of 294 against 300 is a ratio of 0.98 and passes as the factory's. The hot gates flag matters
  // when it is present with the value 0; the complete run has no such key and gets no caveat.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(collectNotEvaluated(c.document), c.expected);
  }
}

TEST(CollectNotEvaluated, FlagCaveatsFollowTheirFixedOrder) {
  // Twelve flags and counts in two modules give twelve codes. Those from burnin and gemm alternate
  // in the result, so the order comes from a fixed sequence of rules and not from the modules'
  // order in the document.
  json doc = with("burnin", {{"verify_skipped_flag", 1}, {"codec_hot_tail_incomplete_flag", 1},
                             {"soak_exact_uncovered_flag", 1}, {"soak_exact_model_unconfirmed_flag", 1},
                             {"soak_exact_hot_gates_flag", 0}});
  doc["modules"].push_back(per("gemm", {metrics({{"gemm_power_reruns_failed_count", 2},
                                                 {"gemm_int4_refused_flag", 1},
                                                 {"gemm_exact_uncovered_flag", 1},
                                                 {"verify_round_chain_skipped_flag", 1},
                                                 {"verify_round_reference_off_flag", 1},
                                                 {"gemm_exact_kernel_uncovered_flag_fp64", 1},
                                                 {"performance_dimension_skipped_count_int8", 1}})}));
  EXPECT_EQ(codes(collectNotEvaluated(doc)),
            (std::vector<std::string>{"soak_check_off", "perf_size_not_measured", "soak_codec_tail_short",
                                      "soak_exact_hot_gates_closed", "sm_round_chain_not_run",
                                      "sm_round_chain_reference_off", "gemm_exact_uncovered", "soak_exact_uncovered",
                                      "exact_model_unconfirmed", "gemm_int4_refused", "gemm_exact_kernel_uncovered",
                                      "perf_power_not_measured"}));
}

}  // namespace
}  // namespace xk::not_evaluated_test
