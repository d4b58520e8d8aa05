/*
 * Turns a run profile into a worker's plan: the steps it will run and how many seconds each may
 * take. The planner returned at the end looks up the requested cards, takes the largest memory
 * among them, asks for the available steps and gives each an allowance. An allowance is an
 * estimate of the step's work plus a fixed base; steps without an estimate get the base alone.
 * Estimates come from plan settings, card count and memory, not from measurements.
 */
#include "modules/module_registry.h"
#include "runner/worker_plan.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace xk {

namespace {

constexpr double kInt32Max = 2147483647.0;
constexpr uint64_t kGiB = 1073741824ull;

// An adaptive plateau ignores the step's own seconds and builds on the memory window. The
// automatic load search adds time unless maximum power is set: 1 input and 2 iterations give 3 *
// (1 + 4 * 2) = 27 s.
double burninEstimate(const SuiteStep& step, const RunProfilePlan& plan) {
  double base = plan.adaptive_plateau ? plan.memory_window_s + 960.0 : step.seconds + 210.0;
  double extra = 0;
  if (plan.load_auto && !plan.max_power) {
    extra = 3.0 * (std::max(plan.gemm_exact_c4_inputs, 1) + 4.0 * std::max(plan.gemm_iters, 2));
  }
  return base + extra;
}

// Prices every copy at 1e9 bytes per second. With 10 inner iterations, 2 warmup and 5 samples
// there are (10 + 2) * 5 + 2 = 62 copies, so one card with a 1e9-byte buffer gets 124 s.
double bandwidthEstimate(const RunProfilePlan& plan, uint64_t n) {
  TestConfig config = makeTestConfig(plan);
  double buffer = static_cast<double>(config.buffer_bytes);
  double warmup = config.warmup_iters;
  double copies = (static_cast<double>(config.inner_iters) + warmup) * config.samples + std::max(warmup, 1.0);
  return 2.0 * static_cast<double>(std::max<uint64_t>(n, 1)) * buffer * copies / 1e9;
}

// One peer-to-peer matrix: the latency probe, a repeated copy until 2.5 s of copies or two of them,
// then the timed samples, once per direction and card and once more, or within the time budget.
double interconnectEstimate(const RunProfilePlan& plan, uint64_t n) {
  TestConfig config = makeTestConfig(plan);
  double b = static_cast<double>(config.buffer_bytes);
  double t = b / 1e9;
  double lat = 0;
  if (config.buffer_bytes > 0) {
    double l = std::min(b, 67108864.0);
    lat = l * t / b + l / 1.5e9;
  }
  double sum = 0;
  int k = 0;
  // The sum > 0 test ends the loop after two rounds for an empty buffer, whose sum would never
  // reach 2.5.
  while (k < 2 || (sum > 0 && sum < 2.5)) {
    ++k;
    sum += t;
  }
  double max_inner = std::max(config.inner_iters, 1);
  double u = max_inner;
  // Fits about 50 ms of copies into a sample: t = 0.02 s gives 2. A zero t keeps the maximum and
  // avoids the division.
  if (t > 0) u = std::clamp(std::floor(0.05 / t), 1.0, max_inner);
  double total = std::max(config.samples, 0) * u * t + sum + lat;
  double budget = config.p2p_time_budget_s > 0 ? config.p2p_time_budget_s : 180.0;
  return std::max((2.0 * static_cast<double>(n) + 1) * total, budget + total);
}

}  // namespace

int32_t WorkerPlan::totalAllowanceMs() const {
  double seconds = idle_allowance_s;
  for (const PlannedStep& s : steps) seconds += s.allowance_s;
  double ms = seconds * 1000.0;
  // Saturates before the cast, because converting an out-of-range double to int32_t is undefined.
  return ms >= kInt32Max ? std::numeric_limits<int32_t>::max() : static_cast<int32_t>(ms);
}

double perfWorkEstimate(uint64_t memory_bytes) {
  // Unknown memory counts as unlimited, so both orders below are included and the estimate errs
  // long.
  uint64_t half = memory_bytes == 0 ? std::numeric_limits<uint64_t>::max() / 2 : memory_bytes / 2;
  double cubes = 2.0 * 4096.0 * 4096.0 * 4096.0;
  for (uint64_t order : {8192ull, 16384ull}) {
    if (24 * order * order <= half) cubes += 2.0 * static_cast<double>(order * order * order);
  }
  return 10.0 * (137438953472.0 + cubes);
}

int32_t stepAllowance(const SuiteStep& step, const RunProfilePlan& plan, uint64_t card_count, uint64_t memory_bytes) {
  double m = static_cast<double>(memory_bytes);
  double estimate = 0;
  // Tested before step.timed, since a timed burn-in needs more than its nominal seconds.
  if (isStep(step.name, StepId::burnin)) {
    estimate = burninEstimate(step, plan);
  } else if (step.timed) {
    estimate = step.seconds;
  } else if (isStep(step.name, StepId::vram) || isStep(step.name, StepId::vram_cold)) {
    estimate = plan.vram_soak_s + plan.vram_static_s + 2.0 * (m * 16.0 / 50e9);
  } else if (isStep(step.name, StepId::bandwidth)) {
    estimate = bandwidthEstimate(plan, card_count);
  } else if (isStep(step.name, StepId::interconnect)) {
    estimate = interconnectEstimate(plan, card_count);
  } else if (isStep(step.name, StepId::perf)) {
    estimate = perfWorkEstimate(memory_bytes) / 35e9;
  } else {
    return kBaseAllowanceS;
  }
  double seconds = estimate + kBaseAllowanceS;
  if (seconds >= kInt32Max) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(std::ceil(seconds));
}

uint64_t plannedCardMemory(const GpuContext& card) {
  uint64_t total = card.memory.total_bytes;
  uint64_t runtime = card.props.runtime_mem_bytes;
  const std::optional<bool>& integrated = card.props.integrated;
  bool may_be_integrated = !integrated.has_value() || *integrated;
  bool known_integrated = integrated.has_value() && *integrated;
  // A reported total gives way only on a card known to be integrated, and only when the runtime
  // figure exceeds it by more than 1 GiB.
  bool runtime_counts = total == 0 || (known_integrated && runtime > total && runtime - total > kGiB);
  return may_be_integrated && runtime_counts ? std::max(total, runtime) : total;
}

WorkerPlanner workerPlanner(const RunProfilePlan& plan, const Inventory& inventory, FactoryMaker maker) {
  return [plan, inventory, maker](const std::vector<int>& gpu_indices) {
    std::vector<GpuContext> cards;
    for (int index : gpu_indices) {
      for (const GpuInfo& gpu : inventory.gpus) {
        // An index absent from the inventory adds no card, so the count used below can be smaller
        // than the request.
        if (gpu.ctx.index == index) cards.push_back(gpu.ctx);
      }
    }
    uint64_t memory = 0;
    for (const GpuContext& card : cards) memory = std::max(memory, plannedCardMemory(card));
    StepModuleFactory factory = maker ? maker(cards) : StepModuleFactory{};
    WorkerPlan worker;
    for (const SuiteStep& step : availableSteps(suiteModulesFor(plan), factory, cards.size())) {
      worker.steps.push_back({step.name, stepAllowance(step, plan, cards.size(), memory)});
    }
    worker.idle_allowance_s = kBaseAllowanceS;
    return worker;
  };
}

}  // namespace xk
