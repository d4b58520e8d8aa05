// The shell window's 56 px top bar (wordmark, card picker, known-fault label, where results go,
// the menu button and the run button) and its 36 px journal bar (the newest journal line and the
// button that opens or closes the journal pane). Both place their own children.
#pragma once

#include "gui/kit/ds_button.h"

#include <FL/Fl_Group.H>

#include <cstdint>
#include <string>

namespace xk::gui {

enum RunButtonState : int32_t { RunIdle = 0, RunRunning = 1, RunStopping = 2, RunFinished = 3 };

struct TopBarModel {
  int32_t marker = 3;  // the Vendor of the card in the picker, 3 when there is none
  std::string pickerLabel;
  std::string pickerDetail;
  bool locked = false;  // a check runs
  std::string storageLabel;
  bool storageLocal = false;  // results stay on this machine
  std::string faultLabel;     // empty: the card carries no known-fault label
  int32_t runState = RunIdle;

  bool operator==(const TopBarModel&) const = default;
};

class TopBar : public Fl_Group {
 public:
  TopBar(int x, int y, int w, int h);
  void update(const TopBarModel& model);
  void resize(int x, int y, int w, int h) override;

  DsButton* picker;
  DsButton* faultLabel;
  DsButton* storage;
  DsButton* more;
  DsButton* run;

 protected:
  void draw() override;

 private:
  void layout();
  int m_wordmarkWidth = 0;
};

class JournalBar : public Fl_Group {
 public:
  JournalBar(int x, int y, int w, int h);
  void setLine(std::string time, std::string text);
  void setExpanded(bool expanded);
  void resize(int x, int y, int w, int h) override;
  const std::string& line() const { return m_line; }

  DsButton* toggle;

 protected:
  void draw() override;

 private:
  void placeToggle();
  std::string m_time;
  std::string m_line;
};

}  // namespace xk::gui
