// Sealing and writing a run document of about 10 MB of canonical text (8 cards, 40 steps, metrics
// and sample series per card), side by side with SHA-256 over the same canonical bytes:
//
//   xk_bench --benchmark_filter=RunDocument
//
// Every case reports bytes per second over the canonical text, so the rates compare directly.
#include <benchmark/benchmark.h>

#include <string>

#include "core/sha256.h"
#include "records/cbor_document.h"
#include "records/integrity/canonical_form.h"
#include "records/integrity/integrity.h"

namespace {

using nlohmann::json;

json tenMegabyteDocument() {
  json doc = {{"schema_version", "1.66"},
              {"tool", {{"name", "quenvale"}, {"version", "0.1.0"}}},
              {"run", {{"command", "collect"}, {"verdict", "pass"}, {"run_id", "20261216T101500Z-bench-7f3a"}}}};
  constexpr int kCards = 8;
  for (int g = 0; g < kCards; ++g) {
    doc["gpus"].push_back({{"index", g}, {"model", "card model"}, {"uuid", "GPU-0000-" + std::to_string(g)},
                           {"max_sm_mhz", 2520}, {"l2_cache_bytes", 67108864}, {"temp_c", 41.5 + g}});
  }
  for (int m = 0; m < 40; ++m) {
    json module = {{"module", "step-" + std::to_string(m)}, {"stage", "stress"}, {"seconds", 12.5 + m}};
    for (int g = 0; g < kCards; ++g) {
      json metrics = json::object();
      for (int k = 0; k < 60; ++k) metrics["metric_" + std::to_string(k) + "_w"] = 100.0 / (k + 3) + g;
      json samples = json::array();
      for (int s = 0; s < 800; ++s) samples.push_back(250.0 + 0.37 * ((s * 7919 + g * 131 + m) % 1000) / 7.0);
      module["per_gpu"].push_back({{"gpu", g}, {"status", 0}, {"evidence", "all words matched"},
                                   {"metrics", metrics}, {"power_samples_w", samples}});
    }
    doc["modules"].push_back(module);
  }
  xk::sealRunDocument(doc, false);
  return doc;
}

const json& document() {
  static const json doc = tenMegabyteDocument();
  return doc;
}

int64_t canonicalBytes() {
  static const int64_t size = int64_t(xk::canonicalText(document(), xk::kCanonV3).size());
  return size;
}

void report(benchmark::State& state) {
  state.SetBytesProcessed(int64_t(state.iterations()) * canonicalBytes());
  state.counters["canonical_bytes"] = double(canonicalBytes());
}

// SHA-256 of the canonical text alone: the floor the seal is measured against.
void BM_RunDocumentSha256(benchmark::State& state) {
  const std::string text = xk::canonicalText(document(), xk::kCanonV3);
  for (auto _ : state) benchmark::DoNotOptimize(xk::sha256(text));
  report(state);
}
BENCHMARK(BM_RunDocumentSha256)->Unit(benchmark::kMillisecond)->UseRealTime();

// The seal: canonical text streamed into the hash, the "integrity" member replaced.
void BM_RunDocumentSeal(benchmark::State& state) {
  json doc = document();
  for (auto _ : state) {
    xk::sealRunDocument(doc, false);
    benchmark::DoNotOptimize(doc);
  }
  report(state);
}
BENCHMARK(BM_RunDocumentSeal)->Unit(benchmark::kMillisecond)->UseRealTime();

// The full write path of a built document: seal, then the CBOR bytes of the run file.
void BM_RunDocumentWritePath(benchmark::State& state) {
  json doc = document();
  for (auto _ : state) {
    xk::sealRunDocument(doc, false);
    std::string bytes = xk::documentToCbor(doc);
    benchmark::DoNotOptimize(bytes);
  }
  report(state);
}
BENCHMARK(BM_RunDocumentWritePath)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same through the JSON text (dump, parse again, encode): what the direct encoding saves.
void BM_RunDocumentWritePathThroughText(benchmark::State& state) {
  json doc = document();
  for (auto _ : state) {
    xk::sealRunDocument(doc, false);
    std::string bytes = xk::jsonToCbor(doc.dump(2, ' ', false));
    benchmark::DoNotOptimize(bytes);
  }
  report(state);
}
BENCHMARK(BM_RunDocumentWritePathThroughText)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
