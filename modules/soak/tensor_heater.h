// The tensor heater: runs a card's recipe for the length of a soak window. It settles the recipe
// (proving with a one-thread image probe that this program carries device code for it), sizes and
// fills its operand and staged buffers, calibrates one launch to about 25 ms, and keeps its stream
// fed in refills of 8 launches, learning from an event after the 4th when half the work is done.
#pragma once

#include <cstdint>

#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/gpu_owners.h"
#include "modules/soak/mma_recipe.h"
#include "modules/soak/kernels/tensor_heat_kernels.h"

namespace xk {

inline constexpr int kTensorRefillLaunches = 8;
inline constexpr int kTensorHalfDoneAfter = 4;
inline constexpr double kTensorLaunchSeconds = 0.025;

// A recipe's launch geometry on a card: grid, block, shape (iters left 0), buffer sizes in 16-byte
// words and dynamic shared memory.
struct MmaHeatGeometry {
  int32_t blocks = 0;
  int32_t threads = 0;
  MmaHeatShape shape{};
  uint64_t a_words = 0;
  uint64_t b_words = 0;
  uint64_t staged_words = 0;
  int32_t smem_bytes = 0;
  double flop_per_iter = 0;  // g
  int32_t first_iters = 0;   // 1 + trunc(0.025 x assumed rate / g)
};
MmaHeatGeometry mmaHeatGeometry(const MmaRecipe& recipe, int32_t sm_count, int32_t sm_threads);

// The calibrated iteration count: 1 + trunc(0.025 x iters / seconds), raised to min_iters when that
// is above 0. A launch that took no measurable time keeps `iters`; the count stays within int32.
int32_t calibratedIterations(int32_t iters, double seconds, int32_t min_iters);

class TensorHeater {
 public:
  explicit TensorHeater(GpuRuntime& rt);
  ~TensorHeater() { release(); }
  TensorHeater(const TensorHeater&) = delete;
  TensorHeater& operator=(const TensorHeater&) = delete;

  MmaRecipe recipe;
  int32_t sm_threads = 0;  // the card's resident threads per SM (chooseMmaRecipe)
  bool accumulate_probed = false;
  double accumulate_ratio = 0;  // FP32-accumulate rate as a fraction of FP16's
  MmaHeatLaunch launch_args;
  DeviceBuffer<HbmWord> operand_a;
  DeviceBuffer<HbmWord> operand_b;
  DeviceBuffer<HbmWord> staged_in_buf;
  DeviceBuffer<HbmWord> staged_out_buf;
  DeviceBuffer<float> m_sink;
  double tflop_per_launch = 0;
  GpuEvent m_half_done = nullptr;
  bool armed = false;

  // After chooseMmaRecipe answered true, with the card current. True: ready, tflop_per_launch set.
  // False: a buffer did not fit (the buffers are freed). An error: a CUDA call failed.
  Result<bool> prepare(int32_t sm_count, GpuStream stream);
  // One launch of the recipe's kernel on the heater stream; errors surface at the next
  // synchronisation.
  void launch();
  // 8 launches, `m_half_done` recorded after the 4th.
  void refill();
  // True before the first refill and once half of the last refill is done.
  bool needsRefill();
  // Frees everything the heater holds; safe twice and on a heater never prepared.
  void release();

  GpuRuntime& runtime() const { return *m_rt; }

 private:
  void fillOperands(const KernelInfo& fill, void* data, uint64_t count, uint32_t seed, bool variant = false);

  GpuRuntime* m_rt;
};

// Settles the heater's recipe for the card (made current) and role, with a requested code (0 none;
// the die probe's choice). True: a recipe whose device code runs here, `m_sink` allocated. False:
// no recipe for this card and role, or no device code for it. An error: a CUDA call failed (the
// caller releases the heater).
Result<bool> chooseMmaRecipe(TensorHeater& heater, const DeviceProperties& props, MmaRole role, int32_t requested);

// The FP32-accumulate rate as a fraction of the FP16-accumulate rate: the smallest of three passes'
// time ratios; 0 when no rate was measured.
double measureAccumulateRatio(GpuRuntime& rt, int32_t sm_count, float* sink);

// The heater kernel and image probe of a recipe's kernel family.
const KernelInfo* recipeHeaterKernel(const MmaRecipe& recipe);
const KernelInfo* recipeImageProbe(MmaKernel kernel);

}  // namespace xk
