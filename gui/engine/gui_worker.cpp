/*
 * Runs one GPU check on a background thread and hands its progress and result to the GUI thread as
 * queued events. startGuiWorker joins the previous thread, resets the shared run state, builds the
 * job and launches guiWorker, which calls runCheck and then queues the closing event. runCheck
 * turns the suite's callbacks into events, has the recorder write the run, reads that record back
 * for the assessment, and then makes the PDF and the upload. Live readings and peaks are shared
 * between threads under m_mutex; the server address and labels are set only while no worker runs.
 */
#include "gui/engine/gui_worker.h"

#include "core/bounded_json.h"
#include "core/local_store.h"
#include "core/metric_value.h"
#include "hal/runtime/gpu_runtime.h"
#include "gui/engine/gui_upload.h"
#include "judge/exit_class.h"
#include "modules/module_queries.h"
#include "modules/plan_work_scale.h"
#include "modules/stage_catalog.h"
#include "modules/suite_plan.h"
#include "net/http_post.h"
#include "records/cbor_document.h"
#include "records/run_recorder.h"
#include "report/cards_not_tested.h"
#include "report/inventory_printout.h"
#include "report/pdf_report.h"
#include "runner/suite_runner.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>

namespace xk::gui {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char kRunFileSuffix[] = ".run.cbor";

// The metrics of the per-GPU result of the card, else of the first one.
std::map<std::string, Measurement> cardMetrics(const std::vector<GpuModuleResult>& perGpu, int card) {
  for (const GpuModuleResult& g : perGpu) {
    if (g.gpu_index == card) return g.metrics;
  }
  return perGpu.empty() ? std::map<std::string, Measurement>() : perGpu.front().metrics;
}

// "8.9" as {8, 9}; {0, 0} when it does not read.
std::pair<int, int> capability(const std::string& text) {
  int major = 0, minor = 0;
  // Both numbers must be read, so "9" alone gives {0, 0}, which matches none of the generations
  // expectedHeatSeconds tests.
  if (std::sscanf(text.c_str(), "%d.%d", &major, &minor) != 2) return {0, 0};
  return {major, minor};
}

void setTool(RunInfo& info, const ToolIdentity& tool) {
  info.tool_version = tool.version;
  info.tool_commit = tool.commit;
  info.tool_built = tool.built;
  info.tool_dirty = tool.dirty;
}

// Reads the written record back into the event: the card's assessment, the step marks, the cards
// the run left out and the exit class. Returns the document (null when it cannot be read or is no object).
json readBack(GuiEvent& event, const std::string& runFile, int card) {
  json document = parseJsonBounded(loadRunJson(runFile));
  event.assessment = cardAssessment(document, card);
  // Marks the steps already in the event, so runCheck has to fill event.steps before it calls
  // readBack.
  markStepRecords(event.steps, event.assessment);
  if (!document.is_object()) return nullptr;
  for (const CardsNotTested& cards : cardsNotTestedOf(document))
    event.cards_not_tested.push_back(cardsNotPickedLine(cards));
  event.exit_class = exitClassCode(document);
  return document;
}

// The conformance of the card from the document's authenticity entries.
void readConformanceOf(GuiEvent& event, const json& document, int card) {
  const auto assessment = document.find("assessment");
  if (assessment == document.end() || !assessment->is_object()) return;
  const auto entries = assessment->find("authenticity");
  if (entries == assessment->end() || !entries->is_array()) return;
  for (const json& entry : *entries) {
    // The card is -1 when the inventory has no GPU, and -1 is also the fallback for an unreadable
    // index, so an entry without gpu_index is ruled out first. The loop does not stop at a match:
    // a later entry for the same card replaces the verdict and adds its notes.
    if (!entry.is_object() || !entry.contains("gpu_index") || jsonIntOr(entry, "gpu_index", -1) != card) continue;
    event.conformance = static_cast<int32_t>(readConformance(entry));
    const auto capped = entry.find("verdict_capped");
    event.verdict_capped = capped != entry.end() && capped->is_boolean() && capped->get<bool>();
    event.conformance_gpu = card;
    const auto findings = entry.find("findings");
    if (findings == entry.end() || !findings->is_array()) continue;
    for (const json& finding : *findings) {
      if (!finding.is_object()) continue;
      const auto detail = finding.find("detail");
      // A finding without a text detail still adds an empty note, which keeps one note for each
      // finding object.
      event.conformance_notes.push_back(detail != finding.end() && detail->is_string() ? detail->get<std::string>()
                                                                                     : std::string());
    }
  }
}

// Empty when the record holds no hash as text; runCheck then sets no report or model link.
std::string integrityHash(const json& document) {
  const auto integrity = document.find("integrity");
  if (integrity == document.end() || !integrity->is_object()) return {};
  const auto hash = integrity->find("hash");
  return hash != integrity->end() && hash->is_string() ? hash->get<std::string>() : std::string();
}

// The run itself; fills the run-finished event.
void runCheck(GuiRunState& state, GuiCheckJob& job, GuiEvent& finished) {
  const int card = job.cards.empty() ? -1 : job.cards.front().index;
  state.m_soak_seconds = job.plan.soak_s_sum;
  state.m_expected_heat_s = job.cards.empty() ? 0 : expectedHeatSeconds(job.plan, job.cards.front());

  TestConfig config = makeTestConfig(job.plan);
  config.desktop_run = true;
  if (job.work_scaling.scaled()) {
    std::printf("%s\n", workScaleLine(job.work_scaling).c_str());
    std::fflush(stdout);
  }
  // The callbacks hold the state by reference and run while the suite does, so the state has to
  // outlive the worker thread.
  config.on_stress_label = [&state](const std::string& text) {
    GuiEvent event;
    event.kind = GuiEvent::Log;
    event.text = text;
    takeLiveSnapshot(state, event);
    pushGuiEvent(state, std::move(event));
  };
  config.on_phase = [&state](const std::string& name, PhaseOutcome outcome, const std::string& detail) {
    GuiEvent event;
    event.kind = GuiEvent::Phase;
    event.text = name;
    event.outcome = outcome;
    event.detail = detail;
    takeLiveSnapshot(state, event);
    pushGuiEvent(state, std::move(event));
  };
  config.should_stop = [&state] { return state.m_stop.load(); };
  config.device_probe = job.probe;
  config.on_live_telemetry = [&state](const LiveTelemetry& reading) { recordLiveTelemetry(state, reading); };

  std::vector<std::string> unavailable;
  SuiteCallbacks callbacks;
  callbacks.on_start = [&state](const SuiteStep& step) {
    GuiEvent event;
    event.kind = GuiEvent::StepStart;
    event.step = step.name;
    pushGuiEvent(state, std::move(event));
  };
  callbacks.on_done = [&state, card](const SuiteStep& step, const ModuleResult& result, const Inventory&) {
    GuiEvent event;
    event.kind = GuiEvent::StepDone;
    event.step = step.name;
    event.step_status = result.status;
    event.step_mark = stepMark(result.status, result.per_gpu);
    takeLiveSnapshot(state, event);
    event.metrics = cardMetrics(result.per_gpu, card);
    pushGuiEvent(state, std::move(event));
  };
  // Only steps listed in job.unsupported are reported as unavailable; a step skipped for another
  // reason is not named.
  callbacks.on_skipped = [&job, &unavailable](const SuiteStep& step) {
    if (std::find(job.unsupported.begin(), job.unsupported.end(), step.name) != job.unsupported.end()) {
      unavailable.push_back(step.name);
    }
  };

  std::string base = job.run_file;
  // sizeof counts the closing null, hence the - 1: the suffix is 9 characters, and
  // "/tmp/a.run.cbor" becomes "/tmp/a". The recorder gets this base as its explicit path, while
  // the read-back, PDF and upload open job.run_file, so both must lead to the same file.
  if (base.size() >= sizeof kRunFileSuffix - 1 &&
      base.compare(base.size() - (sizeof kRunFileSuffix - 1), std::string::npos, kRunFileSuffix) == 0) {
    base.resize(base.size() - (sizeof kRunFileSuffix - 1));
  }
  // Both calls come before runSuite, so what they put in the inventory dates from before the load.
  job.inventory.refreshEccCounters();
  job.inventory.captureKernelLog();

  RunOptions options;
  options.command = "gui";
  options.profile = profileName(job.profile);
  options.soak_profile_s = job.plan.soak_profile_s;
  options.work_scaling = job.work_scaling;
  options.no_upload = state.m_local_only;
  options.labels.specimen_id = state.m_labels.specimen_id;
  options.labels.fault_labels = state.m_labels.fault_labels;
  options.labels.note = state.m_labels.note;
  options.tool_version = job.tool.version;
  options.automatic_name = false;
  options.explicit_run_path = base;
  options.write_label_file = false;
  options.append_runs_index = false;
  options.record_history = false;
  RunRecorder recorder;
  Result<Unit> prepared = recorder.prepare(options);
  finished.stopped = false;
  // The event leaves here without a run_file, and guiWorker still queues it, so the GUI thread
  // learns that the run ended.
  if (!prepared) {
    std::fprintf(stderr, "error: %s\n", prepared.error().context.c_str());
    return;
  }
  const RunPaths& paths = recorder.paths();
  config.telemetry_path = paths.telemetry.string();
  config.run_id = paths.run_id.empty() ? paths.file_stem : paths.run_id;
  RunInfo info = recorder.runInfo();
  setTool(info, job.tool);

  // This is the plan's full list, not the available steps that startGuiWorker counted, so
  // unsupported steps can still surface through on_skipped.
  const std::vector<SuiteStep> steps = suiteModulesFor(job.plan);
  const std::vector<ModuleResult> results = runSuite(steps, job.factory, config, job.cards, job.inventory, callbacks,
                                                     paths.journal, paths.group_part.string(), info);

  RunInfo final_info = recorder.runInfoWithVerdict(worstModuleStatus(results));
  // runInfoWithVerdict returns a new RunInfo, so the tool identity has to be set again.
  setTool(final_info, job.tool);
  final_info.driver_reset_detected = !findDriverResetFailure(results).text.empty();

  // The flag is read once after the suite. A stop requested during the last step still takes the
  // stopped branch below, and one requested later no longer changes how this run is recorded.
  finished.stopped = state.m_stop.load();
  finished.unavailable_steps = unavailable;
  for (const ModuleResult& result : results) {
    // Results without a stage get no step record.
    if (result.stage.empty()) continue;
    StepRecord record;
    record.name = result.module;
    record.stage = stageKind(result.module).value_or(StageKind::performance);  // a suite step always has one
    record.status = result.status;
    record.mark = stepMark(result.status, result.per_gpu);
    record.metrics = cardMetrics(result.per_gpu, card);
    finished.steps.push_back(std::move(record));
  }

  // A stopped run is written together with the steps it did not reach and gets its PDF, but
  // returns before the conformance reading and the upload.
  if (finished.stopped) {
    Result<Unit> written =
        recorder.writeOperatorStop(final_info, job.inventory, results, card, "stopped by the operator",
                                   stepsNotReached(steps, results, job.cards.size()));
    if (!written) {
      std::fprintf(stderr, "error: %s\n", written.error().context.c_str());
      return;
    }
    finished.run_file = job.run_file;
    readBack(finished, job.run_file, card);
    writePdfReport(job.run_file, state.m_local_only ? std::string() : state.m_server_url);
    recorder.finish(true);
    return;
  }

  Result<Unit> written = recorder.writeInProcess(final_info, job.inventory, results);
  if (!written) {
    std::fprintf(stderr, "error: %s\n", written.error().context.c_str());
    return;
  }
  // Set only after the record was written, so an empty run_file in the event means there is no
  // record to open.
  finished.run_file = job.run_file;
  const json document = readBack(finished, job.run_file, card);
  std::string hash;
  if (document.is_object()) {
    hash = integrityHash(document);
    const int first = job.inventory.gpus.empty() ? -1 : job.inventory.gpus.front().ctx.index;
    readConformanceOf(finished, document, first);
  }
  recorder.finish(true);
  writePdfReport(job.run_file, state.m_local_only ? std::string() : state.m_server_url);
  // With no server address the run ends here, its record and PDF already written.
  if (state.m_server_url.empty()) return;
  const UploadOutcome upload = uploadGuiRun(job.run_file, state.m_server_url, httpPost);
  finished.upload_text = upload.text;
  finished.upload_state = static_cast<int32_t>(upload.state);
  finished.uploaded = upload.state == UploadState::Sent;
  finished.rejected = upload.state == UploadState::Rejected;
  // The links need both a sent record and its hash, since the report address is built from the
  // hash.
  if (!finished.uploaded || hash.empty()) return;
  std::string server = state.m_server_url;
  while (!server.empty() && server.back() == '/') server.pop_back();
  // The trailing slashes were removed above, so "host/" gives "host/run/" and the hash without a
  // double slash.
  finished.report_url = server + "/run/" + hash;
  const std::string model = job.inventory.gpus.empty() ? std::string() : job.inventory.gpus.front().ctx.props.model;
  // Encoding keeps the model within one path segment: "A/B 1" becomes "A%2FB%201".
  if (!model.empty()) finished.model_url = server + "/gpu/" + percentEncode(model);
}

}  // namespace

