// `analyze` over a fleet folder of distinct run records (varied models, tool versions, profiles and
// card counts, a few slow cards), on one thread and on eight, through the program's own entry
// point; the report goes to /dev/null:
//
//   xk_bench --benchmark_filter=AnalyzeFleet
//
// The fleet is written once under the temporary directory and removed at exit: 10,000 records, or
// XK_BENCH_FLEET_RECORDS of them (100000 for the fleet of a large site). With XK_BENCH_FLEET_DIR it
// is written into that folder and kept, for timing whole `quenvale analyze` runs over it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <unistd.h>

#include "cli/analyze_command.h"
#include "records/cbor_document.h"

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

int fleetRecords() {
  const char* v = std::getenv("XK_BENCH_FLEET_RECORDS");
  const int n = v ? std::atoi(v) : 0;
  return n > 0 ? n : 10000;
}

// One record of about the size a diagnostic collect of one or two cards leaves: ten steps, each
// with a dozen metrics per card, some of them fleet metrics.
json fleetRecord(int r) {
  static const char* kModels[] = {"RTX 4090", "RTX 4080", "RTX 3090", "A100-SXM4-80GB", "Radeon RX 7900 XTX"};
  static const char* kVersions[] = {"0.9.2", "1.0.0", "1.0.1"};
  static const char* kSteps[] = {"perf", "bandwidth", "gemm", "vram", "burnin", "sm-check", "sparse", "silicon",
                                 "interconnect", "codec"};
  static const char* kMetrics[] = {"gemm_tflops_best_of_fp16", "gemm_tflops_best_of_fp32", "gemm_tflops_best_of_fp64",
                                   "power_w_mean", "temp_c_max", "sm_clock_mhz_mean"};
  json doc = {{"schema_version", "1.66"},
              {"host", {{"os", r % 13 == 0 ? "windows" : "linux"}, {"cpu", "bench host"}}},
              {"tool", {{"name", "quenvale"}, {"version", kVersions[r % 3]}}},
              {"run", {{"profile", r % 4 ? "diagnostic" : "stress"}, {"run_id", "fleet-" + std::to_string(r)},
                       {"generated_at_unix_ms", 1766000000000 + int64_t(r) * 60000}}}};
  const int cards = 1 + (r % 3 == 0);
  for (int g = 0; g < cards; ++g) {
    doc["gpus"].push_back({{"index", g}, {"model", kModels[(r / 7 + g) % 5]},
                           {"uuid", "GPU-" + std::to_string(r) + "-" + std::to_string(g)}, {"vram_bytes", 25769803776}});
  }
  for (int m = 0; m < 10; ++m) {
    json module = {{"module", kSteps[m]}, {"stage", "diagnostic"}, {"seconds", 12.5 + m}, {"status", 0}};
    for (int g = 0; g < cards; ++g) {
      const double slow = (r * 31 + g) % 997 == 0 ? 0.6 : 1.0;
      json metrics = json::object();
      for (int k = 0; k < 12; ++k) {
        const std::string name = k < 6 ? kMetrics[k] : "step_metric_" + std::to_string(k) + "_count";
        metrics[name] = slow * (100.0 + k * 10 + ((r * 7919 + k) % 1000) / 400.0);
      }
      module["per_gpu"].push_back({{"gpu_index", g}, {"status", 0}, {"evidence", "all words matched"}, {"metrics", metrics}});
    }
    doc["modules"].push_back(module);
  }
  return doc;
}

class Fleet {
 public:
  Fleet() {
    const char* keep = std::getenv("XK_BENCH_FLEET_DIR");
    m_keep = keep != nullptr && *keep != '\0';
    m_dir = m_keep ? std::string(keep) : (fs::temp_directory_path() / ("xk-analyze-fleet-" + std::to_string(::getpid()))).string();
    fs::create_directories(m_dir);
    for (int r = 0, n = fleetRecords(); r < n; ++r) {
      const std::string bytes = xk::documentToCbor(fleetRecord(r));
      std::ofstream(m_dir + "/r" + std::to_string(r) + ".run.cbor", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
    }
  }
  ~Fleet() {
    std::error_code ec;
    if (!m_keep) fs::remove_all(m_dir, ec);
  }
  const std::string& dir() const { return m_dir; }

 private:
  std::string m_dir;
  bool m_keep = false;
};

const Fleet& fleet() {
  static const Fleet f;
  return f;
}

void BM_AnalyzeFleet(benchmark::State& state) {
  const std::string& dir = fleet().dir();
  std::FILE* sink = std::fopen("/dev/null", "w");
  for (auto _ : state) benchmark::DoNotOptimize(xk::analyzeFolder(dir, int(state.range(0)), sink, sink));
  std::fclose(sink);
  state.counters["records"] = double(fleetRecords());
  state.SetItemsProcessed(int64_t(state.iterations()) * fleetRecords());
}
BENCHMARK(BM_AnalyzeFleet)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
