// A scripted stand-in for the AMD display driver's interface behind the bridge's thin layer: the
// GPUs, their metrics and tuning state are plain fields a test sets, and the tuning writes are
// recorded.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hal/telemetry/adlx_api.h"

namespace xk::test {

struct FakeAdlxGpu {
  std::optional<std::string> name;  // absent: the query fails
  std::map<std::string, std::string> ids;  // "vendor", "device", "subsystem_vendor", "subsystem", "revision"
  std::string vram_type;
  std::string bios_version;
  bool gpu1 = true;
  int32_t bus_type = 0;
  uint32_t lane_width = 0;

  std::map<adlx::Metric, double> metrics;  // supported and readable
  std::set<adlx::Metric> failing;          // supported, but the read fails
  bool metrics_v1 = true;
  bool metrics_v3 = true;
  bool metrics_services = true;
  std::optional<std::pair<int32_t, int32_t>> board_power_range;

  bool manual_graphics = true;
  std::optional<std::pair<int32_t, int32_t>> max_freq_range;
  std::optional<int32_t> max_freq_default;
  int32_t max_freq = 0;
  int32_t min_freq = 0;
  std::vector<int32_t> max_freq_sets;

  bool manual_power = true;
  std::optional<std::pair<int32_t, int32_t>> power_range;
  std::optional<int32_t> power_limit;
  bool power_v1 = true;
  std::optional<int32_t> power_default;
  std::vector<int32_t> power_sets;
};

struct FakeAdlxScript {
  bool query_version = true;
  bool initialize = true;
  bool performance_services = true;
  bool gpu_list = true;
  bool tuning_services = true;
  std::vector<std::shared_ptr<FakeAdlxGpu>> gpus;  // null: the fetch fails
  int primes = 0;  // metrics queries made while the session opened
};

namespace fake_adlx {

using adlx::Metric;

class Gpu final : public adlx::Gpu {
 public:
  explicit Gpu(std::shared_ptr<FakeAdlxGpu> g) : g(std::move(g)) {}
  bool name(std::string& out) override { return g->name ? (out = *g->name, true) : false; }
  bool vendorId(std::string& out) override { return id("vendor", out); }
  bool deviceId(std::string& out) override { return id("device", out); }
  bool subsystemVendorId(std::string& out) override { return id("subsystem_vendor", out); }
  bool subsystemId(std::string& out) override { return id("subsystem", out); }
  bool revisionId(std::string& out) override { return id("revision", out); }
  bool vramType(std::string& out) override { return out = g->vram_type, true; }
  bool biosInfo(std::string& part, std::string& version, std::string& date) override {
    part = "113-D7000100-100";
    version = g->bios_version;
    date = "2024/01/01";
    return true;
  }
  bool offersGpu1() override { return g->gpu1; }
  bool pciBusType(int32_t& out) override { return out = g->bus_type, true; }
  bool pciBusLaneWidth(uint32_t& out) override { return out = g->lane_width, true; }

  std::shared_ptr<FakeAdlxGpu> g;

