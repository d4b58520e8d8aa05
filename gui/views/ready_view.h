// The ready view: the selected card (name, subtitle, the known-fault notice with its "Clear" link,
// its facts beside its idle readings, and its chip diagram) in a scrolling column on the left, and
// the choice of the next check's profile on the right. It draws the CardSummary the controller
// hands it and reports two actions back: a profile was picked, the known-fault label is cleared.
#pragma once

#include "gui/model/card_spec.h"
#include "gui/model/card_summary.h"
#include "gui/views/chip_diagram.h"

#include <FL/Fl_Button.H>
#include <FL/Fl_Group.H>
#include <FL/Fl_Widget.H>

#include <functional>
#include <string>
#include <vector>

namespace xk::gui {

class GuiController;
class ScrollColumn;

class ReadyMain : public Fl_Widget {
 public:
  ReadyMain(int x, int y, int w, int h);
  const CardSummary* summary = nullptr;
  const CardSpec* spec = nullptr;
  std::function<void()> onClear;
  // The "Clear" link (w 0 when no link is shown).
  int linkX = 0, linkY = 0, linkW = 0, linkH = 0;
  // Where the resting board power's chart is drawn, under the readings (w 0 without one).
  struct Box {
    int x = 0, y = 0, w = 0, h = 0;
  };
  Box chartBox;
  // The height the content needs (draws nothing).
  int measure();
  int handle(int event) override;

 protected:
  void draw() override;

 private:
  int layout(bool draw);
  bool onLink() const;
  TipZoneList m_tips;
};

class ProfileOption : public Fl_Button {
 public:
  ProfileOption(int x, int y, int w, int h);
  const ProfileChoice* choice = nullptr;
  bool hover = false;
  int measure(int width);
  int handle(int event) override;

 protected:
  void draw() override;

 private:
  int layout(bool draw);
};

class ReadyView : public Fl_Group {
 public:
  ReadyView(int x, int y, int w, int h);
  void resize(int x, int y, int w, int h) override;
  std::function<void(Profile)> onSelect;
  void setOnClear(std::function<void()> action);
  ProfileOption* option(int i) { return m_options[i]; }
  ReadyMain* main() { return m_main; }
  const CardSummary& summary() const { return m_summary; }

 protected:
  void draw() override;

 private:
  friend void applyCardSummary(ReadyView& view, CardSummary summary, CardSpec spec);
  void placeSide();
  CardSummary m_summary;
  CardSpec m_spec;
  bool m_hasSpec = false;
  ScrollColumn* m_column;
  ReadyMain* m_main;
  Fl_Group* m_side;
  ProfileOption* m_options[4];
};

// Hands the view its model and the card's spec, relayouts and redraws.
void applyCardSummary(ReadyView& view, CardSummary summary, CardSpec spec);

// Rebuilds the ready view's model from the controller (at most once a second unless dirty).
void refreshReadyView(GuiController& controller, int64_t now);

}  // namespace xk::gui
