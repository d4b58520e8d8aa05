// The ready view: the selected card (name, subtitle, its facts and its chip diagram) on the left and
// the choice of the next check's profile on the right. It draws what the controller hands it and
// reports the profile picked back.
#pragma once

#include "gui/model/card_spec.h"
#include "gui/model/run_state.h"
#include "gui/model/spec_sheet.h"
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

struct ReadyModel {
  int32_t vendor = 3;
  std::string title;
  std::string subtitle;
  std::string faultHead;  // empty: no known-fault notice
  std::vector<SpecRow> specRows;
  Profile selected = Profile::Diagnostic;
  bool hasSpec = false;
  CardSpec spec;
};

class ReadyMain : public Fl_Widget {
 public:
  ReadyMain(int x, int y, int w, int h);
  const ReadyModel* model = nullptr;
  // The height the content needs (draws nothing).
  int measure();
  int handle(int event) override;

 protected:
  void draw() override;

 private:
  int layout(bool draw);
  TipZoneList m_tips;
};

class ProfileOption : public Fl_Button {
 public:
  ProfileOption(int x, int y, int w, int h, Profile id);
  Profile id;
  bool selected = false;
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
  void apply(ReadyModel model);
  void resize(int x, int y, int w, int h) override;
  std::function<void(Profile)> onSelect;
  ProfileOption* option(int i) { return m_options[i]; }
  const ReadyModel& model() const { return m_model; }

 protected:
  void draw() override;

 private:
  void placeSide();
  ReadyModel m_model;
  ScrollColumn* m_column;
  ReadyMain* m_main;
  Fl_Group* m_side;
  ProfileOption* m_options[4];
};

// Rebuilds the ready view's model from the controller (at most once a second unless dirty).
void refreshReadyView(GuiController& controller, int64_t now);

}  // namespace xk::gui
