/*
 * Checks a pattern in the card's hot memory and turns a window's verify counts into a failure text
 * and a status. The memory check fills the region, lets the injector at it, verifies it on the
 * card and reads two counters back; its metrics are written only when those counters show a
 * complete pass. The two hot-verify functions touch no device and work from host-side counts
 * alone.
 */
#include "modules/soak/hot_window_status.h"

#include <atomic>

#include "core/metric_ids.h"
#include "modules/soak/soak_injectors.h"
#include "modules/soak/kernels/vram_hot_kernels.h"

namespace xk {

namespace {

constexpr uint32_t kHotGrid = 1024;
constexpr uint32_t kHotBlock = 256;

// Tags are multiples of 2^32, the first being 1 x 2^32, so the low half stays free for the word
// count. A count left under tag 1 and read against tag 2 wraps to a huge number and cannot pass
// for a full check.
uint64_t nextRunTag() {
  static std::atomic<uint64_t> counter{0};
  return (counter.fetch_add(1) + 1) << 32;
}

LaunchShape hotShape() {
  LaunchShape shape;
  shape.grid = Dim3{kHotGrid, 1, 1};
  shape.block = Dim3{kHotBlock, 1, 1};
  return shape;
}

}  // namespace

std::string runHotVramCheck(GpuRuntime& rt, bool enabled, uint64_t* region, uint64_t* counters,
                            GpuModuleResult& result, const std::string& window) {
  if (!enabled) return {};
  const uint64_t tag = nextRunTag();
  const uint64_t start[2] = {0, tag};
  const int seeded = rt.memcpy(counters, start, sizeof(start), CopyKind::HostToDevice);
  rt.launch(kVramHotFillKernel, hotShape(), VramHotFillArgs{region, kVramHotWords});
  // Must sit between the two launches: a word flipped before the fill would be overwritten, one
  // flipped after the verify would go unseen.
  const std::string text = applySoakVramInject(rt, region, kVramHotWords, result.gpu_index, window);
  rt.launch(kVramHotVerifyKernel, hotShape(), VramHotVerifyArgs{region, kVramHotWords, counters});
  uint64_t back[2] = {~0ULL, ~0ULL};
  // The seeding status was held back until here; a failure at any step leaves both metrics unset,
  // yet the injector's text is still answered.
  if (rt.getLastError() != gpu_status::kSuccess || seeded != gpu_status::kSuccess ||
      rt.deviceSynchronize() != gpu_status::kSuccess ||
      rt.memcpy(back, counters, sizeof(back), CopyKind::DeviceToHost) != gpu_status::kSuccess) {
    return text;
  }
  const uint64_t checked = back[1] - tag;
  // More mismatches than words checked is impossible, so such a pair of counters is not reported.
  if (checked == kVramHotWords && back[0] <= checked) {
    setMetric(result, metric::soak_vram_mismatches_count, Measurement(static_cast<double>(back[0])));
    setMetric(result, metric::soak_vram_coverage_bytes, Measurement(static_cast<double>(kVramHotWords * 8)));
  }
  return text;
}

std::string hotVerifyFailureText(const std::vector<uint32_t>& failed_per_sm) {
  std::string named;
  size_t failing = 0;
  for (size_t sm = 0; sm < failed_per_sm.size(); ++sm) {
    if (failed_per_sm[sm] == 0) continue;
    // Counts on past the limit: with 10 failing SMs, 8 are named and the tail reads "and 2 more
    // SM(s)".
    if (++failing > kNamedFailingSms) continue;
    if (!named.empty()) named += ", ";
    named += "SM " + std::to_string(sm) + " (" + std::to_string(failed_per_sm[sm]) + " thread(s))";
  }
  if (failing == 0) return {};
  if (failing > kNamedFailingSms) named += ", and " + std::to_string(failing - kNamedFailingSms) + " more SM(s)";
  return "hot verify: wrong words on " + named;
}

WindowStatus judgeHotVerifyCoverage(const HotVerifySummary& s) {
  WindowStatus w;
  const bool full = s.compute_units > 0 && s.covered_units >= s.compute_units;
  // Comes before the coverage test, so a wrong result fails the window even when SMs were missed
  // or the operator stopped it.
  if (s.failed_threads > 0) {
    w.status = Status::Fail;
    return w;
  }
  if (!s.verify_ran || full) {
    w.status = s.throttled_thermal || s.stress_incomplete || s.critical_xids > 0 ? Status::Warning : Status::Pass;
    return w;
  }
  const std::string where = !s.window.empty() && s.window != "any" ? " in the " + s.window + " window" : "";
  w.status = Status::Inconclusive;
  if (s.stopped) {
    w.error = Error{FailureKind::inconclusive, "hot correctness verify reached " + std::to_string(s.covered_units) +
                                                   " of " + std::to_string(s.compute_units) + " SMs" + where +
                                                   " before the operator stopped the run, so the SMs it missed were "
                                                   "not checked"};
    return w;
  }
  w.error = Error{FailureKind::cuda_error, "hot correctness verify did not cover the die: it reached " +
                                               std::to_string(s.covered_units) + " of " +
                                               std::to_string(s.compute_units) + " SMs" + where +
                                               ", so the SMs it missed were not checked"};
  return w;
}

}  // namespace xk
