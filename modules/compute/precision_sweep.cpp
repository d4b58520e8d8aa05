#include "modules/compute/precision_sweep.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <random>
#include <vector>

#include "core/gemm_inject.h"
#include "core/gemm_precision.h"
#include "core/metric_ids.h"
#include "modules/check_toolkit.h"
#include "modules/compute/exact_format_step.h"
#include "modules/compute/exact_fp16_step.h"
#include "modules/compute/exact_inputs.h"
#include "modules/compute/fp16_exact_check.h"
#include "modules/compute/fp16_exact_kernels.h"
#include "modules/compute/fp16_finding_ladder.h"
#include "modules/compute/fp16_kernel_passports.h"
#include "modules/compute/gemm_reference.h"
#include "modules/compute/self_test_mark.h"
#include "modules/gpu_owners.h"

namespace xk {

std::string exactFp16StoppedText(const std::string& text) {
  return "the exact FP16 check stopped on a defect of this program before it reached a conclusion (" + text + ")";
}

namespace {

namespace stem = metric_stem;

void appendClause(std::string& evidence, const std::string& clause) {
  evidence += (evidence.empty() ? "" : "; ") + clause;
}

// The float walk's operands and their reference in double, the same for every card of a step.
struct WalkInput {
  std::vector<float> a, b;
  std::vector<double> reference;
  double refmax = 0.0;
};
constexpr uint32_t kWalkSeed = 12648430;

// One card's sweep: the state its steps share for one call.
class Sweep {
 public:
  Sweep(const TestConfig& config, IBlasBackend& backend, GpuRuntime& rt, GpuModuleResult& result,
        GemmSweepOutcome& outcome, const InjectSpec& injector, const ExactSeed& seed, Fp16HotPlans* plans,
        const std::string& model, ExactAnswers* answers)
      : m_config(config),
        m_backend(backend),
        m_rt(rt),
        m_result(result),
        m_outcome(outcome),
        m_injector(injector),
        m_seed(seed),
        m_plans(plans),
        m_model(model),
        m_answers(answers),
        m_n(std::max(config.gemm_n, 0)),
        m_count(size_t(m_n) * size_t(m_n)),
        m_dA(rt),
        m_dB(rt),
        m_dC(rt) {
    m_mark = [this] { markSelfTest(m_banner, m_inject_note, m_result.metrics, m_result); };
  }

  Result<Unit> run() {
    if (auto r = prologue(); !r) return r;
    if (m_plans) prepareExactFp16();
    Result<Unit> walk = walkPrecisions();
    for (const std::string& entry : m_blind_failures)
      appendClause(m_result.evidence, "the blind kernel of " + entry +
                                          " failed: an observation of this tool's kernel as much as of the card, no "
                                          "verdict rests on it");
    const std::string note = m_backend.backendNote();
    if (!note.empty()) appendClause(m_result.evidence, note);
    if (!walk) return walk;
    if (!m_measured.empty()) {
      std::string joined;
      for (const std::string& entry : m_measured) joined += (joined.empty() ? "" : ", ") + entry;
      appendClause(m_result.evidence, joined + " ran as MEASUREMENT (rel_err recorded), not certified");
    }
    if (auto r = exactFormats(); !r) return r;
    if (exactInputsFit(m_n)) {
      ExactInputsContext ctx{m_config, m_backend, m_rt,  m_result, m_outcome.lists, m_injector, m_mark, m_n,
                             m_dA,     m_dB,      m_dC,  m_c_gpu,  m_answers};
      if (auto r = runExactInputs(ctx); !r) return r;
    }
    runAccuracyChain(m_backend, m_rt, m_result);
    if (!m_outcome.ran_any) return makeError(FailureKind::unsupported, "no supported precision on this backend");
    if (m_certified_measured >= 2 && m_certified_no_valid == m_certified_measured &&
        !(m_int8_calls && m_int8_compared))
      m_outcome.all_no_output = true;
    return Unit{};
  }

