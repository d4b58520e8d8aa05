// The localiser's counter session end to end: `quenvale vram` on simulated cards whose driver
// serves a range profiler, the stand-in profiler (tests/modules/memory/fake_cupti) counting the
// probe's reads with the cards' DRAM read counters; and the stand-in holding a caller to the
// headers' records and order.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/bounded_json.h"
#include "core/platform_utils.h"
#include "modules/memory/probe_metrics.h"
#include "records/cbor_document.h"
#include "tests/support/build_paths.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk::cupti_session_test {
namespace {

using nlohmann::json;

struct SessionRun {
  test::ProgramRun program;
  json cards;                      // the step's per_gpu list
  std::vector<std::string> calls;  // the stand-in's log: one line per call or refusal
};

// Two cards of 128 MiB over eight partitions, each with two stuck cells 4 KiB apart: two
// partitions. The cards' driver serves the profiler, found through the library path. Their memory is
// held as pattern ranges, as the short form's cards hold it: the sessions and the partitions they
// count are these tests' subject, and the sweep before them filled and compared each dense card word
// by word, most of their time.
SessionRun runSession(const std::string& script) {
  test::TempDir dir;
  const std::string card = R"({"vendor": "nvidia", "vram_bytes": 134217728, "free_bytes": 134217728, "memory": "ranges",
      "memory_gbps": 2, "host_gbps": 0.4, "faults": [
      {"kind": "stuck_bit", "address": 1048576, "bit": 3, "value": 1},
      {"kind": "stuck_bit", "address": 1052672, "bit": 3, "value": 1}]})";
  const std::string machine = dir.write(
      "machine.json", R"({"clock_scale": 100, "driver": {"profiler": true}, "cards": [)" + card + ", " + card + "]}");
  const std::string log = dir.path() + "/profiler.log";
  const std::string out = dir.path() + "/v.cbor";
  SessionRun run;
  run.program = test::runProgram({"--yes", "--no-upload", "--json", out, "vram"},
                                 {{"XK_SIM_GPUS", machine},
                                  {"XK_DATA_DIR", dir.path() + "/store"},
                                  {"LD_LIBRARY_PATH", std::string(XK_FAKE_CUPTI_DIR)},
                                  {"XK_FAKE_CUPTI_LOG", log},
                                  {"XK_FAKE_CUPTI_SCRIPT", dir.write("script.json", script)}},
                                 dir.path());
  json doc = parseJsonBounded(loadRunJson(out));
  if (doc.is_object()) run.cards = doc["modules"][0]["per_gpu"];
  std::ifstream in(log);
  for (std::string line; std::getline(in, line);) run.calls.push_back(line);
  return run;
}

long count(const std::vector<std::string>& calls, const std::string& entry) {
  long n = 0;
  for (const std::string& c : calls) n += c == entry ? 1 : 0;
  return n;
}

std::string refusals(const std::vector<std::string>& calls) {
  std::string all;
  for (const std::string& c : calls) {
    if (c.rfind("refused ", 0) == 0) all += c + "; ";
  }
  return all;
}

bool standInHere() { return counterSessionBuilt(); }

// The same partitions, line and fault class as the partition model gives, counted through the
// session: per card one calibration and one pair probe, each in a session of its own, the two
// cards one after the other; a configuration of two passes replays each probe twice.
TEST(CuptiSession, StuckCellsInTwoPartitionsOnTwoCards) {
  if (!standInHere()) GTEST_SKIP() << "built without the profiler headers";
  struct Case {
    const char* script;
    long passes;  // of all four probes
  };
  for (const Case& c : {Case{"{}", 4}, Case{R"({"passes": 2})", 8}}) {
    SessionRun run = runSession(c.script);
    EXPECT_EQ(run.program.exit_code, 2) << c.script << run.program.err;
    ASSERT_EQ(run.cards.size(), 2u) << c.script << run.program.err;
    for (const json& card : run.cards) {
      const json& m = card["metrics"];
      // The card's evidence says why a figure is missing: a residency screen that voided the
      // class, a pass that was not credible.
      const std::string evidence = card.value("evidence", "");
      EXPECT_EQ(m["vram_partitions_n_count"], 8) << c.script << ": " << evidence;
      EXPECT_EQ(m["vram_bad_partitions_n_count"], 2) << c.script << ": " << evidence;
      EXPECT_EQ(m["vram_fault_class_code"], 2) << c.script << ": " << evidence;
      EXPECT_NE(evidence.find("vram-localize: sample of 2 bad cells -> 2 of 8 memory partition(s) "
                              "(one-address concentration 100%)"),
                std::string::npos)
          << c.script << ": " << evidence;
    }
    EXPECT_EQ(refusals(run.calls), "") << c.script;
    EXPECT_EQ(count(run.calls, "cuptiProfilerInitialize"), 2) << c.script;
    EXPECT_EQ(count(run.calls, "cuptiProfilerDeInitialize"), 2) << c.script;
    EXPECT_EQ(count(run.calls, "cuptiProfilerBeginSession"), 4) << c.script;
    EXPECT_EQ(count(run.calls, "cuptiProfilerEndSession"), 4) << c.script;
    EXPECT_EQ(count(run.calls, "cuptiProfilerBeginPass"), c.passes) << c.script;
    EXPECT_EQ(count(run.calls, "NVPW_MetricsEvaluator_EvaluateToGpuValues"), 12) << c.script;
  }
}

