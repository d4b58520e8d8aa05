// The live log: the worker's events applied to the run display on the GUI thread, and the lines of
// the run's journal they make (a step's start and finish, one line per phase with its peaks or rate,
// phase outcomes, the run's outcome headline and a few notes).
#pragma once

#include "gui/model/phase_texts.h"
#include "gui/model/run_state.h"

#include <cstdint>
#include <string>

namespace xk::gui {

// The log keeps its newest lines.
inline constexpr size_t kLogLines = 400;

// Takes every queued event and applies it to the display (once per tick).
void drainGuiEvents(GuiRunState& state);
void appendLogLine(GuiRunState& state, int64_t atMs, const std::string& text, int32_t style);
// Writes the pending phase label with what the event says came of it.
void flushPendingLabel(GuiRunState& state, const GuiEvent& event);
void logPhaseOutcome(GuiRunState& state, const GuiEvent& event);
// The errors a failing phase's detail counts ("12 mismatches" is 12); 1 when it names no count.
int64_t phaseErrorCount(const std::string& detail);
// After a finished run: an idle display that keeps the log.
void clearRunResult(GuiRunState& state);

// "BURNIN / HOTSPOT TEMP (explanation)".
std::string phaseLabel(const GuiRunState& state, const std::string& text);
// " @ <label>" when a newer labelled sample came with the event.
std::string liveLabelSuffix(const GuiRunState& state, const GuiEvent& event);
// "412 GB/s" (" checked" in a VRAM step) when a newer labelled sample carried a value.
std::string liveRateText(const GuiRunState& state, const GuiEvent& event);
// "Edge temp 71.0 peak; power 287 mean, 301 peak" for the window's axes.
std::string heatPeaksText(const HeatAxes& axes, const LivePeaks& peaks);
// " = [FAIL]"; empty for Pass.
std::string statusSuffix(Status status);
// The tone of the outcome headline by its word's colour.
int32_t outcomeStyle(const TldrSummary& summary);

}  // namespace xk::gui
