// The desktop window's controller: the cards, the selection, the upload policy and the run
// settings, driven by the 30 Hz tick. Everything here belongs to the GUI thread.
#pragma once

#include "core/run_profile_plan.h"
#include "gui/kit/bars.h"
#include "gui/model/card_spec.h"
#include "gui/model/idle_sampler.h"
#include "gui/model/result_summary.h"
#include "gui/model/run_progress.h"
#include "gui/model/run_results.h"
#include "gui/model/run_state.h"
#include "hal/inventory/inventory.h"
#include "hal/reference_data.h"
#include "modules/module_registry.h"
#include "net/version_check.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class Fl_Menu_Button;

namespace xk::gui {

class ShellWindow;
class ReadyView;
class RunningView;
class ResultView;
class JournalPane;
class Journal;
class DialogFrame;

using ProbeFactory = std::function<DeviceProbe(Vendor)>;
using StepsFactory = std::function<std::vector<std::string>(Vendor)>;
using CounterFactory = std::function<std::function<int(int)>(Vendor)>;

class GuiController {
 public:
  GuiController();
  ~GuiController();
  GuiController(const GuiController&) = delete;
  GuiController& operator=(const GuiController&) = delete;

  const Inventory* inventory = nullptr;
  std::vector<HostInfo> hostsPerCard;
  VendorModuleFactory moduleFactory;
  ProbeFactory probeFactory;
  StepsFactory unsupportedStepsFactory;
  CounterFactory jpegCounterFactory;
  ToolIdentity build;
  // The results server of this window ("" when uploads are off on the command line or none is set).
  std::string serverUrl;
  bool cliNoUpload = false;  // started with --no-upload
  std::optional<Profile> autostart;
  bool autoclose = false;
  bool autostarted = false;
  ShellWindow* window = nullptr;
  VersionCheck versionCheck;
  bool updateOffered = false;
  ReferenceData reference;
  std::map<int, CardConformance> conformance;
  int32_t selectedCard = 0;
  int32_t shownCard = -1;
  CardSpec cardSpec;
  std::vector<std::string> cardLines;      // the journal's and the picker's: name, then subtitle
  std::vector<std::string> cardNames;      // the picker's columns, one entry per card
  std::vector<std::string> cardSubtitles;
  GuiRunState runState;
  UploadPolicy policy;
  UploadPolicy runPolicy;
  Profile selectedProfile = Profile::Diagnostic;
  Profile runProfile = Profile::Diagnostic;
  bool runActive = false;
  int64_t runStartMs = 0;
  double runSeconds = 0;
  int64_t runEndUnix = 0;
  int64_t stopPressMs = 0;
  DialogFrame* qrDialog = nullptr;
  RunLabels labels;  // carried by every check started afterwards
  RunProfilePlan customRecipe;
  bool customLoaded = false;
  TopBar* topBarWidget = nullptr;
  ReadyView* readyView = nullptr;
  RunningView* runningView = nullptr;
  ResultView* resultView = nullptr;
  JournalBar* journalBar = nullptr;
  JournalPane* journalPane = nullptr;
  std::unique_ptr<Journal> journal;
  Fl_Menu_Button* moreMenu = nullptr;
  bool journalShown = false;
  int32_t journalCard = -1;
  TopBarModel topBar;
  bool topBarSet = false;
  bool dirty = false;
  int64_t readyRefreshedAt = 0;
  // The selected card's idle readings; during a check, the check's.
  IdleSampler sampler;
  // What the running view keeps between ticks of a run.
  RunWatch runWatch;
  // The result view: its model, whether this run's result is in it, the address opened last, the
  // offline submission link of a queued run.
  ResultSummary resultModel;
  bool resultBuilt = false;
  std::string openedReportUrl;
  std::string offlineLink;

  // Re-reads the saved local-only setting and rebuilds the upload policy.
  void refreshUploadPolicy();
  // Starts a check of the selected card with the selected profile.
  int startGuiCheck();
  // Makes the profile the next check's (the custom profile only when its dialog saved a recipe).
  void selectProfile(Profile profile);
  // Empties the known-fault label of the next checks.
  void clearRunLabels();

  // Where results go (runs the settings dialog, then refreshes the policy).
  void openSettingsDialog();
  // The known-fault labels of the next checks.
  void openMarkDialog();
  // Reads the saved custom recipe the first time it is needed.
  void loadCustomRecipeOnce();

  bool busy() const;
};

// The 30 Hz timer: drains the worker's events, chooses the view and hands it its model.
void onGuiTick(void* controller);
inline constexpr double kTickSeconds = 1.0 / 30.0;

TopBarModel fillTopBarStorage(const UploadPolicy& policy);
TopBarModel buildTopBarModel(const GuiController& controller, bool busy, bool stopping, int32_t phase);
// The module factory of one vendor.
StepModuleFactory boundModuleFactory(const VendorModuleFactory& factory, Vendor vendor);
// The run file's name: Unix milliseconds and a per-process counter.
std::string guiRunFileName(int64_t unixMs);
// The window's cards but the selected one (its position), per vendor in the order first met and
// each in the inventory's order: what a check of the selected card leaves out, as its record's host
// block lists them; every one of them can be picked for a check of its own.
std::vector<CardsNotTested> cardsNotSelected(const Inventory& inventory, int32_t selected);

}  // namespace xk::gui
