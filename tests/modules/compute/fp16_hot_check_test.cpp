// The exact FP16 check beside the soak's heater: its judgement of a run, the calls it credits to
// each family, and what a check reports when the window gave it no call.
#include "modules/compute/fp16_hot_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "modules/compute/fp16_kernel_passports.h"
#include "tests/support/sim_nvidia_card.h"

namespace xk::fp16_hot_check_test {
namespace {

// Sets an environment variable for the length of a test. It must be constructed before the plans
// are made, because that is when the injector variables are read. On leaving the scope the
// variable is removed, whatever it held earlier. Only the pointer to the name is kept, so pass a
// string literal.
struct ScopedHotPlanEnv {
  ScopedHotPlanEnv(const char* name, const char* value) : m_name(name) { setenv(name, value, 1); }
  ~ScopedHotPlanEnv() { unsetenv(m_name); }
  const char* m_name;
};

// Throws when no row exists, so a test that relies on an architecture stops there instead of
// running on a default row.
const Fp16PassportRow& hotCheckPassportRow(int arch) {
  for (const Fp16PassportRow& row : fp16KernelPassports())
    if (row.arch == arch) return row;
  throw std::runtime_error("no row");
}

// A plan set in plan order whose inputs carry only their family and calls: enough for the report
// of a run that never reached an input.
Fp16PlanSet skeletonPlanSet(std::initializer_list<std::pair<int, int>> family_calls) {
  Fp16PlanSet set;
  set.model = findFp16Model("ampere_ada");
  set.seed = 0x2a;
  uint32_t input = 0;
  for (const auto& [family, calls] : family_calls) {
    Fp16InputPlan in;
    in.family = family;
    // Numbers the inputs across the whole set without restarting at a new family; an input here
    // has no matrices, so a run must end before it uses one.
    in.input = input++;
    in.calls = calls;
    set.inputs.push_back(std::move(in));
  }
  return set;
}

TEST(Fp16HotCheck, TheRunIsJudgedOnItsFailureCallsAndWords) {
  Fp16FindingLadder holds;
  holds.recomputed_ran = true;
  holds.examined = 3;
  // Copied after holds is filled in, so the two ladders differ in the one mismatch alone.
  Fp16FindingLadder differs = holds;
  differs.recompute_mismatches = 1;
  const Error lost{FailureKind::cuda_error, "runFp16Call: an illegal memory access"};
  const Error defect{FailureKind::inconclusive, "the ladder's answer differs"};
  const struct {
    // A finding stands when there are wrong words and the recomputed answer holds. A run is
    // incomplete when calls are missing or words were left unwritten, and eligible once at least
    // one call ran without a defect of the host's answer. A lost card becomes an error only while
    // no finding stands: with 4 confirmed wrong words the finding takes precedence.
    const char* name;
    std::optional<Error> failure;
    int calls, planned;
    uint64_t unwritten, wrong;
    Fp16FindingLadder ladder;
    bool incomplete, stands, is_defect, eligible;
    const char* error;
  } cases[] = {
      {"clean and whole", std::nullopt, 12, 12, 0, 0, {}, false, false, false, true, nullptr},
      {"window ended after 7 of 12", std::nullopt, 7, 12, 0, 0, {}, true, false, false, true, nullptr},
      {"unwritten words", std::nullopt, 12, 12, 5, 0, {}, true, false, false, true,
       "exact FP16 check beside the heater: words of its answers were not written"},
      {"a standing finding", std::nullopt, 12, 12, 0, 4, holds, false, true, false, true, nullptr},
      {"a finding whose host answer differs", defect, 3, 12, 0, 4, differs, true, false, true, false, nullptr},
      {"card lost, no finding", lost, 2, 12, 0, 0, {}, true, false, false, true,
       "exact FP16 check beside the heater: runFp16Call: an illegal memory access"},
      {"card lost after a standing finding", lost, 2, 12, 0, 4, holds, true, true, false, true, nullptr},
      {"nothing ran", std::nullopt, 0, 12, 0, 0, {}, true, false, false, false, nullptr},
  };
  for (const auto& c : cases) {
    // An outcome without an error is compared as an empty text, matching the null entries of the
    // table.
    const HotCheckOutcome o = evaluateHotCheck(c.failure, c.calls, c.planned, c.unwritten, c.wrong, c.ladder);
    EXPECT_EQ(o.incomplete, c.incomplete) << c.name;
    EXPECT_EQ(o.finding_stands, c.stands) << c.name;
    EXPECT_EQ(o.defect, c.is_defect) << c.name;
    EXPECT_EQ(o.eligible, c.eligible) << c.name;
    EXPECT_EQ(o.error ? o.error->context : "", c.error ? c.error : "") << c.name;
    // The error's text gains a prefix, but its kind must pass through unchanged, so that a lost
    // card is still reported as a CUDA error.
    if (c.failure && o.error) {
      EXPECT_EQ(o.error->kind, c.failure->kind) << c.name;
    }
  }
}

TEST(Fp16HotCheck, CallsThatRanAreCreditedToTheInputsInPlanOrder) {
  const Fp16PlanSet set = skeletonPlanSet({{1, 2}, {2, 2}, {3, 2}, {6, 2}, {4, 1}, {4, 1}, {4, 1}, {4, 1}});
  // Seven calls are handed out from the front: 2 to C1, 2 to C2, 2 to C3, and the one left over to
  // C6, so C4 gets none. Families appear in plan order, with C6 ahead of C4, and the four C4
  // inputs of one call each are summed into a single entry.
  EXPECT_EQ(describeCallsPerFamily(set, 7), "calls per family: C1 2 of 2, C2 2 of 2, C3 2 of 2, C6 1 of 2, C4 0 of 4");
  EXPECT_EQ(describeCallsPerFamily(set, 12), "calls per family: C1 2 of 2, C2 2 of 2, C3 2 of 2, C6 2 of 2, C4 4 of 4");
  EXPECT_EQ(describeCallsPerFamily(skeletonPlanSet({{1, 3}, {4, 2}}), 0), "calls per family: C1 0 of 3, C4 0 of 2");
}

TEST(Fp16HotCheck, ARowWithoutSpecialsSaysWhyC6IsLeftOut) {
  // A copy, so changing specials_seen leaves the shared passport table as the other tests expect
  // it.
  Fp16PassportRow row = hotCheckPassportRow(89);
  row.specials_seen = "";
  EXPECT_EQ(c6LeftOutNote(row),
            "family C6 (subnormals, infinities, NaN) left out of the plan: no card of class sm_89 has been seen to give "
            "the model's words on it (passport specials_seen), so it is not checked rather than judged by a guess");
  row.specials_seen = "seen";
  EXPECT_EQ(c6LeftOutNote(row), "");
}

TEST(Fp16HotCheck, AWindowWhoseHotTailNeverOpenedLeavesTheCheckUnrun) {
  test::SimNvidiaCard card(89);
  const Fp16PassportRow& row = hotCheckPassportRow(89);
  const Fp16PlanSet set = skeletonPlanSet({{1, 2}, {2, 2}});
  // Names a model taken from the row itself, so the report carries no note about an unconfirmed
  // model.
  Fp16HotCheckOnCard check(*card.rt, row, set, 0, ExactInject{}, passportModels(row).front());
  EXPECT_EQ(check.plannedCalls(), 4);
  // stop without an earlier start is allowed and must return with nothing running.
  check.stop();
  EXPECT_FALSE(check.isRunning());

  GpuModuleResult r;
  r.status = Status::Pass;
  check.report(r);
  EXPECT_EQ(r.evidence, "exact FP16 check beside the heater: the window's hot tail never opened, so it did not run");
  // A check that never ran is flagged as incomplete and still names its class, but it publishes no
  // element count and leaves the soak's status at Pass: missing coverage is not a failure of the
  // card.
  EXPECT_EQ(findMetricValue(r, "soak_exact_incomplete_flag"), 1.0);
  EXPECT_EQ(findMetricValue(r, "soak_exact_class_sm_code"), 89.0);
  EXPECT_FALSE(hasMetric(r, "soak_exact_elements_count"));
  EXPECT_EQ(r.status, Status::Pass);
  EXPECT_FALSE(r.failure);
}

TEST(Fp16HotCheck, OnlyTheFirstHotTailStartsTheRunAndAStoppedWindowEndsItBeforeACall) {
  test::SimNvidiaCard card(89);
  const Fp16PassportRow& row = hotCheckPassportRow(89);
  const Fp16PlanSet set = skeletonPlanSet({{1, 3}});
  Fp16HotCheckOnCard check(*card.rt, row, set, 0, ExactInject{}, "an unlisted card");
  // The stop request must outlast this call: the start that follows has to see it and end the run
  // at 0 of 3 calls. The plan's inputs are empty, so reaching one would be an error in itself.
  check.stop();  // the window already ended: the run stops before its first input
  check.start("power + hotspot temp", HotGateResult{true, "hot gates open: first"});
  // The first start wins. The report below must still name "power + hotspot temp" and the first
  // gate text, not these.
  check.start("memory", HotGateResult{false, "cold -- second"});
  check.stop();
  EXPECT_FALSE(check.isRunning());

  GpuModuleResult r;
  r.status = Status::Pass;
  r.evidence = "window text";
  check.report(r);
  // The check appends to the window's evidence after a semicolon instead of replacing it. The
  // elapsed seconds differ from run to run, so the text is matched in two pieces around them.
  EXPECT_EQ(r.evidence.rfind("window text; exact FP16 check beside the heater: " + modelClassNote(row, "an unlisted card") +
                                 "; exact FP16 check beside the heater: class ampere_ada, seed 0x000000000000002a, n=1024, "
                                 "0 of 3 call(s) ran in ",
                             0),
            0u)
      << r.evidence;
  EXPECT_NE(r.evidence.find(" s of the host's clock before the window ended, opened power + hotspot temp (calls per family: C1 0 of 3); "
                            "hot gates open: first"),
            std::string::npos)
      << r.evidence;
  EXPECT_EQ(findMetricValue(r, "soak_exact_incomplete_flag"), 1.0);
  EXPECT_EQ(findMetricValue(r, "soak_exact_model_unconfirmed_flag"), 1.0);
  EXPECT_FALSE(hasMetric(r, "soak_exact_hot_gates_flag")) << "no call ran: nothing is published";
  EXPECT_EQ(r.status, Status::Pass);
}

TEST(Fp16HotCheck, ACardWithoutAPassportRowGetsNoCheckAndAnArmedInjectorSaysSo) {
  test::SimNvidiaCard card(75);
  // Must stay ahead of makeFp16HotPlans, which reads the variable; the guard also clears it for
  // the tests that follow.
  ScopedHotPlanEnv inject("XK_FP16_INJECT", "element:0");
  TestConfig config;
  config.soak_exact_seed = 7;
  std::shared_ptr<Fp16HotPlans> plans = makeFp16HotPlans(config);
  ASSERT_TRUE(plans);
  EXPECT_EQ(plans->seed, 7u);
  EXPECT_TRUE(plans->fp16_inject.armed());

  testing::internal::CaptureStderr();
  Result<std::unique_ptr<Fp16HotCheck>> made = makeFp16HotCheck(*card.rt, *plans, 1, "a card");
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(made.ok());
  // A card without a passport row yields success with a null pointer, so callers must test the
  // pointer as well as the result. The note on stderr is there because an armed injector that
  // silently did nothing could pass for a check that missed the corruption.
  EXPECT_EQ(made.value(), nullptr);
  EXPECT_EQ(err,
            "XK_FP16_INJECT names the exact FP16 check, which CUDA device 1 does not run beside the heater -- NOT "
            "armed there.\n");
}

TEST(Fp16HotCheck, AnUnsetFp16InjectorTakesTheGemmInjector) {
  ScopedHotPlanEnv gemm("XK_GEMM_INJECT", "0");
  // XK_FP16_INJECT has to be absent, since the fallback to the other variable applies only then.
  unsetenv("XK_FP16_INJECT");
  std::shared_ptr<Fp16HotPlans> plans = makeFp16HotPlans(TestConfig{});
  EXPECT_TRUE(plans->fp16_inject.armed());
  // Index 0 is a real target, so armed() cannot be replaced by a test for a nonzero index.
  EXPECT_EQ(plans->fp16_inject.index, 0);
  // The plan remembers which variable supplied the injector, so a message can name the one that
  // was actually set.
  EXPECT_STREQ(plans->fp16_inject.env_name, "XK_GEMM_INJECT");
}

}  // namespace
}  // namespace xk::fp16_hot_check_test
