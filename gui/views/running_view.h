// The running view: a header with the stage strip, the current step and activity and the countdown
// or elapsed time over a thin progress bar; an amber notice when a step has been silent too long;
// then the chip diagram with the zones under load beside a column of live readings with sparklines.
// It draws the models the controller hands it on every tick.
#pragma once

#include "gui/model/card_spec.h"
#include "gui/model/run_progress.h"
#include "gui/model/run_state.h"
#include "gui/views/chip_diagram.h"

#include <FL/Fl_Widget.H>

#include <set>
#include <string>
#include <vector>

namespace xk::gui {

class GuiController;

class RunningView : public Fl_Widget {
 public:
  RunningView(int x, int y, int w, int h);
  int handle(int event) override;

  RunProgress progress;
  LiveReadings readings;
  CardSpec spec;
  std::set<ChipZone> passed_zones;
  // The chip diagram's zones as last drawn.
  const TipZoneList& tips() const { return m_tips; }

 protected:
  void draw() override;

 private:
  int drawHeader(int X, int Y, int W);
  int drawStuck(int X, int top, int W);
  void drawReadings(int X, int t, int W, int H);
  TipZoneList m_tips;
};

void applyRunProgress(RunningView& view, RunProgress progress, LiveReadings readings, CardSpec spec,
                      std::set<ChipZone> passed);
// The chip overlay of the running view: a step that has found errors has its zones failed and the
// legend's footer counts them.
ChipOverlay runningOverlay(const RunProgress& progress, const std::set<ChipZone>& passed);
// A series' sparkline in the box; nothing with fewer than two samples.
void drawSparkline(const std::vector<float>& series, int bx, int by, int bw, int bh);
// Each tick while the view is shown: the controller's run facts, the models, the view.
void refreshRunningView(GuiController& controller, const RunDisplay& display, int64_t now, bool stopRequested);

// The colour of a finished step's mark.
int32_t stepMarkColour(StepMark mark);
// "mm:ss" of whole seconds.
std::string minutesSeconds(double seconds);

}  // namespace xk::gui
