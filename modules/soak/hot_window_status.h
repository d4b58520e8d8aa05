// What closes every soak window of a card once its heaters stopped: the check of the hot memory
// region (a pattern written while the card is hot, read back and compared on the card), and the
// window's status from its hot verify and its metrics' verdict.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.h"
#include "hal/runtime/gpu_runtime.h"

namespace xk {

// Fills the region (kVramHotWords words), lets XK_SOAK_VRAM_INJECT flip a word, verifies it on the
// card and, when every word was checked, writes soak_vram_mismatches_count and
// soak_vram_coverage_bytes. Answers the injector's self-test text, or "". Not enabled: nothing.
// `counters` is two device words; each check counts under a tag of its own, so a window never takes
// an earlier window's counts for its own.
std::string runHotVramCheck(GpuRuntime& rt, bool enabled, uint64_t* region, uint64_t* counters,
                            GpuModuleResult& result, const std::string& window);

struct HotVerifySummary {
  bool verify_ran = false;
  int32_t compute_units = 0;
  int32_t covered_units = 0;
  uint64_t failed_threads = 0;
  bool throttled_thermal = false;
  bool stress_incomplete = false;
  int32_t critical_xids = 0;
  std::string window;
  bool stopped = false;  // the operator's stop ended the window before its plan
};

struct WindowStatus {
  Status status = Status::Inconclusive;
  std::optional<Error> error;
};

// A failed thread: Fail. A verify that did not run or reached every SM: Warning when the window
// throttled thermally, was incomplete or saw hardware Xids, else Pass. A verify that missed SMs:
// Inconclusive, with an error naming the SMs it reached (and, when the operator's stop ended the
// window, that the stop came first: the run's end, not the card's fault).
WindowStatus judgeHotVerifyCoverage(const HotVerifySummary& s);

// Which SMs the hot verify's failed threads ran on, from its per-slot counts: "hot verify: wrong
// words on SM 5 (128 thread(s))", SMs in id order, the first kNamedFailingSms of them named and the
// rest counted; empty when no thread failed.
inline constexpr size_t kNamedFailingSms = 8;
std::string hotVerifyFailureText(const std::vector<uint32_t>& failed_per_sm);

}  // namespace xk
