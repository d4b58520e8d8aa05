// The host's side of an exact run shared by the cards of a step: the operands of an input and the
// right answer to it, made once for every card. The cards of a step are given the same inputs (the
// step's seed, each format's families and fresh inputs, the same matrix order), so the first card
// to reach an input draws its operands and computes its answer, the others wait for that one
// instead of computing their own, and every card compares its product with the same words.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <tuple>

namespace xk {

// What names an input: the kind of answer (an exact format, or another host reference of the step),
// the seed, the family, the fresh input and the matrix order.
struct ExactAnswerKey {
  int kind = 0;
  uint64_t seed = 0;
  int family = 0;
  uint32_t input = 0;
  int n = 0;
  bool operator<(const ExactAnswerKey& o) const {
    return std::tie(kind, seed, family, input, n) < std::tie(o.kind, o.seed, o.family, o.input, o.n);
  }
};

// The kinds of key that name no exact format (an exact format's kind is its ExactFormat value).
inline constexpr int kWalkAnswerKind = -1;         // the float walk's operands and reference
inline constexpr int kExactInputsAnswerKind = -2;  // the exact-input runs' operands and reference
inline constexpr int kSparseAnswerKind = -3;       // the sparse check's lanes and right answers

class ExactAnswers {
 public:
  // `takers`: the cards of the step. An input is forgotten once that many takes of it have been
  // answered (the cards holding it keep it while they use it); one no card takes lives as long as
  // the store.
  explicit ExactAnswers(size_t takers) : m_takers(takers) {}
  ExactAnswers(const ExactAnswers&) = delete;
  ExactAnswers& operator=(const ExactAnswers&) = delete;

  // The entry of `key`, made by make() (answering a std::shared_ptr<const Entry>) on the first take;
  // a take while it is being made waits for it. When make() throws, the exception goes to that
  // caller and the next take makes the entry again. Every take of a key must name the same Entry.
  template <typename Entry, typename Make>
  std::shared_ptr<const Entry> take(const ExactAnswerKey& key, Make make) {
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard<std::mutex> lock(m_mu);
      std::shared_ptr<Slot>& at = m_slots[key];
      if (!at) at = std::make_shared<Slot>();
      slot = at;
    }
    std::call_once(slot->made, [&] { slot->entry = make(); });
    std::shared_ptr<const Entry> entry = std::static_pointer_cast<const Entry>(slot->entry);
    {
      std::lock_guard<std::mutex> lock(m_mu);
      auto at = m_slots.find(key);
      if (at != m_slots.end() && at->second == slot && ++slot->taken >= m_takers) m_slots.erase(at);
    }
    return entry;
  }

 private:
  struct Slot {
    std::once_flag made;
    std::shared_ptr<const void> entry;
    size_t taken = 0;  // under m_mu
  };
  const size_t m_takers;
  std::mutex m_mu;
  std::map<ExactAnswerKey, std::shared_ptr<Slot>> m_slots;
};

}  // namespace xk