 private:
  bool id(const char* key, std::string& out) {
    auto it = g->ids.find(key);
    return it != g->ids.end() ? (out = it->second, true) : false;
  }
};

class Support final : public adlx::MetricsSupport {
 public:
  explicit Support(std::shared_ptr<FakeAdlxGpu> g) : g(std::move(g)) {}
  bool offersVersion(int v) override { return v == 1 ? g->metrics_v1 : g->metrics_v3; }
  bool isSupported(Metric m, bool& supported) override {
    supported = g->metrics.count(m) > 0 || g->failing.count(m) > 0;
    return true;
  }
  bool totalBoardPowerRange(int32_t& lo, int32_t& hi) override {
    if (!g->board_power_range) return false;
    std::tie(lo, hi) = *g->board_power_range;
    return true;
  }
  std::shared_ptr<FakeAdlxGpu> g;
};

class Values final : public adlx::Metrics {
 public:
  explicit Values(std::shared_ptr<FakeAdlxGpu> g) : g(std::move(g)) {}
  bool offersVersion(int v) override { return v == 1 ? g->metrics_v1 : g->metrics_v3; }
  bool value(Metric m, double& out) override {
    auto it = g->metrics.find(m);
    return it != g->metrics.end() ? (out = it->second, true) : false;
  }
  std::shared_ptr<FakeAdlxGpu> g;
};

class Graphics final : public adlx::GraphicsTuning {
 public:
  explicit Graphics(std::shared_ptr<FakeAdlxGpu> g) : g(std::move(g)) {}
  bool minFrequency(int32_t& mhz) override { return mhz = g->min_freq, true; }
  bool maxFrequencyRange(int32_t& lo, int32_t& hi) override {
    if (!g->max_freq_range) return false;
    std::tie(lo, hi) = *g->max_freq_range;
    return true;
  }
  bool maxFrequency(int32_t& mhz) override { return mhz = g->max_freq, true; }
  bool maxFrequencyDefault(int32_t& mhz) override { return g->max_freq_default ? (mhz = *g->max_freq_default, true) : false; }
  bool setMaxFrequency(int32_t mhz) override {
    g->max_freq_sets.push_back(mhz);
    g->max_freq = mhz;
    return true;
  }
  bool voltageRange(int32_t& lo, int32_t& hi) override { return lo = 700, hi = 1150, true; }
  std::shared_ptr<FakeAdlxGpu> g;
};

class Power final : public adlx::PowerTuning {
 public:
  explicit Power(std::shared_ptr<FakeAdlxGpu> g) : g(std::move(g)) {}
  bool powerLimitRange(int32_t& lo, int32_t& hi) override {
    if (!g->power_range) return false;
    std::tie(lo, hi) = *g->power_range;
    return true;
  }
  bool powerLimit(int32_t& pct) override { return g->power_limit ? (pct = *g->power_limit, true) : false; }
  bool setPowerLimit(int32_t pct) override {
    g->power_sets.push_back(pct);
    g->power_limit = pct;
    return true;
  }
  bool offersDefault() override { return g->power_v1; }
  bool powerLimitDefault(int32_t& pct) override { return g->power_default ? (pct = *g->power_default, true) : false; }
  std::shared_ptr<FakeAdlxGpu> g;
};

inline std::shared_ptr<FakeAdlxGpu> of(adlx::Gpu& gpu) { return static_cast<Gpu&>(gpu).g; }

class Tuning final : public adlx::TuningServices {
 public:
  bool isSupported(adlx::Tuning kind, adlx::Gpu& gpu, bool& supported) override {
    supported = kind == adlx::Tuning::manual_graphics ? of(gpu)->manual_graphics
                : kind == adlx::Tuning::manual_power  ? of(gpu)->manual_power
                                                      : false;
    return true;
  }
  std::unique_ptr<adlx::GraphicsTuning> manualGraphicsTuning(adlx::Gpu& gpu) override {
    return std::make_unique<Graphics>(of(gpu));
  }
  std::unique_ptr<adlx::PowerTuning> manualPowerTuning(adlx::Gpu& gpu) override { return std::make_unique<Power>(of(gpu)); }
};

class System final : public adlx::System {
 public:
  explicit System(std::shared_ptr<FakeAdlxScript> s) : s(std::move(s)) {}
  bool openPerformanceServices() override { return s->performance_services; }
  bool openGpuList() override { return s->gpu_list; }
  int32_t gpuCount() override { return static_cast<int32_t>(s->gpus.size()); }
  std::shared_ptr<adlx::Gpu> gpuAt(int32_t i) override {
    const auto& g = s->gpus.at(static_cast<size_t>(i));
    return g ? std::make_shared<Gpu>(g) : nullptr;
  }
  std::unique_ptr<adlx::MetricsSupport> supportedMetrics(adlx::Gpu& gpu) override {
    return of(gpu)->metrics_services ? std::make_unique<Support>(of(gpu)) : nullptr;
  }
  std::unique_ptr<adlx::Metrics> currentMetrics(adlx::Gpu& gpu) override {
    ++s->primes;
    return of(gpu)->metrics_services ? std::make_unique<Values>(of(gpu)) : nullptr;
  }
  std::unique_ptr<adlx::TuningServices> tuningServices() override {
    return s->tuning_services ? std::make_unique<Tuning>() : nullptr;
  }
  std::shared_ptr<FakeAdlxScript> s;
};

class Driver final : public adlx::Driver {
 public:
  explicit Driver(std::shared_ptr<FakeAdlxScript> s) : s(std::move(s)) {}
  bool queryFullVersion(uint64_t& version) override { return version = 0x10004, s->query_version; }
  std::unique_ptr<adlx::System> initialize(uint64_t) override {
    return s->initialize ? std::make_unique<System>(s) : nullptr;
  }
  std::shared_ptr<FakeAdlxScript> s;
};

}  // namespace fake_adlx

inline std::unique_ptr<adlx::Driver> fakeAdlxDriver(std::shared_ptr<FakeAdlxScript> script) {
  return std::make_unique<fake_adlx::Driver>(std::move(script));
}

inline std::shared_ptr<FakeAdlxGpu> fakeAdlxGpu(const std::string& name) {
  auto gpu = std::make_shared<FakeAdlxGpu>();
  gpu->name = name;
  return gpu;
}

}  // namespace xk::test
