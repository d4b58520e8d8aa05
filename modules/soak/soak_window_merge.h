// How a soak step's side windows (memory, power, edge) fold into the card's main window result.
// Every function here works on metrics maps only and never touches a card; the side result is only
// read. None of them fails: an absent metric is skipped or read with its stated fallback.
#pragma once

#include <cstdint>

#include "core/result.h"

namespace xk {

// The value of the metric in `r`, else `fallback`.
double metricOr(const GpuModuleResult& r, const char* name, double fallback);
double metricOr(const GpuModuleResult& r, uint16_t metric_id, double fallback);

// When `side` holds `from`, main[to] becomes a copy of the whole measurement.
void copyMetricAs(GpuModuleResult& main, const GpuModuleResult& side, uint16_t from, uint16_t to);
// When `side` holds the metric and main lacks it or holds a lower value, main takes side's copy.
void keepHigherMetric(GpuModuleResult& main, const GpuModuleResult& side, uint16_t metric_id);
// As keepHigherMetric; when it copied, the companion travels too (erased from main when side lacks it).
void keepHigherMetricWithCompanion(GpuModuleResult& main, const GpuModuleResult& side, uint16_t metric_id,
                                   uint16_t companion);

// When side's mean power is strictly higher, main's power profile (median, floor, spread, utilisation
// shares, throttle fractions) becomes side's, keys side lacks included: the profile always describes
// one window.
void adoptPowerProfile(GpuModuleResult& main, const GpuModuleResult& side);
// Higher peaks and means win; the hotspot-to-edge difference belongs to the window of the hotspot peak.
void mergeTemperatures(GpuModuleResult& main, const GpuModuleResult& side);
// The window that read more fans wins; with as many fans, the higher slowest-fan peak. The
// slowest-fan peak is written only when two or more fans were read.
void mergeFanRpm(GpuModuleResult& main, const GpuModuleResult& side);
// Sums, the share of the power cap, status (Fail, then Inconclusive, then Warning, then Pass: an
// Inconclusive side beats a Warning main), flags any window raised, Xid evidence, stall totals and
// self-test flags (the side's self-test evidence comes first).
void mergeWindowTotals(GpuModuleResult& main, const GpuModuleResult& side);

// A side window that loaded the card the same way (the power window): profile, peaks, temperatures,
// fans, VRAM mismatches, totals.
void mergeSideWindow(GpuModuleResult& main, const GpuModuleResult& side);
// The memory-heating window: its figures under memory_window_* names, peaks, temperatures, fans, the
// lower core voltage floor and totals. Main's mean power and power profile stay its own.
void mergeMemoryWindow(GpuModuleResult& main, const GpuModuleResult& side, int memory_window_s);
// The AMD edge window: its figures under edge_window_* names ("edge_window_s" is the planned seconds
// when the window reported none), then mergeSideWindow.
void copyEdgeWindowMetrics(GpuModuleResult& main, const GpuModuleResult& side, int planned_edge_window_s);
// Copies the main window's own figures to hotspot_window_* names inside `r`; run it before any side
// window is merged into `r`.
void copyHotspotWindowMetrics(GpuModuleResult& r);

}  // namespace xk
