/*
 * Answers environment lookups from a sorted list of names and a table of values kept in the same
 * order. readCheckEnvironment fills a new table and publishes it through an atomic pointer; from
 * then on checkEnv finds a name's row and takes the value there instead of asking the environment.
 * TEST_forgetCheckEnvironment withdraws the table, which puts checkEnv back on live lookups.
 */
#include "core/check_environment.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <optional>

namespace xk {
namespace {

// An empty optional stands for a variable that was unset when read, which keeps it apart from one
// set to an empty text.
struct ReadTable {
  std::vector<std::optional<std::string>> values;  // by position in checkEnvNames()
  const ReadTable* forgotten_before = nullptr;     // the table a test forgot before this one
};

// A table is kept for the process, never freed: a thread may still hold its values. One a test
// forgets stays reachable from g_forgotten.
std::atomic<ReadTable*> g_read{nullptr};
const ReadTable* g_forgotten = nullptr;

// The row of a name; -1 when the table does not hold it.
long rowOf(const char* name) {
  const std::vector<std::string>& names = checkEnvNames();
  // The binary search relies on the byte order of the names and may stop at a neighbour:
  // "CUDA_HOME" stops at "CUDA_PATH", fails the comparison and gives -1.
  const auto it = std::lower_bound(names.begin(), names.end(), name);
  return it != names.end() && *it == name ? it - names.begin() : -1;
}

}  // namespace

const std::vector<std::string>& checkEnvNames() {
  static const std::vector<std::string> kNames = {
      "CUDA_FORCE_PTX_JIT", "CUDA_PATH", "HIP_VISIBLE_DEVICES", "XK_AMD_EDGE_CAP_S", "XK_AMD_EDGE_MIN_S",
      "XK_AMD_EDGE_MSAA", "XK_AMD_EDGE_RES", "XK_AMD_EDGE_WINDOW", "XK_AMD_HBM_BLK", "XK_AMD_HOT_CAP_S",
      "XK_AMD_HOT_FIRST", "XK_AMD_OWN_HEAT", "XK_AMD_OWN_HEAT_EDGE_N", "XK_AMD_OWN_HEAT_READ_BLOCKS",
      "XK_CHASE_QUEUE", "XK_CODEC_INJECT", "XK_EMBER_NODEPTH", "XK_EMBER_TRACE16", "XK_FP16_EXACT_SEED",
      "XK_FP16_INJECT", "XK_FP32_SGEMM_FORM", "XK_GEMM_INJECT", "XK_GFX_FORCE_RECIPE",
      "XK_GFX_FRAME_BUDGET_MS", "XK_GFX_GRID_N", "XK_GFX_ILP_N", "XK_GFX_RAMP_MAXN", "XK_GFX_RAMP_START",
      "XK_GFX_RAMP_TRACE", "XK_GFX_SUBPROCESS", "XK_GFX_TAP_N", "XK_GFX_TAP_SPREAD", "XK_GFX_TEMP_N_POWER",
      "XK_GFX_TRANS_N", "XK_GFX_VERIFY_DUMP", "XK_GFX_VERIFY_INJECT", "XK_GFX_VERIFY_INJECT_TILE",
      "XK_GFX_VERIFY_PROBE_SCENE", "XK_GFX_VERIFY_SHIFT", "XK_GFX_VERIFY_WINDOW", "XK_GFX_WIDE_N",
      "XK_KNOT_NODEPTH", "XK_MMA_RECIPE", "XK_MMA_SPLIT", "XK_MMA_SPLIT_MEM", "XK_MMA_SPLIT_POWER",
      "XK_NCCL_INJECT", "XK_P2P_INJECT", "XK_RAYTRACE_INJECT", "XK_RDC_CAPTURE_AT", "XK_RDC_CAPTURE_PATH",
      "XK_SHOW_LOAD", "XK_SOAK_STOP_INJECT", "XK_SOAK_VERIFY_INJECT", "XK_SOAK_VRAM_INJECT",
      "XK_SPARSE_INJECT", "XK_VENC_DEBUG",
  };
  return kNames;
}

void readCheckEnvironment() {
  auto* table = new ReadTable;
  for (const std::string& name : checkEnvNames()) {
    const char* value = std::getenv(name.c_str());
    // The text is copied because a later change to the environment may invalidate the pointer from
    // getenv.
    table->values.push_back(value != nullptr ? std::optional<std::string>(value) : std::nullopt);
  }
  // Published only once full: the release pairs with the acquire in checkEnv, so a thread that
  // sees the pointer also sees the values.
  g_read.store(table, std::memory_order_release);
}

const char* checkEnv(const char* name) {
  const long row = rowOf(name);
  if (row < 0) return nullptr;
  if (const ReadTable* table = g_read.load(std::memory_order_acquire)) {
    const std::optional<std::string>& value = table->values[static_cast<size_t>(row)];
    return value ? value->c_str() : nullptr;
  }
  return std::getenv(name);
}

void TEST_forgetCheckEnvironment() {
  ReadTable* table = g_read.exchange(nullptr, std::memory_order_acq_rel);
  if (table == nullptr) return;
  // Chains the older tables behind this one; the list has no lock, so calls must not overlap.
  table->forgotten_before = g_forgotten;
  g_forgotten = table;
}

}  // namespace xk
