#include "modules/common/host_memory_budget.h"

#include <algorithm>

namespace xk {

namespace {

constexpr uint64_t kGiB = uint64_t{1} << 30;
constexpr uint64_t kReserveCap = uint64_t{8} << 30;

// The room left under a known limit; 0 when the usage is unknown or already at the limit.
uint64_t limitHeadroom(const HostMemory& host) {
  if (host.used_bytes && *host.used_bytes < *host.limit_bytes) return *host.limit_bytes - *host.used_bytes;
  return 0;
}

}  // namespace

bool usesHostMemory(std::optional<bool> integrated, uint64_t vram_bytes, uint64_t runtime_mem_bytes) {
  if (integrated.has_value() && !*integrated) return false;
  if (vram_bytes == 0) return true;
  if (!integrated.has_value()) return false;
  return runtime_mem_bytes > vram_bytes + kGiB;
}

bool usesHostMemory(const GpuContext& ctx) {
  return usesHostMemory(ctx.props.integrated, ctx.memory.total_bytes, ctx.props.runtime_mem_bytes);
}

std::optional<uint64_t> hostMemoryAvailable(uint64_t wanted, const HostMemory& host) {
  if (!host.available_bytes) return std::nullopt;
  uint64_t m = std::min(wanted, *host.available_bytes);
  if (host.limit_bytes) m = std::min(m, limitHeadroom(host));
  return m;
}

uint64_t hostMemoryClaim(std::optional<bool> integrated, uint64_t vram_bytes, uint64_t runtime_mem_bytes,
                         uint64_t wanted, const HostMemory& host) {
  if (!usesHostMemory(integrated, vram_bytes, runtime_mem_bytes)) return wanted;
  const std::optional<uint64_t> m = hostMemoryAvailable(wanted, host);
  if (!m) return 0;
  uint64_t ram = host.total_bytes.value_or(*host.available_bytes);
  if (host.limit_bytes && *host.limit_bytes < ram) ram = *host.limit_bytes;
  const auto quarter = static_cast<uint64_t>(static_cast<double>(ram) * 0.25);
  const auto tenth = static_cast<uint64_t>(static_cast<double>(ram) * 0.1);
  const uint64_t reserve = std::max(std::min(quarter, kReserveCap), tenth);
  return *m > reserve ? *m - reserve : 0;
}

uint64_t hostMemoryBudget(const GpuContext& ctx, uint64_t wanted) {
  if (!usesHostMemory(ctx)) return wanted;
  return hostMemoryClaim(ctx.props.integrated, ctx.memory.total_bytes, ctx.props.runtime_mem_bytes, wanted,
                         hostMemory());
}

}  // namespace xk
