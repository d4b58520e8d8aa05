// `quenvale --json <file> sparse` on a simulated machine, as a user runs it.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::sparse_command_test {
namespace {

using nlohmann::json;

// An Ampere card with 4 SMs and a Turing card: the first runs one tile per block on 128 blocks,
// the second has no sparse tensor cores.
TEST(SparseCommand, AmpereCardPassesAndTuringCardIsInconclusive) {
  test::TempDir dir;
  const std::string machine = dir.write(
      "machine.json",
      R"({"cards": [{"vendor": "nvidia", "sm_count": 4, "compute_capability": "8.6"},
                    {"vendor": "nvidia", "sm_count": 4, "compute_capability": "7.5"}]})");
  const std::string out = dir.path() + "/s.cbor";
  test::ProgramRun r = test::runProgram({"--json", out, "sparse"},
                                        {{"XK_SIM_GPUS", machine}, {"XK_DATA_DIR", dir.path() + "/store"}});
  EXPECT_NE(r.out.find("GPU 0 - Simulated NVIDIA GPU\n  sparse MMA    m16n8k64 INT8; 128 MMAs checked; 0 mismatches\n"),
            std::string::npos)
      << r.out << r.err;
  EXPECT_NE(r.out.find("GPU 1 - Simulated NVIDIA GPU\n  error: 2:4 sparse tensor cores need compute capability"),
            std::string::npos)
      << r.out << r.err;

  json doc = parseJsonBounded(loadRunJson(out));
  ASSERT_TRUE(doc.is_object());
  const json& module = doc["modules"][0];
  EXPECT_EQ(module["module"], "sparse");
  ASSERT_EQ(module["per_gpu"].size(), 2u);
  const json& ampere = module["per_gpu"][0]["metrics"];
  EXPECT_EQ(ampere["sparsity_warps_count"], 128);
  EXPECT_EQ(ampere["sparsity_first_answer_words_count"], 16384);
  EXPECT_EQ(ampere["sparsity_mismatches_count"], 0);
  EXPECT_EQ(ampere["sparsity_first_answer_wrong_words_count"], 0);
  const json& turing = module["per_gpu"][1];
  EXPECT_FALSE(turing["metrics"].contains("sparsity_warps_count"));
  EXPECT_NE(turing.dump().find("2:4 sparse tensor cores need compute capability >= 8.0 (Ampere)"), std::string::npos)
      << turing.dump();
}

}  // namespace
}  // namespace xk::sparse_command_test