// The name is passed to profilePlan and also written to the record. A profile without a row gets
// "diagnostic".
const char* profileName(Profile profile) {
  for (const ProfileRow& row : profileRows()) {
    if (row.id == profile) return row.name;
  }
  return "diagnostic";
}

// The peaks restart with each snapshot, so an event carries those since the previous one. Log,
// phase and step-done events share them: whichever comes first takes a peak, and the next does not
// show it again.
void takeLiveSnapshot(GuiRunState& state, GuiEvent& event) {
  std::lock_guard<std::mutex> lock(state.m_mutex);
  event.live_value = state.m_live_value;
  event.live_unit = state.m_live_unit;
  event.live_label = state.m_live_label;
  event.live_count = state.m_live_count;
  event.peaks = state.m_peaks;
  state.m_peaks = LivePeaks();
}

// Pass and Fail settle the mark before the failures are looked at. Only for other statuses does a
// driver, CUDA, timeout or crash failure on a card give Error: a Warning with a timeout is marked
// Error, a Warning with another kind stays Warning.
StepMark stepMark(Status status, const std::vector<GpuModuleResult>& perGpu) {
  if (status == Status::Pass) return StepMark::Passed;
  if (status == Status::Fail) return StepMark::Failed;
  for (const GpuModuleResult& g : perGpu) {
    if (!g.failure) continue;
    const FailureKind kind = g.failure->kind;
    if (kind == FailureKind::driver_error || kind == FailureKind::cuda_error || kind == FailureKind::timeout ||
        kind == FailureKind::crashed) {
      return StepMark::Error;
    }
  }
  return status == Status::Warning ? StepMark::Warning : StepMark::None;
}

