#include "modules/compute/exact_run.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <type_traits>

#include "modules/check_toolkit.h"
#include "modules/compute/host_fma.h"
#include "modules/compute/wrong_word_shape.h"
#include "modules/gpu_owners.h"

namespace xk {
namespace {

Error callError(GpuRuntime& rt, const char* call, int status) {
  return makeError(FailureKind::cuda_error, std::string(call) + ": " + gpuErrorText(rt, status));
}

struct AnswerFault {
  uint64_t index = 0;
  uint64_t mask = 0;
  bool armed = false;
};
AnswerFault g_answer_fault;

template <typename Word>
constexpr Word kUnwritten = sizeof(Word) == 8 ? Word(kUnwrittenWord64) : Word(kUnwrittenWord32);

template <typename Word>
ExactComparison scanAnswer(const std::vector<Word>& card, const std::vector<Word>& right) {
  ExactComparison c;
  c.count = card.size();
  for (size_t i = 0; i < card.size(); ++i) {
    if (card[i] == kUnwritten<Word>) {
      ++c.unwritten;
    } else if (card[i] != right[i]) {
      if (c.wrong == 0) c.first_wrong = static_cast<int64_t>(i);
      ++c.wrong;
    }
  }
  return c;
}

template <typename Word>
uint64_t wrongWritten(const std::vector<Word>& card, const std::vector<Word>& right) {
  return scanAnswer(card, right).wrong;
}

template <typename Word>
std::optional<ExactComparison> compareWords(const std::vector<Word>& card, const std::vector<Word>& right,
                                            ExactRunStats& stats) {
  const ExactComparison c = scanAnswer(card, right);
  stats.calls += 1;
  if (c.unwritten == c.count) {
    stats.compared_words += c.count;
    stats.unwritten_words += c.count;
    return std::nullopt;
  }
  const uint64_t written = c.count - c.unwritten;
  if (written > 0 && static_cast<double>(c.wrong) >= 0.99 * static_cast<double>(written)) {
    stats.no_output_calls += 1;
    return std::nullopt;
  }
  stats.wrong_words += c.wrong;
  stats.compared_words += c.count;
  stats.unwritten_words += c.unwritten;
  stats.compared_answers += 1;
  return c;
}

template <typename Word>
uint64_t repeatDifferences(const std::vector<Word>& a, const std::vector<Word>& b) {
  uint64_t differ = 0;
  const size_t count = std::min(a.size(), b.size());
  for (size_t i = 0; i < count; ++i)
    if (a[i] != kUnwritten<Word> && b[i] != kUnwritten<Word> && a[i] != b[i]) ++differ;
  return differ;
}

template <typename Word>
Result<Unit> probe(ExactFormat format, const std::vector<Word>& card, const std::vector<Word>& right,
                   const WordComparisons<Word>& cmp) {
  size_t at = card.size();
  for (size_t i = 0; i < card.size(); ++i)
    if (card[i] == right[i]) {
      at = i;
      break;
    }
  if (at == card.size()) return Unit{};
  std::vector<Word> copy = card;
  copy[at] ^= Word{1};
  const char* missed = nullptr;
  if (cmp.count_wrong(copy, right) != cmp.count_wrong(card, right) + 1)
    missed = "the comparison with the right answer";
  else if (cmp.count_repeat(copy, card) != 1)
    missed = "the comparison of a repeat with the first answer";
  if (missed == nullptr) return Unit{};
  return makeError(FailureKind::inconclusive,
                   std::string("exact ") + exactFormatName(format) + " check: " + missed +
                       " did not see a difference planted in a copy of the card's answer -- this run's check of the "
                       "format proves nothing");
}

// The rows of the instance table: operand element, answer element, answer word, backend call.
template <ExactFormat F>
struct Format;
template <>
struct Format<ExactFormat::int8> {
  using In = int8_t;
  using Out = int32_t;
  using Word = uint32_t;
  static Result<Unit> product(IBlasBackend& b, int n, const In* a, const In* bb, Out* c) { return b.gemmInt8(n, a, bb, c); }
  static std::vector<Out> answer(const std::vector<In>& a, const std::vector<In>& b, int n) { return hostAnswerInt8(a, b, n); }
};
template <>
struct Format<ExactFormat::int4> : Format<ExactFormat::int8> {
  static Result<Unit> product(IBlasBackend& b, int n, const In* a, const In* bb, Out* c) { return b.gemmInt4(n, a, bb, c); }
};
template <>
struct Format<ExactFormat::fp32> {
  using In = float;
  using Out = float;
  using Word = uint32_t;
  static Result<Unit> product(IBlasBackend& b, int n, const In* a, const In* bb, Out* c) {
    return b.gemm(GemmPrecision::fp32, n, a, bb, c);
  }
  static std::vector<Out> answer(const std::vector<In>& a, const std::vector<In>& b, int n) { return hostAnswerFp32(a, b, n); }
};
template <>
struct Format<ExactFormat::fp64> {
  using In = double;
  using Out = double;
  using Word = uint64_t;
  static Result<Unit> product(IBlasBackend& b, int n, const In* a, const In* bb, Out* c) { return b.gemmFp64(n, a, bb, c); }
  static std::vector<Out> answer(const std::vector<In>& a, const std::vector<In>& b, int n) { return hostAnswerFp64(a, b, n); }
};

template <typename Word, typename Out>
std::vector<Word> wordsOf(const std::vector<Out>& v) {
  static_assert(sizeof(Word) == sizeof(Out));
  std::vector<Word> w(v.size());
  if (!v.empty()) std::memcpy(w.data(), v.data(), v.size() * sizeof(Out));
  return w;
}

template <typename In>
uint64_t unlikeSent(const std::vector<In>& back, const std::vector<In>& sent) {
  uint64_t unlike = 0;
  for (size_t i = 0; i < sent.size(); ++i)
    if (std::memcmp(&back[i], &sent[i], sizeof(In)) != 0) ++unlike;
  return unlike;
}

// The host's side of one input: its operands and the right answer, as values and as words.
template <ExactFormat F>
struct HostInput {
  std::vector<typename Format<F>::In> a, b;
  std::vector<typename Format<F>::Out> right_values;
  std::vector<typename Format<F>::Word> right;
};

template <ExactFormat F>
std::shared_ptr<const HostInput<F>> makeHostInput(uint64_t seed, const ExactPlanEntry& entry, int n) {
  auto made = std::make_shared<HostInput<F>>();
  generateExactOperands(seed, F, entry.family, n, static_cast<uint32_t>(entry.input), made->a, made->b);
  made->right_values = Format<F>::answer(made->a, made->b, n);
  made->right = wordsOf<typename Format<F>::Word>(made->right_values);
  return made;
}

template <ExactFormat F>
Result<Unit> runFormat(int n, uint64_t seed, const std::vector<ExactPlanEntry>& plan, const InjectSpec& injector,
                       IBlasBackend& backend, GpuRuntime& rt, const SelfTestHook& mark_self_test,
                       ExactRunStats& stats, ExactAnswers* shared) {
  using In = typename Format<F>::In;
  using Out = typename Format<F>::Out;
  using Word = typename Format<F>::Word;
  if constexpr (F == ExactFormat::fp32 || F == ExactFormat::fp64) {
    const bool has_e5 = std::any_of(plan.begin(), plan.end(), [](const ExactPlanEntry& e) { return e.family == 5; });
    if (auto fma = checkHostFma(F, has_e5); !fma) return fma.error();
  }
  const uint64_t count = uint64_t(n) * uint64_t(n);
  DeviceBuffer<In> dA(rt), dB(rt);
  DeviceBuffer<Out> dC(rt);
  if (int st = dA.allocate(count)) return callError(rt, "dA.allocate(count)", st);
  if (int st = dB.allocate(count)) return callError(rt, "dB.allocate(count)", st);
  if (int st = dC.allocate(count)) return callError(rt, "dC.allocate(count)", st);

  std::vector<Word> card(count), first, finding;
  const uint64_t words32 = sizeof(Word) == 8 ? 2 * count : count;

  auto exactCall = [&](bool inject) -> Result<Unit> {
    if (int st = rt.memset(dC.get(), kUnwrittenOutputByte, count * sizeof(Out)))
      return callError(rt, "cudaMemset(dC.get(), kUnwrittenOutputByte, count * sizeof(Out))", st);
    if (auto r = Format<F>::product(backend, n, dA.get(), dB.get(), dC.get()); !r) return r.error();
    if (inject) {
      const int64_t at = std::min<int64_t>(static_cast<int64_t>(count), injector.index);
      bool injected = false;
      if (auto r = injectOutputWord(rt, reinterpret_cast<uint32_t*>(dC.get()), words32,
                                    sizeof(Word) == 8 ? 2 * at : at, injector, &injected, kUnwrittenWord32, true);
          !r)
        return r.error();
      if (injected && mark_self_test) mark_self_test();
    }
    std::fill(card.begin(), card.end(), kUnwritten<Word>);
    if (int st = rt.memcpy(card.data(), dC.get(), count * sizeof(Out), CopyKind::DeviceToHost))
      return callError(rt, "cudaMemcpy(card.data(), dC.get(), count * sizeof(Out), cudaMemcpyDeviceToHost)", st);
    return Unit{};
  };

  for (const ExactPlanEntry& entry : plan) {
    const uint32_t input = static_cast<uint32_t>(entry.input);
    auto make = [&] { return makeHostInput<F>(seed, entry, n); };
    std::shared_ptr<const HostInput<F>> host =
        shared ? shared->take<HostInput<F>>(ExactAnswerKey{static_cast<int>(F), seed, entry.family, input, n}, make)
               : make();
    if (g_answer_fault.armed && g_answer_fault.index < count) {
      auto faulty = std::make_shared<HostInput<F>>(*host);
      Word w;
      std::memcpy(&w, &faulty->right_values[g_answer_fault.index], sizeof w);
      w ^= static_cast<Word>(g_answer_fault.mask);
      std::memcpy(&faulty->right_values[g_answer_fault.index], &w, sizeof w);
      faulty->right = wordsOf<Word>(faulty->right_values);
      host = std::move(faulty);
    }
    const std::vector<In>& a = host->a;
    const std::vector<In>& b = host->b;
    const std::vector<Out>& right_values = host->right_values;
    const std::vector<Word>& right = host->right;
    if (int st = rt.memcpy(dA.get(), a.data(), count * sizeof(In), CopyKind::HostToDevice))
      return callError(rt, "cudaMemcpy(dA.get(), A.data(), count * sizeof(In), cudaMemcpyHostToDevice)", st);
    if (int st = rt.memcpy(dB.get(), b.data(), count * sizeof(In), CopyKind::HostToDevice))
      return callError(rt, "cudaMemcpy(dB.get(), B.data(), count * sizeof(In), cudaMemcpyHostToDevice)", st);
    first.clear();
    for (int i = 0; i < entry.calls; ++i) {
      const int k = i + 1;
      const bool inject = injector.index >= 0 && entry.family == 1 && i == entry.calls - 1;
      if (auto r = exactCall(inject); !r) return r.error();
      const std::optional<ExactComparison> cmp = compareWithRight(card, right, stats);
      if (!cmp) continue;
      if (first.empty()) {
        if (auto r = plantProbe(F, card, right); !r) return r.error();
        first = card;
        stats.distinct_inputs += 1;
      } else {
        stats.repeat_differs += countRepeatDifferences(card, first);
      }
      if (cmp->wrong > 0 && stats.first_wrong_word.empty()) {
        const size_t at = static_cast<size_t>(cmp->first_wrong);
        const int width = sizeof(Word) == 8 ? 16 : 8;
        char text[200];
        std::snprintf(text, sizeof text, "family E%d input %u, call %d, row %zu, column %zu: card 0x%0*llx, right 0x%0*llx",
                      entry.family, input, k, at % static_cast<size_t>(n), at / static_cast<size_t>(n), width,
                      static_cast<unsigned long long>(card[at]), width, static_cast<unsigned long long>(right[at]));
        stats.first_wrong_word = text;
      }
      if (cmp->wrong > 0 && finding.empty()) {
        recomputeWrongWords(a, b, right_values, card, n, stats.ladder);
        stats.ladder.shape = localiseWrongWords(transposeWords(card, n), transposeWords(right, n), n);
        if (auto r = checkHostAnswerHolds(F, stats.ladder); !r) return r.error();
        stats.ladder.finding = findingName(entry.family, input, k);
        finding = card;
      }
    }
    if (!finding.empty() && !stats.ladder.ran) {
      FindingLadder& ladder = stats.ladder;
      ladder.ran = true;
      for (int r = 0; r < kLadderRepeats; ++r) {
        if (auto call = exactCall(false); !call) {
          ladder.stopped = call.error().context;
          return call.error();
        }
        countRepeat(ladder, classifyRepeat(card, finding, right));
      }
      std::vector<In> back(count);
      for (int which = 0; which < 2; ++which) {
        const DeviceBuffer<In>& sent_to = which == 0 ? dA : dB;
        if (int st = rt.memcpy(back.data(), sent_to.get(), count * sizeof(In), CopyKind::DeviceToHost))
          return callError(rt, "cudaMemcpy(back.data(), sent_to, count * sizeof(In), cudaMemcpyDeviceToHost)", st);
        ladder.inputs_read_back += count;
        ladder.inputs_unlike_sent += unlikeSent(back, which == 0 ? a : b);
      }
    }
  }
  return Unit{};
}

}  // namespace

Result<Unit> injectOutputWord(GpuRuntime& rt, uint32_t* out, uint64_t words, int64_t at, const InjectSpec& injector,
                              bool* injected, uint32_t skip, bool skip_on) {
  *injected = false;
  if (at < 0 || static_cast<uint64_t>(at) >= words) return Unit{};
  uint32_t value = 0;
  if (int st = rt.memcpy(&value, out + at, sizeof(uint32_t), CopyKind::DeviceToHost))
    return callError(rt, "cudaMemcpy(&value, out + at, sizeof(T), cudaMemcpyDeviceToHost)", st);
  if (skip_on && value == skip) return Unit{};
  const uint32_t bad = value ^ static_cast<uint32_t>(injector.mask);
  if (int st = rt.memcpy(out + at, &bad, sizeof(uint32_t), CopyKind::HostToDevice))
    return callError(rt, "cudaMemcpy(out + at, &bad, sizeof(T), cudaMemcpyHostToDevice)", st);
  *injected = true;
  return Unit{};
}

std::optional<ExactComparison> compareWithRight(const std::vector<uint32_t>& card, const std::vector<uint32_t>& right,
                                                ExactRunStats& stats) {
  return compareWords(card, right, stats);
}
std::optional<ExactComparison> compareWithRight(const std::vector<uint64_t>& card, const std::vector<uint64_t>& right,
                                                ExactRunStats& stats) {
  return compareWords(card, right, stats);
}

uint64_t countRepeatDifferences(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  return repeatDifferences(a, b);
}
uint64_t countRepeatDifferences(const std::vector<uint64_t>& a, const std::vector<uint64_t>& b) {
  return repeatDifferences(a, b);
}

WordComparisons<uint32_t> runComparisons32() { return {&wrongWritten<uint32_t>, &repeatDifferences<uint32_t>}; }
WordComparisons<uint64_t> runComparisons64() { return {&wrongWritten<uint64_t>, &repeatDifferences<uint64_t>}; }

Result<Unit> plantProbe(ExactFormat format, const std::vector<uint32_t>& card, const std::vector<uint32_t>& right,
                        const WordComparisons<uint32_t>& comparisons) {
  return probe(format, card, right, comparisons);
}
Result<Unit> plantProbe(ExactFormat format, const std::vector<uint64_t>& card, const std::vector<uint64_t>& right,
                        const WordComparisons<uint64_t>& comparisons) {
  return probe(format, card, right, comparisons);
}

ScopedHostAnswerFault::ScopedHostAnswerFault(uint64_t index, uint64_t mask) {
  g_answer_fault = {index, mask, true};
}
ScopedHostAnswerFault::~ScopedHostAnswerFault() { g_answer_fault = {}; }


Result<Unit> runExactFormat(ExactFormat format, int n, uint64_t seed, const std::vector<ExactPlanEntry>& plan,
                            const InjectSpec& injector, IBlasBackend& backend, GpuRuntime& rt,
                            const SelfTestHook& mark_self_test, ExactRunStats& stats, ExactAnswers* shared) {
  switch (format) {
    case ExactFormat::int8:
      return runFormat<ExactFormat::int8>(n, seed, plan, injector, backend, rt, mark_self_test, stats, shared);
    case ExactFormat::int4:
      return runFormat<ExactFormat::int4>(n, seed, plan, injector, backend, rt, mark_self_test, stats, shared);
    case ExactFormat::fp64:
      return runFormat<ExactFormat::fp64>(n, seed, plan, injector, backend, rt, mark_self_test, stats, shared);
    case ExactFormat::fp32:
      return runFormat<ExactFormat::fp32>(n, seed, plan, injector, backend, rt, mark_self_test, stats, shared);
  }
  return makeError(FailureKind::inconclusive, "exact ? check: no such format");
}

}  // namespace xk
