#include "hal/sim/sim_runtime.h"

#include <algorithm>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "core/build_facts.h"
#include "core/platform_utils.h"
#include "hal/sim/sim_card.h"
#include "hal/sim/sim_card_rates.h"
#include "hal/sim/sim_environment.h"
#include "hal/sim/sim_gpu_runtime.h"
#include "hal/sim/sim_nvjpeg.h"
#include "hal/sim/sim_shared_load.h"

namespace xk {
namespace {

// What the machine's cards keep, together, of the memory they free (see SimCard::keptBytes): a
// step's buffers of one card come back without the host paging them in again, and a machine of
// several cards holds no more of it than a machine of one.
constexpr uint64_t kMachineKeptBytes = uint64_t{512} << 20;

}  // namespace

SimMachine::SimMachine(SimMachineSpec spec, std::shared_ptr<SimClock> clock, const SimVisibleDevices& visible)
    : m_spec(std::move(spec)), m_clock(clock ? std::move(clock) : std::make_shared<SimClock>(m_spec.clock_scale)) {
  const char* archs = m_spec.cuda_architectures.c_str();
  if (!*archs) archs = *cudaArchitectures() ? cudaArchitectures() : defaultCudaArchitectures();
  m_cuda_images = parseCudaArchitectures(archs);
  {
    std::string targets = m_spec.hip_targets.empty() ? kSimHipTargets : m_spec.hip_targets;
    std::replace(targets.begin(), targets.end(), ';', ' ');
    std::istringstream words(targets);
    for (std::string t; words >> t;) m_hip_targets.push_back(t);
  }
  const std::optional<std::string> force_ptx_jit = simEnv(SimEnvVariable::force_ptx_jit);
  m_force_ptx_jit = forcesPtxJit(force_ptx_jit ? force_ptx_jit->c_str() : nullptr);
  openSimLoadInbox();  // before any child of this process can load its cards
  for (SimCardSpec& c : m_spec.cards) fillCardRates(c, nullptr);
  auto hangs = std::make_shared<SimHangGate>();
  int nvidia = 0, amd = 0;
  for (const SimCardSpec& c : m_spec.cards) {
    int ordinal = c.vendor == Vendor::AMD ? amd++ : nvidia++;
    m_cards.push_back(std::make_unique<SimCard>(c, ordinal, m_clock, hangs));
  }
  m_hangs = hangs;
  // Simulated memory is this computer's RAM: each card may hold its equal share of a quarter of it,
  // and keeps its equal share of what the machine's cards keep when they free memory.
  const HostMemory host = hostMemory();
  if (host.total_bytes && !m_cards.empty()) {
    for (auto& card : m_cards) card->setMemoryBudget(*host.total_bytes / 4 / m_cards.size(), kMachineKeptBytes / m_cards.size());
  }
  // Load from outside the process (another program's work on the card), as the description
  // scripts it: the card reads busy then.
  for (auto& card : m_cards) {
    auto load = card->spec().telemetry.find("load");
    if (load == card->spec().telemetry.end() || !load->is_array()) continue;
    std::vector<std::pair<uint64_t, uint64_t>> spans;
    for (const auto& l : *load) {
      if (!l.is_object() || !l.contains("at_s") || !l["at_s"].is_number() || !l.contains("for_s") ||
          !l["for_s"].is_number()) {
        continue;
      }
      const double at = l["at_s"].get<double>();
      const double span = l["for_s"].get<double>();
      if (!(at >= 0 && at < 1e7 && span > 0 && span < 1e7)) continue;
      spans.emplace_back(static_cast<uint64_t>(at * 1e9), static_cast<uint64_t>((at + span) * 1e9));
      if (spans.size() >= 1024) break;
    }
    std::sort(spans.begin(), spans.end());
    for (const auto& [a, b] : spans) card->noteBusy(a, b);
  }
  m_nvidia = std::make_unique<SimGpuRuntime>(*this, Vendor::NVIDIA, visible);
  m_amd = std::make_unique<SimGpuRuntime>(*this, Vendor::AMD, visible);
}

SimMachine::~SimMachine() {
  releaseHangs();
  // Cards first: their stream workers finish what is queued, which may still write pinned memory
  // that the runtimes own.
  m_cards.clear();
  m_nvidia.reset();
  m_amd.reset();
}

GpuRuntime& SimMachine::runtime(Vendor vendor) { return vendor == Vendor::AMD ? *m_amd : *m_nvidia; }

SimCard* SimMachine::deviceCard(Vendor vendor, int device) {
  return static_cast<SimGpuRuntime&>(runtime(vendor)).deviceCard(device);
}

std::vector<std::string> SimMachine::leakReport() const {
  std::vector<std::string> out;
  for (const auto& c : m_cards) {
    auto l = c->leaks();
    out.insert(out.end(), l.begin(), l.end());
  }
  for (const auto* rt : {m_nvidia.get(), m_amd.get()}) {
    auto l = static_cast<const SimGpuRuntime*>(rt)->leaks();
    out.insert(out.end(), l.begin(), l.end());
  }
  auto jpeg = simNvjpegLeaks(*this);
  out.insert(out.end(), jpeg.begin(), jpeg.end());
  return out;
}

void SimMachine::releaseHangs() {
  {
    std::lock_guard<std::mutex> lock(m_hangs->mu);
    m_hangs->released = true;
  }
  m_hangs->cv.notify_all();
}

}  // namespace xk
