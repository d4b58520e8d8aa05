// The soak certifies only cards its load reached, told by each card's own readings: two small cards
// each loaded and loaded together; a card whose heater never ran not certified and not counted as
// loaded; an HBM card's memory and power windows loaded; two identical cards loaded alike from the
// window's start; and a self-test result that opens with its self-test text.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/collect_command.h"
#include "core/bounded_json.h"
#include "core/inject_spec.h"
#include "modules/module_registry.h"
#include "modules/soak/soak_window_end.h"
#include "records/run_paths.h"
#include "records/cbor_document.h"
#include "tests/support/cbor_sequence.h"
#include "tests/support/run_files.h"
#include "tests/support/run_program.h"
#include "tests/support/sim_child.h"
#include "tests/support/temp_dir.h"

namespace xk {
namespace soak_load_test {
namespace {

using nlohmann::json;

// Two cards of four SMs and 1 GiB each, the second optionally with faults of its own.
std::string twoSmallCards(const std::string& second_faults = "") {
  const std::string card = R"({"vendor": "nvidia", "compute_capability": "8.9", "sm_count": 4, "vram_bytes": 1073741824)";
  return R"({"cards": [)" + card + "}, " + card + (second_faults.empty() ? "" : R"(, "faults": )" + second_faults) +
         "}]}";
}

struct Soak {
  test::ProgramRun run;
  json document;
  std::vector<json> trace;
};

// `quenvale --yes --no-upload --json <dir>/b.run.cbor burnin` on the machine, the stall watch on and
// the trace kept beside the record.
Soak burnin(const test::TempDir& dir, const std::string& machine,
            const std::map<std::string, std::optional<std::string>>& more_env = {}) {
  std::map<std::string, std::optional<std::string>> env = {
      {"XK_SIM_GPUS", dir.write("machine.json", machine)}, {"XK_DATA_DIR", dir.path()}, {"XK_SHOW_LOAD", "1"}};
  for (const auto& [name, value] : more_env) env[name] = value;
  Soak s;
  s.run = test::runProgram(
      {"--yes", "--no-upload", "--json", dir.path() + "/b.run.cbor", "--telemetry", dir.path() + "/t.cbor", "burnin"},
      env);
  s.document = parseJsonBounded(loadRunJson(dir.path() + "/b.run.cbor"));
  for (const json& item : test::decodeCborSequence(dir.path() + "/t.cbor")) s.trace.push_back(item["rec"]);
  return s;
}

// The burn-in entries of a run document, by card.
std::map<int, json> burninEntries(const json& document) {
  std::map<int, json> entries;
  for (const json& module : document["modules"]) {
    if (module.value("module", "") != "burnin") continue;
    for (const json& e : module["per_gpu"]) entries[e.value("gpu_index", -1)] = e;
  }
  return entries;
}

double metricOf(const json& entry, const std::string& name, double absent = -1) {
  const json& m = entry["metrics"];
  if (!m.contains(name)) return absent;
  const json& v = m[name];
  return v.is_object() ? v.value("v", absent) : v.get<double>();
}

// A card's block of the closing summary: from its "GPU n - " line to the next blank line.
std::string cardBlock(const std::string& out, int gpu) {
  const size_t start = out.rfind("\n  GPU " + std::to_string(gpu) + " - ");
  if (start == std::string::npos) return "";
  const size_t end = out.find("\n\n", start + 1);
  return out.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The stall watch's line of a card's window.
std::string stallLine(const std::string& err, int gpu) {
  const size_t start = err.find("[stall] gpu " + std::to_string(gpu) + " ");
  if (start == std::string::npos) return "";
  return err.substr(start, err.find('\n', start) - start);
}

// The card's own readings showed the window's load, and the step did not call the window
// under-powered. The heaters draw over half the card's limit while they run (a peak a quarter of a
// second of the card's work reaches); how much of the window they ran for is how soon the host
// refilled the card's queue, which the window does not decide, so no mean is held.
void expectLoaded(const json& entry, int gpu) {
  const double limit = metricOf(entry, "power_limit_w");
  EXPECT_GT(limit, 0) << gpu;
  EXPECT_GE(metricOf(entry, "power_w_peak"), 0.5 * limit) << gpu;
  EXPECT_GT(metricOf(entry, "utilization_pct_peak"), 0) << gpu;
  EXPECT_EQ(metricOf(entry, "window_under_powered_flag"), -1) << gpu;
}

// Two cards too small for the FP32 heater's whole buffer: the graphics load renders on one device,
// so each card heats with heaters of its own, and both are loaded, together.
TEST(SoakLoad, TwoSmallCardsAreEachLoadedAndLoadedTogether) {
  test::TempDir dir;
  const Soak s = burnin(dir, twoSmallCards());
  EXPECT_EQ(s.run.exit_code, 0) << s.run.out << s.run.err;
  EXPECT_EQ(s.document["assessment"]["box"].value("load_mode", ""), "together");
  const std::map<int, json> entries = burninEntries(s.document);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& [gpu, entry] : entries) {
    EXPECT_EQ(entry.value("status", ""), "Pass") << gpu << entry.value("evidence", "");
    expectLoaded(entry, gpu);
    EXPECT_EQ(metricOf(entry, "heater_graphics_only_flag"), -1) << gpu;
  }
  EXPECT_NE(s.run.out.find("Cards: 2, loaded together"), std::string::npos) << s.run.out;
}

// The second card's heater kernel does nothing (the card stays idle at 60 W, 0 %): that card is not
// certified (an incomplete check, exit 1), its evidence says what it drew, the build is not called
// loaded together, and the stall watch counts its window idle. The first card passes.
TEST(SoakLoad, ACardItsHeaterNeverReachedIsNotCertified) {
  test::TempDir dir;
  const Soak s = burnin(dir, twoSmallCards(R"([{"kind": "no_exec", "kernel": "aluMixKernel<false>"},
                                               {"kind": "no_exec", "kernel": "heatKernel"}])"));
  EXPECT_EQ(s.run.exit_code, 1) << s.run.out << s.run.err;
  const json& box = s.document["assessment"]["box"];
  EXPECT_EQ(box.value("outcome", ""), "incomplete");
  EXPECT_EQ(box.value("load_mode", ""), "no_load");
  EXPECT_EQ(box["culprits"], json::parse(R"([{"gpu_index": 1, "outcome": "incomplete"}])"));
  const std::map<int, json> entries = burninEntries(s.document);
  ASSERT_EQ(entries.size(), 2u) << s.run.out << s.run.err;
  const json& loaded = entries.at(0);
  EXPECT_EQ(loaded.value("status", ""), "Pass") << loaded.value("evidence", "");
  expectLoaded(loaded, 0);

  const json& idle = entries.at(1);
  EXPECT_EQ(idle.value("status", ""), "Warning");
  EXPECT_EQ(metricOf(idle, "window_under_powered_flag"), 1);
  EXPECT_EQ(metricOf(idle, "stress_incomplete_flag"), 1);
  EXPECT_NE(idle.value("evidence", "").find("the card was not loaded in the soak window: it drew 60 W on average, "
                                            "under 50 % of its 170 W limit, and its utilisation read 0 %"),
            std::string::npos)
      << idle.value("evidence", "");

  EXPECT_EQ(s.run.out.find("loaded together"), std::string::npos) << s.run.out;
  EXPECT_NE(s.run.out.find("The cards were not loaded all at once"), std::string::npos) << s.run.out;
  EXPECT_EQ(cardBlock(s.run.out, 1).find("running under load"), std::string::npos) << cardBlock(s.run.out, 1);
  EXPECT_NE(cardBlock(s.run.out, 1).find("INCOMPLETE CHECK"), std::string::npos) << cardBlock(s.run.out, 1);
  EXPECT_NE(cardBlock(s.run.out, 0).find("running under load"), std::string::npos) << cardBlock(s.run.out, 0);
  EXPECT_NE(stallLine(s.run.err, 1).find("duty 0.0000"), std::string::npos) << s.run.err;
  EXPECT_NE(stallLine(s.run.err, 0).find("duty 1.0000"), std::string::npos) << s.run.err;
}

// A soak's hot verify with a planted fault: the step fails the card, the run does not count it
// (exit 2), and its evidence opens with the self-test text, before the verify's own words.
TEST(SoakLoad, AnInjectedVerifyFaultOpensTheCardsEvidence) {
  test::TempDir dir;
  const Soak s = burnin(dir, R"({"cards": [{"vendor": "nvidia", "compute_capability": "8.9", "sm_count": 4,
                                  "vram_bytes": 1073741824}]})",
                        {{"XK_SOAK_VERIFY_INJECT", "1"}});
  EXPECT_EQ(s.run.exit_code, 2) << s.run.out << s.run.err;
  EXPECT_EQ(s.document["assessment"]["box"].value("outcome", ""), "not_tested");  // a self-test does not count
  const std::map<int, json> entries = burninEntries(s.document);
  ASSERT_EQ(entries.size(), 1u) << s.run.out << s.run.err;
  const json& entry = entries.at(0);
  EXPECT_EQ(entry.value("status", ""), "Fail");
  const std::string evidence = entry.value("evidence", "");
  EXPECT_EQ(evidence.rfind(kSelfTestBanner, 0), 0u) << evidence;
  EXPECT_NE(evidence.find("hot verify: wrong words on SM 1"), std::string::npos) << evidence;
}

