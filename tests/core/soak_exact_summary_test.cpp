#include "core/soak_exact_summary.h"

#include <gtest/gtest.h>

namespace xk::soak_exact_summary_test {
namespace {

using Metrics = std::map<std::string, Measurement>;
using Lines = std::vector<std::pair<bool, std::string>>;

constexpr const char* kTenAnswers =
    "bit-exact  (0 of 10485760 words differ, 10 answers; at 95%: failure rate < 2.6e-01 per answer only if answers fail "
    "independently)";
constexpr const char* kCold = "cold: the hot gates did not open, so this is not the hot dose (the note says which gate)";

Metrics clean(std::initializer_list<std::pair<const std::string, Measurement>> more = {}) {
  Metrics m{{"soak_exact_elements_count", 10485760},
            {"soak_exact_mismatches_count", 0},
            {"soak_exact_unwritten_count", 0},
            {"soak_exact_hot_gates_flag", 1}};
  for (const auto& [k, v] : more) m[k] = v;
  return m;
}

TEST(SoakExactSummary, StatusAndLinesFromTheMetrics) {
  struct Case {
    const char* what;
    Metrics metrics;
    int status;
    Lines lines;
  } cases[] = {
      {"no soak metrics", {{"power_w_mean", 300}}, 6, {}},
      {"clean and hot", clean(), 0, {{true, kTenAnswers}}},
      {"clean but cold", clean({{"soak_exact_hot_gates_flag", 0}}), 4, {{true, kTenAnswers}, {false, kCold}}},
      {"clean, unseen", clean({{"gemm_exact_unseen_flag", 1}}), 4, {{true, kTenAnswers}}},
      {"repeats and Freivalds",
       clean({{"soak_exact_repeat_mismatches_count", 0},
              {"soak_exact_freivalds_checks_count", 10},
              {"soak_exact_freivalds_rejects_count", 0}}),
       0,
       {{true, kTenAnswers},
        {false, "repeats: 0 words unlike the first answer; Freivalds mod 2^61-1: 0 of 10 answers rejected"}}},
      {"differing wins over undecided",
       clean({{"soak_exact_mismatches_count", 3}, {"gemm_exact_undecided_flag", 1}}),
       2,
       {{true, "NOT bit-exact  (3 of 10485760 words differ)"},
        {true, "did not reach a conclusion -- not measured (the note says why)"}}},
      {"differing wins over incomplete",
       clean({{"soak_exact_mismatches_count", 3}, {"soak_exact_incomplete_flag", 1}}),
       2,
       {{true, "NOT bit-exact  (3 of 10485760 words differ)"},
        {false, "incomplete: the check stopped short of its planned dose (the note says why)"}}},
      {"undecided with value 0 still counts",
       clean({{"gemm_exact_undecided_flag", 0}}),
       3,
       {{true, kTenAnswers}, {true, "did not reach a conclusion -- not measured (the note says why)"}}},
      {"no differing count", {{"soak_exact_elements_count", 4096}}, 3, {{true, "no valid output -- not measured"}}},
      {"nothing written",
       {{"soak_exact_elements_count", 4096}, {"soak_exact_unwritten_count", 4096}},
       3,
       {{true, "wrote no output -- not measured"}}},
      {"some unwritten",
       clean({{"soak_exact_unwritten_count", 5}}),
       3,
       {{true, "bit-exact where it ran  (5 of 10485760 words not written -- part not measured)"}}},
      {"only incomplete", {{"soak_exact_incomplete_flag", 1}}, 3, {{true, "did not run (the note says why)"}}},
      {"only uncovered", {{"soak_exact_uncovered_flag", 1}}, 6, {{true, "not checked beside this load (the note says why)"}}},
  };
  for (const Case& c : cases) {
    SoakExactSummary s = summarizeSoakExactCheck(c.metrics);
    Lines lines;
    for (const SoakExactLine& l : s.lines) lines.emplace_back(l.headline, l.text);
    EXPECT_EQ(s.status, c.status) << c.what;
    EXPECT_EQ(lines, c.lines) << c.what;
  }
}

}  // namespace
}  // namespace xk::soak_exact_summary_test
