// The schematic of the selected card that the ready, running and result views draw: the die with its
// compute array in GPC or XCD groups, L2, graphics and codec blocks, the memory around it, the host
// link and the voltage regulator, each a ChipZone painted by its state, with a legend and a tooltip
// per area. Laid out on a 368 x 216 unit design space centred in the box.
#pragma once

#include "gui/model/card_spec.h"
#include "gui/model/run_results.h"

#include <FL/Fl_Widget.H>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace xk::gui {

struct ChipOverlay {
  std::set<ChipZone> passed;
  std::set<ChipZone> failed;
  std::set<ChipZone> warned;
  std::set<ChipZone> skipped;
  std::set<ChipZone> live;
  std::string live_step;
  std::map<ChipZone, ZoneSteps> zone_steps;
  bool result = false;  // a finished run: a zone without steps reads "not checked"
  std::string memory_text;
  bool running = false;
  bool finished = false;
  bool fixed_labels = false;  // labels keep 12 px at any size
  std::string footer_label;
  std::string footer_value;
  // How many of the card's memory partitions held the sweep's bad cells (0 when it did not
  // locate them): the legend says so. The localiser numbers the partitions in the order it met
  // them, not as the board does, so no block can be named: failed memory is drawn hatched, never
  // as every chip failed.
  int32_t memory_partitions = 0;
  int32_t memory_bad_partitions = 0;
};

struct TipZone {
  int x = 0, y = 0, w = 0, h = 0;
  std::string text;
};

struct TipZoneList {
  std::vector<TipZone> zones;
  std::string buffers[2];
  int current = 0;  // the buffer last handed to the tooltip
};

// Pixels of the design space in a box.
struct ChipCanvas {
  double ox = 0, oy = 0, scale = 1;
  int label_size = 12;
  double label_scale = 1;
  int px(double ux) const;
  int py(double uy) const;
};
ChipCanvas chipCanvas(int x, int y, int w, int h, bool fixedLabels);

// Memory blocks drawn: HBM stacks, else one per 32 bits of bus; at least 2.
int memoryBlockCount(const CardSpec& spec);
// Partition groups: columns (3 below 7 groups, else 6) and rows.
struct GroupGrid {
  int groups = 1, columns = 1, rows = 1;
};
GroupGrid groupGrid(const CardSpec& spec);

// The memory has errors that no block can be named for: its blocks are drawn hatched in the error
// colour and the legend says which chip is not known.
bool memoryErrorsUnplaced(const ChipOverlay& overlay);

void drawChipDiagram(int x, int y, int w, int h, const CardSpec& spec, const ChipOverlay& overlay, TipZoneList* zones);
// The legend's height (0 when it shows nothing); draws when asked. Besides the states, it says how
// many units one square stands for when a square stands for more than one.
int drawChipLegend(int x, int y, int width, const CardSpec& spec, const ChipOverlay& overlay, bool draw);
// Shows the tooltip of the first zone under the mouse over widget (hides it over none).
void hoverTipZones(TipZoneList& list, Fl_Widget* widget);

// Tooltip texts.
std::string zoneTip(const CardSpec& spec, const ChipOverlay& overlay, ChipZone zone);
std::string squareTipHead(const CardSpec& spec, int square);
std::string partitionTip(const CardSpec& spec, const ChipOverlay& overlay, int group);
std::string dieTip(const CardSpec& spec);
std::string dieHeading(const CardSpec& spec);
// "one square = 2 SM" when a square stands for several units, else empty.
std::string squareLegend(const CardSpec& spec);
// "XCD" on AMD cards, else "GPC".
std::string partitionName(const CardSpec& spec);

}  // namespace xk::gui