// A failure anywhere in the session: both cards say why (the second one was not held up by what
// the first left open), the profiler's sessions all ended, nothing was refused.
TEST(CuptiSession, EveryFailureEndsTheSession) {
  if (!standInHere()) GTEST_SKIP() << "built without the profiler headers";
  struct Case {
    const char* script;
    const char* note;
  };
  const Case cases[] = {
      {R"({"fail": {"cuptiProfilerInitialize": 35}})",
       "GPU performance counters are disabled -- enable them (the driver's profiling permission: "
       "NVreg_RestrictProfilingToAdminUsers=0) or run elevated"},
      {R"({"fail": {"cuptiProfilerPushRange": 999}})", "cuptiProfilerPushRange(&pu): CUPTI_ERROR_UNKNOWN"},
      {R"({"chip": "XX999"})", "NVPW_CUDA_MetricsEvaluator_CalculateScratchBufferSize(&sz)"},
      {R"({"passes": 5})", "NVPW_RawMetricsConfig_EndPassGroup(&eg)"},
      {R"({"ranges": 2})", "the counter data holds 2 range(s), the probe 1"},
  };
  for (const Case& c : cases) {
    SessionRun run = runSession(c.script);
    ASSERT_EQ(run.cards.size(), 2u) << c.script << run.program.err;
    for (const json& card : run.cards) {
      EXPECT_NE(card.value("evidence", "").find(std::string("vram-localize unavailable (") + c.note + ") "),
                std::string::npos)
          << c.script << ": " << card.value("evidence", "");
      EXPECT_FALSE(card["metrics"].contains("vram_partitions_n_count")) << c.script;
    }
    EXPECT_EQ(refusals(run.calls), "") << c.script;
    EXPECT_EQ(count(run.calls, "cuptiProfilerBeginSession"), count(run.calls, "cuptiProfilerEndSession")) << c.script;
    EXPECT_EQ(count(run.calls, "cuptiProfilerSetConfig"), count(run.calls, "cuptiProfilerUnsetConfig")) << c.script;
    const long inits = count(run.calls, "cuptiProfilerInitialize");
    const bool init_fails = std::string(c.script).find("cuptiProfilerInitialize") != std::string::npos;
    EXPECT_EQ(count(run.calls, "cuptiProfilerDeInitialize"), init_fails ? 0 : inits) << c.script;
  }
}

// The stand-in refuses a record shorter than the header's and a call out of the profiler's order,
// so a wrong record fails the test rather than a driver.
TEST(CuptiSession, TheStandInRefusesAShortRecordAndAWrongOrder) {
  if (!standInHere()) GTEST_SKIP() << "built without the profiler headers";
  // The header's record of cuptiProfilerInitialize and of cuptiProfilerEndSession: its size, a
  // private pointer (and a context).
  struct Plain {
    size_t structSize;
    void* pPriv;
    void* ctx;
  };
  using Fn = int (*)(Plain*);
  const std::string lib = XK_FAKE_CUPTI;
  ASSERT_TRUE(loadLibrary(lib));
  auto initialize = reinterpret_cast<Fn>(librarySymbol(lib, "cuptiProfilerInitialize"));
  auto end_session = reinterpret_cast<Fn>(librarySymbol(lib, "cuptiProfilerEndSession"));
  ASSERT_NE(initialize, nullptr);
  ASSERT_NE(end_session, nullptr);
  constexpr int kInvalidParameter = 1;
  constexpr int kInvalidOperation = 7;
  Plain short_record{sizeof(size_t), nullptr, nullptr};
  EXPECT_EQ(initialize(&short_record), kInvalidParameter);
  Plain end{3 * sizeof(void*), nullptr, nullptr};
  EXPECT_EQ(end_session(&end), kInvalidOperation);
  Plain whole{2 * sizeof(void*), nullptr, nullptr};
  EXPECT_EQ(initialize(&whole), 0);
}

}  // namespace
}  // namespace xk::cupti_session_test
