// The desktop window's controller: the cards, the selection, the upload policy and the run
// settings, driven by the 30 Hz tick. Everything here belongs to the GUI thread.
#pragma once

#include "core/run_profile_plan.h"
#include "gui/model/run_state.h"

#include <string>

namespace xk::gui {

class GuiController {
 public:
  // The results server of this window ("" when uploads are off on the command line or none is set).
  std::string serverUrl;
  bool cliNoUpload = false;  // started with --no-upload
  UploadPolicy policy;
  RunLabels labels;  // carried by every check started afterwards
  RunProfilePlan customRecipe;
  bool customLoaded = false;
  bool dirty = false;

  // Re-reads the saved local-only setting and rebuilds the upload policy.
  void refreshUploadPolicy();

  // Where results go (runs the settings dialog, then refreshes the policy).
  void openSettingsDialog();
  // The known-fault labels of the next checks.
  void openMarkDialog();
  // Reads the saved custom recipe the first time it is needed.
  void loadCustomRecipeOnce();
};

}  // namespace xk::gui
