// The result view's picture of a finished desktop check, built once per run: the verdict word with its
// colour and glyph, the summary sentences, the tiles measured under load, the notes, the stages with
// their marks, where the record went and which parts of the chip were checked.
#pragma once

#include "gui/model/card_spec.h"
#include "gui/model/run_results.h"
#include "gui/model/run_state.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace xk::gui {

enum class OutcomeColour : int32_t { None = 0, Red = 1, BlueGrey = 2, Grey = 3 };
enum class OutcomeGlyph : int32_t { None = 0, Cross = 1, HalfDisc = 2, SlashedCircle = 3 };
enum class HandoffState : int32_t {
  Sent = 0,
  Queued = 1,
  NotQueued = 2,
  Refused = 3,
  NoServer = 4,
  KeptBySetting = 5,
  KeptByFlag = 6,
  Stopped = 7,
  NotWritten = 8
};

struct MetricTile {
  std::string label;
  bool has_value = false;
  std::string value, unit, sub;
};

struct ResultNote {
  std::string text;
  int32_t kind = 0;  // 0 plain, 1 caution
};

struct StageRow {
  std::string label;
  std::string mark;  // "" for a pass, "WARN", "FAIL", "N/A" or "—"
  bool bad = false;
};

struct ResultSummary {
  std::string title, date, duration;
  std::string outcome;
  OutcomeColour colour = OutcomeColour::None;
  OutcomeGlyph glyph = OutcomeGlyph::None;
  std::string headline;
  std::vector<TldrLine> lines;
  std::vector<MetricTile> tiles;
  std::vector<ResultNote> notes;
  std::vector<StageRow> stages;
  bool not_tested = false;
  bool simulated = false;  // the card was a simulated one: the headline and the QR hint say so
  HandoffState handoff = HandoffState::NoServer;
  std::string report_url, pdf_path, run_path;
  std::set<ChipZone> passed_zones, failed_zones, warned_zones, skipped_zones;
  std::map<ChipZone, ZoneSteps> zone_steps;
  std::string memory_coverage;
  // Where the memory sweep's evidence puts its errors: the card's partition count and how many of
  // them held bad cells (both 0 when the sweep did not locate them). The record numbers the bad
  // partitions in the order its localiser met them, not as the card does, so no chip is named.
  int32_t memory_partitions = 0;
  int32_t memory_bad_partitions = 0;
};

// What the controller knows of the run besides its display.
struct RunFacts {
  Profile profile = Profile::Diagnostic;
  std::vector<int32_t> stage_kinds;
  int32_t keep_local = 0;  // 0 sent, 1 kept by the setting, 2 kept by --no-upload
  bool stopped = false;
  bool has_server = false;
  std::string pdf_path;
  int64_t end_time = 0;  // Unix seconds; 0 unknown
  double seconds = 0;
};

// The value of the named measurement; null when the map has none.
const double* metricValue(const std::map<std::string, Measurement>& metrics, const std::string& name);
ResultSummary buildResultSummary(const RunDisplay& display, const RunFacts& facts, const CardSpec& spec);

}  // namespace xk::gui
