/*
 * Runs the window from one repeating timer tick. A tick first drains the worker's events into the
 * run display, then brings the rest into line with it: the selected card's spec and sampler, the
 * end of a run, the journal, the top bar and the one view that fits the state. startGuiCheck goes
 * the other way: it copies the selected card, its host, the labels and the recipe and hands them
 * to the worker. A change of selection is found by comparing selectedCard with the index last
 * handled, not through a call from whoever changed it.
 */
#include "gui/shell/gui_controller.h"

#include "core/texts.h"
#include "gui/dialogs/custom_check_dialog.h"
#include "gui/dialogs/settings_dialog.h"
#include "gui/dialogs/update_dialog.h"
#include "gui/engine/gui_worker.h"
#include "gui/engine/live_log.h"
#include "gui/kit/dialog.h"
#include "gui/model/spec_sheet.h"
#include "gui/shell/journal_pane.h"
#include "gui/shell/shell_window.h"
#include "gui/views/ready_view.h"
#include "gui/views/result_view.h"
#include "gui/views/running_view.h"
#include "modules/suite_plan.h"

#include <FL/Fl.H>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>

namespace xk::gui {

GuiController::GuiController() : journal(std::make_unique<Journal>()) {}

// The stop flag goes up first, so a worker that still runs is asked to end. The view, bar and
// window pointers are not owned here and are left alone; qrDialog is owned, and deleting it while
// null does nothing.
GuiController::~GuiController() {
  runState.m_stop = true;
  sampler.stop();  // before the cards' telemetry goes
  delete qrDialog;
}

void GuiController::refreshUploadPolicy() { policy = uploadPolicy(cliNoUpload, savedLocalOnly(), serverUrl); }

// Loads once at most, so a recipe changed in memory later is not overwritten by the saved one.
void GuiController::loadCustomRecipeOnce() {
  if (customLoaded) return;
  customRecipe = profilePlan("custom", 0);
  customLoaded = true;
}

// Both tests count: the worker may have cleared its flag while the display, which a tick brings up
// to date, is still in phase 1.
bool GuiController::busy() const { return runState.m_running.load() || runState.display.phase == 1; }

void GuiController::selectProfile(Profile profile) {
  if (profile == Profile::Custom && !openCustomCheckDialog(*this)) return;
  selectedProfile = profile;
  dirty = true;
}

void GuiController::clearRunLabels() {
  labels = RunLabels();
  dirty = true;
}

// The factory is captured by value, so the result can outlive the argument. An empty factory is no
// error here: each step then gets a null module.
StepModuleFactory boundModuleFactory(const VendorModuleFactory& factory, Vendor vendor) {
  return [factory, vendor](const std::string& step) -> std::unique_ptr<ITestModule> {
    return factory ? factory(step, vendor) : nullptr;
  };
}

// The counter separates names made in the same millisecond: for 1700000000000 the first call's
// name ends in 1700000000000-0.run.cbor and the next one's in 1700000000000-1.run.cbor. Being
// atomic, it gives calls from several threads different numbers.
std::string guiRunFileName(int64_t unixMs) {
  static std::atomic<unsigned> counter{0};
  char name[96];
  std::snprintf(name, sizeof name, "quenvale-gui-%lld-%u.run.cbor", static_cast<long long>(unixMs), counter++);
  return name;
}

int GuiController::startGuiCheck() {
  if (inventory == nullptr || selectedCard < 0 || selectedCard >= static_cast<int32_t>(inventory->gpus.size())) return 0;
  refreshUploadPolicy();
  // The run's own copy: the top bar shows runPolicy while busy, so a settings change during the
  // check does not relabel it.
  runPolicy = policy;
  runState.m_local_only = policy.local_only;
  const GpuInfo& card = inventory->gpus[static_cast<size_t>(selectedCard)];
  // The worker gets an inventory of this one card; the others appear only as model names in
  // cards_not_tested. A card without its own entry in hostsPerCard uses the shared host.
  Inventory one;
  one.host = static_cast<size_t>(selectedCard) < hostsPerCard.size() ? hostsPerCard[static_cast<size_t>(selectedCard)]
                                                                      : inventory->host;
  one.gpus.push_back(card);
  std::vector<GpuContext> cards = {card.ctx};
  const Vendor vendor = card.ctx.props.vendor;
  one.host.cards_not_tested = cardsNotSelected(*inventory, selectedCard);
  DeviceProbe probe = probeFactory ? probeFactory(vendor) : DeviceProbe();
  // Has to come before the recipe is copied from customRecipe below, or a first custom check would
  // start with a default plan.
  if (selectedProfile == Profile::Custom) loadCustomRecipeOnce();
  const int64_t now = unixNowMs();
  const std::string runFile = (std::filesystem::path(guiRunFolder()) / guiRunFileName(now)).string();
  // Paused before it is cleared, so that idle readings do not mix with the check's; the tick then
  // keeps m_paused equal to busy().
  sampler.m_paused = true;
  sampler.clear();
  runWatch = startRunWatch(now);
  resultBuilt = false;
  stopPressMs = 0;
  runStartMs = now;
  runActive = true;
  std::vector<std::string> unsupported = unsupportedStepsFactory ? unsupportedStepsFactory(vendor)
                                                                 : std::vector<std::string>();
  const RunProfilePlan recipe = selectedProfile == Profile::Custom ? customRecipe : RunProfilePlan();
  runProfile = startGuiWorker(runState, std::move(cards), std::move(one), boundModuleFactory(moduleFactory, vendor),
                              selectedProfile, build, runFile, policy.server_url, labels, recipe, std::move(probe),
                              std::move(unsupported));
  // startGuiWorker returns the profile of the run, and the selection follows in case it differs.
  selectedProfile = runProfile;
  dirty = true;
  return 0;
}

std::vector<CardsNotTested> cardsNotSelected(const Inventory& inventory, int32_t selected) {
  std::vector<CardsNotTested> out;
  for (size_t i = 0; i < inventory.gpus.size(); ++i) {
    if (static_cast<int32_t>(i) == selected) continue;
    const GpuInfo& card = inventory.gpus[i];
    const Vendor vendor = card.ctx.props.vendor;
    auto group = std::find_if(out.begin(), out.end(), [vendor](const CardsNotTested& c) { return c.vendor == vendor; });
    if (group == out.end()) group = out.insert(out.end(), CardsNotTested{vendor, {}});
    group->models.push_back(card.ctx.props.model);
  }
  return out;
}

TopBarModel fillTopBarStorage(const UploadPolicy& policy) {
  TopBarModel model;
  if (!policy.server_url.empty()) {
    char text[512];
    // The translated text is itself the format, so it needs exactly one %s for the host. A longer
    // result is cut to 511 bytes.
    std::snprintf(text, sizeof text, tr("gui.top.results_sent"), hostPart(policy.server_url).c_str());
    model.storageLabel = text;
  } else {
    model.storageLabel = tr("gui.top.results_local");
  }
  model.storageLocal = policy.server_url.empty();
  return model;
}

TopBarModel buildTopBarModel(const GuiController& c, bool busy, bool stopping, int32_t phase) {
  TopBarModel model = fillTopBarStorage(busy ? c.runPolicy : c.policy);
  if (c.inventory != nullptr && c.selectedCard >= 0 && c.selectedCard < static_cast<int32_t>(c.inventory->gpus.size())) {
    const DeviceProps& props = c.inventory->gpus[static_cast<size_t>(c.selectedCard)].ctx.props;
    model.marker = static_cast<int32_t>(props.vendor);
    model.pickerLabel = cardDisplayName(props);
    model.pickerDetail = cardSubtitle(props, c.cardSpec);
  }
  if (!c.labels.fault_labels.empty()) {
    std::string joined;
    for (const std::string& label : c.labels.fault_labels) joined += (joined.empty() ? "" : ", ") + label;
    model.faultLabel = joined;
  }
  model.locked = busy;
  // Stopping is tested first because it is a busy state too; phase 2 counts only when nothing
  // runs.
  model.runState = stopping ? RunStopping : busy ? RunRunning : phase == 2 ? RunFinished : RunIdle;
  return model;
}

namespace {

// "Card under test: <model> | <label> <value> | ..." for the selected card.
void announceCard(GuiController& c) {
  // Needs a set inventory, a valid selectedCard and a cardSpec already rebuilt for that card,
  // which is why the tick rebuilds the spec before it calls this.
  const GpuInfo& card = c.inventory->gpus[static_cast<size_t>(c.selectedCard)];
  const HostInfo& host = static_cast<size_t>(c.selectedCard) < c.hostsPerCard.size()
                             ? c.hostsPerCard[static_cast<size_t>(c.selectedCard)]
                             : c.inventory->host;
  std::optional<CardConformance> conformance;
  const auto found = c.conformance.find(c.selectedCard);
  if (found != c.conformance.end()) conformance = found->second;
  c.journal->appendLine(specSheetLine(card.ctx.props.model, specSheetRows(card, host, c.cardSpec, conformance)), 2);
}

void showOnly(Fl_Widget* chosen, std::initializer_list<Fl_Widget*> views) {
  for (Fl_Widget* view : views) {
    if (view == nullptr) continue;
    if (view == chosen) {
      if (!view->visible()) view->show();
    } else if (view->visible()) {
      view->hide();
    }
  }
}

}  // namespace

void onGuiTick(void* data) {
  auto& c = *static_cast<GuiController*>(data);
  const int64_t now = unixNowMs();
  drainGuiEvents(c.runState);
  RunDisplay& display = c.runState.display;

  // The timer is re-armed first: a dialog opened below runs its own loop, and the tick goes on in it.
  const bool closing = c.autoclose && c.autostarted && display.phase == 2 && !c.runState.m_running.load();
  if (!closing) Fl::repeat_timeout(kTickSeconds, onGuiTick, data);

  if (!c.updateOffered && !c.busy() && !(c.autoclose && c.autostarted)) {
    UpdateOffer offer;
    if (c.versionCheck.takeOffer(offer)) {
      // Set before the dialog opens, because ticks go on inside its loop and must not come here
      // again.
      c.updateOffered = true;
      showUpdateDialog(offer, c.build.version);
    }
  }
  // shownCard and journalCard start at -1, so the first tick with an inventory treats the initial
  // card as a change.
  if (c.inventory != nullptr && c.selectedCard != c.shownCard) {
    c.cardSpec = buildCardSpec(c.inventory->gpus[static_cast<size_t>(c.selectedCard)], c.reference,
                               c.jpegCounterFactory ? CodecProbe(c.jpegCounterFactory) : CodecProbe());
    c.shownCard = c.selectedCard;
    c.sampler.attach(c.inventory->gpus[static_cast<size_t>(c.selectedCard)].ctx.telemetry);
    c.dirty = true;
  }
  if (c.inventory != nullptr && c.selectedCard != c.journalCard) {
    c.journalCard = c.selectedCard;
    announceCard(c);
  }
  const bool busy = c.busy();
  const bool stopping = busy && c.runState.m_stop.load();
  c.sampler.m_paused = busy;
  if (busy) c.sampler.postLive(display.live);
  // Taken once per run, on the first tick that finds it no longer busy. The end time is this
  // tick's: a start at 1000000 and a now of 1090500 give 90.5 seconds.
  if (c.runActive && !busy) {
    c.runActive = false;
    c.runSeconds = static_cast<double>(now - c.runStartMs) / 1000.0;
    c.runEndUnix = now / 1000;
    if (display.conformance_gpu >= 0) {
      c.conformance[display.conformance_gpu] = {static_cast<Conformance>(display.conformance), display.verdict_capped};
      c.dirty = true;
    }
  }
  c.journal->feedFromRun(display);
  // Placed after the journal took the run's last lines. The timer was not re-armed, so this tick
  // is the last.
  if (closing) {
    if (c.window != nullptr) c.window->hide();
    return;
  }
  const TopBarModel model = buildTopBarModel(c, busy, stopping, display.phase);
  if (c.topBarWidget != nullptr && (!c.topBarSet || !(model == c.topBar))) {
    c.topBarWidget->update(model);
    c.topBar = model;
    c.topBarSet = true;
  }
  Fl_Widget* chosen = busy                 ? static_cast<Fl_Widget*>(c.runningView)
                      : display.phase == 2 ? static_cast<Fl_Widget*>(c.resultView)
                                           : static_cast<Fl_Widget*>(c.readyView);
  showOnly(chosen, {c.readyView, c.runningView, c.resultView});
  if (chosen == c.readyView && c.readyView != nullptr) {
    refreshReadyView(c, now);
  } else if (chosen == c.runningView && c.runningView != nullptr) {
    refreshRunningView(c, display, now, stopping);
  } else if (chosen == c.resultView && c.resultView != nullptr) {
    refreshResultView(c);
  }
}

}  // namespace xk::gui