 private:
  void phase(const std::string& name, PhaseOutcome level, const std::string& text) const {
    if (m_config.on_phase) m_config.on_phase(name, level, text);
  }

  Result<Unit> prologue() {
    if (m_injector.index >= 0 && uint64_t(m_injector.index) >= m_count) {
      std::fprintf(stderr,
                   "XK_GEMM_INJECT names element %lld, past the %zu elements of the backend's products on GPU %d -- "
                   "none of them was corrupted, so their clean result below proves nothing about the detector.\n",
                   static_cast<long long>(m_injector.index), m_count, m_result.gpu_index);
    } else if (m_injector.index >= 0) {
      char note[300];
      std::snprintf(note, sizeof note,
                    "output element %lld of the product was corrupted on the GPU before the readback (XK_GEMM_INJECT; "
                    "a float output moved by half the reference's largest magnitude, an exact check's 32-bit word "
                    "XOR'd with 0x%x)",
                    static_cast<long long>(m_injector.index), static_cast<unsigned>(m_injector.mask & 0xFFFFFFFFu));
      m_inject_note = note;
    }
    auto make = [this] {
      auto made = std::make_shared<WalkInput>();
      std::mt19937 gen(kWalkSeed);
      auto fill = [&gen, this](std::vector<float>& m) {
        m.resize(m_count);
        for (float& v : m) v = -1.0f + (static_cast<float>(gen() >> 8) * 0x1p-24f) * 2.0f;
      };
      fill(made->a);
      fill(made->b);
      referenceGemmInDouble(made->a, made->b, made->reference, m_n);
      for (double v : made->reference) made->refmax = std::max(made->refmax, std::fabs(v));
      return std::shared_ptr<const WalkInput>(std::move(made));
    };
    m_walk = m_answers ? m_answers->take<WalkInput>(ExactAnswerKey{kWalkAnswerKind, kWalkSeed, 0, 0, m_n}, make) : make();
    const std::vector<float>& a = m_walk->a;
    const std::vector<float>& b = m_walk->b;

    if (int st = m_dA.allocate(m_count)) return gpuCallError(m_rt, "dA.allocate(count)", st);
    if (int st = m_dB.allocate(m_count)) return gpuCallError(m_rt, "dB.allocate(count)", st);
    if (int st = m_dC.allocate(m_count)) return gpuCallError(m_rt, "dC.allocate(count)", st);
    if (int st = m_rt.memcpy(m_dA.get(), a.data(), m_count * sizeof(float), CopyKind::HostToDevice))
      return gpuCallError(m_rt, "cudaMemcpy(dA.get(), a.data(), count * sizeof(float), cudaMemcpyHostToDevice)", st);
    if (int st = m_rt.memcpy(m_dB.get(), b.data(), m_count * sizeof(float), CopyKind::HostToDevice))
      return gpuCallError(m_rt, "cudaMemcpy(dB.get(), b.data(), count * sizeof(float), cudaMemcpyHostToDevice)", st);
    m_c_gpu.assign(m_count, 0.0f);
    return Unit{};
  }