// Example: an NVIDIA card with pulse 10, no adaptive plateau, soak sum 300 and load_auto has base
// 10 and extra 330, total 340. Capability "8.9" without HBM adds 18 for 358; "7.5" or "12.0" adds
// 38 for 378. Another vendor's card returns 330.
int32_t expectedHeatSeconds(const RunProfilePlan& plan, const GpuContext& card) {
  const bool nvidia = card.props.vendor == Vendor::NVIDIA;
  int32_t base = nvidia ? plan.pulse_seconds : 0;
  int32_t extra = nvidia ? plan.memory_window_s : 0;
  if (plan.adaptive_plateau) {
    base += 780;
  } else {
    // Replaces the memory window set above instead of adding to it; the window counts only with
    // the adaptive plateau.
    extra = plan.soak_s_sum + 30;
  }
  const int32_t total = base + extra;
  if (!nvidia) return total;
  const auto type = static_cast<VramType>(card.memory.vram_type);
  // The bus width also catches wide-memory cards whose type is not among the four listed.
  const bool hbm = card.props.mem_bus_bits >= 2048 || type == VramType::HBM2 || type == VramType::HBM2e ||
                   type == VramType::HBM3 || type == VramType::HBM3e;
  const auto [major, minor] = capability(card.props.compute_capability);
  // HBM cards leave here and never get the 18 or 38 seconds below; with load_auto, major version 9
  // turns a total of 340 into 400.
  if (hbm) return plan.load_auto && major == 9 ? total + 60 : total;
  if (!plan.load_auto || plan.soak_s_sum < 30) return total;
  const bool turing = major == 7 && minor >= 5;
  return turing || (major == 12 && minor == 0) ? total + 38 : total + 18;
}