// `collect` of the given profile with its burn-in step alone, on a one-card machine, in a process
// of its own: the run document and the telemetry trace written beside it.
struct CollectedBurnin {
  json document;
  std::vector<json> trace;
};

CollectedBurnin collectBurnin(const std::string& machine, const std::string& profile) {
  test::TempDir dir;
  const std::string out = dir.path() + "/out";
  const std::string store = dir.path() + "/store";
  const bool ran = test::inSimChild(dir.write("machine.json", machine), [&] {
    ::setenv("XK_DATA_DIR", store.c_str(), 1);
    CliOptions options;
    options.yes = options.no_upload = options.no_upload_by_flag = true;
    CollectServices services;
    services.lookup = [](const std::string& step, Vendor vendor) -> std::unique_ptr<ITestModule> {
      return step == "burnin" ? lookupModule(step, vendor) : nullptr;
    };
    runCollect(options, profile, out, "", 0, 0, CollectOptions{}, services);
    return true;
  });
  EXPECT_TRUE(ran);
  CollectedBurnin c;
  const std::string run = test::runFileIn(out);
  if (run.empty()) return c;
  c.document = parseJsonBounded(loadRunJson(run));
  const std::string stem = run.substr(0, run.size() - std::string(kRunFileSuffix).size());
  for (const json& item : test::decodeCborSequence(stem + kTelemetrySuffix)) c.trace.push_back(item["rec"]);
  return c;
}

