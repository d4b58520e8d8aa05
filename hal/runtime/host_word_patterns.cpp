#include "hal/runtime/host_word_patterns.h"

#include <mutex>

namespace xk {
namespace {

struct Registry {
  std::mutex mu;
  std::vector<HostWordPattern> patterns;
};

Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

bool registerHostWordPattern(const HostWordPattern& pattern) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  r.patterns.push_back(pattern);
  return true;
}

std::vector<HostWordPattern> hostWordPatterns() {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mu);
  return r.patterns;
}

}  // namespace xk
