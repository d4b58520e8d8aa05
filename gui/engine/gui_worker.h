// The desktop's check worker: one check of the selected card on a thread of its own, written,
// reported and uploaded, with everything it has to say queued as GuiEvent records for the GUI
// thread. It never touches a widget.
#pragma once

#include "core/gpu_context.h"
#include "core/run_profile_plan.h"
#include "core/work_scale.h"
#include "gui/model/run_results.h"
#include "gui/model/run_state.h"
#include "hal/inventory/inventory.h"
#include "modules/module_registry.h"

#include <string>
#include <vector>

namespace xk::gui {

// What the worker thread receives.
struct GuiCheckJob {
  StepModuleFactory factory;  // the selected card's vendor bound
  std::vector<GpuContext> cards;  // the one selected card
  Inventory inventory;            // its host facts and its one GpuInfo
  ToolIdentity tool;
  Profile profile = Profile::Diagnostic;
  std::string run_file;  // ends in ".run.cbor"
  RunProfilePlan plan;     // scaled by the card's runtime's work scale, as collect scales its plan
  WorkScaling work_scaling;
  DeviceProbe probe;
  std::vector<std::string> unsupported;
};

// The profile's name ("stress", ...).
const char* profileName(Profile profile);

// Starts a check on the GUI thread: joins the last worker, resets the display to running, takes the
// server and labels and starts the thread. Returns the profile that runs. A thread that cannot be
// created throws the standard library's resource error.
Profile startGuiWorker(GuiRunState& state, std::vector<GpuContext> cards, Inventory inventory, StepModuleFactory factory,
                       Profile profile, ToolIdentity tool, std::string runFile, std::string serverUrl, RunLabels labels,
                       const RunProfilePlan& customPlan, DeviceProbe probe, std::vector<std::string> unsupported);
// The thread body. Every check ends with exactly one run-finished event, also when something threw.
void guiWorker(GuiRunState& state, GuiCheckJob job);
// Joins a finished worker thread.
void joinWorker(GuiRunState& state);

// Copies the live block into the event and clears the peaks.
void takeLiveSnapshot(GuiRunState& state, GuiEvent& event);
// The mark of a finished step: its status, or an error when any card failed hard.
StepMark stepMark(Status status, const std::vector<GpuModuleResult>& perGpu);
// Seconds the load stage is expected to last on the card (the running view's countdown).
int32_t expectedHeatSeconds(const RunProfilePlan& plan, const GpuContext& card);

// The folder of the GUI's run files: the local store's runs folder (created) when it is an ordinary
// folder, else the temporary directory.
std::string guiRunFolder();
// Where interrupted GUI runs may lie: the temporary directory, then the store's runs folder.
std::vector<std::string> guiRunFolders();

}  // namespace xk::gui
