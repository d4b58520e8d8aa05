// The interface of a check module: one step run on a list of cards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/gpu_context.h"
#include "core/result.h"
#include "core/test_config.h"

namespace xk {

// A module holds no state between runs and is created with no arguments: it is made for one step,
// `run` is called once, and it is destroyed through this interface.
class ITestModule {
 public:
  virtual ~ITestModule() = default;
  // The module's own step name (a cold variant names its warm step).
  virtual std::string name() const = 0;
  // Runs the step on the given cards and returns one result per card.
  virtual ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) = 0;
};

// Makes the module of a step name for the cards of a run; null when there is none.
using StepModuleFactory = std::function<std::unique_ptr<ITestModule>(const std::string& step)>;

}  // namespace xk
