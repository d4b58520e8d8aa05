// Canonical hash of a run document of realistic size: 4 cards, 30 steps with 60 metrics per card.
#include <benchmark/benchmark.h>

#include "records/integrity/canonical_form.h"

namespace {

using nlohmann::json;

json realisticDocument() {
  json doc = {{"schema_version", "1.66"}, {"tool", {{"name", "quenvale"}, {"version", "0.1.0"}}}};
  for (int g = 0; g < 4; ++g) {
    doc["gpus"].push_back({{"index", g}, {"model", "card model"}, {"uuid", "GPU-0000-" + std::to_string(g)},
                           {"max_sm_mhz", 2520}, {"l2_cache_bytes", 67108864}});
  }
  for (int m = 0; m < 30; ++m) {
    json module = {{"module", "step-" + std::to_string(m)}, {"stage", "stress"}, {"seconds", 12.5 + m}};
    for (int g = 0; g < 4; ++g) {
      json metrics = json::object();
      for (int k = 0; k < 60; ++k) {
        metrics["metric_" + std::to_string(k) + "_w"] = 100.0 / (k + 3) + g;
      }
      metrics["series_s"] = {{"v", 1.25}, {"n", 40}, {"sd", 0.03}, {"w", {1.2, 1.3, 1.25, 1.24}}};
      module["per_gpu"].push_back({{"gpu", g}, {"status", 0}, {"evidence", "all words matched"},
                                   {"metrics", metrics}});
    }
    doc["modules"].push_back(module);
  }
  return doc;
}

void BM_CanonicalHashV3(benchmark::State& state) {
  const json doc = realisticDocument();
  for (auto _ : state) benchmark::DoNotOptimize(xk::canonicalHash(doc, xk::kCanonV3));
  state.counters["canonical_bytes"] = double(xk::canonicalText(doc, xk::kCanonV3).size());
}
BENCHMARK(BM_CanonicalHashV3)->Unit(benchmark::kMillisecond);

void BM_CanonicalHashV2(benchmark::State& state) {
  const json doc = realisticDocument();
  for (auto _ : state) benchmark::DoNotOptimize(xk::canonicalHash(doc, xk::kCanonV2));
}
BENCHMARK(BM_CanonicalHashV2)->Unit(benchmark::kMillisecond);

}  // namespace
