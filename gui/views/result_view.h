// The result view: on the left, in a scrolling column, the finished check's verdict word with its
// glyph, the summary sentences, the tiles measured under load, the notes and the stages; on the
// right, the hand-off card with the chip diagram of what was checked.
#pragma once

#include "gui/model/card_spec.h"
#include "gui/model/result_summary.h"
#include "gui/views/hand_off_card.h"
#include "net/qr_matrix.h"

#include <FL/Fl_Group.H>
#include <FL/Fl_Widget.H>

#include <functional>
#include <string>
#include <vector>

namespace xk::gui {

class GuiController;
class ScrollColumn;

// Where the stage row puts a stage and the arrow before it (arrowX < 0 for the first stage).
struct StagePlace {
  int x = 0;
  int row = 0;  // 0 for the first line of the row
  int arrowX = -1;
};
// The stages of widths `items` laid out in a row from X, W wide, that wraps when a stage and its
// arrow no longer fit. In a right-to-left language each line runs from the right edge: every
// place mirrored, so the first stage stands at the right and the arrows point left.
std::vector<StagePlace> placeStages(const std::vector<int>& items, int arrowWidth, int X, int W, bool rightToLeft);
// "→", or "←" in a right-to-left language: the way the stages read.
const char* stageArrow(bool rightToLeft);

class ResultMain : public Fl_Widget {
 public:
  ResultMain(int x, int y, int w, int h);
  const ResultSummary* summary = nullptr;
  // Called when "All steps" is pressed: the shell shows the journal, where every step of the run
  // has its lines.
  std::function<void()> onAllSteps;
  // Measures, and when drawing also draws, the column; its height. Places the "All steps" link.
  int layoutResultMain(bool draw);
  // Where the "All steps" link lies (w 0 before the first layout).
  struct LinkBox {
    int x = 0, y = 0, w = 0, h = 0;
  };
  const LinkBox& allStepsBox() const { return m_all_steps; }

 protected:
  void draw() override;
  // A press on the link calls onAllSteps; the pointer over it is the hand.
  int handle(int event) override;

 private:
  LinkBox m_all_steps;
};

class ResultView : public Fl_Group {
 public:
  ResultView(int x, int y, int w, int h);
  void setResult(ResultSummary summary, CardSpec spec, QrMatrix qr);
  void resize(int x, int y, int w, int h) override;
  const ResultSummary& summary() const { return m_summary; }
  ResultMain* main() { return m_main; }
  ResultSide* side() { return m_side; }

 protected:
  void draw() override;

 private:
  void layoutResultView();
  ResultSummary m_summary;
  CardSpec m_spec;
  ScrollColumn* m_column;
  ResultMain* m_main;
  ResultSide* m_side;
};

// A tile's content; its height.
int drawMetricTile(const MetricTile& tile, int x, int top, int width, bool draw);
// The outcome word's glyph in a size x size square.
void drawOutcomeGlyph(OutcomeGlyph glyph, int x, int y, int size, int32_t colour);
// The widths of n tiles in a strip of width w (1 px lines between and around them).
std::vector<int> tileWidths(int n, int w);
// Fills the result view once per finished run; opens a sent run's report page once.
void refreshResultView(GuiController& controller);

}  // namespace xk::gui
