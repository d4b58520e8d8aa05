// The two measurements that close the gemm step's walk on a card; neither changes its status.
// - Exact-input runs: FP32, TF32, FP16 and BF16 multiply small integers (magnitudes 1 to 32) whose
//   products and partial sums every one of those formats holds exactly, so any word unlike the
//   reference is counted; the count is published as a measurement.
// - The FP8 accuracy chain: a 512 x 512 activation matrix through six FP8 E4M3 layers, scaled by
//   1/sqrt(512) after each, against the same chain on the host (a proxy of what a deployment sees).
#pragma once

#include <vector>

#include "core/inject_spec.h"
#include "core/result.h"
#include "core/test_config.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/compute/exact_answers.h"
#include "modules/compute/exact_run.h"
#include "modules/compute/gemm_backend.h"
#include "modules/compute/gemm_outcome.h"
#include "modules/gpu_owners.h"

namespace xk {

// What the sweep hands to the exact-input runs; its product buffers are reused, nothing is owned.
struct ExactInputsContext {
  const TestConfig& config;  // on_stress_label, on_phase
  IBlasBackend& backend;
  GpuRuntime& rt;  // the backend's card is current on the calling thread
  GpuModuleResult& result;
  GemmOutcomeLists& lists;
  const InjectSpec& injector;  // XK_GEMM_INJECT
  const SelfTestHook& mark_self_test;
  int n;
  DeviceBuffer<float>& a;  // n*n floats each
  DeviceBuffer<float>& b;
  DeviceBuffer<float>& c;
  std::vector<float>& c_gpu;  // n*n floats
  ExactAnswers* answers = nullptr;  // the step's shared operands and reference; null: this card's own
};

// True when every partial sum of an n x n exact-input product stays below 2^24: 1 <= n <= 16383.
bool exactInputsFit(int n);

// The operands EA and EB, n*n each (column-major), drawn in index order from mt19937(953031):
// +-1..8, +-2..16 in steps of 2, +-4..32 in steps of 4.
void exactInputOperands(int n, std::vector<float>& ea, std::vector<float>& eb);

// Runs the four formats on the exact inputs. Runtime failures and non-blind failures of the
// multiply stop the sweep with their error; an unwritten product is listed in
// `no_output_uncertified`; a blind kernel's failure is a note.
Result<Unit> runExactInputs(ExactInputsContext& ctx);

inline constexpr int kAccuracyChainN = 512;
inline constexpr int kAccuracyChainLayers = 6;

// X (activations) then W (weights), 512 x 512 standard normal floats each, drawn by the polar
// method from mt19937(0xACCFEED).
void accuracyChainInputs(std::vector<float>& x, std::vector<float>& w);

// The host's chain: six layers of X * W in double, each rounded to float and scaled by 1/sqrt(512)
// in single precision. The same for every card, so computed once per process.
const std::vector<float>& hostAccuracyChain();

// Runs the chain on the card behind `backend` and records `accuracy_chain_layers_count` and
// `accuracy_chain_relative_error_ratio_fp8e4m3`. Every failure (no fp8e4m3, a failed call, a layer
// that wrote nothing) is silent and records nothing.
void runAccuracyChain(IBlasBackend& backend, GpuRuntime& rt, GpuModuleResult& result);

}  // namespace xk