  void prepareExactFp16() {
    m_fp16_verdict = checkFp16KernelPassport(m_rt);
    if (m_fp16_verdict.kind == PassportKind::confirmed && m_fp16_verdict.row && hasWgmmaHash(*m_fp16_verdict.row)) {
      WgmmaKernelInfo info;
      describeWgmmaKernel(m_rt, info);
      checkWgmmaPassport(info, m_fp16_verdict);
    }
    m_fp16_on = m_fp16_verdict.kind != PassportKind::unconfirmed;
    if (m_fp16_verdict.kind == PassportKind::not_checked) {
      m_fp16_note = "the exact FP16 check cannot run on this card: " + m_fp16_verdict.note +
                    " -- and no tolerance check stands in its place";
    } else if (m_fp16_verdict.kind == PassportKind::confirmed && m_fp16_verdict.row) {
      const Fp16PassportRow& row = *m_fp16_verdict.row;
      if (!passportConfirmsModel(row, m_model)) {
        setMetric(m_result, metric::gemm_exact_model_unconfirmed_flag, Measurement(1.0));
        appendClause(m_result.evidence, modelClassNote(row, m_model));
      }
      Result<const Fp16PlanSet*> set = plansForClass(*m_plans, row);
      if (set)
        m_fp16_set = set.value();
      else
        m_fp16_note = exactFp16StoppedText(set.error().context);
    } else if (m_fp16_verdict.kind == PassportKind::unconfirmed) {
      setMetric(m_result, metric::gemm_exact_uncovered_flag, Measurement(1.0));
      appendClause(m_result.evidence, notCoveredNote(m_fp16_verdict.arch));
    }
    if (m_fp16_set && !plannedInjectWords(m_plans->fp16_inject, kFp16ExactN).empty()) {
      m_inject_note += (m_inject_note.empty() ? "" : "; ") + describeExactInject(m_plans->fp16_inject);
    } else if (!m_fp16_set && std::strcmp(m_plans->fp16_inject.env_name, kFp16InjectVariable) == 0) {
      std::fprintf(stderr, "XK_FP16_INJECT names the exact FP16 check, which GPU %d does not run -- NOT armed there.\n",
                   m_result.gpu_index);
    }
  }

  bool exactFp16Applies(GemmPrecision p) const { return p == GemmPrecision::fp16 && m_fp16_on; }

  Result<Unit> walkPrecisions() {
    for (GemmPrecision p : sweepPrecisions()) {
      if (!m_backend.supportsFloatGemm(p)) continue;
      Result<Unit> ran = runOnePrecision(p);
      if (!ran) {
        if (ran.error().kind == FailureKind::unsupported) continue;
        return ran;
      }
      measurePrecision(p);
    }
    return Unit{};
  }

  Result<Unit> runOnePrecision(GemmPrecision p) {
    const char* name = precisionName(p);
    if (exactFp16Applies(p)) {
      Fp16StepDecision decision;
      decision.refused = !m_fp16_note.empty();
      decision.wgmma = m_fp16_verdict.wgmma_confirmed;
      decision.row = m_fp16_verdict.row;
      Fp16StepContext ctx{m_config, m_rt, *m_plans, m_fp16_set, m_mark, m_result, m_outcome, m_fp16_stopped};
      bool injected = false;
      return exactFp16Branch(ctx, decision, m_fp16_tally, &injected);
    }
    if (m_config.on_stress_label) m_config.on_stress_label(name);
    if (int st = m_rt.memset(m_dC.get(), kUnwrittenOutputByte, m_count * sizeof(float)))
      return gpuCallError(m_rt, "cudaMemset(dC.get(), kUnwrittenOutputByte, count * sizeof(float))", st);
    const uint32_t marker = kUnwrittenWord32;
    for (float& w : m_c_gpu) std::memcpy(&w, &marker, sizeof w);
    Result<Unit> call = Unit{};
    const int iterations = std::max(1, m_config.gemm_iters);
    for (int i = 0; i < iterations && call; ++i) call = m_backend.gemm(p, m_n, m_dA.get(), m_dB.get(), m_dC.get());
    if (call && m_injector.index >= 0) {
      bool injected = false;
      if (auto r = injectDeviceWord(m_rt, m_dC.get(), m_count, m_injector.index, m_walk->refmax, &injected); !r) return r;
      if (injected) m_mark();
    }
    if (int st = m_rt.memcpy(m_c_gpu.data(), m_dC.get(), m_count * sizeof(float), CopyKind::DeviceToHost))
      return gpuCallError(m_rt, "cudaMemcpy(c_gpu.data(), dC.get(), count * sizeof(float), cudaMemcpyDeviceToHost)", st);
    if (call) return Unit{};
    const Error& error = call.error();
    if (error.kind == FailureKind::unsupported) {
      phase(name, kPhaseNotSupported, "");
      return call;
    }
    if (error.kind == FailureKind::inconclusive && m_backend.observes(p)) {
      m_blind_failures.push_back(std::string(name) + " (" + error.context + ")");
      const char* text = "the blind kernel failed -- not measured; no verdict rests on it";
      phase(name, kPhaseNotMeasured, text);
      return makeError(FailureKind::unsupported, text);
    }
    return call;
  }

