#include "core/module_readers.h"
#include "core/vendor.h"
#include "judge/run/run_readers.h"
#include "judge/summary/action_lines.h"
#include "judge/summary/card_bodies.h"
#include "judge/summary/card_queries.h"
#include "judge/summary/card_support.h"
#include "judge/summary/clause_writers.h"
#include "judge/summary/observation_phrases.h"
#include "judge/summary/phrase_values.h"

namespace xk {

namespace {

// What the body prepares before it picks its branch.
struct IncompleteFacts {
  // Null when the card has no primary incomplete finding; code is then empty and args an empty
  // object, so no code matches and every number reads as absent.
  const Finding* finding = nullptr;
  nlohmann::json args = nlohmann::json::object();
  std::string code;
  // The class that steers the actions, and the phrase for the head; set when the primary finding
  // is a power window observation.
  std::optional<std::pair<int, FindingPhrase>> window;
  // Stays null when the primary finding is itself the shortened soak, because the head already
  // tells it.
  const Finding* shortened = nullptr;
  // Stays null when the primary finding is the watchdog, for the same reason.
  const Finding* watchdog = nullptr;
  // Filled only if there is neither a shortened load nor a separate watchdog finding to report.
  std::optional<nlohmann::json> heat;
  bool container = false;
  // Selects the Soldered variants of the heads and actions.
  bool shared = false;
};

// An absent observation leaves the set incomplete and gives the head that names none.
void unconfirmed(TldrClauses& clauses, std::optional<nlohmann::json> obs) {
  ArgsBuilder set;
  putArg(set, "obs", std::move(obs));
  addClauseOrAny(clauses, 1, TldrRow::HeadIncompleteUnconfirmed, set, TldrRow::HeadIncompleteUnconfirmedAny);
}

void stepsLineIfQuiet(const CardTldrContext& ctx, const IncompleteFacts& f, TldrClauses& clauses) {
  if (f.watchdog || f.heat) return;
  const bool list = f.shortened == nullptr;
  stepsLine(ctx, clauses, true, list, list);
}

// Falls back in stages. Outside a container, all four values give the full phrase; with the
// slowdown temperature missing, or inside a container, share and fan speed are enough for the
// shorter one; if either of those is missing, no numbers are given.
nlohmann::json heldSlowdownPhrase(const IncompleteFacts& f) {
  const auto share = sharePercent(argNumber(f.args, ArgNumber::share));
  const auto fan = argNumber(f.args, ArgNumber::fan_pct);
  const auto peak = argNumber(f.args, ArgNumber::peak_c);
  const auto slowdown = argNumber(f.args, ArgNumber::slowdown_c);
  if (!f.container && share && fan && peak && slowdown)
    return phraseArg(TldrRow::ObsThermalSlowdownHeld, {{"share", *share},
                                                       {"fan_pct", numberArg(*fan, "pct", 0)},
                                                       {"t_peak", numberArg(*peak, "c", 0)},
                                                       {"t_slow", numberArg(*slowdown, "c", 0)}});
  if (share && fan)
    return phraseArg(TldrRow::ObsThermalSlowdownHeldShare, {{"share", *share}, {"fan_pct", numberArg(*fan, "pct", 0)}});
  return phraseArg(TldrRow::ObsThermalSlowdownHeldAny);
}

TldrRow powerSupplyRow(const CardTldrContext& ctx, const IncompleteFacts& f) {
  // The laptop row outranks both shared memory and the container, which are not looked at for a
  // laptop.
  if (isLaptopCard(ctx)) return TldrRow::ActPowerSupplyLaptop;
  if (f.shared) return f.container ? TldrRow::ActPowerSupplySolderedContainer : TldrRow::ActPowerSupplySoldered;
  return f.container ? TldrRow::ActPowerSupplyContainer : TldrRow::ActPowerSupply;
}

void powerBrakeHead(const IncompleteFacts& f, TldrClauses& clauses) {
  // A brake seen at idle decides the head before any share is read. Otherwise the share is
  // required and the two clocks count only as a pair: with a share and a current clock but no
  // maximum, the head gives the share alone.
  const auto idle = argNumber(f.args, ArgNumber::at_idle);
  if (idle && *idle > 0) {
    addTldrClause(clauses, 1, TldrRow::HeadIncompletePowerBrakeIdle);
    return;
  }
  const auto share = sharePercent(argNumber(f.args, ArgNumber::brake_share));
  const auto clk = argNumber(f.args, ArgNumber::clock_mhz);
  const auto clk_max = argNumber(f.args, ArgNumber::max_mhz);
  if (share && clk && clk_max)
    addTldrClause(clauses, 1, TldrRow::HeadIncompletePowerBrake,
                  {{"share", *share}, {"clk", numberArg(*clk, "mhz", 0)}, {"clk_max", numberArg(*clk_max, "mhz", 0)}});
  else if (share)
    addTldrClause(clauses, 1, TldrRow::HeadIncompletePowerBrakeAny, {{"share", *share}});
  else
    addTldrClause(clauses, 1, TldrRow::HeadIncompleteUnconfirmedAny);
}

TldrRow powerBrakeRow(const IncompleteFacts& f) {
  if (f.shared) return f.container ? TldrRow::ActPowerBrakeSolderedContainer : TldrRow::ActPowerBrakeSoldered;
  return f.container ? TldrRow::ActPowerBrakeContainer : TldrRow::ActPowerBrake;
}

// The rows of the findings of the tool's own limits: head and action.
struct ToolRow {
  // Compared by content with the finding's code; the first match in the table is used.
  const char* code;
  TldrRow head;
  TldrRow action;
};
// Searched after all the named branches, so a code that one of them handles would have no effect
// here.
constexpr ToolRow kToolRows[] = {
    {"memory_not_granted", TldrRow::HeadIncompleteToolMemoryNotGranted, TldrRow::ActRetryReportAny},
    {"vram_coverage_second_hand", TldrRow::HeadIncompleteToolCoverageSecondHand, TldrRow::ActRetryReportAny},
    {"partial_memory", TldrRow::HeadIncompleteToolPartialMemory, TldrRow::ActRetryReportAny},
    {"fabric_history_unmeasured", TldrRow::HeadIncompleteToolFabricUnmeasured, TldrRow::ActRetryReportAny},
    {"gemm_exact_undecided_flag", TldrRow::HeadIncompleteToolExactUndecided, TldrRow::ActRetryReportAny},
    {"soak_exact_incomplete_flag", TldrRow::HeadIncompleteToolExactHotIncomplete, TldrRow::ActRetryReportAny},
    {"gemm_exact_unseen_flag", TldrRow::HeadIncompleteToolExactUnseen, TldrRow::ActProgramLimit},
    {"sparsity_kernel_uncovered_flag", TldrRow::HeadIncompleteToolSparseUnseen, TldrRow::ActProgramLimit},
    {"unchecked", TldrRow::HeadIncompleteScopeUnchecked, TldrRow::ActRunDiagnostic},
    {"fabric_not_loaded", TldrRow::HeadIncompleteScopeFabricNotLoaded, TldrRow::ActRunCollective},
};

// The branch of the finding's code; false for the generic branch.
bool namedBranch(const CardTldrContext& ctx, const IncompleteFacts& f, TldrClauses& clauses) {
  // The order of the tests matters. The codes above the window test keep their own branch even
  // when the finding also yields a power window; the codes below it give way to the window.
  const std::string& code = f.code;
  if (code == "power_cap_below_verdict_flag") {
    ArgsBuilder head;
    putNumberArg(head, "cap_w", argNumber(f.args, ArgNumber::cap_w), "w", 0);
    putNumberArg(head, "default_w", argNumber(f.args, ArgNumber::default_w), "w", 0);
    addClauseOrAny(clauses, 1, TldrRow::HeadIncompleteConditions, head, TldrRow::HeadIncompleteConditionsAny);
    stepsLineIfQuiet(ctx, f, clauses);
    // The cap is read again because the action needs it alone. A cap of 250 W without a default
    // gives the head without numbers but an action that still names 250 W.
    if (const auto cap = argNumber(f.args, ArgNumber::cap_w))
      addTldrClause(clauses, 3, TldrRow::ActFactoryLimitAny, {{"cap_w", numberArg(*cap, "w", 0)}});
    else
      addTldrClause(clauses, 3, TldrRow::ActFactoryLimitNoWatts);
  } else if (code == "soak_shortened") {
    addTldrClause(clauses, 1, TldrRow::HeadIncompleteConditionsSoak,
                  {{"obs", soakShortenedPhrase(*f.finding, ctx.run.profile)}});
    // Calls stepsLine directly, so a watchdog finding does not silence it here; heat does. The
    // options can all be on because the shortened load is the head itself.
    if (!f.heat) stepsLine(ctx, clauses, true, true, true);
    addTldrClause(clauses, 3, TldrRow::ActFullLoad);
  } else if (code == "memory_in_use") {
    addTldrClause(clauses, 1,
                  f.shared ? TldrRow::HeadIncompleteBenchMemoryInUseSoldered : TldrRow::HeadIncompleteBenchMemoryInUse);
    stepsLineIfQuiet(ctx, f, clauses);
    addTldrClause(clauses, 3, f.shared ? TldrRow::ActFreeMemorySoldered : TldrRow::ActFreeMemoryAny);
  } else if (code == "collective_failed") {
    // Only a timeout speaks of a hang, and only with its deadline; without one it shares the head
    // of the other failures.
    if (parseFailureKind(f.finding->words.why) == FailureKind::timeout) {
      ArgsBuilder head;
      putNumberArg(head, "deadline", argNumber(f.args, ArgNumber::deadline_s), "s", 0);
      addClauseOrAny(clauses, 1, TldrRow::HeadIncompleteBenchCollectiveHung, head,
                     TldrRow::HeadIncompleteBenchCollective);
    } else {
      addTldrClause(clauses, 1, TldrRow::HeadIncompleteBenchCollective);
    }
    stepsLineIfQuiet(ctx, f, clauses);
    // Inside a container the plain row is used even when memory is shared.
    addTldrClause(clauses, 3,
                  f.shared && !f.container ? TldrRow::ActRepeatCollectiveSoldered : TldrRow::ActRepeatCollective);
  } else if (code == "thermal_slowdown_held") {
    unconfirmed(clauses, heldSlowdownPhrase(f));
    // incompleteBody looks up no heat for this code, since the head is already a heat observation.
    // The cooling advice is therefore added here and not by the body's heat step.
    if (!f.shortened) stepsLineIfQuiet(ctx, f, clauses);
    candidateActions(ctx, clauses, 0);
    addTldrClause(clauses, 3, TldrRow::AdviceCooling);
  } else if (f.window) {
    // Class 2 gets the power supply action, class 3 the candidate actions with cooling advice,
    // class 4 the power supply action with cooling advice. The advice is held back when heat is
    // set because the body then adds the same row, and also when a shortened load follows.
    const int cls = f.window->first;
    unconfirmed(clauses, f.window->second.value);
    if (!f.shortened) stepsLineIfQuiet(ctx, f, clauses);
    if (cls == 3) candidateActions(ctx, clauses, 0);
    if (cls == 2 || cls == 4) addTldrClause(clauses, 3, powerSupplyRow(ctx, f));
    if ((cls == 3 || cls == 4) && !f.shortened && !f.heat) addTldrClause(clauses, 3, TldrRow::AdviceCooling);
  } else if (code == "injection_in_run") {
    addTldrClause(clauses, 1, TldrRow::HeadIncompleteInjectedElsewhere);
    stepsLineIfQuiet(ctx, f, clauses);
    addTldrClause(clauses, 3, TldrRow::ActInjectionOffAny);
  } else if (code == "compute_hot_no_cold") {
    unconfirmed(clauses, phraseArg(TldrRow::ObsComputeHotNoCold));
    // The evidence takes the place of the steps line here, whether or not a watchdog or heat
    // remark follows.
    addTldrClause(clauses, 2, TldrRow::EvComputeHot);
    addTldrClause(clauses, 3, cardVendor(ctx) == Vendor::AMD ? TldrRow::ActRepeatAny : TldrRow::ActRepeatCold);
  } else if (code == "compute_exact_stack") {
    unconfirmed(clauses, phraseArg(TldrRow::ObsComputeExactStack));
    stepsLineIfQuiet(ctx, f, clauses);
    addTldrClause(clauses, 3, f.container ? TldrRow::ActDriverUpdateContainer : TldrRow::ActDriverUpdate);
  } else if (code == "power_brake_held") {
    powerBrakeHead(f, clauses);
    if (!f.shortened) stepsLineIfQuiet(ctx, f, clauses);
    addTldrClause(clauses, 3, powerBrakeRow(f));
  } else if (f.finding && isHistoryFinding(*f.finding)) {
    ArgsBuilder head;
    putArg(head, "what", historyPhrase(*f.finding));
    addClauseOrAny(clauses, 1, TldrRow::HeadIncompleteToolHistory, head, TldrRow::HeadIncompleteToolHistoryAny);
    stepsLineIfQuiet(ctx, f, clauses);
    ArgsBuilder act;
    // Head and action use separate sets, so an unknown vendor does not cost the head its
    // description of the history.
    putArg(act, "vendor", vendorArg(ctx.gpu_record));
    addClauseOrAny(clauses, 3, TldrRow::ActHistory, act, TldrRow::ActHistoryAny);
  } else {
    for (const ToolRow& row : kToolRows)
      if (code == row.code) {
        addTldrClause(clauses, 1, row.head);
        stepsLineIfQuiet(ctx, f, clauses);
        addTldrClause(clauses, 3, row.action);
        return true;
      }
    // Nothing has been appended at this point, which lets genericBranch start from the outcome
    // word alone.
    return false;
  }
  return true;
}

void genericBranch(const CardTldrContext& ctx, const IncompleteFacts& f, TldrClauses& clauses) {
  // With no finding, or one without a phrase, the head names no observation and the rest of the
  // branch still runs.
  const auto phrase = f.finding ? findingPhrase(ctx, *f.finding) : std::nullopt;
  const auto obs = phrase ? std::optional<nlohmann::json>(phrase->value) : std::nullopt;
  unconfirmed(clauses, obs);
  const bool watchdog = f.code == "watchdog";
  if (watchdog) addTldrClause(clauses, 2, TldrRow::EvTimeoutCauses);
  // A head whose row takes a number is left to stand by itself; only a head without one has a
  // companion finding looked up to support it.
  const bool numeric = phrase && rowTakesNumber(phrase->row);
  const Finding* companion = numeric ? nullptr : pickUnconfirmedFinding(ctx, f.finding, f.container);
  // Second explanations are tried in turn: heat only without a companion, watchdog or shortened
  // load, and the clock ceiling only when heat gave nothing either.
  std::optional<nlohmann::json> extra_heat;
  if (!companion && !watchdog && !f.shortened) extra_heat = heatObservation(ctx, !f.container && !numeric ? 1 : 0);
  std::optional<nlohmann::json> ceiling;
  if (!companion && !f.shortened && !extra_heat && f.finding) ceiling = clockCeilingArgs(ctx, *f.finding);
  // With no second explanation the steps line is written with all its options. With one it is
  // shortened, and it is dropped for heat, in a container or for a watchdog.
  const bool described = companion || f.shortened || extra_heat || ceiling;
  if (!described)
    stepsLine(ctx, clauses, true, true, true);
  else if (!extra_heat && !f.container && !watchdog)
    stepsLine(ctx, clauses, true, false, f.shortened == nullptr);
  if (companion) addObservationLines(ctx, clauses, *companion);
  addAlso(clauses, extra_heat);
  if (ceiling) addTldrClause(clauses, 2, TldrRow::EvPowerAtClockMax, *ceiling);
  // Heat must be tested first: it also counts as described and would otherwise get 1 instead of 0.
  // A shortened load gives 0 together with a companion or a block_fault and 1 by itself; the 3
  // remains for a head with no second explanation and no watchdog.
  size_t limit = 3;
  if (extra_heat || (f.shortened && (companion || f.code == "block_fault")))
    limit = 0;
  else if (described || watchdog)
    limit = 1;
  candidateActions(ctx, clauses, limit);
  if (extra_heat) addTldrClause(clauses, 3, TldrRow::AdviceCooling);
  // The last argument is false when a companion has been described already.
  if (f.shortened) addShortenedLoadLines(ctx, clauses, *f.shortened, companion == nullptr);
  addScopeLine(ctx, clauses);
}

}  // namespace

void incompleteBody(const CardTldrContext& ctx, TldrClauses& clauses) {
  addTldrClause(clauses, 1, TldrRow::WordIncomplete);
  IncompleteFacts f;
  f.finding = primaryIncompleteFinding(ctx);
  if (f.finding) {
    f.code = f.finding->code;
    f.args = f.finding->args;
    f.window = powerWindowObservation(ctx, *f.finding);
  }
  // These two lookups must come before the heat test, which depends on both being null. The two
  // held codes skip heat because their own heads and actions cover the slowdown.
  if (f.code != "soak_shortened") f.shortened = shortenedLoadFinding(ctx);
  if (f.code != "watchdog") f.watchdog = findingWithCode(ctx, "watchdog");
  if (!f.shortened && !f.watchdog && f.code != "power_brake_held" && f.code != "thermal_slowdown_held")
    f.heat = heatObservation(ctx, 0);
  f.container = ctx.run.in_container;
  f.shared = hostSharedMemory(ctx);

  // A false result means no named branch wrote anything; genericBranch also adds the scope line,
  // so the steps below must not run after it.
  if (!namedBranch(ctx, f, clauses)) {
    genericBranch(ctx, f, clauses);
    return;
  }
  // Comes after the branch so that the remark follows the evidence and the cooling advice follows
  // the main action.
  if (f.heat) {
    addAlso(clauses, f.heat);
    addTldrClause(clauses, 3, TldrRow::AdviceCooling);
  }
  if (f.watchdog) {
    // With a shortened load still to be described, the watchdog is cut to a remark and its
    // possible causes; alone it gets its full observation lines.
    if (f.shortened) {
      addAlso(clauses, phraseArg(TldrRow::ObsWatchdogAny));
      addTldrClause(clauses, 2, TldrRow::EvTimeoutCauses);
    } else {
      addObservationLines(ctx, clauses, *f.watchdog);
    }
  }
  // The last argument is false when the watchdog lines have just been written.
  if (f.shortened) addShortenedLoadLines(ctx, clauses, *f.shortened, f.watchdog == nullptr);
  // An injected run gets no scope line; every other named branch ends with one.
  if (f.code != "injection_in_run") addScopeLine(ctx, clauses);
}

}  // namespace xk
