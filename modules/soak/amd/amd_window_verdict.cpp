/*
 * Sets flags from one leg's power, temperature and duty figures, then takes the status from the
 * first rule that matches: an unproven hot verify, verify failures, incomplete stress or a low
 * cap, else Pass. The early flags feed the later ones, so a power reading marked suspect no longer
 * counts as being at the limit or as under-powered.
 */
#include "modules/soak/amd/amd_window_verdict.h"

namespace xk::rocm {

namespace {

constexpr double kCapDiffersBelow = 0.95;
constexpr double kCapVerdictBelow = 0.85;
constexpr double kThrottleProxyC = 108;
constexpr double kColdDieC = 45;
constexpr double kNearLimit = 0.9;
constexpr double kBusyDuty = 0.85;
constexpr double kCollapseWatchedS = 45;
constexpr double kCollapseHeldShare = 0.8;
constexpr double kCollapsePeakOverMean = 1.5;
constexpr double kUnderPoweredSoakS = 45;
constexpr double kUnderPoweredShare = 0.5;

}  // namespace

SoakWindowVerdict judgeSoakWindow(const SoakWindowSummary& s) {
  SoakWindowVerdict v;
  const double L = s.power_limit_w, D = s.power_limit_default_w, M = s.power_mean_w, P = s.power_peak_w;
  const double T = s.die_peak_c;
  // 270 W against a default of 300 W gives 0.9, which differs but is not below the verdict line;
  // without both limits the reported fraction stands in.
  double f = L > 0 && D > 0 ? L / D : 0;
  if (!(f > 0)) f = s.power_cap_frac;
  v.cap_of_default_frac = f;
  v.cap_differs = f > 0 && (f > 1.0 || f < kCapDiffersBelow);
  v.cap_below_verdict = f > 0 && f < kCapVerdictBelow;
  v.hot_over_throttle_proxy = T > 0 && T >= kThrottleProxyC;
  v.power_reading_suspect = L > 0 && T > 0 && T < kColdDieC && M >= kNearLimit * L;
  // A max-power leg is judged on its cap alone; the duty, collapse and verify rules below do not
  // apply to it.
  if (s.max_power) {
    v.status = v.cap_below_verdict ? Status::Warning : Status::Pass;
    return v;
  }
  const bool at_limit = L > 0 && !v.power_reading_suspect && M >= kNearLimit * L;
  v.stress_incomplete = s.duty_frac < kBusyDuty && s.stall_count > 0 && !at_limit;
  // At a 300 W limit, a mean of 160 W with a peak of 250 W is a collapse (250 > 240), but a mean
  // above 240 W rules one out.
  if (P > 0 && M > 0 && s.watched_s >= kCollapseWatchedS && !(L > 0 && M >= kCollapseHeldShare * L) &&
      P > kCollapsePeakOverMean * M) {
    v.power_collapse = true;
    v.stress_incomplete = true;
  }
  if (!v.power_reading_suspect && s.soak_s >= kUnderPoweredSoakS && L > 0 && M > 0 && M < kUnderPoweredShare * L) {
    v.window_under_powered = true;
    v.stress_incomplete = true;
  }
  // Tested before the failure count, because a count of zero from a verify that did not run proves
  // nothing.
  if (s.hot_leg && !s.verify_ran && s.stopped) {
    v.status = Status::Inconclusive;
    v.failure = Error{FailureKind::inconclusive,
                      "hot correctness verify did not run: the operator stopped the run before it"};
  } else if (s.hot_leg && !s.verify_ran) {
    std::string text = "hot correctness verify did not prove it ran";
    if (!s.verify_note.empty()) text += ": " + s.verify_note;
    v.status = Status::Inconclusive;
    v.failure = Error{FailureKind::cuda_error, text};
  } else if (s.verify_failures > 0) {
    v.status = Status::Fail;
  } else if (v.stress_incomplete || v.cap_below_verdict) {
    v.status = Status::Warning;
  } else {
    v.status = Status::Pass;
  }
  return v;
}

}  // namespace xk::rocm
