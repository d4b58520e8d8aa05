// The steps a worker process will run for its cards, each with the time it may take, and the idle
// time allowed before the first step and between steps. The supervisor kills a worker that overruns
// one of them (see step_watchdog.h) and takes the plan's total as the worker's overall time-out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/run_profile_plan.h"
#include "core/test_module.h"
#include "hal/inventory/inventory.h"
#include "modules/suite_plan.h"

namespace xk {

// Every allowance is at least this long, and so is the idle allowance of a planned worker.
inline constexpr int32_t kBaseAllowanceS = 1200;

struct PlannedStep {
  std::string step;
  int32_t allowance_s = 0;  // seconds the step may run
};

struct WorkerPlan {
  std::vector<PlannedStep> steps;  // in run order
  int32_t idle_allowance_s = 0;    // 0 or less: the worker is never killed for its pace

  // (idle allowance + every step's allowance) in ms, capped at the int32 maximum.
  int32_t totalAllowanceMs() const;
};

// The module factory of a worker's cards.
using FactoryMaker = std::function<StepModuleFactory(const std::vector<GpuContext>& cards)>;
// The plan of a worker running the given GPU indices.
using WorkerPlanner = std::function<WorkerPlan(const std::vector<int>& gpu_indices)>;

// Each call: the inventory cards of the requested indices (in request order), the steps of the run
// plan that the maker's factory has modules for on that many cards, each with its allowance for the
// largest card memory among them; idle allowance kBaseAllowanceS. An empty maker plans no step. The
// planner keeps its own copies of the plan, the inventory and the maker.
WorkerPlanner workerPlanner(const RunProfilePlan& plan, const Inventory& inventory, FactoryMaker maker);

// kBaseAllowanceS plus the step's own estimate, rounded up to whole seconds and capped at the int32
// maximum. memory_bytes is the largest card memory of the worker (0 = not known).
int32_t stepAllowance(const SuiteStep& step, const RunProfilePlan& plan, uint64_t card_count, uint64_t memory_bytes);

// The arithmetic work (in floating-point operations, times ten) of the performance step's matrix
// orders that fit a card of this memory (all of them when the size is not known).
double perfWorkEstimate(uint64_t memory_bytes);

// The memory a card's steps can use: its total, or for a card that may be integrated the runtime's
// larger figure when no total is known or when the runtime reports well over the total.
uint64_t plannedCardMemory(const GpuContext& card);

}  // namespace xk
