// The running view: the step under way (its number, name and what it checks), the latest activity,
// the time on the step, the card's live readings, the finished steps with their marks and the chip
// diagram with the zones the step loads.
#pragma once

#include "gui/model/card_spec.h"
#include "gui/model/run_state.h"
#include "gui/views/chip_diagram.h"

#include <FL/Fl_Widget.H>

#include <string>
#include <vector>

namespace xk::gui {

struct RunningModel {
  std::string stepLine;  // "step 2 of 5"
  std::string stepName;  // "GEMM"
  std::string stepWhat;
  std::string activity;
  std::string elapsed;  // "01:05 on this step"
  std::string readings;  // "64 °C now · 212 W now"
  std::vector<StepRecord> steps;
  std::string stopping;  // the stopping note, empty while not stopping
  ChipOverlay overlay;
  bool hasSpec = false;
  CardSpec spec;
};

class RunningView : public Fl_Widget {
 public:
  RunningView(int x, int y, int w, int h);
  // Builds the model from the run display.
  void refresh(const RunDisplay& display, int64_t now, bool stopping);
  void setCard(const CardSpec& spec);
  const RunningModel& model() const { return m_model; }
  int handle(int event) override;

 protected:
  void draw() override;

 private:
  RunningModel m_model;
  TipZoneList m_tips;
};

// The colour of a finished step's mark.
int32_t stepMarkColour(StepMark mark);
// "mm:ss" of whole seconds.
std::string minutesSeconds(double seconds);

}  // namespace xk::gui
