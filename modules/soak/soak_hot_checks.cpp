/*
 * Carries an FP16 check for each card from preparation to report. Preparation runs first and fills
 * vectors that share the index of `cards`; wiring then gives the main window callbacks that reach
 * those same checks through pointers; reporting comes last and turns each card's outcome into
 * metrics and evidence. A card that could not be prepared does not hold up the others, and its
 * reason is kept for the report.
 */
#include "modules/soak/soak_hot_checks.h"

#include <algorithm>
#include <exception>
#include <thread>

#include "core/metric_ids.h"
#include "core/soak_exact_summary.h"
#include "core/work_scale.h"
#include "hal/runtime/gpu_runtime.h"
#include "modules/card_ordinal.h"
#include "modules/soak/hot_gates.h"
#include "modules/soak/soak_notes.h"
#include "modules/common/evidence_text.h"

namespace xk {
namespace {

// The window's end may wait this long per planned call past its plan while the check still runs: a
// cap, which a check that ends its calls never reaches, so a simulated machine keeps it too.
constexpr double kHotCheckExtraPerCall = 3.0;

// The position of the card whose GPU index is `gpu`; -1 when none is.
int hotCheckCardAt(const std::vector<GpuContext>& cards, int gpu) {
  for (size_t i = 0; i < cards.size(); ++i)
    if (cards[i].index == gpu) return static_cast<int>(i);
  return -1;
}

void prepareHotCheckOnCard(const HotCheckMakers& makers, const GpuContext& card, Fp16HotPlans& plans,
                 std::unique_ptr<Fp16HotCheck>& check, std::string& error, uint8_t& select_failed) {
  const int ordinal = cudaOrdinal(card);
  // CUDA keeps the current device per host thread, so each preparation thread has to select its
  // own card before it makes anything.
  if (makers.select(ordinal) != 0) {
    select_failed = 1;
    return;
  }
  try {
    Result<std::unique_ptr<Fp16HotCheck>> made = makers.check(plans, ordinal, card.props.model);
    if (made)
      check = std::move(made.value());
    else
      error = made.error().context;
  } catch (const std::exception& e) {
    // Kept as text because an exception that leaves a thread's function would end the process.
    error = e.what();
  }
}

void noteHotCheckOnCard(GpuModuleResult& r, const std::string& text) { appendClause(r.evidence, text); }

}  // namespace

HotCheckMakers cudaHotCheckMakers(GpuRuntime& rt) {
  HotCheckMakers m;
  m.plans = makeFp16HotPlans;
  m.select = [&rt](int ordinal) { return rt.setDevice(ordinal); };
  m.check = [&rt](Fp16HotPlans& plans, int ordinal, const std::string& model) {
    return makeFp16HotCheck(rt, plans, ordinal, model);
  };
  return m;
}

SoakHotChecks prepareSoakHotChecks(const TestConfig& config, const std::vector<GpuContext>& cards,
                                   const HotCheckMakers& makers) {
  SoakHotChecks out;
  // The vectors get their full size before any thread starts and are not resized while one runs,
  // because each thread holds references to its own elements. `select_failed` holds bytes, so
  // neighbouring threads write separate memory, which `std::vector<bool>` would not give.
  out.checks.resize(cards.size());
  out.prep_errors.resize(cards.size());
  out.select_failed.assign(cards.size(), 0);
  out.not_run_reasons.resize(cards.size());
  if (config.load_auto && !config.max_power) out.plans = makers.plans(config);
  if (out.plans) {
    std::vector<std::thread> threads;
    for (size_t i = 0; i < cards.size(); ++i) {
      try {
        threads.emplace_back(prepareHotCheckOnCard, std::cref(makers), std::cref(cards[i]), std::ref(*out.plans),
                             std::ref(out.checks[i]), std::ref(out.prep_errors[i]), std::ref(out.select_failed[i]));
      } catch (const std::exception& e) {
        // A thread that cannot start costs only its own card the check. Letting the exception out
        // would destroy the threads already running while they are joinable and end the process.
        out.prep_errors[i] = std::string("the host could not start the card's preparation thread (") + e.what() + ")";
      }
    }
    // The results may be read only after every thread has been joined.
    for (std::thread& t : threads) t.join();
  }
  for (size_t i = 0; i < cards.size(); ++i) {
    if (out.checks[i] || !out.prep_errors[i].empty() || out.select_failed[i]) continue;
    out.not_run_reasons[i] = hotCheckNotRunReason(config.max_power, config.load_auto, out.plans != nullptr,
                                                  cards[i].props.compute_capability);
  }
  return out;
}

void wireHotCheckHooks(SoakHotChecks& checks, const std::vector<GpuContext>& cards, TestConfig& main_window,
                       std::function<double()> heater_s) {
  int planned = 0;
  // The longest plan among the cards sets the timing, since one window configuration serves them
  // all.
  for (const auto& c : checks.checks)
    if (c) planned = std::max(planned, c->plannedCalls());
  // Without a planned call the hooks and the times keep the values they had.
  if (planned <= 0) return;
  main_window.hot_check_short_s =
      scaleRepetition(soakRepetition("hot_check_min_s_per_call").value, main_window.work_scale) * planned;
  // Ten planned calls allow 30 s. Unlike the short time above, this cap is not scaled by
  // `work_scale`.
  main_window.hot_check_long_s = kHotCheckExtraPerCall * planned;
  // Fixed at wiring time and copied into the start hook, so a later change to the window's
  // configuration does not move the gate.
  const double power_gate = main_window.gfx_temp_hotspot ? 0.8 : 0.9;
  // The hooks copy these pointers and not the objects, so `checks` must also stay in place: moving
  // it elsewhere would leave the hooks looking at the old vector.
  auto* list = &checks.checks;
  const auto* card_list = &cards;
  main_window.hot_check_start = [list, card_list, heater_s, power_gate](int gpu, const std::string& window,
                                                                       const HotTailReadings& readings) {
    const int at = hotCheckCardAt(*card_list, gpu);
    // A GPU that is not in the list, or one without a check, makes the hook do nothing. `heater_s`
    // is called when the check starts, so the gates see the seconds reached by then.
    if (at < 0 || !(*list)[at]) return;
    (*list)[at]->start(window, evaluateHotGates(readings, heater_s(), power_gate));
  };
  main_window.hot_check_running = [list, card_list](int gpu) {
    const int at = hotCheckCardAt(*card_list, gpu);
    // A card without a check answers false, so it never looks busy to the window.
    return at >= 0 && (*list)[at] && (*list)[at]->isRunning();
  };
  main_window.hot_check_stop = [list, card_list](int gpu) {
    const int at = hotCheckCardAt(*card_list, gpu);
    if (at >= 0 && (*list)[at]) (*list)[at]->stop();
  };
}

void reportSoakHotChecks(SoakHotChecks& checks, const TestConfig& config, const std::vector<GpuContext>& cards,
                         std::vector<GpuModuleResult>& per_gpu) {
  for (size_t i = 0; i < cards.size() && i < per_gpu.size(); ++i) {
    GpuModuleResult& r = per_gpu[i];
    // At most one branch applies to a card, in the order check, preparation error, failed
    // selection, reason for not running. A card with none of them gets no flag and no note.
    if (i < checks.checks.size() && checks.checks[i]) {
      checks.checks[i]->report(r);
    } else if (i < checks.prep_errors.size() && !checks.prep_errors[i].empty()) {
      setMetric(r, metric::soak_exact_incomplete_flag, Measurement(1.0));
      setMetric(r, metric::gemm_exact_undecided_flag, Measurement(1.0));
      noteHotCheckOnCard(r, "exact FP16 check beside the heater could not be prepared: " + checks.prep_errors[i] +
                        "; it certifies nothing on this run");
    } else if (i < checks.select_failed.size() && checks.select_failed[i]) {
      // A card whose compute capability has a passport row could have been covered, so its check
      // counts as incomplete; without a row it counts as uncovered.
      setMetric(r,
                hasPassportRow(cards[i].props.compute_capability) ? metric::soak_exact_incomplete_flag
                                                                  : metric::soak_exact_uncovered_flag,
                Measurement(1.0));
      noteHotCheckOnCard(r,
                 "exact FP16 check beside the heater: not prepared -- CUDA could not select this card (cudaSetDevice "
                 "failed), the soak's own failure");
    } else if (i < checks.not_run_reasons.size() && !checks.not_run_reasons[i].empty()) {
      setMetric(r, metric::soak_exact_uncovered_flag, Measurement(1.0));
      noteHotCheckOnCard(r, "exact FP16 check beside the heater: not run -- " + checks.not_run_reasons[i]);
    }
    if (!config.on_phase) continue;
    // The summary is built from the card's metrics, so it must follow the branches above that
    // write them. When it has no text the callback is not called.
    const SoakExactSummary s = summarizeSoakExactCheck(r.metrics);
    std::string joined;
    for (const SoakExactLine& line : s.lines) appendClause(joined, line.text);
    if (!joined.empty()) config.on_phase("fp16", s.status, joined);
  }
}

}  // namespace xk
