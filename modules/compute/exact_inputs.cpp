/*
 * Tests float matrix products against host references in two ways. runExactInputs multiplies small
 * integers, whose products and sums a float holds exactly, and counts the words that differ in
 * each precision it covers. runAccuracyChain feeds an FP8 product back into the next one over
 * several layers and publishes its relative drift from the same chain computed on the host. In
 * both, device and host buffers are filled with a marker before a product, so that a call which
 * succeeds without writing can be recognised. Operands come from fixed seeds, so the order in
 * which the generators are drawn is part of the result.
 */
#include "modules/compute/exact_inputs.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>

#include "core/gemm_precision.h"
#include "core/metric_ids.h"
#include "modules/check_toolkit.h"
#include "modules/compute/exact_format_step.h"
#include "modules/compute/fp16_exact_kernels.h"
#include "modules/compute/gemm_reference.h"

namespace xk {

namespace {

// The exact inputs and their reference, the same for every card of a step.
struct ExactInputsEntry {
  // Shared between cards through ExactAnswers as a const entry, so it must be complete before
  // make() returns it.
  std::vector<float> a, b;
  std::vector<double> reference;
  // Largest magnitude in the reference; injectDeviceWord receives it along with the word to
  // change.
  double refmax = 0.0;
};
constexpr uint32_t kExactInputsSeed = 953031;

void appendClause(std::string& evidence, const std::string& clause) {
  evidence += (evidence.empty() ? "" : "; ") + clause;
}

void reportPhase(const TestConfig& config, const std::string& name, PhaseOutcome outcome, const std::string& text) {
  if (config.on_phase) config.on_phase(name, outcome, text);
}

// Copies the bit pattern with memcpy, since assigning the integer would convert its value instead.
// The vector keeps its size, so it must be sized beforehand.
void fillUnwritten(std::vector<float>& words) {
  const uint32_t marker = kUnwrittenWord32;
  for (float& w : words) std::memcpy(&w, &marker, sizeof w);
}

// One product of the host chain: float(V * W) with every product and sum in double, k ascending,
// then scaled in single precision.
void hostLayer(const std::vector<float>& v, const std::vector<float>& w, float scale, std::vector<float>& out) {
  // The result is rounded to float before scaling, which matches the device loop in
  // runAccuracyChain: there the product arrives as float and is then multiplied by the same
  // factor. Scaling in double would round differently.
  std::vector<double> sums;
  referenceGemmInDouble(v, w, sums, kAccuracyChainN);
  out.resize(sums.size());
  for (size_t i = 0; i < sums.size(); ++i) out[i] = static_cast<float>(sums[i]) * scale;
}

// Entries of a product of independent standard normal matrices have a variance near the order, so
// dividing by its square root keeps the values near unit size from layer to layer.
float chainScale() { return 1.0f / std::sqrt(static_cast<float>(kAccuracyChainN)); }

// One standard normal value at a time, by the polar method; the second value of an accepted pair
// is kept for the next call.
class PolarNormal {
 public:
  // Holds a reference, so the generator must outlive this object, and other draws from it would
  // shift the sequence.
  explicit PolarNormal(std::mt19937& gen) : m_gen(gen) {}

