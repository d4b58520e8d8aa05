/*
 * Builds a two-column form from the controller's recipe, checks it after each edit and stores the
 * result when the user saves. openCustomCheckDialog creates the widgets and keeps pointers to them
 * in a CustomForm, which the callbacks receive as their data. An edit runs refreshCustomForm: it
 * reads the widgets into plain values, validates them, updates errors and active states, and lays
 * the form out again. saveCustomForm validates once more, puts the recipe on the controller,
 * writes it and hides the frame, after which the opening function can report a failed write.
 */
#include "gui/dialogs/custom_check_dialog.h"

#include "modules/custom_suite.h"
#include "core/texts.h"
#include "gui/shell/gui_controller.h"

#include <FL/Fl.H>
#include <FL/Fl_Input.H>

#include <algorithm>
#include <cstdio>
#include <memory>

namespace xk::gui {
namespace {

constexpr int kControlWidth = 140;

// Like the other helpers here, this relies on the dialog frame being the open FLTK group, which
// the new widget joins. Position 0, 0 holds until layoutCustomForm places it.
DsText* addFormText(int32_t style, const std::string& text, int width) {
  return new DsText(0, 0, width, style, text);
}

DsSelect* addFormSelect(CustomForm* form, std::vector<std::string> options, int selected) {
  auto* select = new DsSelect(0, 0, kControlWidth, inputRowHeight());
  select->setOptions(std::move(options));
  select->value(selected);
  // Attached after the value is set, so that filling in the field cannot start a refresh while
  // later pointers of the form are still null.
  select->callback(refreshCustomForm, form);
  return select;
}

DsCheck* addFormPlainCheck(CustomForm* form, const std::string& label, bool ticked, const std::string& description = {}) {
  auto* check = new DsCheck(0, 0, form->column, label, description);
  check->value(ticked ? 1 : 0);
  check->callback(refreshCustomForm, form);
  return check;
}

DsCheck* addFormCheck(CustomForm* form, const char* key, bool ticked, const std::string& description = {}) {
  return addFormPlainCheck(form, tr(key), ticked, description);
}

DsInput* addFormInput(CustomForm* form, const std::string& text) {
  auto* input = new DsInput(0, 0, kControlWidth, inputRowHeight());
  input->value(text.c_str());
  // Reports each edit as it is typed; an FLTK input otherwise waits until the field is left.
  input->when(FL_WHEN_CHANGED);
  input->callback(refreshCustomForm, form);
  return input;
}

void setActive(Fl_Widget* widget, bool active) {
  if (active) {
    widget->activate();
  } else {
    widget->deactivate();
  }
}

void setErrorText(DsText* text, DsInput* input, const std::string& error) {
  // A refresh comes with each edit, so an unchanged message is not set again. The input is null
  // for an error that belongs to no single field, such as stagesError.
  if (text->text() != error) text->setText(error);
  if (input != nullptr) input->setError(!error.empty());
}

// The load blocks section: the ten block boxes, the precision row and the streams row.
std::vector<Fl_Widget*> blockSection(const CustomForm& f) {
  std::vector<Fl_Widget*> widgets(f.blocks.begin(), f.blocks.end());
  for (Fl_Widget* w : std::initializer_list<Fl_Widget*>{f.precisionLabel, f.precision, f.streamsLabel, f.streams,
                                                         f.streamsError}) {
    widgets.push_back(w);
  }
  return widgets;
}

}  // namespace

CustomFormValues readCustomForm(const CustomForm& f) {
  CustomFormValues v;
  // Same order as openCustomCheckDialog fills f.steps. The two inactive steps between cards sit at
  // indexes 8 and 9 and are not read.
  bool* steps[] = {&v.selftest, &v.silicon, &v.vram, &v.compute, &v.bandwidth, &v.sparsity, &v.raytrace, &v.jpeg};
  for (size_t i = 0; i < 8; ++i) *steps[i] = f.steps[i]->value() != 0;
  v.underLoad = f.underLoad->value() != 0;
  v.lengthText = f.length->value();
  // Holds the index to the three listed units before the cast; a negative one becomes 0, the
  // first.
  v.unit = static_cast<LoadUnit>(std::clamp(f.unit->value(), 0, 2));
  v.maxPower = f.maxPower->value() != 0;
  v.stopEarly = f.stopEarly->value() != 0;
  v.memHeatText = f.memHeat->value();
  v.memoryOnly = f.target->value() == 1;
  v.pulseOn = f.pulseOn->value() != 0;
  v.pulseText = f.pulse->value();
  // Same order as f.blocks is filled: auto, then the nine named blocks. A box added in one place
  // needs its match in the other.
  bool* blocks[] = {&v.blockAuto, &v.blockGemm, &v.blockHbm, &v.blockCompute, &v.blockTensor,
                    &v.blockTensorFp8, &v.blockFp64, &v.blockCopy, &v.blockRt, &v.blockGfx};
  for (size_t i = 0; i < 10; ++i) *blocks[i] = f.blocks[i]->value() != 0;
  v.gemmPrecision = std::max(0, f.precision->value());
  v.streamsText = f.streams->value();
  return v;
}

void refreshCustomForm(Fl_Widget*, void* data) {
  auto& f = *static_cast<CustomForm*>(data);
  const CustomFormValues v = readCustomForm(f);
  setActive(f.length, v.underLoad);
  setActive(f.unit, v.underLoad);
  setActive(f.target, v.underLoad);
  // Power, early stop and memory heat need a run under load with the balanced target. The block
  // boxes below depend on the target alone, so they stay active without a load.
  const bool heat = v.underLoad && !v.memoryOnly;
  setActive(f.maxPower, heat);
  setActive(f.stopEarly, heat);
  setActive(f.memHeat, heat);
  for (DsCheck* block : f.blocks) setActive(block, !v.memoryOnly);
  setActive(f.pulse, v.pulseOn);
  // The plan filled in here is dropped; saveCustomForm is where a validated one reaches the
  // controller.
  RunProfilePlan scratch;
  const CustomCheckErrors e = validateCustomForm(v, f.controller->customRecipe, &scratch);
  setErrorText(f.lengthError, f.length, e.length);
  setErrorText(f.memError, f.memHeat, e.memheat);
  setErrorText(f.pulseError, f.pulse, e.pulse);
  setErrorText(f.streamsError, f.streams, e.streams);
  setErrorText(f.stagesError, nullptr, e.stages);
  // An error in the streams field would be out of sight in a closed section while Save is
  // inactive, so the section is opened. The flag is set first because toggleLoadBlocks applies it
  // and does not flip it.
  if (!e.streams.empty() && !f.blocksToggle->expanded) {
    f.blocksToggle->expanded = true;
    f.blocksToggle->redraw();
    toggleLoadBlocks(f.blocksToggle, &f);
  }
  const std::string split = loadSplitText(v);
  if (f.split->text() != split) f.split->setText(split);
  setActive(f.save, !e.any());
  // Comes last, since the texts set above can change height and move what lies below them.
  layoutCustomForm(f);
}

// Brings the section's widgets in line with the toggle's expanded flag. It serves as the toggle's
// callback and is also called directly, to apply the first state and to open the section on an
// error.
void toggleLoadBlocks(Fl_Widget*, void* data) {
  auto& f = *static_cast<CustomForm*>(data);
  for (Fl_Widget* w : blockSection(f)) {
    if (f.blocksToggle->expanded) {
      w->show();
    } else {
      w->hide();
    }
  }
  layoutCustomForm(f);
}

void layoutCustomForm(CustomForm& f) {
  const int b = f.column;
  const int top = DialogFrame::kHeaderHeight + 24;
  // Left column.
  int y = top;
  // A hidden widget or one of height 0 takes neither its height nor its gap, so it leaves no hole
  // in the column.
  const auto place = [&y](Fl_Widget* w, int x, int gap) {
    if (!w->visible() || w->h() == 0) return;
    y += gap;
    w->position(x, y);
    y += w->h();
  };
  f.stepsHeading->position(24, y);
  y += f.stepsHeading->h();
  for (DsCheck* step : f.steps) place(step, 24, 8);
  place(f.stagesError, 24, 16);
  place(f.recipeError, 24, 16);
  const int leftBottom = y;
  // Right column.
  const int x = b + 48;
  // Both lambdas move this one cursor by reference, so the left column's end had to be saved
  // before it starts again at the top.
  y = top;
  f.loadHeading->position(x, y);
  y += f.loadHeading->h();
  place(f.underLoad, x, 8);
  const auto row = [&](DsText* label, Fl_Widget* control, Fl_Widget* second) {
    if (!control->visible()) return;
    y += 8;
    label->position(x, y);
    if (second != nullptr) {
      // The pair fills the width of a single control: 72 for the field, a gap of 4 and 64 for the
      // unit make 140, so the rows line up at both edges.
      control->resize(x + b - 64 - 4 - 72, y, 72, inputRowHeight());
      second->resize(x + b - 64, y, 64, inputRowHeight());
    } else {
      control->resize(x + b - kControlWidth, y, kControlWidth, inputRowHeight());
    }
    // A label that is taller than the control pushes the next row down instead of running into it.
    y += std::max(label->h(), inputRowHeight());
  };
  row(f.lengthLabel, f.length, f.unit);
  place(f.lengthError, x, 4);
  place(f.maxPower, x, 8);
  place(f.stopEarly, x, 8);
  place(f.nvNote, x, 12);
  row(f.memLabel, f.memHeat, nullptr);
  place(f.memError, x, 4);
  row(f.targetLabel, f.target, nullptr);
  place(f.split, x, 8);
  place(f.pulseOn, x, 8);
  row(f.pulseLabel, f.pulse, nullptr);
  place(f.pulseError, x, 4);
  place(f.blocksToggle, x, 8);
  if (f.blocksToggle->expanded) {
    for (DsCheck* block : f.blocks) place(block, x, 8);
    row(f.precisionLabel, f.precision, nullptr);
    row(f.streamsLabel, f.streams, nullptr);
    place(f.streamsError, x, 4);
  }
  // The footer goes below the longer of the two columns.
  f.frame->layoutFooter(std::max(leftBottom, y));
  f.frame->redraw();
}

void saveCustomForm(Fl_Widget*, void* data) {
  auto& f = *static_cast<CustomForm*>(data);
  RunProfilePlan recipe;
  const CustomCheckErrors e = validateCustomForm(readCustomForm(f), f.controller->customRecipe, &recipe);
  if (e.any()) return;
  f.controller->customRecipe = recipe;
  // Set before the write, so the dialog still answers true when the file cannot be written: the
  // controller already holds the new recipe.
  f.saved = true;
  const Result<Unit> written = saveCustomSuite(recipe);
  if (!written.ok()) f.saveError = written.error().context;
  f.frame->hide();
}

bool openCustomCheckDialog(GuiController& controller) {
  controller.loadCustomRecipeOnce();
  const CustomFormValues v = formFromRecipe(controller.customRecipe);
  // The callbacks keep this object's address, so it must outlive the widgets. It is declared
  // before the frame and therefore destroyed after it, and the dialog's loop ends before this
  // function returns.
  CustomForm f;
  f.controller = &controller;
  auto frame = std::make_unique<DialogFrame>(tr("custom.title"), true);
  f.frame = frame.get();
  // The 72 are three strips of 24: left margin, space between the columns and right margin. A
  // frame of 672 gives columns of 300, the right one from 348 to 648.
  f.column = (frame->w() - 72) / 2;
  // Leaves room for a control of 140 and a gap of 12.
  const int labelWidth = f.column - 152;

  f.stepsHeading = addFormText(DsText::Caps, tr("custom.steps"), f.column);
  const std::pair<const char*, bool> steps[] = {
      {"custom.step.selftest", v.selftest}, {"custom.step.silicon", v.silicon},     {"custom.step.vram", v.vram},
      {"custom.step.compute", v.compute},   {"custom.step.bandwidth", v.bandwidth}, {"custom.step.sparsity", v.sparsity},
      {"custom.step.raytrace", v.raytrace}, {"custom.step.jpeg", v.jpeg}};
  for (const auto& [key, ticked] : steps) f.steps.push_back(addFormCheck(&f, key, ticked));
  // The steps between cards are never part of a custom check; the reason shown is the true one on
  // this machine: too few cards, or that a custom check leaves them out.
  const size_t cards = controller.inventory != nullptr ? controller.inventory->gpus.size() : 0;
  const char* why = cards >= 2 ? "custom.not_custom" : "custom.needs2";
  for (const char* key : {"custom.step.topology", "custom.step.nccl"}) {
    DsCheck* check = addFormCheck(&f, key, false, tr(why));
    check->deactivate();
    // Pushed after the eight real steps, so that those keep the indexes 0 to 7 readCustomForm
    // uses.
    f.steps.push_back(check);
  }
  f.stagesError = addFormText(DsText::Error, "", f.column);
  // The words `collect --profile custom` refuses the saved recipe with; saving replaces it.
  f.recipeError = addFormText(DsText::Error, customSuiteProblem(), f.column);

  f.loadHeading = addFormText(DsText::Caps, tr("custom.load"), f.column);
  f.underLoad = addFormCheck(&f, "custom.burn", v.underLoad);
  f.lengthLabel = addFormText(DsText::Hint, tr("custom.length"), labelWidth);
  f.length = addFormInput(&f, v.lengthText);
  f.unit = addFormSelect(&f, {tr("custom.unit.s"), tr("custom.unit.min"), tr("custom.unit.h")}, 0);
  f.lengthError = addFormText(DsText::Error, "", f.column);
  f.maxPower = addFormCheck(&f, "custom.maxp", v.maxPower, tr("custom.maxp_note"));
  f.stopEarly = addFormCheck(&f, "custom.early", v.stopEarly);
  f.nvNote = new DsText(0, 0, f.column, DsText::Term, tr("custom.nv"), tr("custom.nv_note"));
  f.memLabel = addFormText(DsText::Hint, tr("custom.mem"), labelWidth);
  f.memHeat = addFormInput(&f, v.memHeatText);
  f.memError = addFormText(DsText::Error, "", f.column);
  f.targetLabel = addFormText(DsText::Hint, tr("custom.target"), labelWidth);
  f.target = addFormSelect(&f, {tr("custom.target.balanced"), tr("custom.target.memory")}, v.memoryOnly ? 1 : 0);
  f.split = addFormText(DsText::BoxedNote, "", f.column);
  f.pulseOn = addFormCheck(&f, "custom.pulse_on", v.pulseOn);
  f.pulseLabel = addFormText(DsText::Hint, tr("custom.pulse_len"), labelWidth);
  f.pulse = addFormInput(&f, v.pulseText);
  f.pulseError = addFormText(DsText::Error, "", f.column);
  f.blocksToggle = new DsDisclosure(0, 0, f.column, std::string(tr("custom.blocks")) + " \xC2\xB7 " + tr("custom.blocks_auto"));
  f.blocksToggle->callback(toggleLoadBlocks, &f);
  f.blocks.push_back(addFormCheck(&f, "custom.auto", v.blockAuto));
  const std::pair<const char*, bool> blocks[] = {
      {"gemm", v.blockGemm}, {"hbm", v.blockHbm},   {"compute (FP32)", v.blockCompute}, {"tensor (FP16)", v.blockTensor},
      {"tensor_fp8", v.blockTensorFp8}, {"fp64", v.blockFp64}, {"copy", v.blockCopy}, {"rt", v.blockRt},
      {"gfx (raster/ROP/TMU)", v.blockGfx}};
  for (const auto& [label, ticked] : blocks) f.blocks.push_back(addFormPlainCheck(&f, label, ticked));
  f.precisionLabel = addFormText(DsText::Hint, tr("custom.gemmprec"), labelWidth);
  // The recipe's precision is an index into this list, so the order is part of its meaning: 3 is
  // FP8.
  f.precision = addFormSelect(&f, {"TF32", "FP16", "BF16", "FP8", "NVFP4"}, v.gemmPrecision);
  f.streamsLabel = addFormText(DsText::Hint, tr("custom.gemmstreams"), labelWidth);
  f.streams = addFormInput(&f, v.streamsText);
  f.streamsError = addFormText(DsText::Error, "", f.column);
  toggleLoadBlocks(f.blocksToggle, &f);

  DialogButton cancel;
  cancel.label = tr("custom.cancel");
  frame->addButton(cancel)->callback(hideWindowCallback);
  DialogButton save;
  save.label = tr("custom.save");
  save.primary = true;
  f.save = frame->addButton(save);
  f.save->callback(saveCustomForm, &f);
  frame->end();
  // Has to wait until the Save button exists, because the refresh sets its state. It also gives
  // the form its first validation and a layout with the buttons in place.
  refreshCustomForm(nullptr, &f);
  frame->runModal();
  if (!f.saveError.empty()) {
    // The recipe still serves this window; say that it was not kept. Shown once the form's own
    // loop has ended, not from within it.
    char text[1024];
    // A message longer than the buffer is cut at 1023 bytes.
    std::snprintf(text, sizeof text, tr("custom.save_failed"), f.saveError.c_str());
    infoDialog(tr("custom.title"), text);
  }
  return f.saved;
}

}  // namespace xk::gui
