// The shell window: the top bar, the three views (ready, running, result), the journal pane over
// the bottom of the views and the journal bar, laid out for any size from 1120 x 720 up.
#pragma once

#include <FL/Enumerations.H>

#include "gui/shell/gui_controller.h"

#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>

#include <optional>
#include <string>
#include <vector>

namespace xk::gui {

class ShellWindow : public Fl_Double_Window {
 public:
  ShellWindow(int w, int h, GuiController* controller);
  void resize(int x, int y, int w, int h) override;
  GuiController* controller() const { return m_controller; }

 protected:
  void draw() override;

 private:
  GuiController* m_controller;
};

// The clickable brand area at the left of the top bar (the top bar paints the wordmark).
class BrandLink : public Fl_Button {
 public:
  BrandLink(int x, int y, int w, int h);
  int handle(int event) override;

 protected:
  void draw() override {}
};

void layoutShell(GuiController& controller);

// Everything runShellWindow needs besides the inventory.
struct ShellSetup {
  std::vector<HostInfo> hostsPerCard;
  VendorModuleFactory moduleFactory;
  ToolIdentity build;
  std::string serverUrl;
  std::optional<Profile> autostart;
  bool autoclose = false;
  ProbeFactory probeFactory;
  StepsFactory unsupportedStepsFactory;
  CounterFactory jpegCounterFactory;
  bool cliNoUpload = false;
};

// Builds the window for the cards, recovers interrupted runs, runs the toolkit's loop and answers
// the exit code: the run's exit class under --autostart with --autoclose, else 0.
int runShellWindow(const Inventory& inventory, ShellSetup setup);

// Toolkit callbacks of the window's buttons (the controller is the user data).
void onRunButton(Fl_Widget* widget, void* controller);
void onCardPicker(Fl_Widget* widget, void* controller);
void onSettingsButton(Fl_Widget* widget, void* controller);
void onLabelButton(Fl_Widget* widget, void* controller);
void onMoreMenu(Fl_Widget* widget, void* controller);
void onJournalToggle(Fl_Widget* widget, void* controller);
// The result view's "All steps": opens the journal, which holds every step's lines of the run;
// an open journal stays open.
void showAllSteps(GuiController& controller);
// The result view's hand-off buttons.
void onOpenPage(Fl_Widget* widget, void* controller);
void onCopyLink(Fl_Widget* widget, void* controller);
void onOpenPdf(Fl_Widget* widget, void* controller);
void onShowInFolder(Fl_Widget* widget, void* controller);
void onShowQr(Fl_Widget* widget, void* controller);
void shellWindowCallback(Fl_Widget* widget, void* controller);

// The More menu's entries for the run phase: labels and action codes (0 open the runs folder, 1 the
// known-fault labels, 2 settings), the divider under the entry before settings.
struct MenuEntry {
  std::string label;
  int action = 0;
  bool divider = false;
};
std::vector<MenuEntry> moreMenuEntries(bool busy, bool resultShown, const RunLabels& labels);
// The card picker's item texts: each card's name padded to the widest name, so that every card's
// subtitle starts in one column, the subtitle shortened with "…" where a line would be wider than
// `width` pixels in the face and size (no name is cut).
std::vector<std::string> pickerLines(const std::vector<std::string>& names, const std::vector<std::string>& subtitles,
                                     Fl_Font font, int size, int width);
// The room a pulldown's item text has in a pulldown `width` wide: the radio mark and the frame
// take the rest.
int pickerTextRoom(int width);
// The More menu's left edge for a button: right-aligned for a 320 px menu, never left of 0.
int moreMenuX(int buttonX, int buttonW);

}  // namespace xk::gui
