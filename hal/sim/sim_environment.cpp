#include "hal/sim/sim_environment.h"

#include <array>
#include <atomic>
#include <cstdlib>

namespace xk {
namespace {

constexpr std::array<const char*, 5> kNames = {"XK_SIM_GPUS", "CUDA_FORCE_PTX_JIT", "CUDA_VISIBLE_DEVICES",
                                               "HIP_VISIBLE_DEVICES", "ROCR_VISIBLE_DEVICES"};

struct ReadValues {
  std::array<std::optional<std::string>, kNames.size()> values;
  const ReadValues* forgotten_before = nullptr;  // the values a test forgot before these
};

// Kept for the process, never freed: a thread may still hold a value. Values a test forgets stay
// reachable from g_forgotten.
std::atomic<ReadValues*> g_read{nullptr};
const ReadValues* g_forgotten = nullptr;

std::optional<std::string> fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::optional<std::string>(value) : std::nullopt;
}

}  // namespace

const char* simEnvName(SimEnvVariable variable) { return kNames.at(static_cast<size_t>(variable)); }

void readSimEnvironment() {
  auto* read = new ReadValues;
  for (size_t i = 0; i < kNames.size(); ++i) read->values[i] = fromEnvironment(kNames[i]);
  g_read.store(read, std::memory_order_release);
}

std::optional<std::string> simEnv(SimEnvVariable variable) {
  if (const ReadValues* read = g_read.load(std::memory_order_acquire))
    return read->values.at(static_cast<size_t>(variable));
  return fromEnvironment(simEnvName(variable));
}

void TEST_forgetSimEnvironment() {
  ReadValues* read = g_read.exchange(nullptr, std::memory_order_acq_rel);
  if (read == nullptr) return;
  read->forgotten_before = g_forgotten;
  g_forgotten = read;
}

}  // namespace xk
