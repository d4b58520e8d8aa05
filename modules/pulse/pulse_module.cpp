/*
 * Drives the di/dt sweep on each card and turns what it saw into that card's result. The step's
 * length becomes burn options, the worker checks that the card can sleep in a kernel and runs the
 * burn, and the finished sweep is folded into metrics, one status and one failure text. The
 * workers share a results vector that is sized before they start, and each writes only its own
 * element. Only a card that stopped answering gets Fail here; the other shortfalls end as
 * Inconclusive.
 */
#include "modules/pulse/pulse_module.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "core/metric_ids.h"
#include "core/work_scale.h"
#include "modules/card_workers.h"
#include "modules/step_specs.h"

namespace xk {

std::string PulseModule::name() const { return pulseStep().name; }

DidtOptions pulseDidtOptions(const TestConfig& config) {
  DidtOptions o;
  // A simulated machine's work scale shortens each rung, to one launch of its wave at least; the
  // band keeps its rungs.
  o.step_seconds = scaleRepetition(pulseRepetition("didt_rung_s").value, config.work_scale, kDidtLaunchSeconds);
  const double s = config.pulse_seconds < 1 ? 20.0 : static_cast<double>(config.pulse_seconds);
  o.budget_s = s;
  // 20 s gives 16.5 / 2.2 = 7.5, so 7 rungs; 40 s gives 16.6, capped at 12; 12 s gives 3.9, so 3.
  // The lower branch also takes the negative values of very short steps, and the cap is applied
  // while the value is still a double, before the cast.
  const double fitted = std::trunc((s - 1.5 - 2.0) / 2.2);
  o.steps = fitted < 4 ? 3 : static_cast<int32_t>(std::min(12.0, fitted));
  o.stop_query = config.should_stop;
  o.work_scale = config.work_scale;
  return o;
}

std::string stoppedAnsweringText(const DidtSweep& sweep) {
  for (const DidtRung& r : sweep.rungs) {
    if (r.state != DidtRungState::StoppedAnswering) continue;
    char name[96];
    // The flat rung is named without a frequency or duty. Of the others, 1500 Hz reads "1.5 kHz"
    // and 400 Hz reads "400 Hz".
    if (r.flat) std::snprintf(name, sizeof name, "the flat reference rung");
    else if (r.freq_hz >= 1000) std::snprintf(name, sizeof name, "the %.1f kHz rung (duty %d%%)", r.freq_hz / 1000, r.duty_pct);
    else std::snprintf(name, sizeof name, "the %.0f Hz rung (duty %d%%)", r.freq_hz, r.duty_pct);
    return std::string("the card stopped answering on ") + name + " of the di/dt sweep: " + r.error;
  }
  return sweep.text;
}

void recordPulseRungs(const DidtSweep& sweep, GpuModuleResult& result) {
  size_t run = 0;
  bool telemetry = false, throttle = false, marginal = false;
  double peak = 0, idle_floor = 0, clock_floor = 0, mv_floor = 0;
  int64_t brakes = 0;
  for (const DidtRung& r : sweep.rungs) {
    if (r.state == DidtRungState::NotRun) continue;
    ++run;
    // A rung without telemetry still counts as run, but adds nothing to the extremes or flags
    // below.
    if (!r.telemetry_seen) continue;
    telemetry = true;
    peak = std::max(peak, r.peak_w);
    // In the three floors 0 stands for "no reading", in the rung as in the running value: the
    // first nonzero reading is taken and later ones can only lower it.
    if (r.min_w > 0 && (idle_floor == 0 || r.min_w < idle_floor)) idle_floor = r.min_w;
    if (r.sm_mhz_min != 0 && (clock_floor == 0 || r.sm_mhz_min < clock_floor)) clock_floor = r.sm_mhz_min;
    if (r.mv_min != 0 && (mv_floor == 0 || r.mv_min < mv_floor)) mv_floor = r.mv_min;
    // This flag says that throttle samples were read, not that the card throttled, so a brake
    // count of 0 is still published as a measured value.
    if (r.throttle_samples > 0) {
      throttle = true;
      brakes += r.brake_samples;
    }
    // A brake marks the card as marginal only on a rung with no power-cap and no thermal share,
    // where neither can account for it. One such rung is enough.
    if (r.brake_frac > 0 && r.cap_frac == 0 && r.thermal_frac == 0) marginal = true;
  }
  setMetric(result, metric::pulse_rungs_planned_count, Measurement(static_cast<double>(sweep.rungs.size())));
  setMetric(result, metric::pulse_rungs_run_count, Measurement(static_cast<double>(run)));
  if (peak > 0) setMetric(result, metric::pulse_load_power_w_peak, Measurement(peak));
  if (idle_floor > 0) setMetric(result, metric::pulse_idle_power_w_floor, Measurement(idle_floor));
  if (clock_floor > 0) setMetric(result, metric::pulse_core_clock_mhz_floor, Measurement(clock_floor));
  if (mv_floor > 0) setMetric(result, metric::pulse_core_voltage_mv_floor, Measurement(mv_floor));
  if (throttle) setMetric(result, metric::pulse_power_brake_events_count, Measurement(static_cast<double>(brakes)));
  if (marginal) setMetric(result, metric::vrm_marginal_flag, Measurement(1));
  if (sweep.idle_throttle_read) setMetric(result, metric::pulse_idle_power_brake_flag, Measurement(sweep.idle_brake ? 1 : 0));

  result.failure.reset();
  // The order of the cases matters. A sweep that stopped answering may also have left rungs unrun,
  // and would be reported as a timeout if that were tested first. Pass needs the whole band run
  // and throttle samples read; the number of brakes does not change the status.
  if (sweep.stopped_answering) {
    result.status = Status::Fail;
    result.failure = Error{FailureKind::crashed, stoppedAnsweringText(sweep)};
  } else if (run < sweep.rungs.size()) {
    result.status = Status::Inconclusive;
    result.failure = Error{FailureKind::timeout, "the di/dt sweep ran out of time before the whole band was driven"};
  } else if (telemetry && throttle) {
    result.status = Status::Pass;
  } else if (telemetry) {
    result.status = Status::Inconclusive;
    result.failure = Error{FailureKind::unsupported,
                           "the card's throttle reasons did not answer during the di/dt sweep, so the power-stage "
                           "brake it watches for was not read"};
  } else {
    result.status = Status::Inconclusive;
    result.failure = Error{FailureKind::unsupported, "no power/clock telemetry answered during the di/dt sweep"};
  }
}

void didtPulseWorker(size_t i, std::vector<GpuModuleResult>& results, const std::vector<GpuContext>& cards,
                     const TestConfig& config) {
  GpuModuleResult& slot = results[i];
  const GpuContext& card = cards[i];
  slot.gpu_index = card.index;
  if (!supportsNanosleep(card)) {
    slot.status = Status::Inconclusive;
    slot.failure = Error{FailureKind::unsupported,
                         "di/dt needs compute capability 7.0+ (the idle half is __nanosleep); without it there is no "
                         "current step to speak of"};
    return;
  }
  DidtOptions options = pulseDidtOptions(config);
  if (config.on_didt_rung) {
    // The hook and the index are captured by value, so the callback holds no reference to the
    // config or the card.
    const auto hook = config.on_didt_rung;
    const int gpu = card.index;
    options.on_rung = [hook, gpu](int rung, size_t planned, double freq_hz, int duty_pct) {
      hook(gpu, rung, static_cast<int>(planned), freq_hz, duty_pct);
    };
  }
  Result<DidtSweep> sweep = runDidtBurn(card, options);
  if (!sweep) {
    slot.status = Status::Inconclusive;
    slot.failure = sweep.error();
    return;
  }
  recordPulseRungs(sweep.value(), slot);
}

ModuleResult PulseModule::run(const TestConfig& config, const std::vector<GpuContext>& cards) {
  std::vector<GpuModuleResult> results(cards.size());
  ModuleResult out =
      runOnEveryCard(pulseStep().name, cards, "di/dt pulse worker", [&](size_t position, GpuModuleResult& slot) {
        didtPulseWorker(position, results, cards, config);
        slot = results[position];
      });
  return out;
}

}  // namespace xk
