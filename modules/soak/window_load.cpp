/*
 * Judges from one card's readings whether a window's load arrived. judgeWindowLoad works on a
 * window's totals and opens its under-powered evidence with a fixed clause, which
 * notLoadedClauseOf finds again by the same words.
 */
#include "modules/soak/window_load.h"

#include <cstdio>

namespace xk {

namespace {

// The window as the evidence names it.
const char* windowWords(const std::string& window) {
  if (window == "memheat") return "memory";
  if (window == "power") return "power";
  if (window == "hotspot") return "hotspot temp";
  return "soak";
}

}  // namespace

// With a 170 W limit the line is 85 W: at 0 % utilisation, 60 W shows no load and 90 W does not.
bool sampleShowsNoLoad(bool util_read, uint32_t util_pct, bool power_read, double power_w, double limit_w) {
  if (!util_read || util_pct > 0) return false;
  return !power_read || !(limit_w > 0) || power_w < kUnderPoweredShare * limit_w;
}

WindowLoad judgeWindowLoad(const WindowLoadReadings& r, const std::string& window) {
  WindowLoad load;
  if (r.samples <= 0) return load;
  const char* name = windowWords(window);
  char text[320];
  // Power alone never flags a window: without a utilisation reading the result stays unflagged,
  // with evidence only when power is missing too.
  if (r.util_samples <= 0) {
    if (r.power_samples <= 0) {
      std::snprintf(text, sizeof text, "the %s window's load could not be seen on this card: it gave no power or "
                    "utilisation reading", name);
      load.evidence = text;
    }
    return load;
  }
  // A single sample above 0 % clears the window, however low its power.
  if (r.util_pct_peak > 0) return load;
  if (r.power_samples <= 0) {
    std::snprintf(text, sizeof text, "%s%s window: it gave no power reading, and its utilisation read 0 %%",
                  kNotLoadedClause, name);
  } else if (!(r.limit_w > 0)) {
    std::snprintf(text, sizeof text,
                  "%s%s window: it drew %.0f W on average with no power limit read, and its utilisation read 0 %%",
                  kNotLoadedClause, name, r.power_w_mean);
  } else if (r.power_w_mean < kUnderPoweredShare * r.limit_w) {
    std::snprintf(text, sizeof text,
                  "%s%s window: it drew %.0f W on average, under %.0f %% of its %.0f W limit, and its utilisation "
                  "read 0 %%",
                  kNotLoadedClause, name, r.power_w_mean, kUnderPoweredShare * 100, r.limit_w);
  } else {
    return load;
  }
  load.under_powered = true;
  load.evidence = text;
  return load;
}

std::string notLoadedClauseOf(const std::string& evidence) {
  const size_t start = evidence.find(kNotLoadedClause);
  if (start == std::string::npos) return "";
  // The first "; " after the opening ends the clause, so the texts built above must not contain
  // one.
  const size_t end = evidence.find("; ", start);
  return evidence.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace xk
