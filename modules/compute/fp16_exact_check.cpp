#include "modules/compute/fp16_exact_check.h"

#include <cmath>
#include <cstdio>
#include <cstring>
#include <random>

#include "modules/check_toolkit.h"
#include "modules/compute/fp16_exact_kernels.h"
#include "modules/gpu_owners.h"

namespace xk {
namespace {

bool unwritten(uint32_t w) { return w == kUnwrittenWord32; }

// The check's two comparisons, shared by the run and its planted-difference proof.
uint64_t wrongWritten(const std::vector<uint32_t>& card, const std::vector<uint32_t>& predicted) {
  uint64_t wrong = 0;
  for (size_t i = 0; i < card.size() && i < predicted.size(); ++i) wrong += !unwritten(card[i]) && card[i] != predicted[i];
  return wrong;
}
uint64_t repeatDifferences(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  uint64_t differ = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) differ += !unwritten(a[i]) && !unwritten(b[i]) && a[i] != b[i];
  return differ;
}

std::vector<float> floatsOf(const std::vector<uint32_t>& words) {
  std::vector<float> out(words.size());
  std::memcpy(out.data(), words.data(), words.size() * sizeof(float));
  return out;
}

Error plantNotSeen(const char* what) {
  return makeError(FailureKind::inconclusive, std::string("exact FP16 check: ") + what +
                                                  " did not see a difference planted in a copy of the card's answer -- "
                                                  "this run's exact checks prove nothing");
}

}  // namespace

Result<Unit> checkPlantedDifference(const std::vector<uint32_t>& card, const std::vector<uint32_t>& predicted,
                                    const FreivaldsSetup* setup) {
  size_t at = card.size();
  for (size_t i = 0; i < card.size() && i < predicted.size(); ++i)
    if (card[i] == predicted[i]) {
      at = i;
      break;
    }
  if (at == card.size()) return Unit{};
  std::vector<uint32_t> copy = card;
  copy[at] ^= 1u;
  if (wrongWritten(copy, predicted) != wrongWritten(card, predicted) + 1)
    return plantNotSeen("the comparison with the predicted answer");
  if (repeatDifferences(copy, card) != 1) return plantNotSeen("the comparison of a repeat with the first answer");
  if (setup && !freivaldsSeesPlant(*setup, floatsOf(card), predicted)) return plantNotSeen("Freivalds' modular probe");
  return Unit{};
}

