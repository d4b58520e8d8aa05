/*
 * Prints each card's soak result and composes its stall, throttle and XID texts. printSoakResult
 * goes card by card: header, then, if the card has metrics, run time, stall and XID text, load,
 * thermal and verify rows and the exact-check lines, and last the note. Metrics are looked up by
 * name, and a missing one reads as 0, so has and positive decide whether a row appears and value
 * only supplies its figure. The functions that pick a cause or a throttle reason return at the
 * first match, so the order of their tests is their priority.
 */
#include "report/soak_report.h"

#include <cmath>
#include <cstdarg>
#include <cstdio>

#include "core/soak_exact_summary.h"
#include "core/texts.h"
#include "judge/card/burnin_rules.h"
#include "modules/soak/soak_injectors.h"
#include "report/check_report.h"
#include "report/console_layout.h"

namespace xk {
namespace {

// As wide as the heads "  STALL+FAULT   " and "  XID           " below; a change to one width has
// to be made in all of them.
constexpr const char* kIndent = "                ";  // continuation lines start under the values

// A format of the text table that takes no argument, as printf prints it ("%%" is "%").
std::string withoutArguments(const char* text) {
  // Table texts escape the percent sign for printf, but these are appended as plain strings, so
  // "under 1%% of" has to become "under 1% of". A single % is copied unchanged.
  std::string out;
  for (const char* c = text; *c != '\0'; ++c) {
    out += *c;
    if (c[0] == '%' && c[1] == '%') ++c;
  }
  return out;
}

// Gives 0 for a missing metric just as for a measured zero; where the two differ, ask has first.
double value(const GpuModuleResult& r, const char* name) { return metricValueOrZero(r, name); }
bool has(const GpuModuleResult& r, const char* name) { return hasMetric(r, name); }
bool positive(const GpuModuleResult& r, const char* name) { return has(r, name) && value(r, name) > 0; }
// A temperature in whole degrees, rounded as the card's summary rounds it (half away from zero),
// so the body and the summary show one figure for one reading.
double degrees(const GpuModuleResult& r, const char* name) { return std::round(value(r, name)); }

// A card index the inventory does not hold is treated as NVIDIA, which selects the detailed stall
// causes in stallCause.
Vendor vendorOf(const Inventory& inventory, int32_t gpu_index) {
  const GpuInfo* card = cardOfIndex(inventory, gpu_index);
  return card == nullptr ? Vendor::NVIDIA : card->ctx.props.vendor;
}

const char* heaterName(double code) {
  const int c = truncatedInt(code);
  // Zero and below name the fma heater, 3 to 6 have names of their own, and 1, 2 and anything
  // above 6 fall to the fp32 default. A new heater code without a case here would print as fp32.
  if (c <= 0) return tr("check.soak.heater.fma");
  switch (c) {
    case 3: return tr("check.soak.heater.fma_block");
    case 4: return tr("check.soak.heater.int4");
    case 5: return tr("check.soak.heater.int4_fma");
    case 6: return tr("check.soak.heater.int4_fma_cap");
    default: return tr("check.soak.heater.fp32");
  }
}

std::string stallCause(const GpuModuleResult& r, Vendor vendor, double stalls, double memory_stalls) {
  if (vendor == Vendor::AMD) return tr("check.soak.stall.cause.amd");
  if (vendor == Vendor::APPLE) return tr("check.soak.stall.cause.apple");
  // True when no stall lies outside the memory window: 2 stalls with 2 of them in the window are
  // put down to memory, 3 with 2 are not.
  if (stalls <= memory_stalls) return tr("check.soak.stall.cause.memory");
  const bool windowed = has(r, "edge_window_s") || has(r, "power_window_s") || has(r, "fallback_window_ran_flag");
  const bool starved = value(r, "soak_stall_starved_flag") > 0;
  // In a windowed run without the starved flag the cause is reported as unrecorded, not guessed to
  // be a power drop.
  if (!starved && windowed) return tr("check.soak.stall.cause.unrecorded");
  // Each cause has a form of its own for stalls inside the heat window of a run that had others.
  const bool heat = memory_stalls > 0 || windowed;
  const auto cause = [heat](const char* key, const char* heat_key) { return std::string(tr(heat ? heat_key : key)); };
  // The test above has already returned for windowed runs, so here the heat form is chosen only
  // when memory_stalls is above zero.
  if (!starved) return cause("check.soak.stall.cause.power_drop", "check.soak.stall.cause.heat.power_drop");
  // For a starved stall the power record decides: no mean at all, a mean with a rejected-sample
  // count, or a mean without one. The count is tested for presence, not for its value.
  if (!has(r, "power_w_mean"))
    return cause("check.soak.stall.cause.frozen_missing", "check.soak.stall.cause.heat.frozen_missing");
  if (has(r, "power_samples_rejected_count"))
    return cause("check.soak.stall.cause.frozen_rejected", "check.soak.stall.cause.heat.frozen_rejected");
  return cause("check.soak.stall.cause.frozen_held", "check.soak.stall.cause.heat.frozen_held");
}

std::string stallClosing(const GpuModuleResult& r, double duty, double stalls, double memory_stalls) {
  const bool windowed = has(r, "edge_window_s") || has(r, "power_window_s") || has(r, "fallback_window_ran_flag");
  // An incomplete run is named before anything else, so no duty or power figure is quoted for it.
  if (value(r, "stress_incomplete_flag") > 0) return tr("check.soak.stall.incomplete");
  // A skipped verification explains the closing only if at least one stall fell outside the memory
  // window.
  if (value(r, "verify_skipped_flag") > 0 && stalls > memory_stalls) return tr("check.soak.stall.capability");
  if (memory_stalls > 0 || windowed) return formatText(tr("check.soak.stall.windowed"), 85.0, 90.0);
  // The 85.0 printed is the 0.85 tested, so the two must change together. A duty of 0.92 prints 92
  // against 85; a duty below 0.85 goes on to the power closing, with the mean share of the limit
  // against 90.
  if (duty >= 0.85) return formatText(tr("check.soak.stall.duty"), duty * 100.0, 85.0);
  return formatText(tr("check.soak.stall.power"), value(r, "power_pct_of_limit_mean"), 90.0);
}

// The text goes in as an argument, so percent signs in a composed text are not read as
// conversions.
void printLine(const std::string& text) { std::printf("%s\n", text.c_str()); }

void printLoadLines(const GpuModuleResult& r) {
  std::string text;
  // Tested with has because code 0 is a valid heater; positive would lose its row.
  if (has(r, "soak_heater_code")) text += labelledLine("check.soak.compute_load", heaterName(value(r, "soak_heater_code")));
  // Decimal gigabytes: 2.5e12 bytes print as 2500.
  if (positive(r, "host_copy_traffic_bytes_sum"))
    text += labelledLine("check.soak.copy_load",
                         formatText(tr("check.soak.copy_load_text"), value(r, "host_copy_traffic_bytes_sum") / 1e9));
  if (positive(r, "heater_fp32_work_tflop"))
    text += labelledLine("check.soak.fp32_burn", formatText(tr("check.soak.fp32_burn_text"), value(r, "heater_fp32_work_tflop")));
  if (positive(r, "heat_headroom_autofill_flag")) text += std::string(kIndent) + tr("check.soak.autofill") + "\n";
  if (has(r, "heater_mma_recipe_code"))
    text += labelledLine("check.soak.tensor_burn", formatText(tr("check.soak.tensor_burn_text"), value(r, "heater_mma_work_tflop"),
                                                              truncatedInt(value(r, "heater_mma_recipe_code"))));
  if (positive(r, "raytrace_burn_dispatches_count"))
    text += labelledLine("check.soak.rt_load",
                         formatText(tr("check.soak.rt_load_text"), value(r, "raytrace_burn_dispatches_count")));
  if (positive(r, "graphics_burn_frames_count"))
    text += labelledLine("check.soak.gfx_load", formatText(tr("check.soak.gfx_load_text"), value(r, "graphics_burn_frames_count")));
  printText(text);
}

void printThermalLines(const GpuModuleResult& r) {
  std::string text;
  if (positive(r, "power_w_peak")) {
    // Without a positive limit the peak is shown alone, not against 0 W.
    if (positive(r, "power_limit_w"))
      text += labelledLine("check.soak.peak_power",
                           formatText(tr("check.soak.power_of_limit"), value(r, "power_w_peak"), value(r, "power_limit_w")));
    else
      text += labelledLine("check.soak.peak_power", formatText(tr("check.soak.power"), value(r, "power_w_peak")));
  }
  // Worked out once and appended in all three branches below, so throttling is reported even when
  // no temperature could be read.
  const std::string suffix = soakThrottleSuffix(r);
  if (!positive(r, "edge_c_peak"))
    text += labelledLine("check.soak.peak_temp", tr("check.soak.temp_unread") + suffix);
  else if (positive(r, "slowdown_c"))
    text += labelledLine("check.soak.peak_temp", formatText(tr("check.soak.temp_slowdown"), degrees(r, "edge_c_peak"),
                                                            degrees(r, "slowdown_c")) +
                                                     suffix);
  else
    text += labelledLine("check.soak.peak_temp", formatText(tr("check.soak.temp"), degrees(r, "edge_c_peak")) + suffix);
  if (positive(r, "hotspot_c_peak"))
    text += labelledLine("check.soak.hotspot", formatText(tr("check.soak.temp"), degrees(r, "hotspot_c_peak")));
  if (positive(r, "memory_c_peak"))
    text += labelledLine("check.soak.vram_temp", formatText(tr("check.soak.temp"), degrees(r, "memory_c_peak")));
  // Fans are tested for presence, unlike the temperatures: 0 is a real reading for a fan that
  // stands still, and its row should stay.
  const bool rpm = has(r, "fan_rpm_peak"), pct = has(r, "fan_pct_peak");
  if (rpm && pct)
    text += labelledLine("check.soak.fan", formatText(tr("check.soak.fan_rpm_pct"), value(r, "fan_rpm_peak"), value(r, "fan_pct_peak")));
  else if (rpm)
    text += labelledLine("check.soak.fan", formatText(tr("check.soak.fan_rpm"), value(r, "fan_rpm_peak")));
  else if (pct)
    text += labelledLine("check.soak.fan", formatText(tr("check.soak.fan_pct"), value(r, "fan_pct_peak")));
  if (positive(r, "utilization_pct_peak"))
    text += labelledLine("check.soak.gpu_util", formatText("%.0f %%", value(r, "utilization_pct_peak")));
  printText(text);
}

void printVerifyLines(const GpuModuleResult& r) {
  // The branches run from the strongest statement down: skipped, then per-unit coverage, then the
  // device-wide form, and "not run" only if none of those metrics is there. Moving the skipped
  // test down would let a skipped check show coverage figures.
  if (positive(r, "verify_skipped_flag")) {
    printText(labelledLine("check.soak.verify", tr("check.soak.verify_skipped")));
  } else if (has(r, "compute_unit_total_count")) {
    printText(labelledLine("check.sm.covered", formatText("%.0f / %.0f", value(r, "verify_compute_units_covered_count"),
                                                          value(r, "compute_unit_total_count"))) +
              labelledLine("check.sm.miscompute",
                           formatText(tr("check.soak.failing_threads"), value(r, "verify_threads_failed_count"))));
  } else if (has(r, "verify_device_wide_flag")) {
    printText(labelledLine("check.soak.hot_verify",
                           formatText(tr("check.soak.device_wide"), value(r, "verify_threads_failed_count"))));
    if (has(r, "verify_start_die_c")) {
      std::printf("%s", kIndent);
      // The table text itself is the format here, so every translation of it must take exactly one
      // double.
      std::printf(tr("cli.soak.verify_start_die"), degrees(r, "verify_start_die_c"));
      std::printf("\n");
    }
  } else {
    printText(labelledLine("check.soak.hot_verify", tr("check.soak.verify_not_run")));
  }
}

}  // namespace

std::string throttleShareClause(const char* key, const char* under_one_key, double fraction) {
  // The negated test also sends NaN to the empty text. A share of 0.004 gets the under-one
  // wording, which takes no figure, and 0.034 passes 3.4 to the format.
  if (!(fraction > 0)) return "";
  if (fraction < 0.005) return withoutArguments(tr(under_one_key));
  return formatText(tr(key), fraction * 100.0);
}

std::string powerThrottleClause(bool power_cap, bool power_brake, const GpuModuleResult& r) {
  // The flags decide whether there is a clause at all, the fractions only which one. With either
  // flag set, a brake share of 0.02 and no cap share prints 0 and 2; a cap share alone uses the
  // brake-once form if the brake flag is set; with no shares the once texts remain.
  if (!power_cap && !power_brake) return "";
  const double cap = value(r, "throttle_power_cap_frac");
  const double brake = value(r, "throttle_hardware_brake_frac");
  if (brake > 0) return formatText(tr("check.soak.throttle.cap_brake"), cap * 100.0, brake * 100.0);
  if (cap > 0)
    return formatText(tr(power_brake ? "check.soak.throttle.cap_brake_once" : "check.soak.throttle.cap"), cap * 100.0);
  if (power_cap && power_brake) return tr("check.soak.throttle.both_once");
  if (power_brake) return tr("check.soak.throttle.brake_once");
  return tr("check.soak.throttle.cap_once");
}

std::string soakThrottleSuffix(const GpuModuleResult& r) {
  // Thermal, junction and thermal-management reasons each return alone and hide whatever follows;
  // only the power clause and the reliability and board shares can be combined. Each non-empty
  // result starts with two spaces because callers append it directly to the temperature.
  if (positive(r, "throttled_thermal_flag")) return std::string("  ") + tr("check.soak.throttle.thermal");
  if (positive(r, "hotspot_over_throttle_proxy_flag")) return std::string("  ") + tr("check.soak.throttle.junction");
  if (positive(r, "thermal_management_cap_frac")) {
    const double x = value(r, "thermal_management_cap_frac");
    const bool window = has(r, "power_window_s");
    // The under-one limit here is 0.01, not the 0.005 of throttleShareClause: 0.007 gets the
    // under-one text, 0.02 prints 2.
    if (x < 0.01)
      return "  " + withoutArguments(tr(window ? "check.soak.throttle.soc_under1_window" : "check.soak.throttle.soc_under1"));
    return "  " + formatText(tr(window ? "check.soak.throttle.soc_window" : "check.soak.throttle.soc"), x * 100.0);
  }
  const std::string power = powerThrottleClause(positive(r, "throttled_power_cap_flag"),
                                                positive(r, "throttled_power_brake_flag"), r);
  std::string reasons;
  for (const std::string& clause :
       {throttleShareClause("check.soak.throttle.reliability", "check.soak.throttle.reliability_under1",
                            value(r, "throttle_reliability_frac")),
        throttleShareClause("check.soak.throttle.board", "check.soak.throttle.board_under1",
                            value(r, "throttle_board_limit_frac"))}) {
    if (clause.empty()) continue;
    if (!reasons.empty()) reasons += ", ";
    reasons += clause;
  }
  if (!reasons.empty()) reasons = formatText(tr("check.soak.throttle.reasons"), reasons.c_str());
  // With a power clause A and reasons B this gives "  (A; B)"; either alone stands in the brackets
  // without the semicolon.
  if (!power.empty() && !reasons.empty()) return "  (" + power + "; " + reasons + ")";
  if (!power.empty()) return "  (" + power + ")";
  if (!reasons.empty()) return "  (" + reasons + ")";
  return "";
}

nlohmann::json metricsJson(const GpuModuleResult& result) {
  // Started as an object so that a card without metrics gives {} and not JSON null to
  // thermalSlowdownHeld.
  nlohmann::json metrics = nlohmann::json::object();
  for (const auto& [name, m] : result.metrics) metrics[name] = m.v;
  return metrics;
}

std::string soakStallText(const GpuModuleResult& r, Vendor vendor) {
  const double duty = value(r, "soak_duty_cycle_frac");
  const double stalls = value(r, "soak_stall_count");
  const double longest = value(r, "soak_longest_stall_s_peak");
  const double fault_xid = value(r, "soak_stall_fault_xid_code");
  const double memory_stalls = value(r, "memory_window_stall_count");
  const bool injected = value(r, "soak_stall_injected_flag") > 0;
  // The head states the lost share before the duty: a duty of 0.8 prints 20 and 80, then the stall
  // count and the longest stall.
  std::string text =
      fault_xid > 0
          ? "  STALL+FAULT   " + formatText(tr("check.soak.stall.head_xid"), (1 - duty) * 100.0, duty * 100.0, stalls,
                                        longest, fault_xid)
          : "  STALL         " + formatText(tr("check.soak.stall.head"), (1 - duty) * 100.0, duty * 100.0, stalls, longest);
  const std::string next = std::string("\n") + kIndent;
  const std::string cause = stallCause(r, vendor, stalls, memory_stalls);
  // A stall with a fault code ends here; the injected, thermal and threshold texts do not apply to
  // it.
  if (fault_xid > 0) return text + next + cause + next + tr("check.soak.stall.fault");
  if (injected) text += next + cause + next + tr("check.soak.stall.injected");
  const bool thermal = thermalSlowdownHeld(metricsJson(r));
  if (thermal) {
    // An injected stall has had its cause printed above, so it is added here only for the others.
    if (!injected) text += next + cause;
    text += next + formatText(tr(injected ? "check.soak.stall.thermal_injected" : "check.soak.stall.thermal"),
                          value(r, "throttle_thermal_frac") * 100.0, value(r, "fan_pct_peak"));
  } else if (!injected) {
    // With neither an injection nor a held thermal slowdown, the cause is worked into a sentence
    // of its own, and the table's format needs a %s for it.
    text += next + formatText(tr("check.soak.stall.cause_unknown"), cause.c_str());
  }
  text += next;
  // An injected stall gets its own closing, so the duty and power thresholds of stallClosing are
  // not quoted for it.
  if (injected) return text + tr("check.soak.stall.injected_closing");
  return text + stallClosing(r, duty, stalls, memory_stalls);
}

std::string soakStallAndXidText(const GpuModuleResult& r, Vendor vendor) {
  std::string text = positive(r, "soak_stall_count") ? soakStallText(r, vendor) : "";
  // The XID block is left out when a fault code came with the stall, since the stall head already
  // names it. The text has no final newline; printLine adds that.
  if (positive(r, "xid_critical_count_peak") && !positive(r, "soak_stall_fault_xid_code")) {
    if (!text.empty()) text += "\n";
    text += "  XID           " + formatText(tr("check.soak.xid.head"), value(r, "xid_critical_count_peak"));
    text += std::string("\n") + kIndent + tr("check.soak.xid.fault");
  }
  return text;
}

void printSoakResult(const ModuleResult& result, const Inventory& inventory) {
  // Read once before the loop, so all cards of one report show the same set of rows.
  const bool show_load = showLoadRequested();
  for (const GpuModuleResult& r : result.per_gpu) {
    printResultHeader(r, inventory, result.per_gpu.size());
    if (!r.metrics.empty()) {
      printText(labelledLine("check.soak.ran", formatText(tr("check.soak.ran_text"), value(r, "soak_s_sum"),
                                                          value(r, "soak_heater_iterations_count"))));
      const std::string stall = soakStallAndXidText(r, vendorOf(inventory, r.gpu_index));
      if (!stall.empty()) printLine(stall);
      if (show_load) printLoadLines(r);
      printThermalLines(r);
      printVerifyLines(r);
      // The loop's reference keeps a summary returned by value alive because lines is a data
      // member. A getter returning a reference in its place would, before C++23, leave the loop
      // reading a destroyed object.
      for (const SoakExactLine& line : summarizeSoakExactCheck(r.metrics, tr).lines)
        printText((line.headline ? "  " + columnLabel("check.soak.hot_fp16", kNoteColumns) + " " : std::string(kIndent)) +
                  line.text + "\n");
    }
    // Outside the metrics test, so a card that recorded nothing still gets its note under the
    // header.
    printNoteLine(r);
  }
}

}  // namespace xk
