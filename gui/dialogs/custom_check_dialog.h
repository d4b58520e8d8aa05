// The custom profile's recipe composed in a dialog: steps, run under load, memory heat, the load
// target, power pulses and the load blocks with their matrix settings. Every change re-validates
// at once; Save stays inactive while anything is invalid.
#pragma once

#include "gui/kit/dialog.h"
#include "gui/kit/form_widgets.h"
#include "gui/model/custom_form.h"

#include <string>
#include <vector>

namespace xk::gui {

class GuiController;

struct CustomForm {
  GuiController* controller = nullptr;
  DialogFrame* frame = nullptr;
  bool saved = false;
  std::string saveError;  // why the saved recipe could not be written; empty when it was
  int column = 0;  // column width
  std::vector<DsCheck*> steps;  // the eight steps, then interconnect and data exchange
  DsText* stepsHeading = nullptr;
  DsText* stagesError = nullptr;
  DsText* recipeError = nullptr;  // why the saved recipe cannot be run as saved; empty when it can
  DsText* loadHeading = nullptr;
  DsCheck* underLoad = nullptr;
  DsText* lengthLabel = nullptr;
  DsInput* length = nullptr;
  DsSelect* unit = nullptr;
  DsText* lengthError = nullptr;
  DsCheck* maxPower = nullptr;
  DsCheck* stopEarly = nullptr;
  DsText* nvNote = nullptr;
  DsText* memLabel = nullptr;
  DsInput* memHeat = nullptr;
  DsText* memError = nullptr;
  DsText* targetLabel = nullptr;
  DsSelect* target = nullptr;
  DsText* split = nullptr;
  DsCheck* pulseOn = nullptr;
  DsText* pulseLabel = nullptr;
  DsInput* pulse = nullptr;
  DsText* pulseError = nullptr;
  DsDisclosure* blocksToggle = nullptr;
  std::vector<DsCheck*> blocks;  // auto, gemm, hbm, compute, tensor, tensor_fp8, fp64, copy, rt, gfx
  DsText* precisionLabel = nullptr;
  DsSelect* precision = nullptr;
  DsText* streamsLabel = nullptr;
  DsInput* streams = nullptr;
  DsText* streamsError = nullptr;
  DsButton* save = nullptr;
};

CustomFormValues readCustomForm(const CustomForm& form);
void refreshCustomForm(Fl_Widget* widget, void* form);
void layoutCustomForm(CustomForm& form);
void toggleLoadBlocks(Fl_Widget* widget, void* form);
void saveCustomForm(Fl_Widget* widget, void* form);
// Runs the dialog on the controller's recipe; true when it was saved. A recipe whose file could not
// be written still serves this window: a notice with the store's error follows the dialog.
bool openCustomCheckDialog(GuiController& controller);

}  // namespace xk::gui