  void measurePrecision(GemmPrecision p) {
    m_outcome.ran_any = true;
    if (exactFp16Applies(p)) return measureExactFp16();
    const std::string name = precisionName(p);
    const bool blind = m_backend.observes(p);
    const bool certified = !uncertifiedPrecision(p, blind);
    const double tolerance = precisionTolerance(p);
    MetricMap& metrics = m_result.metrics;
    if (nothingWritten(m_c_gpu)) {
      noteSilentPrecision(m_outcome.lists, p, blind);
      if (certified) {
        setPrecisionMetric(metrics, stem::gemm_tolerance_ratio_, name.c_str(), Measurement(tolerance));
        ++m_certified_measured;
        ++m_certified_no_valid;
        phase(name, kPhaseNotMeasured, "wrote no output (the matmul returned success) -- not measured");
      } else {
        phase(name, kPhaseNotMeasured,
              "wrote no output (the matmul returned success) -- not measured; a measurement, the verdict does not "
              "rest on it");
      }
      return;
    }
    const bool resembles = resemblesReference(m_c_gpu, m_walk->reference);
    const double k = peakRelativeError(m_c_gpu, m_walk->reference);
    char text[160];
    if (!certified) {
      setPrecisionMetric(metrics, stem::gemm_relative_error_uncertified_ratio_peak_, name.c_str(), Measurement(k));
      setPrecisionMetric(metrics, stem::gemm_relative_error_uncertified_ratio_mean_, name.c_str(),
                         Measurement(meanRelativeError(m_c_gpu, m_walk->reference)));
      setPrecisionMetric(metrics, stem::gemm_measured_flag_, name.c_str(), Measurement(1.0));
      m_measured.push_back(name + (blind ? " (its kernel is blind)" : " (envelope uncalibrated, R2)"));
      if (resembles && !blind && m_outcome.outside_pending) m_outcome.outside_confirmed = true;
      std::snprintf(text, sizeof text, "rel_err %.2e", k);
      phase(name, kPhaseMeasured, text);
      return;
    }
    setPrecisionMetric(metrics, stem::gemm_relative_error_ratio_peak_, name.c_str(), Measurement(k));
    setPrecisionMetric(metrics, stem::gemm_tolerance_ratio_, name.c_str(), Measurement(tolerance));
    ++m_certified_measured;
    if (!resembles) ++m_certified_no_valid;
    const bool outside = k > tolerance;
    if (outside) m_outcome.any_outside = true;
    if (resembles && m_outcome.outside_pending) m_outcome.outside_confirmed = true;
    if (outside && resembles) m_outcome.outside_confirmed = true;
    if (outside && !resembles) m_outcome.outside_pending = true;
    if (resembles) {
      std::snprintf(text, sizeof text, "rel_err %.2e %s tol %s", k, outside ? ">" : "<=",
                    toleranceText(tolerance).c_str());
      phase(name, outside ? kPhaseFail : kPhasePass, text);
    } else {
      std::snprintf(text, sizeof text, "no valid output (rel_err %.2e) -- not measured", k);
      phase(name, kPhaseNotMeasured, text);
    }
  }

  void measureExactFp16() {
    std::optional<std::string> undecided;
    if (!m_fp16_note.empty())
      undecided = m_fp16_note;
    else if (m_fp16_stopped && !fp16HostAnswerHolds(m_fp16_tally.wrong_words > 0, m_fp16_tally.ladder))
      undecided = exactFp16StoppedText(m_fp16_stopped->context);
    if (undecided) {
      setMetric(m_result, metric::gemm_exact_undecided_flag, Measurement(1.0));
      appendClause(m_result.evidence, *undecided + ", so FP16 certifies nothing on this run");
      phase("fp16", kPhaseNotMeasured,
            m_fp16_verdict.kind == PassportKind::not_checked
                ? "exact check cannot run on this card -- not measured"
                : "exact check stopped on a defect of this program -- not measured");
      return;
    }
    summarizeFp16Exact(*m_fp16_set, *m_fp16_verdict.row, m_fp16_tally, m_result, &m_outcome.any_outside,
                       &m_outcome.outside_confirmed, m_outcome.lists, m_config.on_phase);
    if (m_fp16_stopped) m_result.evidence += "; the exact check then stopped: " + m_fp16_stopped->context;
  }

