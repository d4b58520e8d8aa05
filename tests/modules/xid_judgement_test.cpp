#include "modules/xid_judgement.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "hal/sim/sim_runtime.h"
#include "hal/telemetry/vendor_sessions.h"

namespace xk::xid_judgement_test {
namespace {

TEST(JudgeXids, SentencesMetricAndStatusByCodeClass) {
  struct Case {
    std::set<int32_t> codes;
    Status before;
    Status after;
    const char* evidence;
    double peak;  // 0 = no metric
  } cases[] = {
      {{}, Status::Pass, Status::Pass, "", 0},
      {{13, 31}, Status::Pass, Status::Pass, "", 0},
      {{79}, Status::Pass, Status::Warning, "the driver raised hardware-class Xid 79 while this ran", 1},
      {{48, 95, 13}, Status::Fail, Status::Fail, "the driver raised hardware-class Xid 48, 95 while this ran", 2},
      {{0, 185, 300}, Status::Pass, Status::Pass,
       "the driver raised Xid 0, 185, 300, which this version does not classify, while this ran", 0},
      {{999, 63}, Status::Inconclusive, Status::Inconclusive,
       "the driver raised Xid 999, which this version does not classify, while this ran  "
       "the driver raised hardware-class Xid 63 while this ran",
       1},
  };
  for (const Case& c : cases) {
    GpuModuleResult r;
    r.status = c.before;
    judgeXids(r, c.codes);
    EXPECT_EQ(r.status, c.after);
    EXPECT_EQ(r.evidence, c.evidence);
    EXPECT_EQ(metricValueOrZero(r, "xid_critical_count_peak"), c.peak);
    EXPECT_EQ(hasMetric(r, "xid_critical_count_peak"), c.peak > 0);
  }
}

TEST(JudgeXids, ASecondJudgementAddsNoSentenceTwiceAndKeepsTheLargerPeak) {
  GpuModuleResult r;
  r.status = Status::Pass;
  r.evidence = "sweep clean";
  judgeXids(r, {62, 63, 64});
  judgeXids(r, {62, 63, 64});
  judgeXids(r, {74});
  EXPECT_EQ(r.evidence,
            "sweep clean  the driver raised hardware-class Xid 62, 63, 64 while this ran  "
            "the driver raised hardware-class Xid 74 while this ran");
  EXPECT_EQ(metricValueOrZero(r, "xid_critical_count_peak"), 3);
}

TEST(HardwareClassXid, TheListedCodesAndRanges) {
  for (int code : {48, 62, 63, 64, 74, 79, 92, 94, 95, 119, 120, 121, 140, 143, 150, 156, 158, 160, 161, 167,
                   169, 171, 173, 175, 177, 179, 181, 182})
    EXPECT_TRUE(isHardwareClassXid(code)) << code;
  for (int code : {1, 13, 47, 49, 61, 65, 93, 118, 122, 142, 151, 159, 162, 170, 174, 176, 178, 180, 183, 184})
    EXPECT_FALSE(isHardwareClassXid(code)) << code;
}

TEST(CollectXidCodes, TakesEachReportedEventOnce) {
  auto spec = parseSimMachineJson(
      R"({"cards": [{"vendor": "nvidia", "telemetry": {"xid": [{"xid": 79, "at_s": 0}]}}]})");
  ASSERT_TRUE(spec.ok()) << spec.error().context;
  SimMachine machine(spec.value());
  TelemetryDevices devices = simulatedTelemetry(machine, Vendor::NVIDIA);
  std::set<int32_t> seen = {13};
  std::vector<int32_t> order;
  collectXidCodes(devices.at(0).get(), seen, &order);
  EXPECT_EQ(seen, (std::set<int32_t>{13, 79}));
  EXPECT_EQ(order, std::vector<int32_t>{79});
  collectXidCodes(devices.at(0).get(), seen, &order);
  collectXidCodes(nullptr, seen, &order);
  EXPECT_EQ(seen, (std::set<int32_t>{13, 79}));
  EXPECT_EQ(order, std::vector<int32_t>{79});
}

}  // namespace
}  // namespace xk::xid_judgement_test
