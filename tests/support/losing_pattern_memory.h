// A card's pattern memory seen through a range model that loses the last word differing from its
// pattern: what a twin that drops a word would report, for the tests that show a twin's counts
// against the body's.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hal/runtime/pattern_memory.h"

namespace xk::test {

class LosesOneWord final : public PatternMemory {
 public:
  explicit LosesOneWord(PatternMemory& m) : m_m(m) {}
  bool holds(const void* p, uint64_t bytes) const override { return m_m.holds(p, bytes); }
  void fill(void* p, uint64_t words, const WordPattern& pattern) override { m_m.fill(p, words, pattern); }
  bool differing(const void* p, uint64_t words, const WordPattern& pattern, uint64_t limit,
                 std::vector<DifferingWord>* out, std::string* why) override {
    const bool ok = m_m.differing(p, words, pattern, limit, out, why);
    if (ok && !out->empty()) out->pop_back();
    return ok;
  }
  uint64_t load(const void* p) override { return m_m.load(p); }
  void* dense(void* p, uint64_t bytes) override { return m_m.dense(p, bytes); }

 private:
  PatternMemory& m_m;
};

}  // namespace xk::test
