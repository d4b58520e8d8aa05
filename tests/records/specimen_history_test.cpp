#include "records/specimen_history.h"

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "records/integrity/record_log.h"
#include "tests/support/temp_dir.h"

namespace xk::specimen_history_test {
namespace {
namespace fs = std::filesystem;
using nlohmann::json;

json sealedDocument(const std::string& run_id) {
  return json::parse(R"({
    "schema_version": "1.66",
    "tool": {"name": "quenvale", "version": "1.4.0"},
    "run": {"command": "collect", "verdict": "Fail", "run_id": ")" + run_id + R"(", "profile": "stress",
            "fault_label": {"specimen_id": "Card #7", "fault_classes": []}},
    "gpus": [{"index": 0, "rma": {"status": "monitor", "needs_field_diag": false}},
             {"index": 1, "rma": {"status": "rma_eligible", "needs_field_diag": true}},
             {"index": 2, "rma": {"status": "monitor"}}],
    "modules": [
      {"module": "gemm", "stage": "stress", "per_gpu": [
        {"gpu_index": 0, "status": "Fail", "fault_units": [{"unit": 5}, {"unit": 2.7}],
         "metrics": {"gemm_exact_mismatches_count": 3, "gemm_exact_finding_signature_code": {"v": 1},
                     "vram_bad_bucket_count_12": 1, "vram_bad_bucket_3": 1,
                     "vram_bad_bucket_virtual_only_flag": 1, "vram_bad_buckets_n_count": 4}}]},
      {"module": "burnin", "stage": "stress", "per_gpu": [
        {"gpu_index": 1, "status": "Pass", "fault_units": [{"unit": 5}],
         "metrics": {"edge_c_peak": 81.5, "hotspot_over_throttle_proxy_flag": 1, "hotspot_edge_delta_c": 14,
                     "gemm_exact_finding_signature_code": 2.5}}]}],
    "assessment": {"verdict": "repairable", "confidence": "high", "components": ["sm_compute"],
                   "cards": [{"gpu_index": 0, "kind": "gpu", "outcome": "fault", "reason_class": ["compute"],
                              "tldr": [{"key": "tldr.word.fault", "line": 1}]}, "not a card"]},
    "integrity": {"hash": "ab12"}
  })");
}

TEST(SpecimenHistory, FileNames) {
  const struct {
    std::string id, file;
  } cases[] = {
      {"Card #7 / slot 2", "Card__7___slot_2"},
      {"", "unnamed"},
      {"\xc3\xbc", "__"},
      {"..", ".."},  // the file is "...cbor": never the folder itself or its parent
      {"SN-0042.b", "SN-0042.b"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeSpecimenId(c.id), c.file) << c.id;
  const std::string a = sanitizeSpecimenId(std::string(300, 'a'));
  const std::string b = sanitizeSpecimenId(std::string(299, 'a') + "b");
  EXPECT_EQ(a.size(), kMaxSpecimenFileName);
  EXPECT_NE(a, b);  // long ids stay apart
}

TEST(SpecimenHistory, RowOfADocument) {
  const json row = buildHistoryRow(sealedDocument("r1"));
  EXPECT_EQ(row["schema"], "xk.baseline/1");
  EXPECT_EQ(row["specimen_id"], "Card #7");
  EXPECT_EQ(row["run_id"], "r1");
  EXPECT_EQ(row["verdict"], "Fail");
  EXPECT_EQ(row["integrity_hash"], "ab12");
  EXPECT_EQ(row["tool_version"], "1.4.0");
  EXPECT_EQ(row["profile"], "stress");
  EXPECT_EQ(row["disposition"], (json{{"components", {"sm_compute"}}, {"confidence", "high"}, {"verdict", "repairable"}}));
  EXPECT_EQ(row["cards"], json::parse(R"([{"gpu_index": 0, "kind": "gpu", "outcome": "fault",
                                           "reason_class": ["compute"], "word": "tldr.word.fault"}])"));
  EXPECT_EQ(row["exact_findings"], json::parse(R"([{"check": "gemm", "gpu_index": 0, "signature": 1}])"));
  EXPECT_EQ(row["faulty_sms"], json({2, 5}));
  EXPECT_EQ(row["vram_buckets"], json({"12", "3"}));
  EXPECT_EQ(row["signals"], json({"hot_fail_untested_cold", "miscompute"}));
  EXPECT_EQ(row["thermal"], json::parse(R"({"edge_c_peak": 81.5, "hotspot_edge_delta_c": 14.0,
                                            "hotspot_over_throttle_proxy_flag": true, "throttled_thermal_flag": true})"));
  EXPECT_EQ(row["rma"], (json{{"needs_field_diag", true}, {"status", "rma_eligible"}}));
  EXPECT_FALSE(row.contains("row_hash"));
}

TEST(SpecimenHistory, RowOfAnEmptyOrOddDocument) {
  const json row = buildHistoryRow(json::parse(R"({"run": {"run_id": 5, "fault_label": []}, "gpus": [7]})"));
  EXPECT_EQ(row["run_id"], "");
  EXPECT_EQ(row["disposition"]["verdict"], "inconclusive");
  EXPECT_EQ(row["disposition"]["confidence"], "low");
  EXPECT_FALSE(row.contains("cards"));
  EXPECT_FALSE(row.contains("exact_findings"));
  EXPECT_EQ(row["rma"], (json{{"needs_field_diag", false}, {"status", "healthy"}}));
  EXPECT_EQ(row["thermal"], (json{{"edge_c_peak", 0.0}, {"throttled_thermal_flag", false}}));
}

TEST(SpecimenHistory, ExactFindingSignatureBounds) {
  for (const auto& [value, kept] : std::vector<std::pair<json, bool>>{
           {0, false}, {2.5, false}, {4503599627370496.0, false}, {1, true}, {4503599627370495.0, true}}) {
    json doc = {{"modules", {{{"module", "gemm"}, {"per_gpu", {{{"metrics", {{"gemm_exact_finding_signature_code", value}}}}}}}}}};
    EXPECT_EQ(buildHistoryRow(doc).contains("exact_findings"), kept) << value;
  }
}

TEST(SpecimenHistory, RowsChainAndRepeatsAreNotWritten) {
  test::TempDir store;
  const Result<std::string> first = recordHistoryRowIn(store.path(), "Card #7", buildHistoryRow(sealedDocument("r1")));
  ASSERT_TRUE(first) << first.error().context;
  const Result<std::string> second = recordHistoryRowIn(store.path(), "Card #7", buildHistoryRow(sealedDocument("r2")));
  ASSERT_TRUE(second);
  const std::string file = store.path() + "/baseline/Card__7.cbor";
  const auto size = fs::file_size(file);
  const Result<std::string> again = recordHistoryRowIn(store.path(), "Card #7", buildHistoryRow(sealedDocument("r1")));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  EXPECT_EQ(fs::file_size(file), size);

  const std::vector<json> rows = loadSpecimenHistoryIn(store.path(), "Card #7");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_TRUE(rows[0]["prev_hash"].is_null());
  EXPECT_EQ(rows[1]["prev_hash"], *first);
  EXPECT_EQ(rows[1]["row_hash"], *second);
  EXPECT_EQ(rows[0]["recorded_at_unix_ms"].get<int64_t>() % 1000, 0);
  EXPECT_TRUE(verifyHistoryChain(rows));
  EXPECT_TRUE(verifyHistoryChain({}));

  // Empty run ids are never taken for a repeat.
  json anonymous = buildHistoryRow(sealedDocument(""));
  ASSERT_TRUE(recordHistoryRowIn(store.path(), "Card #7", anonymous));
  ASSERT_TRUE(recordHistoryRowIn(store.path(), "Card #7", anonymous));
  EXPECT_EQ(loadSpecimenHistoryIn(store.path(), "Card #7").size(), 4u);
}

// Row hashes recomputed independently: cbor2 reads the file, hashlib hashes each row without its
// "row_hash" dumped compactly with sorted keys.
std::vector<std::string> pythonRowHashes(const test::TempDir& dir, const std::string& file) {
  const std::string script = dir.write("hash.py", R"(import cbor2, hashlib, io, json, sys
data = open(sys.argv[1], 'rb').read()
stream = io.BytesIO(data)
while stream.tell() < len(data):
    row = cbor2.CBORDecoder(stream).decode()
    row.pop('row_hash', None)
    text = json.dumps(row, sort_keys=True, separators=(',', ':'), ensure_ascii=False)
    print(hashlib.sha256(text.encode('utf-8')).hexdigest())
)");
  std::FILE* pipe = ::popen((std::string(XK_TEST_PYTHON) + " " + script + " " + file).c_str(), "r");
  std::vector<std::string> hashes;
  char line[128];
  while (pipe != nullptr && std::fgets(line, sizeof line, pipe) != nullptr) hashes.emplace_back(line, 64);
  if (pipe != nullptr) {
    EXPECT_EQ(::pclose(pipe), 0);
  }
  return hashes;
}

TEST(SpecimenHistory, RowHashesMatchAnIndependentComputation) {
  test::TempDir store;
  std::vector<std::string> ours;
  for (const char* id : {"r1", "r2"}) {
    Result<std::string> hash = recordHistoryRowIn(store.path(), "s", buildHistoryRow(sealedDocument(id)));
    ASSERT_TRUE(hash);
    ours.push_back(*hash);
  }
  EXPECT_EQ(pythonRowHashes(store, store.path() + "/baseline/s.cbor"), ours);
}

TEST(SpecimenHistory, TamperingBreaksTheChain) {
  test::TempDir store;
  for (const char* id : {"r1", "r2", "r3"}) {
    ASSERT_TRUE(recordHistoryRowIn(store.path(), "s", buildHistoryRow(sealedDocument(id))));
  }
  const std::vector<json> rows = loadSpecimenHistoryIn(store.path(), "s");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_FALSE(verifyHistoryChain({rows[0], rows[2]}));  // middle row deleted
  EXPECT_TRUE(verifyHistoryChain({rows[0], rows[1]}));   // last row deleted
  EXPECT_FALSE(verifyHistoryChain({rows[1], rows[0], rows[2]}));
  json edited = rows[1];
  edited["verdict"] = "Pass";
  EXPECT_FALSE(verifyHistoryChain({rows[0], edited, rows[2]}));
}

TEST(SpecimenHistory, BaselineFolderThatCannotBeMade) {
  test::TempDir store;
  store.write("baseline", "a file in the way");
  Result<std::string> recorded = recordHistoryRowIn(store.path(), "s", buildHistoryRow(sealedDocument("r1")));
  ASSERT_FALSE(recorded);
  EXPECT_EQ(recorded.error().context.rfind("cannot create baseline dir: ", 0), 0u) << recorded.error().context;
  EXPECT_TRUE(loadSpecimenHistoryIn(store.path(), "s").empty());
}

json cardsRow(const std::string& profile, std::vector<std::pair<int, std::string>> cards) {
  json row = {{"verdict", "Fail"}, {"signals", json::array()}};
  if (!profile.empty()) row["profile"] = profile;
  row["cards"] = json::array();
  for (const auto& [gpu, outcome] : cards) row["cards"].push_back({{"gpu_index", gpu}, {"outcome", outcome}});
  return row;
}

json plainRow(const std::string& verdict, std::vector<std::string> signals) {
  return {{"verdict", verdict}, {"signals", signals}};
}

TEST(SpecimenHistory, FaultCleared) {
  const json faulty = cardsRow("stress", {{0, "fault"}, {1, "certified"}});
  const struct {
    json earlier, later;
    bool cleared;
  } cases[] = {
      {faulty, cardsRow("diagnostic", {{0, "certified"}, {1, "certified"}}), true},
      {faulty, cardsRow("stress", {{0, "certified"}, {1, "certified"}}), true},
      {cardsRow("", {{0, "fault"}, {1, "certified"}}), cardsRow("stress", {{0, "certified"}, {1, "certified"}}), false},
      {faulty, cardsRow("diagnostic", {{0, "certified"}, {1, "certified"}, {2, "certified"}}), false},
      {faulty, cardsRow("diagnostic", {{0, "certified"}, {1, "fault"}}), false},
      {cardsRow("endurance", {{0, "fault"}}), cardsRow("stress", {{0, "certified"}}), false},
      {plainRow("Fail", {"thermal_throttle"}), plainRow("Pass", {}), true},
      {plainRow("Fail", {"thermal_throttle"}), plainRow("Pass", {"thermal_throttle"}), false},
      {plainRow("Pass", {}), plainRow("Pass", {}), false},
      {plainRow("Fail", {}), plainRow("Warning", {}), false},
      // Cards before but none after: judged by verdict and signals.
      {faulty, plainRow("Pass", {}), true},
      {plainRow("Fail", {}), cardsRow("stress", {{0, "certified"}}), true},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(faultCleared(cases[i].earlier, cases[i].later), cases[i].cleared) << "case " << i;
  }
}

}  // namespace
}  // namespace xk::specimen_history_test
