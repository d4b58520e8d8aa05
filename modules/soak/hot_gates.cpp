/*
 * Decides whether the card was hot enough, long enough, for the codec tail to count as a hot dose.
 * Heater time, edge temperature steadiness and power share must all pass; the verdict comes with a
 * text giving either the figures that passed or the reasons that failed.
 */
#include "modules/soak/hot_gates.h"

#include <cstdarg>
#include <cstdio>

#include "modules/common/evidence_text.h"

namespace xk {
namespace {

// One clause, cut to 199 characters.
std::string hotGateClause(const char* format, ...) {
  // The limit holds for one clause; the joined reasons can be longer.
  char buf[200];
  va_list args;
  va_start(args, format);
  std::vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  return buf;
}

}  // namespace

HotGateResult evaluateHotGates(const HotTailReadings& r, double heater_s, double power_gate) {
  const bool heater_open = heater_s >= kHotGateHeaterS;
  // The spread counts only when the look-back is complete and each bucket has a reading, so
  // missing data keeps the gate shut.
  const bool edge_open = r.full_span && r.edge_every_bucket && r.edge_spread_c <= kHotGateEdgeSpreadC;
  const bool power_open = r.share_every_bucket && r.share_mean >= power_gate;
  HotGateResult out;
  out.open = heater_open && edge_open && power_open;
  if (out.open) {
    out.text = hotGateClause(
        "hot gates open: heaters ran %.0f s, the edge's %.0f s means within %.1f C and power %.2f of the cap over "
        "the last %.0f s",
        heater_s, kHotGateBucketS, r.edge_spread_c, r.share_mean, kHotGateLookBackS);
    return out;
  }
  // Failed gates are collected rather than stopping at the first, so one text can name several.
  std::string reasons;
  if (!heater_open) appendClause(reasons, hotGateClause("heaters ran %.0f s of the gate's %.0f s", heater_s, kHotGateHeaterS));
  if (!r.full_span) {
    appendClause(reasons, hotGateClause("the window ran under %.0f s before its tail opened", kHotGateLookBackS));
  } else {
    if (!r.edge_every_bucket)
      appendClause(reasons, hotGateClause("no edge reading in every %.0f s of the last %.0f s", kHotGateBucketS,
                                   kHotGateLookBackS));
    else if (!(r.edge_spread_c <= kHotGateEdgeSpreadC))
      appendClause(reasons, hotGateClause("the edge's %.0f s means spread %.1f C over the last %.0f s, the gate %.1f C",
                                   kHotGateBucketS, r.edge_spread_c, kHotGateLookBackS, kHotGateEdgeSpreadC));
    // Checked even after a short span, unlike the edge clauses, which that case replaces.
    if (!r.share_every_bucket)
      appendClause(reasons, hotGateClause("no power reading against a cap in every %.0f s of the last %.0f s",
                                   kHotGateBucketS, kHotGateLookBackS));
    else if (!(r.share_mean >= power_gate))
      appendClause(reasons, hotGateClause("power %.2f of the cap over the last %.0f s, the gate %.2f", r.share_mean,
                                   kHotGateLookBackS, power_gate));
  }
  out.text = "cold -- the hot gates did not open (" + reasons + "), so these calls are not the hot dose";
  return out;
}

}  // namespace xk
