#include "gui/shell/gui_controller.h"

#include "core/suite_plan.h"

namespace xk::gui {

void GuiController::refreshUploadPolicy() { policy = uploadPolicy(cliNoUpload, savedLocalOnly(), serverUrl); }

void GuiController::loadCustomRecipeOnce() {
  if (customLoaded) return;
  customRecipe = profilePlan("custom", 0);
  customLoaded = true;
}

}  // namespace xk::gui
