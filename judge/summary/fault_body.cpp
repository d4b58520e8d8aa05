#include "judge/summary/card_bodies.h"

#include <string>
#include <vector>

#include "judge/run/run_readers.h"
#include "judge/summary/card_queries.h"
#include "judge/summary/card_support.h"
#include "judge/summary/observation_phrases.h"
#include "judge/summary/phrase_values.h"

namespace xk {

namespace {

void addConfidence(TldrClauses& clauses, const std::vector<TldrRow>& factors) {
  if (factors.empty()) return;
  nlohmann::json items = nlohmann::json::array();
  for (TldrRow f : factors) items.push_back(phraseArg(f));
  addTldrClause(clauses, 4, TldrRow::Conf, {{"factors", listArg(std::move(items))}});
}

// An absent vendor leaves the set incomplete, which makes addClauseOrAny take the row without a
// vendor name.
ArgsBuilder vendorSet(const std::optional<nlohmann::json>& vendor) {
  ArgsBuilder set;
  putArg(set, "vendor", vendor);
  return set;
}

// Writes exactly one evidence clause, trying the more specific counts first. Warm 12 and cold 3
// give EvVram with both numbers and set both to true; the caller needs that flag later to choose
// its confidence factors.
void addVramEvidence(const CardTldrContext& ctx, TldrClauses& clauses, bool& both) {
  const VramMismatchTotals t = vramMismatchTotals(ctx);
  // A zero total counts as absent, so a row is not chosen to report that it found 0.
  auto counts = [](double n) { return isFiniteMagnitude(n) && n > 0; };
  both = counts(t.warm) && counts(t.cold);
  if (both)
    addTldrClause(clauses, 2, TldrRow::EvVram, {{"hot", numberArg(t.warm, "count", 0)}, {"cold", numberArg(t.cold, "count", 0)}});
  else if (counts(t.warm))
    addTldrClause(clauses, 2, TldrRow::EvVramHot, {{"hot", numberArg(t.warm, "count", 0)}});
  else if (counts(t.before_load))  // no load ran before either sweep: one count, with no word of warmth
    addTldrClause(clauses, 2, TldrRow::EvVramBeforeLoad,
                  {{"n", numberArg(t.before_load + (counts(t.cold) ? t.cold : 0), "count", 0)}});
  else if (counts(t.cold))
    addTldrClause(clauses, 2, TldrRow::EvVramCold, {{"cold", numberArg(t.cold, "count", 0)}});
  else if (counts(t.unstaged))
    addTldrClause(clauses, 2, TldrRow::EvVramFound, {{"n", numberArg(t.unstaged, "count", 0)}});
  else
    addTldrClause(clauses, 2, TldrRow::EvVramAny);
}

// Line 3 of the compute families.
TldrRow computeAction(const CardTldrContext& ctx, const std::string& kind, bool fan_tach, bool heat) {
  const Vendor vendor = cardVendor(ctx);
  // The Apple test comes first, so neither a fan finding nor heat can lead to a row about a fan or
  // cooler there. Otherwise a zero fan tachometer outranks heat when both are present.
  if (kind == "compute_hot_only") {
    if (vendor == Vendor::APPLE) return TldrRow::ActComputeFaultWarmInPackage;
    if (fan_tach) return TldrRow::ActHeatProvokedFanAny;
    if (heat) return TldrRow::ActHeatProvokedCooling;
    return TldrRow::ActHeatProvoked;
  }
  if ((kind == "compute_hot_no_cold" || kind == "compute_wrong_hot") && vendor == Vendor::APPLE)
    return TldrRow::ActComputeFaultWarmInPackage;
  // A cold failure on Apple needs heat_provoked as well for the in-package row; without it the
  // last return gives the unlocalized one.
  if (kind == "compute_cold" && vendor == Vendor::APPLE && ctx.facts.heat_provoked) return TldrRow::ActComputeFaultInPackage;
  if (kind == "compute_wrong_hot") {
    if (fan_tach) return TldrRow::ActComputeFaultFanAny;
    if (heat) return TldrRow::ActComputeFaultCooling;
    return TldrRow::ActComputeFaultThermalContact;
  }
  if (kind == "compute_hot_no_cold")
    return vendor == Vendor::AMD ? TldrRow::ActComputeFaultUnlocalized : TldrRow::ActComputeFaultRepeatCold;
  return ctx.facts.heat_provoked ? TldrRow::ActComputeFault : TldrRow::ActComputeFaultUnlocalized;
}

}  // namespace

void faultBody(const CardTldrContext& ctx, TldrClauses& clauses) {
  // Added before the finding is looked up, so a card without a primary finding still gets its
  // outcome word.
  addTldrClause(clauses, 1, TldrRow::WordFault);
  const Finding* finding = primaryFaultFinding(ctx);
  if (!finding) return;
  const std::string kind = findingKind(*finding);
  const nlohmann::json& args = finding->args;
  const std::optional<nlohmann::json> vendor = vendorArg(ctx.gpu_record);
  const std::optional<nlohmann::json> heat = heatObservation(ctx, 2);

  if (kind == "vendor_flag") {
    const std::string& flag = finding->words.flag;
    ArgsBuilder head;
    // Two flags have a phrase of their own. Another flag puts an absent value, which marks the set
    // incomplete and selects the head that names no flag.
    if (flag == "row_remap_failure")
      putArg(head, "flag", phraseArg(TldrRow::FlagRowRemapFailure));
    else if (flag == "sram_threshold")
      putArg(head, "flag", phraseArg(TldrRow::FlagSramThreshold));
    else
      putArg(head, "flag", std::nullopt);
    addClauseOrAny(clauses, 1, TldrRow::HeadFaultVendorFlag, head, TldrRow::HeadFaultVendorFlagAny);
    addClauseOrAny(clauses, 2, TldrRow::EvVendorFlag, vendorSet(vendor), TldrRow::EvVendorFlagAny);
    addAlso(clauses, heat);
    addClauseOrAny(clauses, 3, TldrRow::ActRma, vendorSet(vendor), TldrRow::ActRmaAny);
    addConfidence(clauses, {TldrRow::ConfFFirmware});
  } else if (kind == "vendor_count") {
    // Count, limit and vendor stand or fall together: with n at 12 but no limit, the head falls
    // back to the row that takes none of them. The vendor rows further down are decided separately
    // and can still name the vendor.
    ArgsBuilder head;
    putNumberArg(head, "n", argNumber(args, ArgNumber::n), "count", 0);
    putNumberArg(head, "limit", argNumber(args, ArgNumber::limit), "count", 0);
    putArg(head, "vendor", vendor);
    addClauseOrAny(clauses, 1, TldrRow::HeadFaultVendorCount, head, TldrRow::HeadFaultVendorCountAny);
    addClauseOrAny(clauses, 2, TldrRow::EvVendorCount, vendorSet(vendor), TldrRow::EvVendorCountAny);
    addAlso(clauses, heat);
    addClauseOrAny(clauses, 3, TldrRow::ActRma, vendorSet(vendor), TldrRow::ActRmaAny);
  } else if (kind == "run_count") {
    // The vendor is left out of this set because the head does not use it; its absence affects the
    // action alone.
    ArgsBuilder head;
    putNumberArg(head, "n", argNumber(args, ArgNumber::n), "count", 0);
    addClauseOrAny(clauses, 1, TldrRow::HeadFaultEccDuringRun, head, TldrRow::HeadFaultEccDuringRunAny);
    addTldrClause(clauses, 2, TldrRow::EvEccDuringRun);
    addAlso(clauses, heat);
    addClauseOrAny(clauses, 3, TldrRow::ActEccDuringRun, vendorSet(vendor), TldrRow::ActEccDuringRunAny);
  } else if (kind == "vendor_unexplained") {
    addTldrClause(clauses, 1, TldrRow::HeadFaultVendorUnexplained);
    addTldrClause(clauses, 2, TldrRow::EvVendorUnexplained);
    addAlso(clauses, heat);
    addClauseOrAny(clauses, 3, TldrRow::ActRmaUnexplained, vendorSet(vendor), TldrRow::ActRmaUnexplainedAny);
  } else if (kind == "vram") {
    addTldrClause(clauses, 1, TldrRow::HeadFaultVram);
    // Filled by addVramEvidence, which therefore has to run before the confidence clause: the hot
    // and cold repeat may be cited only when both counts were found.
    bool both = false;
    addVramEvidence(ctx, clauses, both);
    addAlso(clauses, heat);
    addTldrClause(clauses, 3,
                  cardVendor(ctx) == Vendor::APPLE ? TldrRow::ActVramRepairInPackage : TldrRow::ActVramRepairUnknown);
    if (both)
      addConfidence(clauses, {TldrRow::ConfFRepeatHotCold, TldrRow::ConfFKnownAnswer});
    else
      addConfidence(clauses, {TldrRow::ConfFKnownAnswer});
  } else if (kind == "compute_hot_only" || kind == "compute_cold" || kind == "compute_hot_no_cold" ||
             kind == "compute_wrong_hot") {
    const Finding* fan_tach = findingWithCode(ctx, "fan_tach_zero");
    if (kind == "compute_hot_only") {
      addTldrClause(clauses, 1, TldrRow::HeadFaultComputeHotOnly);
      addTldrClause(clauses, 2, TldrRow::EvComputeHotCold);
    } else {
      addTldrClause(clauses, 1, TldrRow::HeadFaultCompute);
      addTldrClause(clauses, 2, kind == "compute_cold" ? TldrRow::EvComputeCold : TldrRow::EvComputeHot);
    }
    // The fan remark goes in ahead of the heat remark, matching the priority computeAction gives
    // the two.
    if (fan_tach) addAlso(clauses, powerRuleObservation(ctx, *fan_tach));
    addAlso(clauses, heat);
    addTldrClause(clauses, 3, computeAction(ctx, kind, fan_tach != nullptr, heat.has_value()));
    addConfidence(clauses, {TldrRow::ConfFKnownAnswer});
  } else if (kind == "block") {
    // The head names the block only if it has a module and is the only failing step; with several
    // failing steps, naming one would hide the rest. A module for which stepPhrase has no phrase
    // falls back to HeadFaultBlockAny.
    if (!ctx.block.module.empty() && onlyFailingStep(ctx, ctx.block)) {
      ArgsBuilder head;
      putArg(head, "block", stepPhrase(ctx.block.module));
      addClauseOrAny(clauses, 1, TldrRow::HeadFaultBlock, head, TldrRow::HeadFaultBlockAny);
    } else {
      addTldrClause(clauses, 1, TldrRow::HeadFaultCompute);
    }
    addTldrClause(clauses, 2, computeEvidenceKey(ctx.block));
    addAlso(clauses, heat);
    addTldrClause(clauses, 3, TldrRow::ActComputeFaultUnlocalized);
    addConfidence(clauses, {TldrRow::ConfFKnownAnswer});
  }
}

}  // namespace xk
