/*
 * Condenses a finished run into the values of the result view: title, outcome, metric tiles,
 * notes, stage rows, chip zones and hand-off state. buildResultSummary() drives the helpers, which
 * read metrics by name and append to one ResultSummary. Order matters: the outcome colour must be
 * set before the stage rows are built, the tiles of the load step decide whether copy rates are
 * shown, and notes appear in the order they are added, except that untested cards are put in
 * front.
 */
#include "gui/model/result_summary.h"

#include "core/texts.h"
#include "modules/module_registry.h"
#include "report/pdf_report_data.h"
#include "report/pdf_sections.h"
#include "report/tldr_format.h"
#include "report/tldr_render.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace xk::gui {
namespace {

using Metrics = std::map<std::string, Measurement>;

std::string whole(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.0f", value);
  return text;
}

MetricTile temperatureTile(const char* labelKey, const Metrics& m, const char* meanName, const char* peakName) {
  MetricTile tile;
  tile.label = tr(labelKey);
  const double* mean = metricValue(m, meanName);
  const double* peak = metricValue(m, peakName);
  tile.has_value = mean != nullptr || peak != nullptr;
  if (!tile.has_value) return tile;
  tile.value = whole(peak != nullptr ? *peak : *mean);
  tile.unit = tr(peak != nullptr ? "gui.result.c_peak" : "gui.result.c_mean");
  if (mean != nullptr && peak != nullptr) tile.sub = trFormat("gui.result.mean_c", *mean);
  return tile;
}

// Here the mean leads and the peak goes below, the reverse of the temperature tiles. The sub text
// is built even without a mean or peak, so a share of the limit can appear on a tile that has no
// value.
MetricTile powerTile(const Metrics& m) {
  MetricTile tile;
  tile.label = tr("gui.result.power");
  const double* mean = metricValue(m, "power_w_mean");
  const double* peak = metricValue(m, "power_w_peak");
  const double* percent = metricValue(m, "power_pct_of_limit_mean");
  const double* limit = metricValue(m, "power_limit_w");
  tile.has_value = mean != nullptr || peak != nullptr;
  if (tile.has_value) {
    tile.value = whole(mean != nullptr ? *mean : *peak);
    tile.unit = tr(mean != nullptr ? "gui.result.w_mean" : "gui.result.w_peak");
  }
  std::vector<std::string> parts;
  if (mean != nullptr && peak != nullptr) parts.push_back(trFormat("gui.result.peak_w", *peak));
  if (percent != nullptr) {
    std::string part = trFormat("gui.result.of_limit", *percent);
    // The limit in watts only explains the percentage, so it is not shown without one.
    if (limit != nullptr && *limit > 0) part += " " + trFormat("gui.result.limit_w", *limit);
    parts.push_back(part);
  }
  for (const std::string& part : parts) {
    if (!tile.sub.empty()) tile.sub += " \xC2\xB7 ";
    tile.sub += part;
  }
  return tile;
}

void heatTilesAndNotes(const Metrics& m, ResultSummary& s) {
  s.tiles.push_back(temperatureTile("gui.result.temp_chip", m, "edge_c_mean", "edge_c_peak"));
  const double* edgePeak = metricValue(m, "edge_c_peak");
  const double* hotPeak = metricValue(m, "hotspot_c_peak");
  // The hotspot tile is dropped when its peak adds little to the chip's: with an edge peak of 70,
  // 71.5 drops it and 72 keeps it. If either peak is missing the comparison can't be made and the
  // tile stays.
  if (!(edgePeak != nullptr && hotPeak != nullptr && *hotPeak < *edgePeak + 2.0)) {
    s.tiles.push_back(temperatureTile("gui.result.temp_hot", m, "hotspot_c_mean", "hotspot_c_peak"));
  }
  s.tiles.push_back(temperatureTile("gui.result.temp_mem", m, "memory_c_mean", "memory_c_peak"));
  s.tiles.push_back(powerTile(m));

  const std::string prefix = std::string(tr("report.throttle")) + ": ";
  const double* hit = metricValue(m, "throttled_thermal_flag");
  const double* proxy = metricValue(m, "hotspot_over_throttle_proxy_flag");
  // A reported thermal throttle wins over the hotspot proxy, so at most one throttle note is
  // added.
  if (hit != nullptr && *hit > 0) {
    s.notes.push_back({prefix + tr("report.throttle_hit"), 0});
  } else if (proxy != nullptr && *proxy > 0) {
    s.notes.push_back({prefix + trFormat("gui.result.throttle_proxy", 108), 0});
  }
  std::string fan;
  if (const double* rpm = metricValue(m, "fan_rpm_peak")) fan = trFormat("gui.result.rpm", *rpm);
  if (const double* duty = metricValue(m, "fan_pct_peak")) {
    if (!fan.empty()) fan += " \xC2\xB7 ";
    fan += trFormat("gui.result.fan_duty", *duty);
  }
  if (!fan.empty()) s.notes.push_back({std::string(tr("report.fan_peak")) + ": " + fan, 0});
}

ResultNote conformanceNote(Conformance conformance, bool capped) {
  if (conformance == Conformance::not_checked) return {tr("report.auth_unchecked"), 0};
  const char* word = "spec.fp_not_compared";
  int32_t kind = 0;
  if (conformance == Conformance::matches) word = "spec.fp_authentic";
  if (conformance == Conformance::differs) word = "spec.fp_suspect";
  // A contradiction gets its own word and kind 1 only when the verdict is not capped; a capped one
  // reads the same as a mere difference.
  if (conformance == Conformance::contradicts) {
    word = capped ? "spec.fp_suspect" : "spec.fp_mismatch";
    kind = capped ? 0 : 1;
  }
  return {std::string(tr("spec.fingerprint")) + ": " + tr(word), kind};
}

// The status tag without its brackets and padding: "" for a pass.
std::string bareTag(Status status) {
  std::string tag = statusTag(status);
  if (!tag.empty() && tag.front() == '[') tag.erase(0, 1);
  while (!tag.empty() && (tag.back() == ']' || tag.back() == ' ')) tag.pop_back();
  return tag;
}

void stageRows(const RunDisplay& d, const RunFacts& f, ResultSummary& s) {
  for (int32_t kind = 0; kind <= 4; ++kind) {
    std::vector<const StepRecord*> records;
    for (const StepRecord& r : d.steps) {
      if (static_cast<int32_t>(r.stage) == kind) records.push_back(&r);
    }
    const bool planned = std::find(f.stage_kinds.begin(), f.stage_kinds.end(), kind) != f.stage_kinds.end();
    // Kinds 0 and 4 get a row in every run; kinds 1 to 3 only when they were planned or a step of
    // theirs was recorded.
    if (kind != 0 && kind != 4 && !planned && records.empty()) continue;
    StageRow row;
    row.label = tr((std::string("stage.") + stageKindName(static_cast<StageKind>(kind))).c_str());
    int32_t highest = 0;
    Status worst = Status::Pass;
    for (const StepRecord* r : records) {
      highest = std::max(highest, static_cast<int32_t>(r->mark));
      worst = worseStatus(worst, r->status);
      // A failed step marks its row bad only in a red run, and not when it was voided or its
      // failure is not the card's. The worst status is still taken over all records, so the row's
      // text can show a failure without being marked bad.
      if (s.colour == OutcomeColour::Red && r->status == Status::Fail && !r->voided && !r->fail_not_card) {
        row.bad = true;
      }
    }
    // For kinds 1 to 3 a dash means that no step reached mark 1, which an empty pass tag would
    // otherwise hide.
    row.mark = kind != 0 && kind != 4 && highest < 1 ? std::string("\xE2\x80\x94") : bareTag(worst);
    s.stages.push_back(row);
  }
}

// The first matching reason wins: a missing run file, then the keep-local choice, then a stopped
// run, and only then the upload state. A stopped run without a server therefore reads as NoServer,
// as does an upload state outside 1 to 4.
HandoffState handoffState(const RunDisplay& d, const RunFacts& f) {
  if (d.run_file.empty()) return HandoffState::NotWritten;
  if (f.keep_local == 2) return HandoffState::KeptByFlag;
  if (f.keep_local == 1) return HandoffState::KeptBySetting;
  if (f.stopped) return f.has_server ? HandoffState::Stopped : HandoffState::NoServer;
  switch (d.upload_state) {
    case 1: return HandoffState::NotQueued;
    case 2: return HandoffState::Queued;
    case 3: return HandoffState::Refused;
    case 4: return HandoffState::Sent;
    default: return HandoffState::NoServer;
  }
}

void zones(const RunDisplay& d, const CardSpec& spec, ResultSummary& s) {
  s.zone_steps = zoneCoverage(d.steps);
  s.passed_zones = passedZones(d.steps);
  const FlaggedZones flagged = flaggedZones(d.steps);
  s.failed_zones = flagged.failed;
  // The zone sets are made disjoint, with failed before warned before passed: a zone that one step
  // passed, another warned about and a third failed ends up only in failed_zones.
  for (ChipZone zone : flagged.warned) {
    if (!s.failed_zones.count(zone)) s.warned_zones.insert(zone);
  }
  for (ChipZone zone : s.failed_zones) s.passed_zones.erase(zone);
  for (ChipZone zone : s.warned_zones) s.passed_zones.erase(zone);
  std::vector<ChipZone> drawn = {ChipZone::Compute, ChipZone::Cache, ChipZone::Memory, ChipZone::Link,
                                 ChipZone::Power};
  if (spec.board_memory) drawn.push_back(ChipZone::Graphics);
  if (spec.has_codec_engine) drawn.push_back(ChipZone::Codec);
  // Skipped is whatever is drawn for this card and in none of the other sets, so this must follow
  // the clean-up above. Graphics and codec zones count only on cards whose spec has them.
  for (ChipZone zone : drawn) {
    if (!s.passed_zones.count(zone) && !s.failed_zones.count(zone) && !s.warned_zones.count(zone)) {
      s.skipped_zones.insert(zone);
    }
  }
}

// One tile per direction the copy step measured.
void copyRateTiles(const RunDisplay& d, ResultSummary& s) {
  static const std::pair<const char*, const char*> kRates[] = {{"host_to_device_gbps_median", "pdf.speed.pcie"},
                                                               {"device_to_host_gbps_median", "pdf.speed.d2h"},
                                                               {"device_to_device_gbps_median", "pdf.speed.d2d"}};
  for (const StepRecord& r : d.steps) {
    if (!isStep(r.name, StepId::bandwidth) || r.voided) continue;
    for (const auto& [metric, label] : kRates) {
      const double* rate = metricValue(r.metrics, metric);
      if (rate == nullptr) continue;
      MetricTile tile;
      tile.label = tr(label);
      tile.has_value = true;
      char text[32];
      std::snprintf(text, sizeof text, "%.1f", *rate);
      tile.value = text;
      tile.unit = tr("gui.result.gbps");
      s.tiles.push_back(tile);
    }
    // Only the first copy record that was not voided is used, even if it holds no rates, so a
    // repeated step can't add a second set of tiles.
    return;
  }
}

// How many partitions the sweep's localiser found bad cells in ("vram_bad_partition_count_<p>", p
// counting the partitions in the order it met them), when it named the card's partition count.
void locatedPartitions(const Metrics& m, ResultSummary& s) {
  const double* partitions = metricValue(m, "vram_partitions_n_count");
  if (partitions == nullptr || *partitions < 1 || *partitions > 4096) return;
  static const std::string kStem = "vram_bad_partition_count_";
  std::set<int32_t> bad;
  for (const auto& [name, value] : m) {
    if (name.compare(0, kStem.size(), kStem) != 0 || !(value.v > 0)) continue;
    char* end = nullptr;
    const long p = std::strtol(name.c_str() + kStem.size(), &end, 10);
    // The rest of the name must be a whole number below the partition count. With 12 partitions
    // and positive counts under 0, 7 and 12, the last is out of range and the result is 2 bad of
    // 12; a count of 0 was already passed over.
    if (end != name.c_str() + kStem.size() && *end == '\0' && p >= 0 && p < *partitions) bad.insert(static_cast<int32_t>(p));
  }
  if (bad.empty()) return;
  s.memory_partitions = static_cast<int32_t>(*partitions);
  s.memory_bad_partitions = static_cast<int32_t>(bad.size());
}

}  // namespace

