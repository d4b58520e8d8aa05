/*
 * Lets the user edit the controller's run labels in a modal dialog. openMarkDialog fills the
 * inputs from the labels, each button records its answer and hides the window, and the labels
 * change only after the loop has ended. Fault classes are joined with commas for display and split
 * again on save.
 */
#include "gui/dialogs/mark_dialog.h"

#include "core/texts.h"
#include "gui/kit/dialog.h"
#include "gui/shell/gui_controller.h"

#include <FL/Fl_Group.H>

#include <algorithm>
#include <memory>

namespace xk::gui {
namespace {

constexpr int kLeft = 24;
constexpr int kLabelWidth = 120;

// The form's width in the dialog being built (the open group).
int formWidth() { return Fl_Group::current() != nullptr ? Fl_Group::current()->w() - 48 : 600 - 48; }

}  // namespace

std::vector<std::string> splitFaultClasses(const std::string& text) {
  std::vector<std::string> classes;
  std::string current;
  for (char c : text) {
    if (c == '\t' || c == '\n' || c == ' ' || c == ',') {
      if (!current.empty()) classes.push_back(std::move(current));
      // A moved-from string has no specified content, so it is emptied before the next piece.
      current.clear();
    } else {
      current += c;
    }
  }
  if (!current.empty()) classes.push_back(std::move(current));
  return classes;
}

DsInput* addLabeledInput(const char* labelKey, const std::string& initial, int* y) {
  auto* label = new DsText(kLeft, *y, kLabelWidth, DsText::Hint, tr(labelKey));
  // The 132 are the label's 120 and the gap of 12. In a dialog of 600 the input starts at 156, is
  // 420 wide and ends at the margin, 576.
  auto* input = new DsInput(kLeft + kLabelWidth + 12, *y, formWidth() - 132, 30);
  input->value(initial.c_str());
  *y += std::max(label->h(), input->h()) + 8;
  return input;
}

void GuiController::openMarkDialog() {
  std::string classes;
  for (const std::string& label : labels.fault_labels) classes += (classes.empty() ? "" : ", ") + label;
  auto frame = std::make_unique<DialogFrame>(tr("mark.title"), false);
  int y = DialogFrame::kHeaderHeight + 24;
  auto* hint = new DsText(kLeft, y, formWidth(), DsText::Small, tr("mark.hint"));
  y += hint->h() + 16;
  DsInput* classesInput = addLabeledInput("mark.classes", classes, &y);
  DsInput* noteInput = addLabeledInput("mark.note", labels.note, &y);
  DsInput* specimenInput = addLabeledInput("mark.specimen", labels.specimen_id, &y);
  // Stays 0, which changes nothing, if the window closes without one of the buttons.
  int answer = 0;
  struct Choice {
    int* answer;
    int value;
  };
  Choice clearChoice{&answer, 2}, cancelChoice{&answer, 0}, saveChoice{&answer, 1};
  const auto choose = [](Fl_Widget* widget, void* data) {
    auto* choice = static_cast<Choice*>(data);
    *choice->answer = choice->value;
    if (Fl_Window* window = widget->window()) window->hide();
  };
  DialogButton clear;
  clear.label = tr("mark.clear");
  clear.alignLeft = true;
  frame->addButton(clear)->callback(choose, &clearChoice);
  DialogButton cancel;
  cancel.label = tr("picker.cancel");
  frame->addButton(cancel)->callback(choose, &cancelChoice);
  DialogButton save;
  save.label = tr("custom.save");
  save.primary = true;
  frame->addButton(save)->callback(choose, &saveChoice);
  frame->end();
  // Takes back the gap of 8 that addLabeledInput left below the last row.
  frame->layoutFooter(y - 8);
  frame->runModal();
  if (answer == 2) {
    // Clear resets the labels whatever the inputs hold.
    labels = RunLabels{};
  } else if (answer == 1) {
    // The inputs can still be read here, since the frame that owns them lives until the function
    // returns.
    labels.fault_labels = splitFaultClasses(classesInput->value());
    labels.note = noteInput->value();
    labels.specimen_id = specimenInput->value();
  }
}

}  // namespace xk::gui