Result<Unit> runFp16Input(GpuRuntime& rt, int pass, const Fp16InstructionModel& model, const Fp16InputPlan& in,
                          const ExactInject& injector, bool* injected, Fp16ExactTally& tally, GpuStream stream,
                          const std::atomic<uint8_t>* stop, bool ladder, Fp16InputBuffers& buffers) {
  const int n = static_cast<int>(std::llround(std::sqrt(static_cast<double>(in.A.size()))));
  const uint64_t count = uint64_t(n) * uint64_t(n);
  DeviceBuffer<uint16_t>& dA = buffers.dA;
  DeviceBuffer<uint16_t>& dBt = buffers.dBt;
  DeviceBuffer<float>& dC = buffers.dC;
  DeviceBuffer<float>& dC0 = buffers.dC0;
  if (dA.count() < count)
    if (int st = dA.allocate(count)) return gpuCallError(rt, "dA.allocate(count)", st);
  if (dBt.count() < count)
    if (int st = dBt.allocate(count)) return gpuCallError(rt, "dBt.allocate(count)", st);
  if (dC.count() < count)
    if (int st = dC.allocate(count)) return gpuCallError(rt, "dC.allocate(count)", st);
  if (int st = rt.memcpyAsync(dA.get(), in.A.data(), count * sizeof(uint16_t), CopyKind::HostToDevice, stream))
    return gpuCallError(
        rt, "cudaMemcpyAsync(dA.get(), in.A.data(), count * sizeof(std::uint16_t), cudaMemcpyHostToDevice, stream)", st);
  if (int st = rt.memcpyAsync(dBt.get(), in.bt.data(), count * sizeof(uint16_t), CopyKind::HostToDevice, stream))
    return gpuCallError(
        rt, "cudaMemcpyAsync(dBt.get(), in.bt.data(), count * sizeof(std::uint16_t), cudaMemcpyHostToDevice, stream)",
        st);
  const bool accumulates = !in.c0.empty();
  if (accumulates) {
    if (dC0.count() < count)
      if (int st = dC0.allocate(count)) return gpuCallError(rt, "dC0.allocate(count)", st);
    if (int st = rt.memcpyAsync(dC0.get(), in.c0.data(), count * sizeof(float), CopyKind::HostToDevice, stream))
      return gpuCallError(
          rt, "cudaMemcpyAsync(dC0.get(), in.c0.data(), count * sizeof(float), cudaMemcpyHostToDevice, stream)", st);
  }
  const uint32_t* a_words = reinterpret_cast<const uint32_t*>(dA.get());
  const uint32_t* bt_words = reinterpret_cast<const uint32_t*>(dBt.get());
  const float* c0 = accumulates ? dC0.get() : nullptr;

  FreivaldsSetup setup;
  const bool c4 = in.family == 4;
  if (c4) setup = prepareFreivalds(in.A, in.bt, n, kFreivaldsPrime);

  std::vector<float> card;
  std::vector<uint32_t> words, first, kept;
  const char* prefix = pass == 1 ? "wgmma.m64n8k16, " : "";
  for (int call = 0; call < in.calls; ++call) {
    if (stop && stop->load() != 0) break;
    const bool inject_now = injector.index >= 0 && in.family == 1 && (injector.always || call == in.calls - 1);
    bool one = false;
    if (auto r = runFp16Call(rt, pass, a_words, bt_words, dC.get(), inject_now, injector, &one, stream, card, c0, n); !r)
      return r;
    if (one) *injected = true;
    words.resize(card.size());
    std::memcpy(words.data(), card.data(), card.size() * sizeof(float));

    uint64_t unwritten_count = 0, wrong = 0;
    size_t first_wrong = words.size();
    for (size_t i = 0; i < words.size(); ++i) {
      if (unwritten(words[i])) {
        ++unwritten_count;
      } else if (words[i] != in.predicted[i]) {
        if (wrong++ == 0) first_wrong = i;
      }
    }
    tally.compared_words += count;
    tally.unwritten_words += unwritten_count;
    tally.calls += 1;
    if (unwritten_count == count) {
      tally.silent_calls += 1;
      continue;
    }
    tally.wrong_words += wrong;
    if (wrong > 0 && tally.first_wrong_word.empty()) {
      char text[240];
      std::snprintf(text, sizeof text, "%sfamily C%d input %u, call %d, row %zu, column %zu: card 0x%08x, predicted 0x%08x",
                    prefix, in.family, in.input, call + 1, first_wrong / static_cast<size_t>(n),
                    first_wrong % static_cast<size_t>(n), words[first_wrong], in.predicted[first_wrong]);
      tally.first_wrong_word = text;
    }
    if (wrong > 0 && !tally.ladder.recomputed_ran) {
      if (auto r = recomputeFp16WrongWords(model, in.A, in.bt, in.c0, in.predicted, words, n, tally.ladder); !r) return r;
      if (ladder) {
        kept = words;
        char text[96];
        std::snprintf(text, sizeof text, "%sfamily C%d input %u, call %d", prefix, in.family, in.input, call + 1);
        tally.ladder.finding = text;
      }
    }
    if (first.empty()) {
      if (auto r = checkPlantedDifference(words, in.predicted, c4 ? &setup : nullptr); !r) return r;
      first = words;
      tally.distinct_inputs += 1;
    } else {
      tally.repeat_differs += repeatDifferences(words, first);
    }
    if (c4 && unwritten_count == 0) {
      tally.freivalds_checks += 1;
      std::random_device device;
      const uint64_t seed = (uint64_t{device()} << 32) | device();
      const FreivaldsResult probe = freivaldsProbe(setup, card, seed);
      if (probe.rejected()) {
        tally.freivalds_rejects += 1;
        if (wrong == 0)
          return makeError(FailureKind::inconclusive,
                           "exact FP16 check, C4: Freivalds' check rejected an answer equal to the exact one -- a "
                           "defect of this tool");
      }
    }
  }
  if (!kept.empty()) {
    const bool inject_applies = injector.index >= 0 && in.family == 1 && injector.always;
    return runFp16Ladder(rt, static_cast<uint8_t>(pass), in, a_words, bt_words, dC.get(), inject_applies, injector,
                         injected, tally.ladder, c0);
  }
  return Unit{};
}

Result<Unit> runFp16PlanSet(GpuRuntime& rt, int pass, const Fp16PlanSet& set, const ExactInject& injector,
                            bool* injected, Fp16ExactTally& tally, GpuStream stream, const std::atomic<uint8_t>* stop,
                            bool ladder) {
  Fp16InputBuffers buffers(rt);
  for (const Fp16InputPlan& in : set.inputs) {
    if (stop && stop->load() != 0) return Unit{};
    if (auto r = runFp16Input(rt, pass, *set.model, in, injector, injected, tally, stream, stop, ladder, buffers); !r)
      return r;
  }
  return Unit{};
}

}  // namespace xk
