// The judgement of a run document of about 10 MB (8 cards, 40 steps of the registry, 60 metrics and
// a sample series per card and step: the record benches' document, with the keys the run writers
// give a per-GPU entry), as the run writers call it before they seal:
//
//   xk_bench --benchmark_filter=Assessment
#include <benchmark/benchmark.h>

#include <string>

#include "core/step_spec.h"
#include "judge/assessment.h"
#include "modules/module_registry.h"

namespace {

using nlohmann::json;

constexpr int kCards = 8;
constexpr int kSteps = 40;

json tenMegabyteRun() {
  json doc = {{"schema_version", "1.66"},
              {"tool", {{"name", "quenvale"}, {"version", "0.1.0"}}},
              {"run", {{"command", "collect"}, {"profile", "stress"}, {"verdict", "Pass"},
                       {"run_id", "20261216T101500Z-bench-7f3a"}}},
              {"host", {{"vendor", "NVIDIA"}, {"os", "linux"}}}};
  for (int g = 0; g < kCards; ++g) {
    doc["gpus"].push_back({{"index", g}, {"vendor", "NVIDIA"}, {"model", "card model"},
                           {"uuid", "GPU-0000-" + std::to_string(g)}, {"max_sm_mhz", 2520},
                           {"l2_cache_bytes", 67108864}, {"temp_c", 41.5 + g},
                           {"rma", {{"status", "healthy"}, {"needs_field_diag", false}, {"findings", json::array()}}}});
  }
  for (int m = 0; m < kSteps; ++m) {
    const std::vector<const xk::StepSpec*>& registered = xk::stepSpecs();
    const xk::StepSpec& spec = *registered[static_cast<std::size_t>(m) % registered.size()];
    json module = {{"module", spec.name}, {"stage", xk::stageKindName(spec.stage)}, {"seconds", 12.5 + m},
                   {"status", "Pass"}};
    for (int g = 0; g < kCards; ++g) {
      json metrics = json::object();
      for (int k = 0; k < 60; ++k) metrics["metric_" + std::to_string(k) + "_w"] = 100.0 / (k + 3) + g;
      json samples = json::array();
      for (int s = 0; s < 800; ++s) samples.push_back(250.0 + 0.37 * ((s * 7919 + g * 131 + m) % 1000) / 7.0);
      module["per_gpu"].push_back({{"gpu_index", g}, {"status", "Pass"}, {"evidence", "all words matched"},
                                   {"metrics", metrics}, {"power_samples_w", samples}});
    }
    doc["modules"].push_back(module);
  }
  return doc;
}

const json& document() {
  static const json doc = tenMegabyteRun();
  return doc;
}

// The whole judgement: run level, breakdown, every card, box and summary lines.
void BM_AssessmentOfTenMegabyteRun(benchmark::State& state) {
  const json& doc = document();
  for (auto _ : state) {
    json block = xk::buildAssessment(doc);
    benchmark::DoNotOptimize(block);
  }
  state.counters["text_bytes"] = double(doc.dump().size());
}
BENCHMARK(BM_AssessmentOfTenMegabyteRun)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
