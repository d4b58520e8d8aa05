// The heaters of one soak window on one card: which run, their streams and buffers, the hot
// verify's counters, the hot memory region and the host-copy load, made before the first pass and
// released on every way out. Each pass refills a heater only when its stream has drained.
#pragma once

#include <cstdint>
#include <string>

#include "core/gpu_context.h"
#include "core/inject_spec.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/runtime/gpu_runtime.h"
#include "hal/telemetry/telemetry_writer.h"
#include "modules/gpu_owners.h"
#include "modules/soak/heater_plan.h"
#include "modules/soak/kernels/soak_heaters.h"
#include "modules/soak/tensor_heater.h"

namespace xk {

inline constexpr uint64_t kSoakCopyBytes = 0x10000000;  // 256 MiB each way
inline constexpr int32_t kTensorHeatIters = 20000;

// Which refills the stop injector withholds in a pass.
struct SoakStops {
  bool gemm = false;    // the tensor-recipe heater
  bool hbm = false;     // the memory heater
  bool others = false;  // FP32, tensor, FP8, FP64 heaters and the host copies
};

struct SoakLoopHeaters {
  explicit SoakLoopHeaters(GpuRuntime& rt);
  ~SoakLoopHeaters() { release(); }
  SoakLoopHeaters(const SoakLoopHeaters&) = delete;
  SoakLoopHeaters& operator=(const SoakLoopHeaters&) = delete;

  GpuRuntime& rt;
  int32_t gpu = 0;
  int32_t sm_count = 0;
  uint32_t sm_slots = 0;
  bool props_read = false;
  DeviceProperties props;
  bool hbm = false;  // the card's memory is HBM
  HeaterRoles roles;

  // Hot verify.
  DeviceBuffer<uint32_t> exec, fail, verify_hits;
  uint32_t verify_grid = 0;
  uint64_t seed = 0;
  uint32_t expected_fma = 0;
  InjectSpec verify_inject;
  bool verify_armed = false;

  // Hot memory region (checked at the end).
  DeviceBuffer<uint64_t> hot_region, hot_counters;
  bool hot_region_made = false;

  // Host copies.
  StreamOwner copy_stream;
  DeviceBuffer<uint8_t> copy_dev;
  PinnedBuffer<uint8_t> copy_host;
  bool copy_runs = false;
  int32_t copy_rounds = 0;

  // Tensor recipe.
  TensorHeater mma;
  StreamOwner mma_stream;
  bool recipe_attempted = false;
  bool mma_runs = false;

  // FP32 (default stream), tensor and FP8 (their own streams, heat_buf as output).
  DeviceBuffer<float> heat_buf;
  uint64_t heat_n = 0;  // floats of heat_buf: kHeatBufFloats, or the largest half of it the card holds
  bool fp32_wanted = false;
  bool fp32_runs = false;
  bool sgemm_form = false;
  uint32_t fp32_grid = 0;
  double fp32_work = 0;
  StreamOwner tensor_stream, fp8_stream;
  bool tensor_runs = false, fp8_runs = false;
  uint32_t tensor_grid = 0;

  // FP64.
  StreamOwner fp64_stream;
  DeviceBuffer<double> fp64_buf;
  bool fp64_runs = false;
  uint32_t fp64_grid = 0;

  // Memory.
  StreamOwner hbm_stream;
  DeviceBuffer<HbmWord> hbm_src, hbm_dst;
  bool hbm_runs = false;
  uint64_t hbm_mib = 0;
  uint64_t hbm_n = 0;
  uint32_t hbm_grid = 0;

  // Every step of the heater set-up, in order; an error ends the window (after `release`).
  Result<Unit> setUp(const GpuContext& card, int32_t ordinal, const TestConfig& cfg, TelemetryWriter* writer);
  // Zeroes exec and fail and arms the verify injector (its word made and cleared).
  Result<Unit> armVerify();
  // One launch of the hot verify on the default stream.
  void launchVerify(const TestConfig& cfg);
  // Whether a heater beside the default stream runs (the verify then waits a second between runs).
  bool asyncHeaterRuns() const { return tensor_runs || fp8_runs || fp64_runs || hbm_runs || mma_runs; }
  bool idle(GpuStream s) const { return rt.streamQuery(s) == gpu_status::kSuccess; }
  // The turns of the default stream: answers the `iterations` it added.
  int32_t refillDefault(const TestConfig& cfg, int32_t depth, bool verify_due, bool codec_running, bool others_stopped);
  // The other heaters, in order: tensor, FP8, FP64, memory, tensor recipe, host copies. Answers
  // whether the recipe heater was refilled.
  bool refillOthers(const TestConfig& cfg, int32_t depth, const SoakStops& stops, uint64_t& hbm_bytes,
                    uint64_t& copy_bytes_moved);
  // The stop injector withholds a refill from a heater that runs.
  bool stopWithholds(const SoakStops& stops) const;
  // cudaStreamSynchronize of every stream in the window's order; the first failure's error.
  Result<Unit> synchronize();
  void release();

 private:
  Result<Unit> measureSlots();
  Result<Unit> setUpCopies(const TestConfig& cfg);
  Result<Unit> setUpRecipe(const TestConfig& cfg, TelemetryWriter* writer);
  Result<Unit> setUpComputeHeaters(const TestConfig& cfg);
  bool allocateHeatBuf();
  void setUpMemoryHeater(const GpuContext& card, const TestConfig& cfg);
};

// "<call>: <errorText>" as a cuda_error.
Error soakCallFailed(GpuRuntime& rt, const std::string& call, int status);

}  // namespace xk
