// Check modules for tests: a step whose run is a function the test supplies, and a factory over them.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/test_module.h"

namespace xk::test {

using ModuleBody = std::function<ModuleResult(const TestConfig&, const std::vector<GpuContext>&)>;

class ScriptedModule : public ITestModule {
 public:
  ScriptedModule(std::string name, ModuleBody body) : m_name(std::move(name)), m_body(std::move(body)) {}
  std::string name() const override { return m_name; }
  ModuleResult run(const TestConfig& config, const std::vector<GpuContext>& cards) override {
    return m_body(config, cards);
  }

 private:
  std::string m_name;
  ModuleBody m_body;
};

// Each card of the list gets the status; the module status is the worst of them.
inline ModuleBody passEach(Status status = Status::Pass) {
  return [status](const TestConfig&, const std::vector<GpuContext>& cards) {
    ModuleResult r;
    for (const GpuContext& c : cards) {
      GpuModuleResult g;
      g.gpu_index = c.index;
      g.status = status;
      g.metrics["bandwidth_h2d_gbps_mean"] = 12.5;
      r.per_gpu.push_back(g);
    }
    r.status = status;
    return r;
  };
}

// Steps named in the map get their module; others get none.
inline StepModuleFactory scriptedFactory(std::map<std::string, ModuleBody> bodies) {
  auto shared = std::make_shared<std::map<std::string, ModuleBody>>(std::move(bodies));
  return [shared](const std::string& step) -> std::unique_ptr<ITestModule> {
    auto it = shared->find(step);
    if (it == shared->end()) return nullptr;
    return std::make_unique<ScriptedModule>(step, it->second);
  };
}

}  // namespace xk::test
