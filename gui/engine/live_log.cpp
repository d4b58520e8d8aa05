/*
 * Applies the events the worker queued to the run display and writes the journal lines they lead
 * to. Once per call, drainGuiEvents takes the whole queue under the mutex and hands the events on
 * in order. A log label is not written when it arrives: it waits in the pending fields until a
 * later event shows what came of it, then goes out as one line with its peaks, rate or outcome.
 * Such a line carries the label's own time. Quiet steps set the display but hold no label and get
 * no starting line.
 */
#include "gui/engine/live_log.h"

#include "core/texts.h"
#include "gui/model/run_results.h"
#include "judge/run/run_readers.h"
#include "modules/stage_catalog.h"
#include "report/evidence_words.h"
#include "report/tldr_format.h"
#include "report/tldr_render.h"

#include <cstdio>
#include <cstring>
#include <deque>

namespace xk::gui {
namespace {

std::string inBrackets(const std::string& text) { return text.empty() ? std::string() : " (" + text + ")"; }

// A pass is tone 0 and a failure tone 4; every other status falls to tone 3, so a status without
// its own case never looks like a pass.
int32_t statusStyle(Status status) {
  if (status == Status::Pass) return 0;
  return status == Status::Fail ? 4 : 3;
}

// Whole minutes and seconds: "Finished GEMM in 02:05".
std::string finishLine(const std::string& step, double seconds) {
  // The cast drops the fraction: 125.9 s becomes 125, shown as 02:05. Minutes do not roll over
  // into hours, so 3725 s reads 62:05.
  const auto whole = static_cast<long long>(seconds);
  char line[288];
  std::snprintf(line, sizeof line, "%s %s %s %02lld:%02lld", tr("log.finished"), upperStep(step).c_str(), tr("log.in"),
                whole / 60, whole % 60);
  return line;
}

// Gives text only for a VRAM step that recorded both metrics; one alone yields an empty string. A
// fraction of 0.92 with 23622320128 bytes reads "92% / 22.0 GiB", since the bytes are divided by
// 1024 three times.
std::string coverageText(const StepRecord& record) {
  if (!isVramStep(record.name)) return {};
  const auto fraction = record.metrics.find("vram_coverage_frac");
  const auto bytes = record.metrics.find("vram_tested_bytes_sum");
  if (fraction == record.metrics.end() || bytes == record.metrics.end()) return {};
  char text[96];
  std::snprintf(text, sizeof text, " (%s %.0f%% / %.1f GiB)", tr("log.coverage"), fraction->second.v * 100.0,
                bytes->second.v / 1073741824.0);
  return text;
}

// Resets the step's fields before the quiet check, so a quiet step also clears the activity, error
// count and pending label left by the step before it.
void applyStepStart(GuiRunState& state, const GuiEvent& event) {
  RunDisplay& d = state.display;
  d.step = event.step;
  d.stage = static_cast<int32_t>(stageKind(event.step).value_or(StageKind::performance));
  d.activity.clear();
  d.phase = 1;
  d.step_started_ms = event.at_ms;
  d.step_errors = 0;
  state.m_step_started_ms = event.at_ms;
  // A label still waiting here is dropped, not written: phaseLabel names lines by display.step,
  // which already holds the new step, so the old label would appear under the wrong name.
  state.m_pending_label.clear();
  if (isQuietStep(event.step)) return;
  appendLogLine(state, event.at_ms,
                std::string(tr("log.starting")) + " " + upperStep(event.step) + inBrackets(stepWhatText(event.step)), 1);
}

// Builds the step's record, writes what is still pending, then the closing line. display.step is
// left as it is, because the flush needs it to name the label.
void applyStepDone(GuiRunState& state, const GuiEvent& event) {
  StepRecord record;
  record.name = event.step;
  record.stage = stageKind(event.step).value_or(StageKind::performance);
  record.status = event.step_status;
  record.mark = event.step_mark;
  record.metrics = event.metrics;
  // With no known start, or an end stamped before the start, seconds keeps its initial value
  // instead of turning negative.
  if (state.m_step_started_ms > 0 && event.at_ms >= state.m_step_started_ms) {
    record.seconds = static_cast<double>(event.at_ms - state.m_step_started_ms) / 1000.0;
  }
  // Must come before the closing line, or the step's last phase would be listed after the step's
  // own finish.
  flushPendingLabel(state, event);
  std::string line;
  int64_t at = event.at_ms;
  if (isQuietStep(event.step)) {
    line = upperStep(event.step) + inBrackets(stepWhatText(event.step)) + statusSuffix(record.status);
    // The one line of a quiet step is stamped with the step's start when that is known.
    if (state.m_step_started_ms > 0) at = state.m_step_started_ms;
  } else {
    line = finishLine(event.step, record.seconds) + statusSuffix(record.status) + coverageText(record);
  }
  appendLogLine(state, at, line, statusStyle(record.status));
  state.display.steps.push_back(std::move(record));
  state.display.activity.clear();
}

// Merges the final records with those gathered live, copies the result fields, then writes the
// notes and the headline last. The event is taken by non-const reference because its steps and
// untested cards are moved out.
void applyRunFinished(GuiRunState& state, GuiEvent& event) {
  RunDisplay& d = state.display;
  for (StepRecord& record : event.steps) {
    const StepRecord* earlier = nullptr;
    for (const StepRecord& shown : d.steps) {
      if (shown.name == record.name) {
        earlier = &shown;
        break;
      }
    }
    // The final record takes over the seconds measured live. A line follows only where the journal
    // would otherwise be out of date: a step not shown before, or one whose status changed, say
    // from a pass to a failure.
    if (earlier != nullptr) {
      record.seconds = earlier->seconds;
      if (earlier->status == record.status) continue;
    }
    appendLogLine(state, event.at_ms, upperStep(record.name) + statusSuffix(record.status), statusStyle(record.status));
  }
  d.tldr = readTldrSummary(event.assessment);
  d.stopped = event.stopped;
  d.run_file = event.run_file;
  d.upload_text = event.upload_text;
  d.model_url = event.model_url;
  d.report_url = event.report_url;
  d.upload_state = event.upload_state;
  d.uploaded = event.uploaded;
  d.rejected = event.rejected;
  d.conformance = event.conformance;
  d.verdict_capped = event.verdict_capped;
  d.conformance_notes = event.conformance_notes;
  d.conformance_gpu = event.conformance_gpu;
  d.cards_not_tested = std::move(event.cards_not_tested);
  d.exit_class = event.exit_class;
  // Has to follow the loop above, which still reads the live records for their seconds.
  d.steps = std::move(event.steps);
  d.step.clear();
  d.phase = 2;
  if (!event.unavailable_steps.empty()) {
    std::string names;
    for (const std::string& name : event.unavailable_steps) names += (names.empty() ? "" : ", ") + name;
    char line[512];
    // The translated text is itself the format, so each language's version must take an int and
    // then a string, in that order. A long list of names is cut to fit the buffer.
    std::snprintf(line, sizeof line, tr("cli.result.not_in_build"), static_cast<int>(event.unavailable_steps.size()),
                  names.c_str());
    appendLogLine(state, event.at_ms, line, 3);
  }
  if (state.m_local_only && !d.run_file.empty()) {
    char line[1024];
    std::snprintf(line, sizeof line, tr("log.kept_local"), d.run_file.c_str());
    appendLogLine(state, event.at_ms, line, 0);
  }
  // The headline needs both a word key and a text; with either missing, the general no-outcome
  // line is written in tone 7.
  if (!d.tldr.word_key.empty() && !d.tldr.headline.empty()) {
    appendLogLine(state, event.at_ms, d.tldr.headline, outcomeStyle(d.tldr));
  } else {
    appendLogLine(state, event.at_ms, tr("cli.outcome.none"), 7);
  }
}

}  // namespace

void appendLogLine(GuiRunState& state, int64_t atMs, const std::string& text, int32_t style) {
  RunDisplay& d = state.display;
  d.log.push_back({atMs, text, style});
  if (d.log.size() > kLogLines) {
    const size_t extra = d.log.size() - kLogLines;
    d.log.erase(d.log.begin(), d.log.begin() + static_cast<std::ptrdiff_t>(extra));
    // Lines removed from the front are counted, so log_dropped plus a line's index stays the same
    // number for that line however often the log is trimmed.
    d.log_dropped += extra;
  }
}

void drainGuiEvents(GuiRunState& state) {
  std::deque<GuiEvent> events;
  LiveTelemetry live;
  {
    // The lock covers just a swap and a copy. Formatting and translating happen after it is
    // released, so a thread adding events does not wait for them.
    std::lock_guard<std::mutex> lock(state.m_mutex);
    events.swap(state.m_events);
    live = state.m_live;
  }
  RunDisplay& d = state.display;
  for (GuiEvent& event : events) {
    switch (event.kind) {
      case GuiEvent::StepStart:
        applyStepStart(state, event);
        break;
      case GuiEvent::StepDone:
        applyStepDone(state, event);
        break;
      case GuiEvent::Log:
        // A new label proves the previous one is over, so that one is written first. The activity
        // text changes for quiet steps too, but they leave nothing pending.
        flushPendingLabel(state, event);
        d.activity = event.text;
        if (!isQuietStep(d.step)) {
          state.m_pending_label = event.text;
          state.m_pending_at_ms = event.at_ms;
          // Keeps the sample count at the time of the label; a later event with a higher count
          // then carries a sample taken after it.
          state.m_pending_live_count = event.live_count;
        }
        break;
      case GuiEvent::Phase:
        // Errors are counted before the quiet check, so a failing phase of a quiet step still adds
        // to step_errors although it writes no line.
        if (event.outcome == 2) d.step_errors += phaseErrorCount(event.detail);
        if (!isQuietStep(d.step)) logPhaseOutcome(state, event);
        break;
      case GuiEvent::RunFinished:
        applyRunFinished(state, event);
        break;
      default:
        break;
    }
  }
  d.live = live;
  d.step_count = state.m_step_count.load();
  d.soak_seconds = state.m_soak_seconds.load();
  d.expected_heat_s = state.m_expected_heat_s.load();
}

// Heat peaks take precedence, and the rate is asked for only when the label's window yields none.
// Clearing the label at the end keeps it from being written twice.
void flushPendingLabel(GuiRunState& state, const GuiEvent& event) {
  if (state.m_pending_label.empty()) return;
  std::string line = phaseLabel(state, state.m_pending_label) + liveLabelSuffix(state, event);
  std::string peaks = heatPeaksText(heatWindowAxes(state.m_pending_label), event.peaks);
  if (peaks.empty()) peaks = liveRateText(state, event);
  if (!peaks.empty()) line += " = " + peaks;
  appendLogLine(state, state.m_pending_at_ms, line, 0);
  state.m_pending_label.clear();
}

// Reads leading digits and stops once n reaches 2^50, so the next multiplication by ten cannot
// overflow. Text without a number, and a count of 0, both give 1, because a failed phase counts as
// at least one error.
int64_t phaseErrorCount(const std::string& detail) {
  size_t i = 0;
  int64_t n = 0;
  while (i < detail.size() && detail[i] >= '0' && detail[i] <= '9' && n < (int64_t{1} << 50)) n = n * 10 + (detail[i++] - '0');
  return i > 0 && n > 0 ? n : 1;
}

void logPhaseOutcome(GuiRunState& state, const GuiEvent& event) {
  // An outcome without a name of its own belongs to the pending label; with neither there is
  // nothing to report.
  const std::string name = event.text.empty() ? state.m_pending_label : event.text;
  if (name.empty()) return;
  // An outcome for another phase first writes the waiting label, keeping the journal in order. The
  // flush empties the label, so same is then false and no live sample is credited to this phase.
  if (name != state.m_pending_label) flushPendingLabel(state, event);
  const bool same = name == state.m_pending_label;
  std::string line = phaseLabel(state, name);
  if (same) line += liveLabelSuffix(state, event);
  // The detail is a check's English evidence; the log shows it in the reader's words.
  std::string note = localizedEvidence(event.detail);
  if (note.empty() && same) note = liveRateText(state, event);
  // An outcome with a word reads "label = word (note)"; without one, the note alone follows the
  // equals sign.
  const std::optional<std::string> word = phaseOutcomeText(event.outcome);
  if (word) {
    line += " = " + *word;
    if (!note.empty()) line += " (" + note + ")";
  } else if (!note.empty()) {
    line += " = " + note;
  }
  // Outcomes 0 and 4 use tone 0, 1 and 3 use tone 3, and 2 uses tone 4; anything else stays at 2.
  int32_t style = 2;
  if (event.outcome == 0 || event.outcome == 4) style = 0;
  else if (event.outcome == 1 || event.outcome == 3) style = 3;
  else if (event.outcome == 2) style = 4;
  const int64_t at = same && state.m_pending_at_ms > 0 ? state.m_pending_at_ms : event.at_ms;
  appendLogLine(state, at, line, style);
  if (same) state.m_pending_label.clear();
}

void clearRunResult(GuiRunState& state) {
  if (state.display.phase != 2) return;
  RunDisplay fresh;
  // The log and its dropped count must move together, or line numbers based on both would shift.
  // Everything not carried over returns to its initial value.
  fresh.log = std::move(state.display.log);
  fresh.log_dropped = state.display.log_dropped;
  fresh.run_number = state.display.run_number;
  state.display = std::move(fresh);
}

std::string phaseLabel(const GuiRunState& state, const std::string& text) {
  const std::string& step = state.display.step;
  return upperStep(step) + " / " + phaseDisplayName(step, text) + inBrackets(phaseExplanation(step, text));
}

std::string liveLabelSuffix(const GuiRunState& state, const GuiEvent& event) {
  if (state.m_pending_live_count < event.live_count && !event.live_label.empty()) return " @ " + event.live_label;
  return {};
}

std::string liveRateText(const GuiRunState& state, const GuiEvent& event) {
  // The sample must be newer than the label: counts 7 and 9 pass, 7 and 7 do not. Written as a
  // negated test, it also turns away a value that is not a number.
  if (!(state.m_pending_live_count < event.live_count && event.live_value > 0)) return {};
  char text[64];
  // From 100 up the decimals go: 412.3 prints as 412, while 98.76 prints as 98.8.
  std::snprintf(text, sizeof text, event.live_value >= 100 ? "%.0f %s" : "%.1f %s", event.live_value,
                event.live_unit.c_str());
  std::string rate = text;
  if (isVramStep(state.display.step)) rate += std::string(" ") + tr("log.checked");
  return rate;
}

// The buffer is shared by all the parts; add copies it into the result before the next part
// overwrites it, and puts "; " before every part but the first.
std::string heatPeaksText(const HeatAxes& axes, const LivePeaks& peaks) {
  std::string out;
  const auto add = [&out](const char* part) { out += (out.empty() ? "" : "; ") + std::string(part); };
  char part[96];
  const auto temperature = [&](bool axis, bool present, const char* key, float value) {
    if (!axis || !present) return;
    std::snprintf(part, sizeof part, "%s %.1f %s", tr(key), value, tr("log.peak"));
    add(part);
  };
  temperature(axes.edge, peaks.has_edge, "log.axis.edge", peaks.edge_peak);
  temperature(axes.hotspot, peaks.has_hotspot, "log.axis.hotspot", peaks.hotspot_peak);
  temperature(axes.memory, peaks.has_memory, "log.axis.mem", peaks.memory_peak);
  // The count test guards the division for the mean: a sum of 2870 over 10 samples gives 287.
  if (axes.power && peaks.has_power && peaks.power_count > 0) {
    std::snprintf(part, sizeof part, "%s %.0f %s, %.0f %s", tr("log.axis.power"), peaks.power_sum / peaks.power_count,
                  tr("log.mean"), peaks.power_peak, tr("log.peak"));
    add(part);
  }
  return out;
}

std::string statusSuffix(Status status) {
  const std::string tag = statusTag(status);
  return tag.empty() ? std::string() : " = " + tag;
}

// A word without a style and a colour not listed here both end in tone 7, the tone of the
// no-outcome line.
int32_t outcomeStyle(const TldrSummary& summary) {
  const OutcomeWordStyle* style = outcomeWordStyle(summary.word_key);
  if (style == nullptr) return 7;
  const std::string colour = style->colour;
  if (colour == "red") return 4;
  if (colour == "blue_grey") return 5;
  if (colour == "grey") return 6;
  return 7;
}

}  // namespace xk::gui
