/*
 * Turns throttle and violation metrics of one entry into text to append to a sentence.
 * selectThrottleFracKeys first decides which pair of fractions describes the load, throttleClass
 * grades that pair, and throttleClause words the result and joins the pieces. violationClause
 * works apart from these, on the driver's violation-time counters. Metrics that are missing or out
 * of range lead to a shorter or empty clause, not to an error.
 */
#include "judge/catalogs/throttle_clauses.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <vector>


namespace xk {

namespace {

// printf into a bounded buffer; a longer text is cut at the buffer's end.
template <std::size_t N>
__attribute__((format(printf, 1, 2))) std::string formatCut(const char* format, ...) {
  // vsnprintf writes at most N - 1 characters and the terminator, so 256 leaves room for 255. When
  // the text is longer, n is N or more and the buffer still holds a terminated, shortened string;
  // a negative n means that formatting failed and the buffer is not read.
  char buffer[N];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(buffer, N, format, args);
  va_end(args);
  return n < 0 ? std::string() : std::string(buffer);
}

constexpr std::size_t kPieceBuffer = 256;
constexpr std::size_t kViolationBuffer = 352;

}  // namespace

bool hasWindowKeys(const EntryMetrics& metrics) {
  return metrics.has(metric::edge_window_s) || metrics.has(metric::power_window_s) ||
         metrics.has(metric::fallback_window_ran_flag);
}

bool readFraction(const EntryMetrics& metrics, metric::Id key, double& out) {
  const MetricReading* reading = metrics.find(key);
  if (reading == nullptr || !reading->numeric) return false;
  // Written before the range test, so `out` can hold a number such as 60 although the result is
  // false. Callers must test the result before they use the value.
  out = reading->raw;
  // A NaN fails both comparisons and is refused like a number out of range.
  return out >= 0 && out <= 1;
}

ThrottleFracKeys selectThrottleFracKeys(const EntryMetrics& metrics) {
  ThrottleFracKeys keys;
  if (!hasWindowKeys(metrics)) {
    keys.thermal_key = metric::throttle_thermal_frac;
    keys.power_cap_key = metric::throttle_power_cap_frac;
    // Valid here means that the pair fits the load, not that its values can be read; throttleClass
    // and throttleClause test the thermal fraction again.
    keys.valid = true;
    return keys;
  }
  // Past this line "power_window_s" is the one window key present, because hasWindowKeys was true
  // and the other two are ruled out.
  if (metrics.has(metric::edge_window_s) || metrics.has(metric::fallback_window_ran_flag)) return keys;
  keys.thermal_key = metric::hotspot_window_throttle_thermal_frac;
  keys.power_cap_key = metric::hotspot_window_throttle_power_cap_frac;
  keys.hotspot_window = true;
  double thermal = 0;
  // The value read is dropped; the call is made for its result. The power-cap fraction is not
  // tested, so the pair can be valid without one.
  keys.valid = readFraction(metrics, keys.thermal_key, thermal);
  return keys;
}

int throttleClass(const EntryMetrics& metrics, const ThrottleFracKeys& keys) {
  double thermal = 0;
  if (!keys.valid || !readFraction(metrics, keys.thermal_key, thermal)) return 0;
  double power_cap = 0;
  const bool power_cap_high = readFraction(metrics, keys.power_cap_key, power_cap) && power_cap >= 0.5;
  // Builds 1 to 4 from two independent answers: 0.6 thermal with 0.5 power cap gives 1 + 2 + 1 =
  // 4, and 0.6 with an unreadable power cap gives 3. An unreadable power cap counts as not high
  // rather than turning the class into 0.
  return 1 + (thermal >= 0.5 ? 2 : 0) + (power_cap_high ? 1 : 0);
}

std::string throttleClause(const EntryMetrics& metrics, bool with_power_share) {
  const ThrottleFracKeys keys = selectThrottleFracKeys(metrics);
  std::vector<std::string> pieces;

  if (with_power_share) {
    // The hotspot reading is used even when no key pair is valid, and it wins over the mean. The
    // mean stands for the whole soak, so it needs the whole-soak pair.
    const bool hot = metrics.has(metric::hotspot_window_power_pct_of_limit);
    const bool mean = keys.valid && !keys.hotspot_window && metrics.has(metric::power_pct_of_limit_mean);
    if (hot || mean) {
      const double share =
          metrics.number(hot ? metric::hotspot_window_power_pct_of_limit : metric::power_pct_of_limit_mean);
      pieces.push_back(formatCut<kPieceBuffer>(
          "the board's power reading averaged %.0f%% of the enforced power limit there", share));
    }
  }

  double thermal = 0;
  // The power-limit piece sits inside this test too: without a readable thermal fraction neither
  // piece appears, even if the limit metrics are there.
  if (keys.valid && readFraction(metrics, keys.thermal_key, thermal)) {
    const char* suffix = keys.hotspot_window ? " in that window" : "";
    double power_cap = 0;
    const bool power_cap_ok = readFraction(metrics, keys.power_cap_key, power_cap);
    const int cls = throttleClass(metrics, keys);
    // Stays 0 for the hotspot window, so a temperature averaged over the soak is not quoted beside
    // a fraction of that window.
    const double edge = keys.hotspot_window ? 0 : metrics.number(metric::edge_c_mean);
    if (cls == 4) {
      pieces.push_back(formatCut<kPieceBuffer>(
          "a driver thermal throttle flag was set in %.0f%% of our samples%s and the driver's power-cap throttle "
          "flag in %.0f%%, so this run cannot say whether heat or the power limit held the card back",
          thermal * 100, suffix, power_cap * 100));
    } else if (cls == 3 && edge > 0) {
      pieces.push_back(formatCut<kPieceBuffer>(
          "a driver thermal throttle flag was set in %.0f%% of our samples, at an average edge temperature of "
          "%.0f C, so heat may be what held the card back (check cooling and airflow)",
          thermal * 100, edge));
    } else if (cls == 3) {
      pieces.push_back(formatCut<kPieceBuffer>(
          "a driver thermal throttle flag was set in %.0f%% of our samples%s, so heat may be what held the card "
          "back (check cooling and airflow)",
          thermal * 100, suffix));
    } else {
      // Class 1 or 2, since the tests above rule out 0. The thermal fraction is below 0.5, which
      // is what "most of them" rests on.
      pieces.push_back(formatCut<kPieceBuffer>(
          "a driver thermal throttle flag was set in %.0f%% of our samples%s, so the driver did not report heat "
          "slowing the card in most of them",
          thermal * 100, suffix));
    }
    if (metrics.has(metric::power_cap_of_default_frac)) {
      const double share = metrics.number(metric::power_cap_of_default_frac);
      // Class 4 has already quoted the power-cap share in the heat piece, so it is not repeated.
      if (power_cap_ok && cls != 4) {
        pieces.push_back(formatCut<kPieceBuffer>(
            "the enforced power limit was set to %.0f%% of the board's default, and the driver's power-cap throttle "
            "flag was set in %.0f%% of our samples%s",
            share * 100, power_cap * 100, suffix));
      } else {
        pieces.push_back(
            formatCut<kPieceBuffer>("the enforced power limit was set to %.0f%% of the board's default", share * 100));
      }
    } else if (power_cap_ok && cls != 4) {
      pieces.push_back(formatCut<kPieceBuffer>(
          "the driver's power-cap throttle flag was set in %.0f%% of our samples%s", power_cap * 100, suffix));
    }
  }

  std::string clause;
  for (std::size_t i = 0; i < pieces.size(); ++i) clause += (i == 0 ? " -- " : "; ") + pieces[i];
  return clause;
}

std::string violationClause(const EntryMetrics& metrics) {
  if (!metrics.has(metric::violation_low_utilization_frac) || !metrics.has(metric::violation_window_s)) return {};
  const double low = metrics.number(metric::violation_low_utilization_frac);
  const double span = metrics.number(metric::violation_window_s);
  if (low < 0.1 || span < 45) return {};
  bool all_three = true;
  // Starting at 1 caps the printed figure at 100 %. Counters of 0.995, 1 and 0.99 leave 0.99,
  // printed as "at least 99%".
  double least = 1;
  for (const metric::Id key :
       {metric::violation_power_frac, metric::violation_board_limit_frac, metric::violation_reliability_frac}) {
    // One counter that is missing or below 0.99 is enough for the other wording; `least` is then
    // not used.
    if (!metrics.has(key) || metrics.number(key) < 0.99) {
      all_three = false;
      break;
    }
    least = std::min(least, metrics.number(key));
  }
  std::string clause =
      all_three
          ? formatCut<kViolationBuffer>(
                "; the driver's violation-time counters put at least %.0f%% of their span below the requested clocks "
                "under three policies at once -- power, board limit and reliability -- beside %.0f%% for lack of "
                "work, so on this card they single out no cause",
                least * 100, low * 100)
          : formatCut<kViolationBuffer>(
                "; the driver's violation-time counters put %.0f%% of their span below the requested clocks for lack "
                "of work -- the span includes the ramp and tails -- so for that share the driver counted the card "
                "as waiting for work",
                low * 100);
  // Formatted in a buffer of its own, so the span is still added if the text before it was cut.
  clause += formatCut<kViolationBuffer>(" (the driver's span here is %.0f s)", span);
  return clause;
}

}  // namespace xk
