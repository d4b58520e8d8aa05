#include "records/modules_block.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace xk::modules_block_test {
namespace {

using nlohmann::json;

Measurement with(double v, void (*edit)(Measurement&)) {
  Measurement m(v);
  edit(m);
  return m;
}

TEST(MeasurementJson, BareOnlyWithNothingButAValue) {
  struct Case {
    const char* what;
    Measurement m;
    json expected;
  };
  const Case cases[] = {
      {"value only", Measurement(2.5), 2.5},
      {"one sample", with(2.5, [](Measurement& m) { m.n = 1; }), {{"v", 2.5}, {"n", 1}}},
      {"zero spread", with(2.5, [](Measurement& m) { m.sd = 0.0; }), {{"v", 2.5}, {"sd", 0.0}}},
      {"NaN spread", with(2.5, [](Measurement& m) { m.sd = std::nan(""); }), 2.5},
      {"window", with(2.5, [](Measurement& m) { m.window = "plateau"; }), {{"v", 2.5}, {"window", "plateau"}}},
      {"one-value series", with(2.5, [](Measurement& m) { m.w = {1.0}; }), 2.5},
      {"two-value series", with(2.5, [](Measurement& m) { m.w = {1.0, 2.0}; }), {{"v", 2.5}, {"w", {1.0, 2.0}}}},
      {"tags", with(2.5, [](Measurement& m) {
         m.thermal = ThermalPhase::plateau;
         m.load = LoadPhase::steady;
       }),
       {{"v", 2.5}, {"thermal", "plateau"}, {"load", "steady"}}},
      {"unknown thermal tag", with(2.5, [](Measurement& m) { m.thermal = static_cast<ThermalPhase>(7); }),
       {{"v", 2.5}, {"thermal", ""}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(measurementToJson(c.m), c.expected) << c.what;
    EXPECT_EQ(isBareMeasurement(c.m), c.expected.is_number()) << c.what;
  }
}

TEST(ModuleResultToJson, EmptyCardAndModuleShapes) {
  ModuleResult m;
  m.module = "gemm";
  m.status = Status::Pass;
  GpuModuleResult card;
  card.gpu_index = 1;
  card.status = Status::Pass;
  m.per_gpu.push_back(card);

  json record = moduleResultToJson(m);
  EXPECT_EQ(record.dump(), R"({"module":"gemm","per_gpu":[{"failure":null,"gpu_index":1,"metrics":{},"status":"Pass"}],"status":"Pass"})");

  ModuleResult none;
  none.module = "vram";
  none.stage = "memory";
  none.seconds = 12.5;
  EXPECT_EQ(moduleResultToJson(none).dump(),
            R"({"module":"vram","per_gpu":[],"seconds":12.5,"stage":"memory","status":"Inconclusive"})");
}

TEST(ModuleResultToJson, FullCardInKeyOrder) {
  GpuModuleResult card;
  card.gpu_index = 0;
  card.status = Status::Fail;
  card.evidence = "3 wrong words";
  card.failure = Error{static_cast<FailureKind>(9), "odd"};
  card.fault_units = {{4, 17}};
  card.mismatches = {{10, 0x4, 0x4, "walking_ones", "write", 2, 1.5}};
  card.metrics["errors_count"] = Measurement(3);
  ModuleResult m{"vram", "", Status::Fail, 0, {card}};

  json record = moduleResultToJson(m)["per_gpu"][0];
  EXPECT_EQ(record.dump(),
            R"({"evidence":"3 wrong words","failure":{"context":"odd","kind":"unknown"},)"
            R"("fault_units":[{"errors":17,"unit":4}],"gpu_index":0,"metrics":{"errors_count":3.0},)"
            R"("mismatches":[{"flipped_to_1":4,"index":10,"leg":"write","pass":2,"pattern":"walking_ones","t_s":1.5,"xor":4}],)"
            R"("status":"Fail"})");
  // An unknown kind reads back as inconclusive.
  EXPECT_EQ(readGpuResult(record).failure->kind, FailureKind::inconclusive);
}

TEST(ModuleResultToJson, NonFiniteMetricIsLeftOutAndNamedInEvidence) {
  GpuModuleResult card;
  card.evidence = "ran 3 passes";
  card.metrics["a_flag"] = Measurement(std::numeric_limits<double>::quiet_NaN());
  card.metrics["b_gbps"] = Measurement(std::numeric_limits<double>::infinity());
  card.metrics["c_s"] = Measurement(4.0);
  Measurement series(1.0);
  series.w = {1.0, std::numeric_limits<double>::infinity()};
  card.metrics["d_w"] = series;

  json record = moduleResultToJson(ModuleResult{"m", "", Status::Pass, 0, {card}})["per_gpu"][0];
  // A series holding a value that is not finite is left out whole; the value itself stays.
  EXPECT_EQ(record["metrics"], (json{{"c_s", 4.0}, {"d_w", {{"v", 1.0}}}}));
  EXPECT_EQ(record["evidence"], "ran 3 passes; could not be measured (not a finite value): a_flag, b_gbps");
  EXPECT_EQ(unmeasuredMetricNames(record), (std::vector<std::string>{"a_flag", "b_gbps"}));
}

TEST(ParseFailureKind, ExactNamesOnly) {
  EXPECT_EQ(parseFailureKind("timeout"), FailureKind::timeout);
  EXPECT_EQ(parseFailureKind("unsupported"), FailureKind::unsupported);
  for (const char* other : {"Timeout", "", "inconclusive", "unknown", "crashed "}) {
    EXPECT_EQ(parseFailureKind(other), FailureKind::inconclusive) << other;
  }
}

TEST(ReadGpuResult, LenientReading) {
  struct Case {
    const char* record;
    Status status;
    int gpu;
  };
  const Case cases[] = {
      {R"({"status":"fail","gpu_index":0})", Status::Inconclusive, 0},
      {R"({"status":"Fail","gpu_index":1.9})", Status::Fail, 1},
      {R"({"status":"Warning"})", Status::Warning, -1},
      {R"({"status":2,"gpu_index":"1"})", Status::Inconclusive, -1},
      {R"([1,2])", Status::Inconclusive, -1},
  };
  for (const Case& c : cases) {
    GpuModuleResult r = readGpuResult(json::parse(c.record));
    EXPECT_EQ(r.status, c.status) << c.record;
    EXPECT_EQ(r.gpu_index, c.gpu) << c.record;
  }
}

TEST(ReadGpuResult, FailureAndMetrics) {
  GpuModuleResult r = readGpuResult(json::parse(
      R"({"status":"Fail","failure":{"kind":"timeout"},"evidence":"x",)"
      R"("metrics":{"a":{"v":3.5,"n":4},"b":null,"c":{"n":4},"d":"7","e":2}})"));
  ASSERT_TRUE(r.failure);
  EXPECT_EQ(r.failure->kind, FailureKind::timeout);
  EXPECT_EQ(r.failure->context, "");
  EXPECT_EQ(r.metrics.size(), 2u);
  EXPECT_EQ(r.metrics["a"].v, 3.5);
  EXPECT_TRUE(r.metrics["a"].plain());
  EXPECT_EQ(r.metrics["e"].v, 2.0);
  EXPECT_TRUE(r.evidence.empty());

  EXPECT_FALSE(readGpuResult(json::parse(R"({"failure":"crashed"})")).failure);
  EXPECT_EQ(readGpuResult(json::parse(R"({"failure":{"kind":5,"context":"c"}})")).failure->kind,
            FailureKind::inconclusive);
}

TEST(ReadModuleResult, StatusIsRecomputedFromCards) {
  ModuleResult m = readModuleResult(json::parse(R"({"module":"gemm","status":"Pass","seconds":3,"per_gpu":[]})"));
  EXPECT_EQ(m.module, "gemm");
  EXPECT_EQ(m.status, Status::Inconclusive);
  EXPECT_EQ(m.seconds, 0);

  m = readModuleResult(json::parse(R"({"module":"gemm","per_gpu":[{"status":"Pass"},7,{"status":"Warning"}]})"));
  ASSERT_EQ(m.per_gpu.size(), 3u);
  EXPECT_EQ(m.per_gpu[1].gpu_index, -1);
  EXPECT_EQ(m.status, Status::Warning);
}

TEST(ReadModuleArray, ExecutionFailureWithoutMeasurementIsInconclusive) {
  struct Case {
    const char* card;
    Status expected;
  };
  const Case cases[] = {
      {R"({"status":"Fail","failure":{"kind":"crashed"},"metrics":{}})", Status::Inconclusive},
      {R"({"status":"Fail","failure":{"kind":"timeout"}})", Status::Inconclusive},
      {R"({"status":"Fail","failure":{"kind":"crashed"},"metrics":{"x":1}})", Status::Fail},
      {R"({"status":"Fail","failure":{"kind":"unsupported"},"metrics":{}})", Status::Fail},
      {R"({"status":"Fail","failure":null,"metrics":{}})", Status::Fail},
  };
  for (const Case& c : cases) {
    json modules = json::array({{{"module", "m"}, {"per_gpu", json::array({json::parse(c.card)})}}});
    std::vector<ModuleResult> read = readModuleArray(modules);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0].per_gpu[0].status, c.expected) << c.card;
    EXPECT_EQ(read[0].status, c.expected) << c.card;
  }
  EXPECT_TRUE(readModuleArray(json::object()).empty());
  EXPECT_EQ(readModuleArray(json::parse(R"([1,"x",{"module":"a"}])")).size(), 1u);
}

TEST(ReadModuleResults, JoinsPartsByModuleName) {
  std::vector<ModuleResult> joined = readModuleResults({
      R"({"modules":[{"module":"gemm","stage":"compute","per_gpu":[{"gpu_index":0,"status":"Pass"}]}]})",
      "not json",
      R"({"modules":{"module":"x"}})",
      R"({"modules":[{"module":"gemm","stage":"other","per_gpu":[{"gpu_index":1,"status":"Fail"}]},)"
      R"({"module":"vram","per_gpu":[]}]})",
  });
  ASSERT_EQ(joined.size(), 2u);
  EXPECT_EQ(joined[0].module, "gemm");
  EXPECT_EQ(joined[0].stage, "compute");
  ASSERT_EQ(joined[0].per_gpu.size(), 2u);
  EXPECT_EQ(joined[0].per_gpu[0].gpu_index, 0);
  EXPECT_EQ(joined[0].per_gpu[1].gpu_index, 1);
  EXPECT_EQ(joined[0].status, Status::Fail);
  EXPECT_EQ(joined[1].module, "vram");
  EXPECT_EQ(joined[1].status, Status::Inconclusive);
}

TEST(ModulesBlock, WrittenRecordReadsBack) {
  GpuModuleResult card;
  card.gpu_index = 2;
  card.status = Status::Warning;
  card.failure = Error{FailureKind::cuda_error, "launch failed"};
  Measurement m(7.25);
  m.n = 5;
  m.sd = 0.5;
  card.metrics["rate_gbps"] = m;
  ModuleResult back = readModuleResult(moduleResultToJson(ModuleResult{"copy", "transfer", Status::Warning, 4, {card}}));
  EXPECT_EQ(back.module, "copy");
  EXPECT_EQ(back.stage, "transfer");
  EXPECT_EQ(back.status, Status::Warning);
  ASSERT_EQ(back.per_gpu.size(), 1u);
  EXPECT_EQ(back.per_gpu[0].gpu_index, 2);
  EXPECT_EQ(back.per_gpu[0].failure->kind, FailureKind::cuda_error);
  EXPECT_EQ(back.per_gpu[0].failure->context, "launch failed");
  EXPECT_EQ(back.per_gpu[0].metrics["rate_gbps"].v, 7.25);
}

}  // namespace
}  // namespace xk::modules_block_test