// Returns null for a missing metric, which keeps it apart from a measured 0. The pointer leads
// into the map and holds only while that entry exists.
const double* metricValue(const std::map<std::string, Measurement>& metrics, const std::string& name) {
  const auto found = metrics.find(name);
  return found != metrics.end() ? &found->second.v : nullptr;
}

ResultSummary buildResultSummary(const RunDisplay& d, const RunFacts& f, const CardSpec& spec) {
  ResultSummary s;
  const auto& rows = profileRows();
  // An index past the table falls back to row 0; a negative profile becomes a huge size_t and
  // takes the same path.
  const auto index = static_cast<size_t>(f.profile);
  s.title = trFormatText("gui.result.check", tr((index < rows.size() ? rows[index] : rows[0]).label_key));
  if (f.end_time > 0) {
    const std::time_t end = static_cast<std::time_t>(f.end_time);
    std::tm local{};
    if (localtime_r(&end, &local) != nullptr) {
      char date[32];
      if (std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &local) > 0) s.date = date;
    }
  }
  if (f.seconds > 0) s.duration = trFormatText("gui.result.took", formatDuration(f.seconds));

  const std::string& word = d.tldr.word_key;
  s.outcome = word.empty() ? tr("cli.outcome.none") : tr(word.c_str());
  if (const OutcomeWordStyle* style = outcomeWordStyle(word)) {
    // A std::string can't be built from a null pointer, so a missing colour or glyph becomes empty
    // text, matches nothing below and leaves the default.
    const std::string colour = style->colour != nullptr ? style->colour : "";
    const std::string glyph = style->glyph != nullptr ? style->glyph : "";
    if (colour == "red") s.colour = OutcomeColour::Red;
    if (colour == "blue_grey") s.colour = OutcomeColour::BlueGrey;
    if (colour == "grey") s.colour = OutcomeColour::Grey;
    if (glyph == "\xE2\x9C\x95") s.glyph = OutcomeGlyph::Cross;
    if (glyph == "\xE2\x97\x90") s.glyph = OutcomeGlyph::HalfDisc;
    if (glyph == "\xE2\x8A\x98") s.glyph = OutcomeGlyph::SlashedCircle;
  }
  s.headline = d.tldr.headline_rest;
  s.simulated = d.tldr.simulated;
  if (s.simulated) s.headline += tr("cli.outcome.simulated");
  s.lines = d.tldr.lines;

  const StepRecord* burnin = nullptr;
  for (const StepRecord& r : d.steps) {
    // There is no break, so the last burn-in record supplies the tiles.
    if (isStep(r.name, StepId::burnin)) burnin = &r;
  }
  // This adds at least three tiles, even ones without a value, so the copy rates below appear only
  // when there is no burn-in record or it has no metrics.
  if (burnin != nullptr && !burnin->metrics.empty()) heatTilesAndNotes(burnin->metrics, s);
  // Without a load, the copy step's measured rates are what the run has to show.
  if (s.tiles.empty()) copyRateTiles(d, s);
  // The cards the run left out come first: the verdict above covers only the card it tested.
  std::vector<ResultNote> notTested;
  for (const std::string& line : d.cards_not_tested) notTested.push_back({line, 1});
  s.notes.insert(s.notes.begin(), notTested.begin(), notTested.end());
  // A negative conformance_gpu means no note at all, unlike not_checked, which gets a note saying
  // so.
  if (d.conformance_gpu >= 0) {
    s.notes.push_back(conformanceNote(static_cast<Conformance>(d.conformance), d.verdict_capped));
  }
  stageRows(d, f, s);
  s.not_tested = s.colour == OutcomeColour::Grey;
  s.handoff = handoffState(d, f);
  s.report_url = d.report_url;
  s.run_path = d.run_file;
  s.pdf_path = f.pdf_path;
  zones(d, spec, s);

  for (const StepRecord& r : d.steps) {
    if (!isStep(r.name, StepId::vram) || r.voided) continue;
    locatedPartitions(r.metrics, s);
    const double* tested = metricValue(r.metrics, "vram_tested_bytes_sum");
    const double* total = metricValue(r.metrics, "vram_size_bytes_total");
    if (tested != nullptr && total != nullptr && *tested > 0 && *total > 0) {
      char text[64];
      // Bytes are divided by 2^30: 17179869184 tested of 25769803776 gives "16.0 / 24.0". Without
      // both sizes above 0 the coverage text stays unset.
      std::snprintf(text, sizeof text, "%.1f / %.1f", *tested / (1ull << 30), *total / (1ull << 30));
      s.memory_coverage = trFormatText("gui.chip.tested", text);
    }
    break;
  }
  return s;
}

}  // namespace xk::gui
