#include "modules/compute/fp16_finding_ladder.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "core/ladder_text.h"
#include "core/metric_ids.h"
#include "hal/runtime/driver_api.h"
#include "modules/compute/finding_ladder.h"
#include "modules/compute/fp16_exact_kernels.h"
#include "modules/gpu_owners.h"

namespace xk {
namespace {

struct Term {
  double m = 0;
  int e = 0;
};

// m * 2^e with e = max(frexp exponent - 1, floor); zeros, infinities and NaN keep their value.
Term normalizeWithFloor(double v, int floor) {
  if (v == 0 || !std::isfinite(v)) return {v, floor};
  int exponent = 0;
  std::frexp(v, &exponent);
  const int e = std::max(exponent - 1, floor);
  return {std::ldexp(v, -e), e};
}

double halfValue(uint16_t h) {
  const double sign = (h & 0x8000u) ? -1.0 : 1.0;
  const int field = (h >> 10) & 0x1F;
  const int fraction = h & 0x3FF;
  if (field == 31) return fraction == 0 ? sign * std::numeric_limits<double>::infinity() : std::nan("");
  if (field == 0) return sign * std::ldexp(fraction, -24);
  return sign * std::ldexp(fraction + 1024, field - 25);
}

uint32_t wordOf(float v) { return std::bit_cast<uint32_t>(v); }

size_t orderOf(const Fp16InputPlan& in) {
  return static_cast<size_t>(std::llround(std::sqrt(static_cast<double>(in.A.size()))));
}

// Five calls on the given buffers, each counted into the context's counters; a failed call is
// returned as it came.
Result<Unit> repeatCalls(GpuRuntime& rt, uint8_t variant, const Fp16InputPlan& in, const std::vector<uint32_t>& finding,
                         const uint32_t* dA, const uint32_t* dBt, float* dC, const float* dC0, bool inject_applies,
                         const ExactInject& injector, bool* injected, int32_t& repeats, int32_t& same, int32_t& other,
                         int32_t& unwritten) {
  const int n = static_cast<int>(orderOf(in));
  std::vector<float> card;
  std::vector<uint32_t> words;
  for (int r = 0; r < kFp16LadderRepeats; ++r) {
    bool one = false;
    if (auto call = runFp16Call(rt, variant, dA, dBt, dC, inject_applies, injector, &one, nullptr, card, dC0, n); !call)
      return call;
    if (one && injected) *injected = true;
    words.resize(card.size());
    std::memcpy(words.data(), card.data(), card.size() * sizeof(float));
    ++repeats;
    switch (classifyRepeat(words, finding, in.predicted)) {
      case kRepeatSame: ++same; break;
      case kRepeatOther: ++other; break;
      case kRepeatUnwritten: ++unwritten; break;
      default: break;
    }
  }
  return Unit{};
}

void freshContext(GpuRuntime& rt, uint8_t variant, const Fp16InputPlan& in, bool inject_applies,
                  const ExactInject& injector, bool* injected, Fp16FindingLadder& ladder) {
  auto device_get = reinterpret_cast<DriverDeviceGetFn>(rt.driverEntryPoint("cuDeviceGet", 2000));
  auto ctx_create = reinterpret_cast<DriverCtxCreateFn>(rt.driverEntryPoint("cuCtxCreate", 3020));
  auto ctx_pop = reinterpret_cast<DriverCtxPopCurrentFn>(rt.driverEntryPoint("cuCtxPopCurrent", 4000));
  auto ctx_destroy = reinterpret_cast<DriverCtxDestroyFn>(rt.driverEntryPoint("cuCtxDestroy", 4000));
  if (!device_get || !ctx_create || !ctx_pop || !ctx_destroy) {
    ladder.fresh_note = "the driver gave no entry point to make a context";
    return;
  }
  int ordinal = 0;
  DriverDevice device = 0;
  DriverContext context = nullptr;
  if (rt.getDevice(&ordinal) != 0 || device_get(&device, ordinal) != 0 || ctx_create(&context, 0, device) != 0) {
    rt.getLastError();
    ladder.fresh_note = "the driver made no new context";
    return;
  }
  {
    const size_t n = orderOf(in);
    const uint64_t count = uint64_t{n} * n;
    DeviceBuffer<uint16_t> dA(rt), dBt(rt);
    DeviceBuffer<float> dC(rt), dC0(rt);
    auto run = [&]() -> Result<Unit> {
      if (int st = dA.allocate(count)) return gpuCallError(rt, "dA.allocate(count)", st);
      if (int st = dBt.allocate(count)) return gpuCallError(rt, "dBt.allocate(count)", st);
      if (int st = dC.allocate(count)) return gpuCallError(rt, "dC.allocate(count)", st);
      if (!in.c0.empty())
        if (int st = dC0.allocate(count)) return gpuCallError(rt, "dC0.allocate(count)", st);
      if (int st = rt.memcpy(dA.get(), in.A.data(), count * sizeof(uint16_t), CopyKind::HostToDevice))
        return gpuCallError(
            rt, "cudaMemcpy(dA.get(), in.A.data(), count * sizeof(std::uint16_t), cudaMemcpyHostToDevice)", st);
      if (int st = rt.memcpy(dBt.get(), in.bt.data(), count * sizeof(uint16_t), CopyKind::HostToDevice))
        return gpuCallError(
            rt, "cudaMemcpy(dBt.get(), in.bt.data(), count * sizeof(std::uint16_t), cudaMemcpyHostToDevice)", st);
      if (!in.c0.empty())
        if (int st = rt.memcpy(dC0.get(), in.c0.data(), count * sizeof(float), CopyKind::HostToDevice))
          return gpuCallError(rt, "cudaMemcpy(dC0.get(), in.c0.data(), count * sizeof(float), cudaMemcpyHostToDevice)",
                              st);
      return repeatCalls(rt, variant, in, ladder.finding_words, reinterpret_cast<const uint32_t*>(dA.get()),
                         reinterpret_cast<const uint32_t*>(dBt.get()), dC.get(), in.c0.empty() ? nullptr : dC0.get(),
                         inject_applies, injector, injected, ladder.fresh_repeats, ladder.fresh_same_words,
                         ladder.fresh_other_words, ladder.fresh_unwritten_calls);
    };
    if (auto r = run(); !r) ladder.fresh_note = "in the new context: " + r.error().context;
  }
  rt.getLastError();
  DriverContext popped = nullptr;
  ctx_pop(&popped);
  ctx_destroy(context);
}

}  // namespace

uint32_t groupStep(const Fp16InstructionModel& model, const uint16_t* a, const uint16_t* b, uint32_t acc) {
  const int p = std::min(model.group_bytes / 2, 16);
  const int w = model.alignment_bits;
  Term terms[17];
  int count = 0;
  for (int k = 0; k < p; ++k) {
    const Term ta = normalizeWithFloor(halfValue(a[k]), -14), tb = normalizeWithFloor(halfValue(b[k]), -14);
    terms[count++] = {ta.m * tb.m, ta.e + tb.e};
  }
  terms[count++] = normalizeWithFloor(static_cast<double>(std::bit_cast<float>(acc)), -126);
  bool any = false;
  int big = 0;
  for (int i = 0; i < count; ++i) {
    if (terms[i].m == 0 || !std::isfinite(terms[i].m)) continue;
    big = any ? std::max(big, terms[i].e) : terms[i].e;
    any = true;
  }
  double sum = 0;
  for (int i = 0; i < count; ++i) sum += std::trunc(std::ldexp(terms[i].m, terms[i].e - big + w));
  if (std::isnan(sum)) return 0x7FFFFFFFu;
  if (sum == 0) return 0;
  if (std::isinf(sum)) return sum > 0 ? 0x7F800000u : 0xFF800000u;
  const Term v = normalizeWithFloor(std::ldexp(sum, big - w), -126);
  const double h = std::trunc(std::fabs(v.m) * 8388608.0);
  if (h == 0) return 0;
  const uint32_t sign = sum < 0 ? 0x80000000u : 0u;
  if (v.e > 127) return sign | 0x7F800000u;
  return sign | wordOf(static_cast<float>(std::ldexp(h, v.e - 23)));
}

Result<Unit> recomputeFp16WrongWords(const Fp16InstructionModel& model, const std::vector<uint16_t>& a,
                                     const std::vector<uint16_t>& bt, const std::vector<float>& c0,
                                     const std::vector<uint32_t>& predicted, const std::vector<uint32_t>& card, int n,
                                     Fp16FindingLadder& ladder) {
  ladder.recomputed_ran = true;
  const size_t un = static_cast<size_t>(n), g = static_cast<size_t>(std::min(model.group_bytes / 2, 16));
  uint64_t examined = 0, mismatches = 0;
  for (size_t i = 0; i < card.size() && i < predicted.size() && examined < kLadderRecomputeLimit; ++i) {
    if (card[i] == kUnwrittenWord32 || card[i] == predicted[i]) continue;
    const size_t row = i / un, column = i % un;
    uint32_t acc = c0.empty() ? 0u : wordOf(c0[i]);
    for (size_t k0 = 0; k0 < un; k0 += g) acc = groupStep(model, &a[row * un + k0], &bt[column * un + k0], acc);
    ++examined;
    if (acc != predicted[i]) ++mismatches;
  }
  ladder.examined = examined;
  ladder.recompute_mismatches = mismatches;
  ladder.shape = localiseWrongWords(card, predicted, n);
  ladder.finding_words = card;
  ladder.answer = &predicted;
  return checkFp16HostAnswerHolds(ladder);
}

Result<Unit> checkFp16HostAnswerHolds(const Fp16FindingLadder& ladder) {
  if (ladder.recomputed_ran && ladder.examined == 0)
    return makeError(FailureKind::inconclusive,
                     "exact FP16 check: the ladder recomputed none of the finding's wrong words -- the host's answer "
                     "is not shown to hold, a defect of this tool");
  if (ladder.recompute_mismatches > 0)
    return makeError(FailureKind::inconclusive, "exact FP16 check: the host's answer to " +
                                                    std::to_string(ladder.recompute_mismatches) +
                                                    " wrong word(s) differs from the model recomputed word by word -- a "
                                                    "defect of this tool, nothing about the card");
  return Unit{};
}

bool fp16HostAnswerHolds(bool has_wrong_words, const Fp16FindingLadder& ladder) {
  return has_wrong_words && ladder.recomputed_ran && checkFp16HostAnswerHolds(ladder).ok();
}

Result<Unit> runFp16Ladder(GpuRuntime& rt, uint8_t variant, const Fp16InputPlan& in, const uint32_t* dA,
                           const uint32_t* dBt, float* dC, bool inject_applies, const ExactInject& injector,
                           bool* injected, Fp16FindingLadder& ladder, const float* dC0) {
  const int n = static_cast<int>(orderOf(in));
  const uint64_t count = uint64_t(n) * uint64_t(n);
  ladder.shape = localiseWrongWords(ladder.finding_words, in.predicted, n);
  ladder.ran = true;
  auto cardSteps = [&]() -> Result<Unit> {
    if (auto r = repeatCalls(rt, variant, in, ladder.finding_words, dA, dBt, dC, dC0, inject_applies, injector,
                             injected, ladder.repeats, ladder.same_words, ladder.other_words, ladder.unwritten_calls);
        !r)
      return r;
    std::vector<uint16_t> back(count);
    for (int which = 0; which < 2; ++which) {
      const void* sent_to = which == 0 ? static_cast<const void*>(dA) : static_cast<const void*>(dBt);
      if (int st = rt.memcpy(back.data(), sent_to, count * sizeof(uint16_t), CopyKind::DeviceToHost))
        return gpuCallError(rt, "cudaMemcpy(back.data(), sent_to, count * sizeof(std::uint16_t), cudaMemcpyDeviceToHost)",
                            st);
      const std::vector<uint16_t>& sent = which == 0 ? in.A : in.bt;
      ladder.inputs_read_back += count;
      for (size_t i = 0; i < back.size() && i < sent.size(); ++i)
        if (back[i] != sent[i]) ++ladder.inputs_unlike_sent;
    }
    return runLadderDeviceSteps(rt, n, in.A, in.bt, in.c0, in.predicted, ladder.finding_words, dA, dBt, dC0,
                                ladder.device_steps);
  };
  if (auto r = cardSteps(); !r) {
    ladder.stopped = r.error().context;
    return r;
  }
  freshContext(rt, variant, in, inject_applies, injector, injected, ladder);
  int version = 0;
  if (rt.driverGetVersion(&version) == 0)
    ladder.driver_version = version;
  else
    rt.getLastError();
  return Unit{};
}

std::string describeStack(int arch, int cards, int driver_version, const std::vector<KnownDriverError>& known) {
  size_t count = 0;
  const KnownDriverError* match = nullptr;
  for (const KnownDriverError& k : known) {
    if (k.sm != arch) continue;
    ++count;
    if (driver_version > 0 && k.first_driver <= driver_version && driver_version <= k.last_driver) match = &k;
  }
  char text[512];
  if (cards >= 2 && driver_version >= 1 && match == nullptr) {
    std::snprintf(text, sizeof text,
                  "%s: the passport architecture's own machine code, its answer confirmed on %d cards, driver %d in "
                  "none of the %zu known driver error(s) listed for sm_%d",
                  "stack ruled out", cards, driver_version, count, arch);
    return text;
  }
  std::string out = "stack not ruled out:";
  const char* separator = " ";
  if (cards <= 1) {
    out += separator + std::string("the passport's answer stands on one card");
    separator = "; ";
  }
  if (driver_version < 1) {
    out += separator + std::string("the driver's version was not read");
    separator = "; ";
  }
  if (match != nullptr) {
    std::snprintf(text, sizeof text, "%sdriver %d falls in a known driver error of sm_%d (drivers %d-%d): %s (%s)",
                  separator, driver_version, arch, match->first_driver, match->last_driver, match->what,
                  match->reference);
    out += text;
  }
  return out;
}

void describeFp16Ladder(const Fp16PassportRow& row, const Fp16FindingLadder& ladder, GpuModuleResult& result,
                        const std::vector<KnownDriverError>& known) {
  char header[400];
  std::snprintf(header, sizeof header, "; ladder on the first finding (%s): shape %s, signature 0x%013llx%s",
                ladder.finding.c_str(), ladder.shape.text.c_str(),
                static_cast<unsigned long long>(ladder.shape.signature),
                ladder.after_window ? "; its card steps after the soak's window, on a die no longer hot" : "");
  result.evidence += header;
  if (ladder.shape.signature != 0)
    setMetric(result, metric::gemm_exact_finding_signature_code, Measurement(double(ladder.shape.signature)));
  if (!ladder.stopped.empty()) {
    result.evidence += "; stopped after " + std::to_string(ladder.repeats) + " repeat(s) in its context, " +
                       std::to_string(ladder.same_words) + " of them gave the same words: " + ladder.stopped +
                       " -- its later steps did not run, and nothing is concluded from it";
    return;
  }
  const bool stack_excluded = describeStack(row.arch, row.cards, ladder.driver_version, known).rfind("stack ruled out", 0) == 0;
  setMetric(result, metric::gemm_exact_ladder_repeats_count, Measurement(ladder.repeats));
  setMetric(result, metric::gemm_exact_ladder_reproduced_count, Measurement(ladder.same_words));
  setMetric(result, metric::gemm_exact_ladder_fresh_repeats_count, Measurement(ladder.fresh_repeats));
  setMetric(result, metric::gemm_exact_ladder_fresh_reproduced_count, Measurement(ladder.fresh_same_words));
  setMetric(result, metric::gemm_exact_ladder_other_wrong_count,
            Measurement(ladder.other_words + ladder.fresh_other_words));
  setMetric(result, metric::gemm_exact_ladder_unwritten_count,
            Measurement(ladder.unwritten_calls + ladder.fresh_unwritten_calls));
  setMetric(result, metric::gemm_exact_input_halves_differ_count, Measurement(double(ladder.inputs_unlike_sent)));
  setMetric(result, metric::gemm_exact_recompute_words_count, Measurement(double(ladder.examined)));
  setMetric(result, metric::gemm_exact_stack_excluded_flag, Measurement(stack_excluded ? 1.0 : 0.0));

  const char* conclusion =
      ladderVerdictText(ladder.same_words, ladder.fresh_same_words, ladder.other_words + ladder.fresh_other_words,
                        ladder.repeats, ladder.fresh_repeats, ladder.unwritten_calls + ladder.fresh_unwritten_calls);
  const bool corrupted = ladder.inputs_unlike_sent > 0;
  char body[1024];
  std::snprintf(body, sizeof body,
                "; repeated %d time(s) in its context, %d gave the same words, %d in a fresh CUDA context, %d gave "
                "them%s%s -- %s; %s: %llu of %llu input halves read back unlike those sent%s; the host's answer to "
                "%llu wrong word(s) holds recomputed word by word apart from the emulation; ",
                ladder.repeats, ladder.same_words, ladder.fresh_repeats, ladder.fresh_same_words,
                ladder.fresh_note.empty() ? "" : ", the fresh context: ", ladder.fresh_note.c_str(), conclusion,
                corrupted ? "input corruption in the card's memory" : "inputs read back from the card as sent",
                static_cast<unsigned long long>(ladder.inputs_unlike_sent),
                static_cast<unsigned long long>(ladder.inputs_read_back),
                corrupted ? " -- the wrong words may come from the inputs, not the tensor unit" : "",
                static_cast<unsigned long long>(ladder.examined));
  result.evidence += body;
  result.evidence += describeStack(row.arch, row.cards, ladder.driver_version, known);
  describeLadderDeviceSteps(ladder.device_steps, result);
}

}  // namespace xk