void joinWorker(GuiRunState& state) {
  // Joining a thread that was not started or is already joined throws, hence the test.
  if (state.m_worker.joinable()) state.m_worker.join();
}

// The job comes by value, so the thread owns it. Both handlers are needed because an exception
// that leaves a thread function terminates the process; whatever runCheck had filled in by then
// stays in the event.
void guiWorker(GuiRunState& state, GuiCheckJob job) {
  GuiEvent finished;
  finished.kind = GuiEvent::RunFinished;
  try {
    runCheck(state, job, finished);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "error: the check stopped: %s\n", e.what());
    finished.exit_class = 3;
  } catch (...) {
    std::fprintf(stderr, "error: the check stopped\n");
    finished.exit_class = 3;
  }
  pushGuiEvent(state, std::move(finished));
  // Cleared after the push, so whoever sees m_running false can count on the closing event having
  // been queued.
  state.m_running = false;
}

Profile startGuiWorker(GuiRunState& state, std::vector<GpuContext> cards, Inventory inventory, StepModuleFactory factory,
                       Profile profile, ToolIdentity tool, std::string runFile, std::string serverUrl, RunLabels labels,
                       const RunProfilePlan& customPlan, DeviceProbe probe, std::vector<std::string> unsupported) {
  // Waits until the old worker has ended, without asking it to stop. The resets below rely on
  // this, and assigning a new thread over a joinable one would terminate the process.
  joinWorker(state);
  {
    std::lock_guard<std::mutex> lock(state.m_mutex);
    state.m_events.clear();
    state.m_live = LiveTelemetry();
    state.m_live_value = 0;
    state.m_live_unit.clear();
    state.m_live_label.clear();
    state.m_live_count = 0;
    state.m_peaks = LivePeaks();
  }
  // The run number survives the display reset and grows by one, from 4 to 5 for example, so each
  // start has its own.
  const uint64_t run_number = state.display.run_number + 1;
  state.display = RunDisplay();
  state.display.run_number = run_number;
  state.display.phase = 1;
  state.m_pending_label.clear();
  state.m_pending_at_ms = 0;
  state.m_pending_live_count = 0;
  state.m_server_url = std::move(serverUrl);
  state.m_labels = std::move(labels);

  GuiCheckJob job;
  job.plan = profile == Profile::Custom ? customPlan : profilePlan(profileName(profile), 0);
  // Scaling comes before the steps are derived, so the step list and the job use the scaled plan.
  // It needs a card to find the runtime; without one the plan stays as it is.
  if (!cards.empty()) job.work_scaling = applyWorkScale(job.plan, gpuRuntime(cards.front().props.vendor).workScale());
  const std::vector<SuiteStep> steps = availableSteps(suiteModulesFor(job.plan), factory, cards.size());
  state.m_step_count = static_cast<int32_t>(steps.size());
  for (const SuiteStep& step : steps) state.display.step_units.push_back(static_cast<int32_t>(step.stage_kind));
  state.display.adaptive = job.plan.adaptive_plateau != 0;

  // The moves come after the last use of factory and cards above; moving them earlier would leave
  // the step count with emptied objects.
  job.factory = std::move(factory);
  job.cards = std::move(cards);
  job.inventory = std::move(inventory);
  job.tool = std::move(tool);
  job.profile = profile;
  job.run_file = std::move(runFile);
  job.probe = std::move(probe);
  job.unsupported = std::move(unsupported);

  // Both flags are set before the thread exists. A stop left over from the last run would end the
  // new one, and setting m_running afterwards could overwrite the false of a worker that finished
  // quickly.
  state.m_stop = false;
  state.m_running = true;
  try {
    // std::thread copies its arguments, so std::ref is what makes the worker share this state.
    state.m_worker = std::thread(guiWorker, std::ref(state), std::move(job));
  } catch (...) {
    // Without a thread nothing would clear the running state, so it is undone here before the
    // error goes on to the caller.
    state.m_running = false;
    state.display.phase = 0;
    throw;
  }
  return profile;
}

std::string guiRunFolder() {
  std::error_code ec;
  Result<std::string> store = dataDir();
  if (store) {
    const fs::path runs = runsDir(*store);
    fs::create_directories(runs, ec);
    // This check decides, not the result of the creation: a folder that already exists is fine.
    // symlink_status does not follow links, so a link in place of the folder leads to the
    // temporary directory.
    const fs::file_status status = fs::symlink_status(runs, ec);
    if (!ec && fs::is_directory(status)) return runs.string();
  }
  return fs::temp_directory_path(ec).string();
}

std::vector<std::string> guiRunFolders() {
  std::error_code ec;
  // Lists both places guiRunFolder can return, so recovery looks wherever a run may have been
  // written; a new location there has to be added here too. The store's folder is neither created
  // nor checked.
  std::vector<std::string> folders = {fs::temp_directory_path(ec).string()};
  Result<std::string> store = dataDir();
  if (store) folders.push_back(runsDir(*store));
  return folders;
}

}  // namespace xk::gui