// The samples of card 0 inside the window named `window`, in the window's own seconds.
std::vector<json> windowSamples(const std::vector<json>& trace, const std::string& window) {
  std::vector<json> samples;
  bool open = false;
  for (const json& rec : trace) {
    if (rec.value("rec", "") == "mark" && rec.value("name", "") == window)
      open = rec.value("kind", "") == "window_open";
    else if (open && rec.value("rec", "") == "sample" && rec.value("gpu_index", -1) == 0)
      samples.push_back(rec);
  }
  return samples;
}

// An HBM card of 1 GiB under the stress profile: the power window's FP32 load draws the card's
// power, the memory window loads the card, and the step passes. The memory window runs its planned
// 8 s of the machine's clock, or ends on the plateau its detector finds in the memory temperatures it
// read: then at the first reading the detector fires on (its last), and only once every reading of the
// plateau's window showed the card busy. How fast the memory heats depends on how much of the
// machine's time the host kept the card fed, which the window does not decide. The card holds its
// memory as pattern ranges, as the short form's cards do: the windows' load is the subject, not the
// words of its buffers.
TEST(SoakLoad, AnHbmCardsMemoryAndPowerWindowsLoadIt) {
  const CollectedBurnin run = collectBurnin(
      R"({"cards": [{"vendor": "nvidia", "compute_capability": "9.0", "sm_count": 4, "vram_type": "HBM3",
          "mem_bus_bits": 5120, "memory_gbps": 3000, "vram_bytes": 1073741824, "memory": "ranges"}]})",
      "stress");
  const json& document = run.document;
  const std::map<int, json> entries = burninEntries(document);
  ASSERT_EQ(entries.size(), 1u);
  const json& card = entries.at(0);
  EXPECT_EQ(card.value("status", ""), "Pass") << card.value("evidence", "");
  EXPECT_EQ(document["run"]["verdict"], "Pass");
  EXPECT_GE(metricOf(card, "power_window_power_w_peak"), 0.5 * metricOf(card, "power_limit_w"));
  EXPECT_GT(metricOf(card, "power_window_fp32_work_tflop"), 0);
  EXPECT_EQ(metricOf(card, "memory_window_load_observed_flag"), 1);
  EXPECT_EQ(metricOf(card, "window_under_powered_flag"), -1);

  constexpr double kPlannedS = 8;  // the scaled adaptive window's plan
  const double scale = document["run"]["work_scale"].value("scale", 0.0);
  ASSERT_GT(scale, 0);
  ASSERT_LT(scale, 1);
  const std::vector<json> samples = windowSamples(run.trace, "memory");
  ASSERT_FALSE(samples.empty());
  const PlateauTimes times = plateauTimes(scale, 0);
  SoakWindowDetectors detectors(3, false, times);
  SoakWindowEnd end = SoakWindowEnd::planned(kPlannedS, 0, 0);
  size_t fired_at = samples.size();
  for (size_t i = 0; i < samples.size() && fired_at == samples.size(); ++i) {
    PlateauReadings r;
    r.memory_read = samples[i].contains("mem_temp_c");
    r.memory_c = samples[i].value("mem_temp_c", 0.0);
    detectors.addSample(samples[i].value("t_seconds", 0.0), r, end);
    if (detectors.plateau_fired) fired_at = i;
  }
  const double window_s = metricOf(card, "memory_window_s");
  if (fired_at == samples.size()) {
    EXPECT_GE(window_s, kPlannedS);
    return;
  }
  const double plateau_s = detectors.plateau_at_s;
  EXPECT_EQ(fired_at + 1, samples.size()) << "the window went on past its plateau at " << plateau_s << " s";
  EXPECT_GE(window_s, plateau_s);
  EXPECT_LT(window_s, kPlannedS);
  for (const json& s : samples) {
    if (s.value("t_seconds", 0.0) < plateau_s - times.window_s) continue;
    EXPECT_GT(s.value("util_pct", 0.0), 0) << "a plateau of an idle card at " << s.value("t_seconds", 0.0) << " s";
  }
}

