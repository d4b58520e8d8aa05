#include "hal/telemetry/ecc_during_run.h"

#include <gtest/gtest.h>

#include "tests/support/ecc_counters.h"

namespace xk::ecc_during_run_test {
namespace {

constexpr ReadingState kOk = ReadingState::collected;
constexpr ReadingState kNo = ReadingState::not_supported;

using test::ecc;

TEST(EccDuringRun, ChoosesBetweenVolatileAndLifetimeCounts) {
  struct Case {
    const char* what;
    EccCounters before, after;
    bool valid;
    uint64_t corrected, uncorrected;
    bool aggregate;
  };
  const Case cases[] = {
      {"volatile count fell: lifetime counts", ecc(0, 2, kOk, 10, 4, kOk), ecc(0, 1, kOk, 10, 7, kOk), true, 0, 1,
       true},
      {"volatile count fell, no lifetime counts", ecc(0, 2, kOk, 0, 0, kNo), ecc(0, 1, kOk, 0, 0, kNo), false, 0, 0,
       false},
      {"tie goes to volatile", ecc(5, 0, kOk, 100, 0, kOk), ecc(5, 0, kOk, 105, 0, kOk), true, 0, 0, false},
      {"lifetime sees more", ecc(5, 0, kOk, 100, 0, kOk), ecc(5, 0, kOk, 112, 1, kOk), true, 7, 1, true},
      {"volatile only", ecc(1, 0, kOk, 0, 0, kNo), ecc(4, 2, kOk, 0, 0, kNo), true, 3, 2, false},
      {"lifetime only, nothing to subtract", ecc(1, 0, kNo, 10, 1, kOk), ecc(9, 9, kNo, 13, 2, kOk), true, 3, 1,
       true},
      {"lifetime count fell", ecc(0, 0, kNo, 10, 1, kOk), ecc(0, 0, kNo, 9, 1, kOk), false, 0, 0, false},
  };
  for (const Case& c : cases) {
    EccDelta d = eccDuringRun(c.before, c.after);
    EXPECT_EQ(d.valid, c.valid) << c.what;
    if (!c.valid) continue;
    EXPECT_EQ(d.corrected, c.corrected) << c.what;
    EXPECT_EQ(d.uncorrected, c.uncorrected) << c.what;
    EXPECT_EQ(d.aggregate, c.aggregate) << c.what;
  }
}

}  // namespace
}  // namespace xk::ecc_during_run_test
