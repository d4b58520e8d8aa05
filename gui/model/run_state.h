// What the desktop's check worker and its GUI thread share: the event queue, the live readings, the
// stop request and the run display, with the records that travel through them and the run
// settings a check takes along. The worker touches only a GuiRunState; everything else of the GUI
// belongs to the GUI thread.
#pragma once

#include "core/result.h"
#include "core/test_config.h"
#include "hal/telemetry/live_sample.h"
#include "modules/stage_catalog.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace xk::gui {

enum class Profile : int32_t { Stress = 0, Diagnostic = 1, Endurance = 2, Custom = 3 };

struct ProfileRow {
  Profile id;
  const char* name;       // "stress"
  const char* label_key;  // "profile.s.stress"
};
// The four profiles in their order.
const std::vector<ProfileRow>& profileRows();
// "stress|diagnostic|endurance|custom".
std::string profileNameList();

struct UploadPolicy {
  bool local_only = false;
  std::string server_url;  // empty when local_only
};

struct RunLabels {
  std::string specimen_id;
  std::vector<std::string> fault_labels;
  std::string note;
};

// The mark of a finished step.
enum class StepMark : int32_t { None = 0, Passed = 1, Warning = 2, Error = 3, Failed = 4 };

// Maxima and the power sum since the last snapshot.
struct LivePeaks {
  float power_peak = 0;
  float edge_peak = 0;
  float hotspot_peak = 0;
  float memory_peak = 0;
  double power_sum = 0;
  int32_t power_count = 0;
  bool has_power = false;
  bool has_edge = false;
  bool has_hotspot = false;
  bool has_memory = false;
};

struct LogLine {
  int64_t at_ms = 0;  // Unix milliseconds the line stands for
  std::string text;
  int32_t style = 0;  // tone 0..7
};

struct StepRecord {
  std::string name;
  StageKind stage = StageKind::detect;
  Status status = Status::Inconclusive;
  std::map<std::string, Measurement> metrics;  // the selected card's
  double seconds = 0;
  StepMark mark = StepMark::None;
  bool voided = false;
  bool fail_not_card = false;
  bool voided_by_reset = false;
};

struct TldrLine {
  int32_t number = 0;
  std::string text;
};

struct TldrSummary {
  std::string word_key;       // "tldr.word.*" of the outcome word; empty when none
  std::string headline;       // rendered line 1
  std::string headline_rest;  // line 1 without the outcome-word clauses
  bool simulated = false;     // the card was a simulated one
  std::vector<TldrLine> lines;
};

struct GuiEvent {
  enum Kind : int32_t { StepStart = 0, StepDone = 1, Log = 2, Phase = 3, RunFinished = 4 };
  int32_t kind = StepStart;
  int64_t at_ms = 0;  // stamped with the current Unix time when queued at 0
  std::string step;
  Status step_status = Status::Inconclusive;
  StepMark step_mark = StepMark::None;
  std::map<std::string, Measurement> metrics;
  std::string text;
  std::string run_file, upload_text, model_url, report_url;
  int32_t upload_state = 0;
  bool uploaded = false;
  bool rejected = false;
  int32_t conformance = 0;
  bool verdict_capped = false;
  std::vector<std::string> conformance_notes;
  int32_t conformance_gpu = -1;
  bool stopped = false;
  nlohmann::json assessment;
  std::vector<std::string> cards_not_tested;  // one line per vendor whose cards the record left out
  int32_t exit_class = 3;
  std::vector<std::string> unavailable_steps;
  std::vector<StepRecord> steps;
  double live_value = 0;
  std::string live_unit, live_label;
  int32_t live_count = 0;
  LivePeaks peaks;
  PhaseOutcome outcome = 0;
  std::string detail;

  GuiEvent() = default;
  GuiEvent(GuiEvent&&) = default;
  GuiEvent& operator=(GuiEvent&&) = default;
  GuiEvent(const GuiEvent&) = delete;  // events move through the queue, never copied
  GuiEvent& operator=(const GuiEvent&) = delete;
};

// The GUI thread's picture of the run.
struct RunDisplay {
  int32_t phase = 0;  // 0 idle, 1 running, 2 done
  uint64_t run_number = 0;  // advanced by each start; the journal notices a new run by it
  std::string step;
  int32_t stage = 0;
  std::string activity;
  std::vector<StepRecord> steps;
  int32_t step_count = 0;
  std::vector<int32_t> step_units;
  bool adaptive = false;
  int32_t soak_seconds = 0;
  int32_t expected_heat_s = 0;
  int64_t step_started_ms = 0;
  // Errors the running step's phases have reported so far: a failing phase's count ("12
  // mismatches"), or one for a failing phase that gives none; 0 again at each step's start.
  int64_t step_errors = 0;
  std::vector<LogLine> log;
  uint64_t log_dropped = 0;  // line i of the run is log[i - log_dropped]
  LiveTelemetry live;
  std::string run_file, upload_text, model_url, report_url;
  int32_t upload_state = 0;
  bool uploaded = false;
  bool rejected = false;
  int32_t conformance = 0;
  bool verdict_capped = false;
  std::vector<std::string> conformance_notes;
  int32_t conformance_gpu = -1;
  std::vector<std::string> cards_not_tested;  // one line per vendor whose cards the record left out
  TldrSummary tldr;
  int32_t exit_class = 3;
  bool stopped = false;
};

class GuiRunState {
 public:
  GuiRunState() = default;
  ~GuiRunState();  // waits for a running worker
  GuiRunState(const GuiRunState&) = delete;
  GuiRunState& operator=(const GuiRunState&) = delete;

  std::mutex m_mutex;
  std::deque<GuiEvent> m_events;  // guarded by m_mutex
  std::atomic<bool> m_running{false};
  std::atomic<bool> m_stop{false};
  std::atomic<int32_t> m_step_count{0};
  std::atomic<int32_t> m_soak_seconds{0};
  std::atomic<int32_t> m_expected_heat_s{0};
  std::thread m_worker;
  RunDisplay display;  // GUI thread only
  RunLabels m_labels;
  // Live readings, guarded by m_mutex.
  LiveTelemetry m_live;
  double m_live_value = 0;
  std::string m_live_unit;
  std::string m_live_label;
  int32_t m_live_count = 0;
  LivePeaks m_peaks;
  // The live log's pending phase (GUI thread).
  std::string m_pending_label;
  int64_t m_pending_at_ms = 0;
  int32_t m_pending_live_count = 0;
  int64_t m_step_started_ms = 0;
  std::string m_server_url;
  bool m_local_only = false;
};

// Current Unix time in milliseconds.
int64_t unixNowMs();
// Queues an event (stamping at_ms when it is 0).
void pushGuiEvent(GuiRunState& state, GuiEvent event);
// local_only = either flag; the server only when not local.
UploadPolicy uploadPolicy(bool cliNoUpload, bool savedLocal, const std::string& serverUrl);
// The saved local-only setting of the local store; false when the store cannot be opened.
bool savedLocalOnly();
// The worker's live-reading callback: the last reading set, the labelled value and the peaks.
void recordLiveTelemetry(GuiRunState& state, const LiveTelemetry& reading);

}  // namespace xk::gui