  float next() {
    if (m_has_spare) {
      m_has_spare = false;
      return m_spare;
    }
    float d, e, r;
    do {
      // Keeps the top 24 of 32 bits, which a float holds exactly, and maps them to [-1, 1).
      d = 2.0f * (static_cast<float>(m_gen() >> 8) * 0x1p-24f) - 1.0f;
      e = 2.0f * (static_cast<float>(m_gen() >> 8) * 0x1p-24f) - 1.0f;
      // Points outside the unit circle are drawn again. Rejecting zero coordinates also keeps r
      // above zero for the logarithm and the division.
      r = d * d + e * e;
    } while (r >= 1.0f || d == 0.0f || e == 0.0f);
    float g;
    if (r > 1e-4f) {
      g = std::log(r);
    } else {
      // For a tiny r the pair is scaled up first, so that squaring does not lose precision. If the
      // larger coordinate is 0.01, v is -7 and it becomes 1.28. The logarithm then gets back 2v
      // times ln 2, which is v * 1.3862944, while r and the pair stay scaled because their scales
      // cancel in the final product.
      const int v = std::ilogb(std::max(std::fabs(d), std::fabs(e)));
      d = std::ldexp(d, -v);
      e = std::ldexp(e, -v);
      r = d * d + e * e;
      g = std::log(r) + static_cast<float>(v) * 1.3862944f;
    }
    const float f = std::sqrt(-2.0f * g / r);
    m_spare = plusZero(e * f);
    m_has_spare = true;
    return plusZero(d * f);
  }

 private:
  // Negative zero compares equal to zero, so this returns plain +0 for both.
  static float plusZero(float v) { return v == 0.0f ? 0.0f : v; }

