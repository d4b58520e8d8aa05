#include "modules/card_workers.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace xk::card_workers_test {
namespace {

std::vector<GpuContext> cards(int n) {
  std::vector<GpuContext> list(n);
  for (int i = 0; i < n; ++i) list[i].index = 10 + i;
  return list;
}

TEST(CardWorkers, EachCardWritesItsOwnSlotAndTheStepTakesTheWorst) {
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  const ModuleResult r = runOnEveryCard("bandwidth", cards(3), "bandwidth worker", [&](size_t i, GpuModuleResult& slot) {
    // Every worker waits until all three run: the cards are measured at once.
    const int now = ++running;
    int seen = peak.load();
    while (seen < now && !peak.compare_exchange_weak(seen, now)) {
    }
    while (running.load() < 3) std::this_thread::yield();
    EXPECT_EQ(slot.gpu_index, static_cast<int32_t>(10 + i));
    slot.status = i == 1 ? Status::Fail : Status::Pass;
  });
  EXPECT_EQ(r.module, "bandwidth");
  EXPECT_EQ(r.seconds, 0);
  ASSERT_EQ(r.per_gpu.size(), 3u);
  EXPECT_EQ(peak.load(), 3);
  EXPECT_EQ(r.per_gpu[0].status, Status::Pass);
  EXPECT_EQ(r.per_gpu[1].status, Status::Fail);
  EXPECT_EQ(r.status, Status::Fail);
}

TEST(CardWorkers, EscapingExceptionsBecomeTheCardsFailure) {
  const ModuleResult r = runOnEveryCard("bandwidth", cards(3), "bandwidth worker", [](size_t i, GpuModuleResult& slot) {
    slot.status = Status::Pass;
    if (i == 0) throw std::runtime_error("bad_alloc of the host buffer");
    if (i == 1) throw 42;
  });
  ASSERT_EQ(r.per_gpu.size(), 3u);
  for (int i : {0, 1}) {
    const GpuModuleResult& slot = r.per_gpu[i];
    EXPECT_EQ(slot.gpu_index, 10 + i);
    EXPECT_EQ(slot.status, Status::Inconclusive);
    ASSERT_TRUE(slot.failure.has_value());
    EXPECT_EQ(slot.failure->kind, FailureKind::crashed);
  }
  EXPECT_EQ(r.per_gpu[0].failure->context, "bad_alloc of the host buffer");
  EXPECT_EQ(r.per_gpu[1].failure->context, "unknown exception in bandwidth worker");
  EXPECT_EQ(r.per_gpu[2].status, Status::Pass);
  EXPECT_EQ(r.status, Status::Inconclusive);
}

TEST(CardWorkers, NoCardsIsInconclusive) {
  const ModuleResult r = runOnEveryCard("bandwidth", {}, "bandwidth worker", [](size_t, GpuModuleResult&) {});
  EXPECT_TRUE(r.per_gpu.empty());
  EXPECT_EQ(r.status, Status::Inconclusive);
}

}  // namespace
}  // namespace xk::card_workers_test
