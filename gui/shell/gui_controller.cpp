#include "gui/shell/gui_controller.h"

namespace xk::gui {

void GuiController::refreshUploadPolicy() { policy = uploadPolicy(cliNoUpload, savedLocalOnly(), serverUrl); }

}  // namespace xk::gui
