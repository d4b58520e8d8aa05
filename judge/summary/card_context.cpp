/*
 * Gathers one card's facts into a context and answers the questions the summary writers ask of it.
 * The constructor resolves missing facts to empty values and flattens the run view into a step
 * list in run order. The queries then scan that list, the judged findings or the card's own
 * record, and return pointers into them or plain values. Those pointers are valid only while the
 * context and the facts behind it live.
 */
#include "judge/summary/card_context.h"

#include "core/device_props.h"
#include "judge/run/run_readers.h"
#include "judge/run/run_signals.h"
#include "judge/summary/card_queries.h"
#include "judge/summary/clause_writers.h"
#include "judge/summary/phrase_values.h"
#include "modules/module_registry.h"

namespace xk {

namespace {

// The static null outlives every context, so a reference bound to it stays valid when the fact is
// missing; orNone does the same for the card.
const nlohmann::json& orNull(const nlohmann::json* value) {
  static const nlohmann::json kNull;
  return value ? *value : kNull;
}

const JudgedCard& orNone(const JudgedCard* card) {
  static const JudgedCard kNone;
  return card ? *card : kNone;
}

}  // namespace

// Members are initialised in the order the header declares them, and that order matters: view must
// be set before it is parsed, own_read must exist before read fills it, and read must be bound
// before steps takes pointers into it. A reading supplied with the facts is used as it is, without
// parsing the view again.
CardTldrContext::CardTldrContext(const CardTldrFacts& f, const RunHeaderFacts& r)
    : facts(f),
      run(r),
      card(orNone(f.card)),
      view(orNull(f.view)),
      burnin(f.burnin_entry),
      gpu_record(f.inventory_entry),
      read(f.run != nullptr ? *f.run : own_read.emplace(readRunView(view))),
      burnin_read(readEntryView(orNull(burnin))),
      gpu_read(readCardView(orNull(gpu_record))),
      outcome(card.outcome.value_or("")),
      kind(card.kind),
      steps(cardSteps(read)),
      block{f.block_step, f.block_stage, nullptr} {}

// The results point into the given view, so it must outlive them and its entry lists must not
// change. Elements that are not objects are left out, which means read is set in each result.
std::vector<CardStepEntry> cardSteps(const RunView& view) {
  std::vector<CardStepEntry> steps;
  for (const StepView& module : view.steps) {
    for (const EntryView& entry : module.entries)
      if (entry.is_object) steps.push_back({module.module, module.stage, entry.source, &entry});
  }
  return steps;
}

// Both parts must match exactly: a finding with a module but no stage finds only a step without a
// stage.
const CardStepEntry* findStep(const CardTldrContext& ctx, const Finding& finding) {
  if (finding.module.empty()) return nullptr;
  for (const CardStepEntry& step : ctx.steps)
    if (step.module == finding.module && step.stage == finding.stage) return &step;
  return nullptr;
}

const CardStepEntry* blockStep(const CardTldrContext& ctx) {
  for (const CardStepEntry& step : ctx.steps) {
    if (isVramStep(step.module) || isStep(step.module, StepId::gfx_verify)) continue;
    if (isStep(step.module, StepId::bandwidth) || isStep(step.module, StepId::interconnect) ||
        isStep(step.module, StepId::nccl))
      continue;
    if (step.read && failedOnResults(*step.read, step.module)) return &step;
  }
  return nullptr;
}

// Unlike blockStep, this also looks at memory and transfer steps. For gfx_verify a mismatch count
// above zero is enough by itself; a missing count is no sign.
bool hasStepFaultSign(const CardTldrContext& ctx) {
  for (const CardStepEntry& step : ctx.steps) {
    if (!step.read) continue;
    if (failedOnResults(*step.read, step.module)) return true;
    if (isStep(step.module, StepId::gfx_verify)) {
      const auto n = metricValue(step.read->metrics, metric::graphics_verify_mismatches_count);
      if (n && *n > 0) return true;
    }
  }
  return false;
}

const Finding* firstRuleObservation(const CardTldrContext& ctx) {
  for (const Finding& o : ctx.card.observations)
    if (sourcePrefix(o) == "rule:") return &o;
  return nullptr;
}

const Finding* shortenedLoadFinding(const CardTldrContext& ctx) {
  for (const Finding& f : ctx.card.findings)
    if (f.code == "soak_shortened" && f.effect == "incomplete") return &f;
  return nullptr;
}

// Once there is a burn-in entry it decides alone, and the idle record is not consulted. With
// neither source the answer is false, so missing data does not pass for a missing reading.
bool noPowerLimitReading(const CardTldrContext& ctx) {
  if (ctx.burnin) {
    const EntryMetrics& metrics = ctx.burnin_read.metrics;
    return !metricValue(metrics, metric::power_limit_w) && !metricValue(metrics, metric::power_limit_default_w);
  }
  if (!ctx.gpu_record) return false;
  return ctx.gpu_read.has_idle && !ctx.gpu_read.idle_power_limit;
}

namespace {

MemoryTopology cardTopology(const CardTldrContext& ctx) {
  if (!ctx.gpu_record) return MemoryTopology::none;
  return parseMemoryTopology(ctx.gpu_read.memory_topology);
}

}  // namespace

bool preferFactorySettings(const CardTldrContext& ctx) {
  return atFactoryPowerLimit(ctx) || (cardTopology(ctx) == MemoryTopology::unified && noPowerLimitReading(ctx));
}

bool hostSharedMemory(const CardTldrContext& ctx) {
  const MemoryTopology t = cardTopology(ctx);
  return t == MemoryTopology::coherent || t == MemoryTopology::unified;
}

std::optional<nlohmann::json> stoppedStepPhrase(const CardTldrContext& ctx, const Finding& finding) {
  return stepPhrase(finding.module.empty() ? lastStepName(ctx.steps) : finding.module);
}

// Depends on run order, as a load step changes how later sweeps are counted. A health sweep with 2
// mismatches, a burn-in with 1 of its own, then a stress sweep with 3 give before_load 2 and warm
// 1 + 3 = 4.
VramMismatchTotals vramMismatchTotals(const CardTldrContext& ctx) {
  VramMismatchTotals totals;
  auto count = [](const EntryMetrics& metrics, metric::Id id) { return metricValue(metrics, id).value_or(0); };
  bool loaded = false;
  for (const CardStepEntry& step : ctx.steps) {
    const EntryMetrics& metrics = step.read->metrics;
    if (isVramStep(step.module)) {
      const double n = count(metrics, metric::vram_sweep_mismatches_count);
      if (isStressOrHealth(step.stage))
        (loaded ? totals.warm : totals.before_load) += n;
      else if (!step.stage.empty())
        totals.cold += n;
      else
        totals.unstaged += n;
    }
    // Compared by address, so the burn-in entry must be the very element in the card's view; an
    // equal copy would not add its counts.
    if (step.entry == ctx.burnin)
      totals.warm +=
          count(metrics, metric::soak_vram_mismatches_count) + count(metrics, metric::memory_window_vram_mismatches_count);
    // Set after the step has been counted, so a load step affects only the sweeps that follow it.
    loaded = loaded || isStep(step.module, StepId::burnin) || isStep(step.module, StepId::pulse);
  }
  return totals;
}

}  // namespace xk
