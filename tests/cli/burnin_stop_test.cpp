// The operator's first stop of a `burnin` on a simulated card, as a user sends it: the soak ends
// within about 10 s of it on every path (NVIDIA and AMD, in the heating window and in its hot tail)
// and the record keeps what the soak measured until then.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "core/bounded_json.h"
#include "records/cbor_document.h"
#include "tests/support/build_paths.h"
#include "tests/support/cbor_sequence.h"
#include "tests/support/host_rate_share.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace burnin_stop_test {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Whether the telemetry stream at `path` comes to hold the mark `kind` while the program runs.
// A mark's kind is a CBOR text string, so it stands in the file's bytes as written.
bool markWritten(const test::StartedProgram& program, const std::string& path, const std::string& kind) {
  return program.waitUntil([&] {
    std::ifstream in(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.find(kind) != std::string::npos;
  });
}

// How long the exact FP16 check beside the heater ran, as the card's evidence says ("n=1024, 1 of 9
// call(s) ran in 33.7 s"): the worker's whole time, the call in flight at the stop included; 0 when
// it never ran. A stop in the hot tail waits for the call in flight (a kernel is not cut short): on a
// real card that is milliseconds, on a simulated one the host's own work, which the sanitizers on a
// busy host stretch to tens of seconds. That call may be the first one and last longer than those
// before it, so the bound is the worker's time, not a call's mean.
// The wall-clock times (milliseconds since the epoch) of the soak's first window_open mark and its
// last window_close mark, as its trace holds them; 0 where there is none.
struct WindowMarks {
  int64_t first_open_ms = 0;
  int64_t last_close_ms = 0;
};
WindowMarks windowMarks(const std::string& trace) {
  WindowMarks marks;
  for (const json& item : test::decodeCborSequence(trace)) {
    const json& rec = item["rec"];
    if (rec.value("rec", "") != "mark") continue;
    const std::string kind = rec.value("kind", "");
    if (kind == "window_open" && marks.first_open_ms == 0) marks.first_open_ms = rec["t_unix_ms"].get<int64_t>();
    if (kind == "window_close") marks.last_close_ms = rec["t_unix_ms"].get<int64_t>();
  }
  return marks;
}

double exactCheckSeconds(const json& card) {
  const std::string evidence = card.value("evidence", "");
  const size_t at = evidence.find(" n=");
  double seconds = 0;
  if (at == std::string::npos ||
      std::sscanf(evidence.c_str() + at, " n=%*d, %*d of %*d call(s) ran in %lf", &seconds) != 1)
    return 0;
  return seconds;
}

TEST(BurninStop, TheFirstStopEndsTheSoakWithinAboutTenSecondsAndKeepsWhatItMeasured) {
  const struct {
    const char* name;
    const char* machine;  // XK_SIM_GPUS, or a machine description
    const char* mark;     // the trace mark after which the stop is sent
    double after_mark_s;  // and how long after it
    const char* failure;  // what the card's failure says of the stop; null: the tail's verdict stands
    const char* evidence;  // what the card's evidence keeps of the hot tail; null: nothing asked
  } cases[] = {
      {"an NVIDIA card's heating window", "nvidia:1", "window_open", 2,
       "hot correctness verify reached 0 of ", nullptr},
      {"an NVIDIA card's hot tail", "nvidia:1", "hot_exact_open", 0.5, nullptr,
       "exact FP16 check beside the heater: class "},
      {"an AMD card's heating window", "amd:1", "window_open", 2,
       "hot correctness verify did not run: the operator stopped the run before it", nullptr},
      // The tail's read first fills a quarter of the free memory, in the simulated card's host memory:
      // a card of 4 GiB keeps that fill (which no stop can cut short) to a second on a loaded host.
      {"an AMD card's hot tail", R"({"cards": [{"vendor": "amd", "vram_bytes": 4294967296}]})", "measure_tail", 0.2,
       nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const double share_before = test::hostRateShare();
    test::TempDir dir;
    const std::string record = dir.path() + "/b.run.cbor";
    const std::string trace = dir.path() + "/t.cbor";
    test::StartedProgram burnin({"--yes", "--no-upload", "--json", record, "--telemetry", trace, "burnin", "10"},
                                {{"XK_SIM_GPUS", c.machine[0] == '{' ? dir.write("machine.json", c.machine) : c.machine}, {"XK_DATA_DIR", dir.path() + "/store"},
                                 {"XK_VENDOR", std::nullopt}, {"XK_SERVER_URL", std::nullopt}});
    ASSERT_TRUE(markWritten(burnin, trace, c.mark)) << burnin.out();
    std::this_thread::sleep_for(std::chrono::duration<double>(c.after_mark_s));
    const auto stopped_at = std::chrono::system_clock::now();
    ::kill(burnin.pid(), SIGINT);
    const test::ProgramRun r = burnin.finish();
    const double exit_s = std::chrono::duration<double>(std::chrono::system_clock::now() - stopped_at).count();
    // The soak ends where its window closes; what the program does after it (the record, the
    // report) is not the soak.
    const WindowMarks marks = windowMarks(trace);
    ASSERT_GT(marks.last_close_ms, 0) << r.out << r.err;
    const double took_s = static_cast<double>(marks.last_close_ms) / 1e3 -
                          std::chrono::duration<double>(stopped_at.time_since_epoch()).count();
    EXPECT_EQ(r.exit_code, 3) << r.out << r.err;
    EXPECT_NE(r.err.find("stopping -- finishing the step in flight"), std::string::npos) << r.err;

    const json doc = parseJsonBounded(loadRunJson(record));
    ASSERT_TRUE(doc.is_object()) << r.out;
    EXPECT_EQ(doc["run"]["verdict"], "Inconclusive");
    EXPECT_EQ(doc["run"]["partial"]["incomplete"], true);
    EXPECT_EQ(doc["run"]["partial"]["workers"][0]["disposition"], "operator_stop");
    ASSERT_EQ(doc["modules"].size(), 1u);
    EXPECT_EQ(doc["modules"][0]["module"], "burnin");
    const json& card = doc["modules"][0]["per_gpu"][0];
    // About 10 s of the simulated machine's time, which passes as the host's while the host keeps
    // up and stands still while it emulates the card's work: so at the pace this soak's windows
    // kept, their wall-clock time over the seconds they ran on the machine's clock (the host's
    // delays in this very run, the work drained after the stop included). Also held to the
    // host's delays the perf step's own timing of a simulated card reads (the lower of a probe
    // just before the run and one just after it: a host's stall may end before the probe after)
    // and, under the sanitizers, three times the host's own work, as every test's limit there;
    // counted from the end of the exact check's call in flight, if any.
    const double share = std::max(std::min(share_before, test::hostRateShare()), 0.05);
    const double in_flight_s = exactCheckSeconds(card);
    const double ran_s = card["metrics"]["soak_s_sum"].get<double>();
    const double wall_s = static_cast<double>(marks.last_close_ms - marks.first_open_ms) / 1e3;
    const double pace = marks.first_open_ms > 0 && ran_s > 0 ? std::max(1.0, wall_s / ran_s) : 1.0;
    const double bound_s = (test::libraryUnderAddressSanitizer() ? 30 : 10) * pace / share + in_flight_s;
    EXPECT_LE(took_s, bound_s) << "the host's share " << share << ", the windows' pace " << pace
                               << " (wall over the machine's seconds), the exact check's time " << in_flight_s
                               << " s, the program's end " << exit_s << " s after the stop\n" << r.out << r.err;
    EXPECT_GT(card["metrics"]["soak_s_sum"].get<double>(), 0) << card.dump();
    EXPECT_GT(card["metrics"]["power_w_peak"].get<double>(), 0) << card.dump();
    if (c.failure != nullptr) {
      EXPECT_EQ(card["status"], "Inconclusive") << card.dump();
      const std::string failure = card["failure"].value("context", "");
      EXPECT_NE(failure.find(c.failure), std::string::npos) << failure;
      EXPECT_NE(failure.find("the operator stopped the run"), std::string::npos) << failure;
      EXPECT_EQ(card["failure"]["kind"], "inconclusive") << card.dump();
    }
    if (c.evidence != nullptr) {
      EXPECT_NE(card["evidence"].get<std::string>().find(c.evidence), std::string::npos) << card.dump();
    }
  }
}

}  // namespace
}  // namespace burnin_stop_test
}  // namespace xk