  std::mt19937& m_gen;
  float m_spare = 0.0f;
  bool m_has_spare = false;
};

}  // namespace

// Operands reach at most 8 * 4 = 32, so a product reaches 1024 and a sum n * 1024. Staying below
// 2^24 keeps each partial sum an exact float, which allows n up to 16383. The 64-bit product
// avoids overflow for large n.
bool exactInputsFit(int n) { return n >= 1 && int64_t(n) * 1024 < (int64_t(1) << 24); }

// Both matrices come from one generator, the first filled completely before the second; a
// different order would change the operands. An n of zero or less gives empty matrices.
void exactInputOperands(int n, std::vector<float>& ea, std::vector<float>& eb) {
  const size_t count = n > 0 ? size_t(n) * size_t(n) : 0;
  std::mt19937 gen(kExactInputsSeed);
  auto fill = [&gen, count](std::vector<float>& m) {
    m.resize(count);
    for (float& v : m) {
      const uint32_t u = gen();
      // The magnitude is 1 to 8 shifted left by 0 to 2, and the sign comes from the digits above.
      // For u = 37 this is 37 & 7 = 5, plus 1 is 6; 4 % 3 = 1 doubles it to 12; 37 / 24 = 1 is
      // odd, so the value is -12.
      const float magnitude = static_cast<float>(((u & 7u) + 1u) << ((u >> 3) % 3u));
      v = ((u / 24u) & 1u) ? -magnitude : magnitude;
    }
  };
  fill(ea);
  fill(eb);
}

// Uploads the operands once and reuses them for each precision, so a backend must leave them
// unchanged. The device buffers and c_gpu must hold n * n floats, and n should satisfy
// exactInputsFit, or the comparison by equality loses its meaning.
Result<Unit> runExactInputs(ExactInputsContext& ctx) {
  const int n = ctx.n;
  const size_t count = size_t(n) * size_t(n);
  auto make = [n] {
    auto made = std::make_shared<ExactInputsEntry>();
    exactInputOperands(n, made->a, made->b);
    referenceGemmInDouble(made->a, made->b, made->reference, n);
    for (double v : made->reference) made->refmax = std::max(made->refmax, std::fabs(v));
    return std::shared_ptr<const ExactInputsEntry>(std::move(made));
  };
  // With a shared store one card computes the entry and the others wait for it; without one this
  // card makes its own. The shared_ptr keeps the vectors alive after the store drops the entry.
  const std::shared_ptr<const ExactInputsEntry> entry =
      ctx.answers ? ctx.answers->take<ExactInputsEntry>(ExactAnswerKey{kExactInputsAnswerKind, kExactInputsSeed, 0, 0, n},
                                                        make)
                  : make();
  const std::vector<float>& ea = entry->a;
  const std::vector<float>& eb = entry->b;
  const std::vector<double>& er = entry->reference;
  const double refmax2 = entry->refmax;

  GpuRuntime& rt = ctx.rt;
  if (int st = rt.memcpy(ctx.a.get(), ea.data(), count * sizeof(float), CopyKind::HostToDevice))
    return gpuCallError(ctx.rt, "cudaMemcpy(dA.get(), ea.data(), count * sizeof(float), cudaMemcpyHostToDevice)", st);
  if (int st = rt.memcpy(ctx.b.get(), eb.data(), count * sizeof(float), CopyKind::HostToDevice))
    return gpuCallError(ctx.rt, "cudaMemcpy(dB.get(), eb.data(), count * sizeof(float), cudaMemcpyHostToDevice)", st);

  for (GemmPrecision p : sweepPrecisions()) {
    if (p != GemmPrecision::fp32 && p != GemmPrecision::tf32 && p != GemmPrecision::fp16 && p != GemmPrecision::bf16)
      continue;
    if (!ctx.backend.supportsFloatGemm(p)) continue;
    const char* pname = precisionName(p);
    const std::string name = std::string(pname) + " exact";
    if (ctx.config.on_stress_label) ctx.config.on_stress_label(name);
    // Renewed before each product; otherwise the previous precision's answer could pass for the
    // output of a call that wrote nothing.
    if (int st = rt.memset(ctx.c.get(), kUnwrittenOutputByte, count * sizeof(float)))
      return gpuCallError(ctx.rt, "cudaMemset(dC.get(), kUnwrittenOutputByte, count * sizeof(float))", st);
    fillUnwritten(ctx.c_gpu);

    Result<Unit> call = ctx.backend.gemm(p, n, ctx.a.get(), ctx.b.get(), ctx.c.get());
    if (!call) {
      const Error& error = call.error();
      if (error.kind == FailureKind::unsupported) {
        reportPhase(ctx.config, name, kPhaseNotSupported, "");
        continue;
      }
      // Only a precision that is merely observed may fail this way without ending the sweep.
      if (error.kind == FailureKind::inconclusive && ctx.backend.observes(p)) {
        appendClause(ctx.result.evidence, "the blind kernel of " + std::string(pname) + " failed on the exact inputs (" +
                                              error.context + "): no verdict rests on it");
        reportPhase(ctx.config, name, kPhaseNotMeasured, "the blind kernel failed -- not measured; no verdict rests on it");
        continue;
      }
      return error;
    }
    // The word is changed after the product and before the copy back, so the comparison sees it as
    // if the card had produced it.
    if (ctx.injector.index >= 0) {
      bool injected = false;
      if (auto r = injectDeviceWord(rt, ctx.c.get(), count, ctx.injector.index, refmax2, &injected); !r) return r;
      if (injected && ctx.mark_self_test) ctx.mark_self_test();
    }
    if (int st = rt.memcpy(ctx.c_gpu.data(), ctx.c.get(), count * sizeof(float), CopyKind::DeviceToHost))
      return gpuCallError(ctx.rt, "cudaMemcpy(c_gpu.data(), dC.get(), count * sizeof(float), cudaMemcpyDeviceToHost)", st);
    if (nothingWritten(ctx.c_gpu)) {
      ctx.lists.no_output_uncertified.push_back(name);
      reportPhase(ctx.config, name, kPhaseNotMeasured, "wrote no output (the matmul returned success) -- not measured");
      continue;
    }
    size_t wrong = 0;
    // Written as a negated equality so that a NaN counts as wrong.
    for (size_t i = 0; i < count; ++i)
      if (!(double(ctx.c_gpu[i]) == er[i])) ++wrong;
    // A count is published only for output that resembles the reference; otherwise it would
    // describe an invalid product rather than single wrong words.
    if (resemblesReference(ctx.c_gpu, er)) {
      setPrecisionMetric(ctx.result.metrics, metric_stem::gemm_exact_mismatches_uncertified_count_, pname,
                         Measurement(double(wrong)));
      char text[64];
      std::snprintf(text, sizeof text, "%zu word(s) differ", wrong);
      reportPhase(ctx.config, name, kPhaseMeasured, text);
    } else {
      appendClause(ctx.result.evidence, "the " + std::string(pname) + " product of exact inputs came back with " +
                                            std::to_string(wrong) + " of " + std::to_string(count) +
                                            " words wrong: no valid output, no count published");
      reportPhase(ctx.config, name, kPhaseNotMeasured, "no valid output -- not measured");
    }
  }
  return Unit{};
}

// One PolarNormal fills x and then w, so its spare value and generator state carry over; swapping
// the loops would change both matrices.
void accuracyChainInputs(std::vector<float>& x, std::vector<float>& w) {
  const size_t count = size_t(kAccuracyChainN) * kAccuracyChainN;
  std::mt19937 gen(181206765);
  PolarNormal normal(gen);
  x.resize(count);
  w.resize(count);
  for (float& v : x) v = normal.next();
  for (float& v : w) v = normal.next();
}

// Computed on first use and kept for the life of the process. The language makes this
// initialisation thread-safe, so cards on several threads share one result.
const std::vector<float>& hostAccuracyChain() {
  static const std::vector<float> chain = [] {
    std::vector<float> v, w, next;
    accuracyChainInputs(v, w);
    for (int layer = 0; layer < kAccuracyChainLayers; ++layer) {
      hostLayer(v, w, chainScale(), next);
      // The product becomes the next layer's input, and the old storage is reused for the next
      // output.
      v.swap(next);
    }
    return v;
  }();
  return chain;
}

// Gives up quietly: a failed allocation, copy or product, or an unsupported FP8, returns without
// setting a metric, so a missing value means not measured.
void runAccuracyChain(IBlasBackend& backend, GpuRuntime& rt, GpuModuleResult& result) {
  const size_t count = size_t(kAccuracyChainN) * kAccuracyChainN;
  const size_t bytes = count * sizeof(float);
  std::vector<float> a, w;
  accuracyChainInputs(a, w);
  DeviceBuffer<float> activations(rt), weights(rt), product(rt);
  if (activations.allocate(count) || weights.allocate(count) || product.allocate(count)) return;
  if (rt.memcpy(weights.get(), w.data(), bytes, CopyKind::HostToDevice)) return;
  if (!backend.supportsFloatGemm(GemmPrecision::fp8e4m3)) return;
  const std::vector<float>& host = hostAccuracyChain();

  const float scale = chainScale();
  for (int layer = 0; layer < kAccuracyChainLayers; ++layer) {
    if (rt.memcpy(activations.get(), a.data(), bytes, CopyKind::HostToDevice)) return;
    if (rt.memset(product.get(), kUnwrittenOutputByte, bytes)) return;
    // Must follow the upload, because a serves both as this layer's input and as the buffer for
    // its output.
    fillUnwritten(a);
    if (!backend.gemm(GemmPrecision::fp8e4m3, kAccuracyChainN, activations.get(), weights.get(), product.get())) return;
    if (rt.memcpy(a.data(), product.get(), bytes, CopyKind::DeviceToHost)) return;
    if (nothingWritten(a)) return;
    for (float& v : a) v *= scale;
  }
  double e = 0.0, m = 0.0;
  for (size_t i = 0; i < count; ++i) {
    // A NaN would slip through max(); a word that is not finite is an unbounded drift.
    e = std::isfinite(a[i]) ? std::max(e, std::fabs(double(a[i]) - double(host[i]))) : INFINITY;
    m = std::max(m, std::fabs(double(host[i])));
  }
  // The drift is the largest difference divided by the largest host magnitude: 0.5 against 4 gives
  // 0.125. If the host chain is all zero, the plain difference is published to avoid dividing by
  // zero.
  setMetric(result, metric::accuracy_chain_layers_count, Measurement(double(kAccuracyChainLayers)));
  setMetric(result, metric::accuracy_chain_relative_error_ratio_fp8e4m3, Measurement(m > 0.0 ? e / m : e));
}

}  // namespace xk