// The first sample of each card at or after `from_s` of the window named `window`: its power.
std::map<int, double> powerFrom(const std::vector<json>& trace, const std::string& window, double from_s) {
  std::map<int, double> power;
  bool open = false;
  for (const json& rec : trace) {
    if (rec.value("rec", "") == "mark" && rec.value("name", "") == window)
      open = rec.value("kind", "") == "window_open";
    if (!open || rec.value("rec", "") != "sample" || rec.value("t_seconds", 0.0) < from_s) continue;
    const int gpu = rec.value("gpu_index", -1);
    if (!power.count(gpu)) power[gpu] = rec.value("power_w", 0.0);
  }
  return power;
}

// Two identical cards of the short form: the same heaters on both, and both drawing over half of
// their limit half a second into the window, in the machine's clock.
TEST(SoakLoad, IdenticalCardsAreLoadedAlikeFromTheWindowsStart) {
  test::TempDir dir;
  const Soak s = burnin(dir, "", {{"XK_SIM_GPUS", "nvidia:2"}});
  EXPECT_EQ(s.run.exit_code, 0) << s.run.out << s.run.err;
  const std::map<int, json> entries = burninEntries(s.document);
  ASSERT_EQ(entries.size(), 2u);
  for (const auto& [gpu, entry] : entries) {
    EXPECT_EQ(entry.value("status", ""), "Pass") << gpu << entry.value("evidence", "");
    expectLoaded(entry, gpu);
    EXPECT_EQ(metricOf(entry, "heater_graphics_only_flag"), -1) << gpu;
    EXPECT_EQ(metricOf(entry, "heat_headroom_autofill_flag"), -1) << gpu;
    EXPECT_EQ(metricOf(entry, "heater_mma_recipe_code"), metricOf(entries.at(0), "heater_mma_recipe_code")) << gpu;
  }
  const std::map<int, double> early = powerFrom(s.trace, "power + hotspot temp", 0.5);
  ASSERT_EQ(early.size(), 2u);
  for (const auto& [gpu, watts] : early)
    EXPECT_GT(watts, 0.5 * metricOf(entries.at(gpu), "power_limit_w")) << gpu;
}

}  // namespace
}  // namespace soak_load_test
}  // namespace xk