  Result<Unit> exactFormats() {
    ExactStepContext ctx{m_config, m_backend, m_rt, m_seed, m_n, m_injector, m_mark, m_result, m_outcome, m_answers};
    auto step = [&ctx](ExactFormat format, CertificationLevel level, ExactRunStats& stats) -> Result<Unit> {
      const GemmPrecision p = exactFormatPrecision(format);
      level = gateExactFormat(ctx, format, p, level);
      if (level == CertificationLevel::none) return Unit{};
      return exactFormatStep(ctx, format, p, level, stats);
    };
    if (m_backend.supportsInt8()) {
      ExactRunStats stats;
      Result<Unit> r = step(ExactFormat::int8, exactCertificationLevel(m_backend, GemmPrecision::int8), stats);
      m_int8_calls = stats.calls > 0;
      m_int8_compared = stats.compared_answers > 0;
      if (!r) return r;
    }
    if (m_backend.supportsInt4()) {
      ExactRunStats stats;
      if (auto r = step(ExactFormat::int4, CertificationLevel::certified, stats); !r) return r;
    } else if (const std::string note = m_backend.int4RefusalNote(); !note.empty()) {
      setMetric(m_result, metric::gemm_int4_refused_flag, Measurement(1.0));
      appendClause(m_result.evidence, note);
      phase("int4", kPhaseNotMeasured, note);
    }
    for (ExactFormat format : {ExactFormat::fp64, ExactFormat::fp32}) {
      ExactRunStats stats;
      const CertificationLevel level = exactCertificationLevel(m_backend, exactFormatPrecision(format));
      if (auto r = step(format, level, stats); !r) return r;
    }
    return Unit{};
  }

  const TestConfig& m_config;
  IBlasBackend& m_backend;
  GpuRuntime& m_rt;
  GpuModuleResult& m_result;
  GemmSweepOutcome& m_outcome;
  const InjectSpec& m_injector;
  const ExactSeed& m_seed;
  Fp16HotPlans* m_plans;  // null: no exact FP16 check on this card
  const std::string& m_model;
  ExactAnswers* m_answers;  // null: each input's answer is this card's own
  const int m_n;
  const size_t m_count;

  std::string m_inject_note;
  std::string m_banner;
  SelfTestHook m_mark;
  std::shared_ptr<const WalkInput> m_walk;  // set by the prologue
  DeviceBuffer<float> m_dA, m_dB, m_dC;
  std::vector<float> m_c_gpu;
  int m_certified_measured = 0;
  int m_certified_no_valid = 0;
  std::vector<std::string> m_blind_failures;
  std::vector<std::string> m_measured;
  bool m_int8_calls = false;
  bool m_int8_compared = false;

  Fp16PassportVerdict m_fp16_verdict;
  bool m_fp16_on = false;
  const Fp16PlanSet* m_fp16_set = nullptr;
  std::string m_fp16_note;
  std::optional<Error> m_fp16_stopped;
  Fp16ExactTally m_fp16_tally;
};

}  // namespace

Result<Unit> runPrecisionSweep(const TestConfig& config, IBlasBackend& backend, GpuRuntime& rt, GpuModuleResult& result,
                               GemmSweepOutcome& outcome, const InjectSpec& injector, const ExactSeed& seed,
                               Fp16HotPlans* plans, const std::string& model, ExactAnswers* answers) {
  Sweep sweep(config, backend, rt, result, outcome, injector, seed, plans, model, answers);
  return sweep.run();
}

}  // namespace xk
