/*
 * Draws a schematic of a card, with its parts coloured by the state of the check, plus the legend
 * and the hover tips for it. Positions are given in a design space of 368 by 216 units, and a
 * ChipCanvas turns them into pixels for any widget size. The ChipOverlay holds sets of failed,
 * warned, live, passed and skipped zones, which both the diagram and the legend read. While
 * painting, the diagram also fills a list of tip rectangles; hoverTipZones takes the first one
 * under the mouse, so small parts must be added before the larger areas around them.
 */
#include "gui/views/chip_diagram.h"

#include "core/texts.h"
#include "gui/kit/kit.h"
#include "gui/kit/text_draw.h"

#include <FL/Fl.H>
#include <FL/Fl_Tooltip.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace xk::gui {
namespace {

constexpr double kTracking = 0.06;
constexpr int32_t kGrey = 0x3B4046;
constexpr int32_t kLoadedGround = 0x252A2E;
constexpr int32_t kPassed = 0x55A408;
// The label size at scale 1, in design units.
constexpr double kDesignLabel = 11;
// Pixels between the diagonal lines of a part whose errors are not placed.
constexpr int kHatchStep = 5;

struct PartStyle {
  bool fill = true;
  Fl_Color fill_colour = 0;
  bool border = false;
  bool dashed = false;
  int32_t border_colour = kGrey;
  int32_t label_colour = kSecondaryText;
};

// The order of the tests is the order of precedence: a zone that is both failed and passed is
// drawn as failed, and one that is live hides an earlier pass. A zone in none of the sets keeps
// the plain grey fill and the caller's choice of border.
PartStyle zoneStyle(const ChipOverlay& o, ChipZone z, bool defaultBorder) {
  PartStyle s;
  s.fill_colour = toColor(kGrey);
  s.border = defaultBorder;
  if (o.failed.count(z)) {
    s.fill_colour = toColor(kError);
    s.label_colour = kError;
  } else if (o.warned.count(z)) {
    s.fill_colour = toColor(kWarning);
    s.label_colour = kWarning;
  } else if (o.live.count(z)) {
    s.fill_colour = mixColor(kHoverFill, kLoadedGround, 0.45);
    s.border = true;
    s.border_colour = kHoverFill;
    s.label_colour = kHoverFill;
  } else if (o.passed.count(z)) {
    s.fill_colour = mixColor(kPassed, kLoadedGround, 0.45);
    s.border = true;
    s.border_colour = kPassed;
    s.label_colour = kPassed;
  } else if (o.skipped.count(z)) {
    s.fill = false;
    s.border = true;
    s.dashed = true;
    s.border_colour = kGrey;
  }
  return s;
}

struct Rect {
  int x, y, w, h;
};

// Rounds both edges and takes the difference, so neighbours meet without gap or overlap. At scale
// 1.5 with no offset, parts 3 units wide at 3 and 6 cover pixels 5 to 9 and 9 to 14; rounding the
// width itself would give 5 and let the first run to 10.
Rect pixelRect(const ChipCanvas& c, double ux, double uy, double uw, double uh) {
  const int x0 = c.px(ux), y0 = c.py(uy);
  return {x0, y0, c.px(ux + uw) - x0, c.py(uy + uh) - y0};
}

void paint(const Rect& r, const PartStyle& s) {
  if (s.fill && r.w > 0 && r.h > 0) fl_rectf(r.x, r.y, r.w, r.h, s.fill_colour);
  if (s.border) {
    if (s.dashed) fl_line_style(FL_DASH, 1);
    strokeRect(r.x, r.y, r.w, r.h, s.border_colour);
    // The line style is global to the toolkit, so a dash left on would show in whatever is drawn
    // next.
    if (s.dashed) fl_line_style(FL_SOLID);
  }
}

// A part whose errors are not placed: the grey of the part, crossed by diagonal lines in the error
// colour and outlined in it, so that a row of such parts does not read as every one of them faulty.
void paintUnplaced(const Rect& r) {
  if (r.w <= 0 || r.h <= 0) return;
  fl_rectf(r.x, r.y, r.w, r.h, toColor(kGrey));
  fl_push_clip(r.x, r.y, r.w, r.h);
  fl_color(toColor(kError));
  // Each line starts on the top edge and falls to the left by the full height. The start has to
  // run past the right edge, as far as w + h, to reach the lower right corner, and the clip trims
  // the excess. A part of 20 by 16 gets eight lines, k from 0 to 35.
  for (int k = 0; k < r.w + r.h; k += kHatchStep) fl_line(r.x + k, r.y, r.x + k - r.h, r.y + r.h);
  fl_pop_clip();
  strokeRect(r.x, r.y, r.w, r.h, kError);
}

void addZone(TipZoneList* zones, const Rect& r, std::string text) {
  if (zones != nullptr) zones->zones.push_back({r.x, r.y, r.w, r.h, std::move(text)});
}

// A label at unit point (ux, uy) with its baseline offset by d label units; returns its pixel box.
Rect drawLabel(const ChipCanvas& c, const std::string& text, double ux, double uy, double d, int32_t colour) {
  const int x = c.px(ux);
  const int baseline = c.py(uy) + static_cast<int>(std::lround(d * c.label_scale));
  drawText(text, x, baseline, Face::MonoRegular, c.label_size, colour, kTracking);
  // The box reaches from label_size above the baseline to 3 px below it, which leaves room for
  // descenders; callers use it as the label's tip area.
  return {x, baseline - c.label_size, textWidth(text, Face::MonoRegular, c.label_size, kTracking), c.label_size + 3};
}

// Text turned by 90° to read upwards from (x, y), in the current font and colour. Each character
// is drawn turned on its own, one advance above the one before: the toolkit's turned drawing of a
// whole string lays its characters out downwards, so "L2" read "2L".
void drawUpwards(const std::string& text, int x, int y) {
  double advance = 0;
  for (size_t i = 0; i < text.size();) {
    // At least one byte is taken and never more than remain, so a malformed or truncated character
    // can neither stall the loop nor read past the end.
    const int n = std::max(1, fl_utf8len1(text[i]));
    const int length = static_cast<int>(std::min<size_t>(static_cast<size_t>(n), text.size() - i));
    fl_draw(90, text.c_str() + i, length, x, y - static_cast<int>(std::lround(advance)));
    advance += fl_width(text.c_str() + i, length);
    i += static_cast<size_t>(length);
  }
}

}  // namespace

// Any failure of the memory zone counts as unplaced, so the blocks are hatched and not filled
// solid.
bool memoryErrorsUnplaced(const ChipOverlay& o) { return o.failed.count(ChipZone::Memory) > 0; }

int ChipCanvas::px(double ux) const { return static_cast<int>(std::lround(ux * scale + ox)); }
int ChipCanvas::py(double uy) const { return static_cast<int>(std::lround(uy * scale + oy)); }

// The tighter dimension sets the scale and the other is centred. An area of 736 by 500 gives scale
// 2, no horizontal offset and 34 px above and below. Labels then measure 22 px, or 12 when fixed;
// scaled labels do not go below 8.
ChipCanvas chipCanvas(int x, int y, int w, int h, bool fixedLabels) {
  ChipCanvas c;
  c.scale = std::min(h / 216.0, w / 368.0);
  c.ox = x + (w - 368 * c.scale) / 2;
  c.oy = y + (h - 216 * c.scale) / 2;
  c.label_size = fixedLabels ? 12 : std::max(8, static_cast<int>(std::lround(11 * c.scale)));
  c.label_scale = fixedLabels ? 1.0 : c.scale;
  return c;
}

// Counts HBM stacks where there are some, else 32-bit channels: a 384-bit bus gives 12 blocks. The
// minimum of 2 keeps one block above and one below the die even when the width is unknown.
int memoryBlockCount(const CardSpec& spec) {
  const int n = spec.hbm_stacks >= 1 ? spec.hbm_stacks : spec.bus_width_bits / 32;
  return std::max(2, n);
}

// Up to six groups stand in at most three columns, more in six: 4 groups give 3 columns and 2
// rows, 7 give 6 columns and 2 rows. There is at least one group, so the divisions by groups,
// columns and rows hold.
GroupGrid groupGrid(const CardSpec& spec) {
  GroupGrid g;
  g.groups = spec.partitioned && spec.partition_count >= 1 ? spec.partition_count : 1;
  g.columns = std::min(g.groups, g.groups < 7 ? 3 : 6);
  g.rows = (g.groups + g.columns - 1) / g.columns;
  return g;
}

void drawChipDiagram(int x, int y, int w, int h, const CardSpec& spec, const ChipOverlay& o, TipZoneList* zones) {
  // The list describes this drawing alone; rectangles from an earlier size would otherwise be
  // found first.
  if (zones != nullptr) zones->zones.clear();
  const ChipCanvas c = chipCanvas(x, y, w, h, o.fixed_labels);
  const std::string memoryTipText = zoneTip(spec, o, ChipZone::Memory);
  const std::string linkTipText = zoneTip(spec, o, ChipZone::Link);
  const std::string powerTipText = zoneTip(spec, o, ChipZone::Power);
  const std::string computeTipText = zoneTip(spec, o, ChipZone::Compute);

  // 1. Die.
  const Rect die = pixelRect(c, 40, 42, 294, 132);
  fillRect(die.x, die.y, die.w, die.h, kPanelGround);
  strokeRect(die.x, die.y, die.w, die.h, kGrey);

  // 2. Memory blocks, half above the die and half below.
  const int n = memoryBlockCount(spec);
  // An odd count puts the extra block above: 5 blocks make 3 and 2. Both rows use the same cell
  // width, 278 units shared by the upper row, less a gap of 4.
  const int perRow = (n + 1) / 2;
  const double cell = 278.0 / perRow;
  const PartStyle memory = zoneStyle(o, ChipZone::Memory, true);
  const bool unplaced = memoryErrorsUnplaced(o);
  for (int i = 0; i < n; ++i) {
    const bool top = i < perRow;
    const int position = top ? i : i - perRow;
    const Rect r = pixelRect(c, 50 + position * cell, top ? 20 : 180, cell - 4, 16);
    if (unplaced) paintUnplaced(r);
    else paint(r, memory);
    addZone(zones, r, memoryTipText);
  }

  // 3. Host link; 4. voltage regulator.
  const PartStyle link = zoneStyle(o, ChipZone::Link, false);
  const Rect linkRect = pixelRect(c, 8, 62, 14, 92);
  paint(linkRect, link);
  addZone(zones, linkRect, linkTipText);
  const PartStyle power = zoneStyle(o, ChipZone::Power, true);
  for (int i = 0; i < 6; ++i) paint(pixelRect(c, 344, 53 + i * 56.0 / 3, 16, 50.0 / 3), power);
  // One tip area spans all six bars, so the tip also holds over the gaps of 2 units between them.
  addZone(zones, pixelRect(c, 344, 52, 16, 112), powerTipText);

  // 5. Die heading.
  const std::string heading = dieHeading(spec);
  double l = 0;
  if (!heading.empty()) {
    // The label size is in pixels, so it is divided by the scale to reserve room in design units:
    // a 22 px label at scale 2 takes 13 units from the array's height.
    l = (c.label_size + 4) / c.scale;
    drawText(heading, c.px(50), c.py(52 + c.label_size - 1), Face::MonoRegular, c.label_size, kSecondaryText, kTracking);
  }

  // 6. Compute array in groups.
  const GroupGrid grid = groupGrid(spec);
  const int g = grid.groups;
  const int total = std::max(1, spec.grid_per_block);
  // Squares per group, rounded up: 66 in 7 groups give 10, so without counts per partition six
  // groups get 10 and the last gets the remaining 6.
  const int q = std::max(1, (total + g - 1) / g);
  const double gw = 182.0 / grid.columns;
  const double gh = (112 - l) / grid.rows;
  const std::string name = partitionName(spec);
  const int labelRoom = static_cast<int>(std::lround((gw - 6) * c.scale));
  // Tests the name with the highest number, and asks for 6 px to spare and a group three labels
  // high. Either all groups are labelled or none is.
  const bool groupLabels = g >= 2 &&
                           labelRoom >= textWidth(name + " " + std::to_string(g), Face::MonoRegular, c.label_size, kTracking) + 6 &&
                           gh * c.scale >= 3 * c.label_size;
  const double s = groupLabels ? (c.label_size + 2) / c.scale : 0;
  // The squares' columns come from the design space alone, with the heading and the group labels
  // taking their room at the design's label size, so every view of a card draws one grid.
  const double layoutL = heading.empty() ? 0 : kDesignLabel + 4;
  const double layoutS = g >= 2 ? kDesignLabel + 2 : 0;
  const double layoutH = (112 - layoutL) / grid.rows;
  // Picks the column count that makes the cells roughly square: the group's width over its height,
  // times the squares, under the root. One group of 60 squares below a heading gives 182 / 97 *
  // 60, whose root is 10.6, so 11 columns and 6 rows.
  const int cols = std::max(1, static_cast<int>(std::ceil(std::sqrt(gw / (layoutH - layoutS) * q))));
  // The 10 units are margin: squares start 6 inside the group, and the last cell's own gap of 2
  // makes it 6 on the right as well.
  const double cw = (gw - 10) / cols;
  const int rows = (q + cols - 1) / cols;
  const double ch = (gh - s - 10) / rows;
  const PartStyle compute = zoneStyle(o, ChipZone::Compute, false);
  int drawn = 0;
  std::vector<Rect> groupRects;
  for (int j = 0; j < g; ++j) {
    const double gx = 50 + (j % grid.columns) * gw;
    const double gy = 52 + l + (j / grid.columns) * gh;
    const Rect outline = pixelRect(c, gx + 2, gy + 2, gw - 4, gh - 4);
    strokeRect(outline.x, outline.y, outline.w, outline.h, kRule);
    groupRects.push_back(outline);
    if (groupLabels) {
      drawText(name + " " + std::to_string(j + 1), c.px(gx + 5), c.py(gy + 3) + c.label_size - 1, Face::MonoRegular,
               c.label_size, kSecondaryText, kTracking);
    }
    // Real counts per partition win where they are given; otherwise each group takes its
    // rounded-up share of what is left, down to zero.
    const int squares = g > 1 && static_cast<size_t>(j) < spec.units_per_partition.size()
                            ? spec.units_per_partition[static_cast<size_t>(j)]
                            : std::min(std::max(0, total - drawn), q);
    for (int i = 0; i < squares; ++i) {
      const Rect r = pixelRect(c, gx + 6 + (i % cols) * cw, gy + s + 6 + (i / cols) * ch, cw - 2, ch - 2);
      paint(r, compute);
      // The index runs on across the groups, so a square in the second group is numbered after
      // those of the first.
      addZone(zones, r, squareTipHead(spec, drawn + i) + computeTipText);
    }
    drawn += squares;
  }
  if (g > 1) {
    // Added after the squares, so these areas answer just for the margins inside a group, and the
    // whole array after them for the gaps between groups.
    for (int j = 0; j < g; ++j) addZone(zones, groupRects[static_cast<size_t>(j)], partitionTip(spec, o, j));
    addZone(zones, pixelRect(c, 50, 52, 182, 112), computeTipText);
  }

  // 7. L2, its label turned to read upwards.
  const PartStyle cache = zoneStyle(o, ChipZone::Cache, true);
  const Rect l2 = pixelRect(c, 240, 52 + l, 14, 112 - l);
  paint(l2, cache);
  addZone(zones, l2, zoneTip(spec, o, ChipZone::Cache));
  fl_font(faceFont(Face::MonoRegular), c.label_size);
  fl_color(toColor(cache.label_colour));
  const int l2Width = static_cast<int>(std::lround(fl_width("L2")));
  // The text grows upwards from its starting point, so it starts half its width below the middle
  // of the bar.
  drawUpwards("L2", c.px(247) + static_cast<int>(std::lround(4 * c.label_scale)), l2.y + l2.h / 2 + l2Width / 2);

  // 8. Graphics; 9. codec.
  double codecTop = 52;
  if (spec.board_memory) {
    const PartStyle gfx = zoneStyle(o, ChipZone::Graphics, true);
    const Rect r = pixelRect(c, 262, 52, 62, 51);
    paint(r, gfx);
    drawLabel(c, "GFX", 268, 52, 14, gfx.label_colour);
    addZone(zones, r, zoneTip(spec, o, ChipZone::Graphics));
    // Leaves 10 units below the graphics block, which ends at 103. Without that block the codec
    // moves up to 52.
    codecTop = 113;
  }
  if (spec.has_codec_engine) {
    const PartStyle codec = zoneStyle(o, ChipZone::Codec, true);
    const Rect r = pixelRect(c, 262, codecTop, 62, 51);
    paint(r, codec);
    drawLabel(c, "CODEC", 268, codecTop, 14, codec.label_colour);
    addZone(zones, r, zoneTip(spec, o, ChipZone::Codec));
  }

  // 10. Labels of memory, link and regulator.
  std::string memoryPart = o.memory_text;
  if (memoryPart.empty()) {
    if (spec.memory_bytes > 0) {
      char buffer[128];
      // Adding half a GiB before the shift rounds to the nearest whole one, so 15.9 GiB reads 16
      // and not 15.
      std::snprintf(buffer, sizeof buffer, tr("gui.top.mem_gb"), static_cast<int>((spec.memory_bytes + (1ull << 29)) >> 30));
      memoryPart = buffer;
      // The bus is shown as a number of 32-bit channels, 8 for 256 bits. Cards with HBM stacks and
      // those of unknown width show the size alone.
      if (spec.hbm_stacks == 0 && spec.bus_width_bits >= 32) {
        char bits[64];
        std::snprintf(bits, sizeof bits, tr("pdf.unit.bits"), 32.0);
        std::snprintf(buffer, sizeof buffer, " \xC2\xB7 %u \xC3\x97 %s", static_cast<unsigned>(spec.bus_width_bits / 32), bits);
        memoryPart += buffer;
      }
    } else {
      memoryPart = tr("gui.result.not_read");
    }
  }
  addZone(zones, drawLabel(c, upperText(tr("gui.chip.memory")) + " \xC2\xB7 " + memoryPart, 48, 14, 0, memory.label_colour),
          memoryTipText);
  addZone(zones, drawLabel(c, spec.host_link_text != nullptr ? spec.host_link_text : "PCIe", 8, 62, -6, link.label_colour),
          linkTipText);
  addZone(zones, drawLabel(c, "VRM", 344, 34, 0, power.label_colour), powerTipText);

  // 11. The die, last: everything else wins over it.
  addZone(zones, die, dieTip(spec));
}

namespace {

// What the hatched memory says: "errors in 1 of 12 memory partitions; …" when the sweep counted
// the partitions its failed memory lies in, else that the memory has errors no chip is named for;
// empty when the memory has none.
std::string unplacedMemoryText(const ChipOverlay& o) {
  if (!memoryErrorsUnplaced(o)) return {};
  if (o.memory_partitions <= 0 || o.memory_bad_partitions <= 0) return tr("gui.chip.leg_memory_unplaced");
  char text[160];
  std::snprintf(text, sizeof text, tr("gui.chip.leg_partitions"), o.memory_bad_partitions, o.memory_partitions);
  return text;
}

// Errors in a zone drawn solid red: any failed zone but hatched memory.
bool solidFailures(const ChipOverlay& o) {
  for (ChipZone z : o.failed)
    if (z != ChipZone::Memory) return true;
  return false;
}

}  // namespace

// Lays the entries out in rows and returns the height they need, or 0 when nothing is shown.
// Measuring with draw false takes the same path as painting, so both agree on where the rows
// break.
int drawChipLegend(int x, int y, int width, const CardSpec& spec, const ChipOverlay& o, bool draw) {
  enum class Swatch { Filled, Dashed, Outlined, Hatched };
  struct Entry {
    std::string label;
    bool shown;
    int32_t colour;
    Swatch swatch;
  };
  // The grey swatch changes its meaning with the run: pending while it goes on, skipped once it
  // has finished.
  const Entry entries[] = {
      {tr("gui.chip.leg_live"), !o.live.empty(), kHoverFill, Swatch::Filled},
      {tr("gui.chip.leg_checked"), !o.passed.empty(), kPassed, Swatch::Filled},
      {tr("gui.chip.leg_bad"), solidFailures(o), kError, Swatch::Filled},
      {unplacedMemoryText(o), memoryErrorsUnplaced(o), kError, Swatch::Hatched},
      {tr("gui.chip.leg_warn"), !o.warned.empty(), kWarning, Swatch::Filled},
      {tr("gui.chip.leg_skip"), !o.skipped.empty(), kGrey, Swatch::Dashed},
      {tr(o.finished ? "gui.chip.leg_skip" : "gui.chip.leg_pending"), o.running || o.finished, kGrey, Swatch::Filled},
      {squareLegend(spec), !squareLegend(spec).empty(), kSecondaryText, Swatch::Outlined},
  };
  const int line = scaled(12, 1.5);
  const int baseline = centeredBaseline(0, line, Face::MonoRegular, 12);
  int sum = 0, t = 0;
  bool any = false;
  for (const Entry& e : entries) {
    if (!e.shown) continue;
    any = true;
    const std::string& label = e.label;
    const int u = textWidth(label, Face::MonoRegular, 12) + 16;
    // The sum already includes the 16 px gap after the previous entry. In a width of 300, entries
    // of 120 and 150 share a row, since 136 + 150 is 286; the next one wraps. Testing sum > 0
    // keeps an entry that starts a row from leaving an empty one behind.
    if (sum > 0 && sum + u > width) {
      sum = 0;
      t += line + 8;
    }
    if (draw && e.swatch == Swatch::Hatched) {
      paintUnplaced({x + sum, y + t + 5, 8, 8});
    } else if (draw) {
      if (e.swatch == Swatch::Filled) fillRect(x + sum, y + t + 5, 8, 8, e.colour);
      if (e.swatch == Swatch::Dashed) fl_line_style(FL_DASH, 1);
      strokeRect(x + sum, y + t + 5, 8, 8, e.colour);
      if (e.swatch == Swatch::Dashed) fl_line_style(FL_SOLID);
    }
    if (u > width) {
      // Wider than the legend: the entry has lines of its own, its text wrapped beside the swatch.
      t += wrapRuns({{label, Face::MonoRegular, kSecondaryText}}, x + 16, y + t, width - 16, 12, line, draw) - line;
      // Marks the row as full, so whatever follows starts on a new one.
      sum = width;
      continue;
    }
    if (draw) drawText(label, x + sum + 16, y + t + baseline, Face::MonoRegular, 12, kSecondaryText);
    sum += u + 16;
  }
  if (!o.footer_label.empty()) {
    any = true;
    const std::string head = o.footer_label + ": ";
    const int u = textWidth(head, Face::MonoRegular, 12) + textWidth(o.footer_value, Face::MonoMedium, 12);
    if (sum > 0 && sum + u > width) {
      sum = 0;
      t += line + 8;
    }
    if (draw) {
      const int end = x + sum + drawText(head, x + sum, y + t + baseline, Face::MonoRegular, 12, kSecondaryText);
      drawText(o.footer_value, end, y + t + baseline, Face::MonoMedium, 12, kPrimaryText);
    }
  }
  // t is the top of the last row, so one line height completes the total.
  return any ? t + line : 0;
}

void hoverTipZones(TipZoneList& list, Fl_Widget* widget) {
  const int mx = Fl::event_x(), my = Fl::event_y();
  for (const TipZone& zone : list.zones) {
    if (mx >= zone.x && mx < zone.x + zone.w && my >= zone.y && my < zone.y + zone.h) {
      // The toolkit keeps the pointer to a tip's text and not a copy. New text therefore goes into
      // the other buffer, which leaves the text on display untouched and gives the toolkit a
      // different pointer to notice.
      if (zone.text != list.buffers[list.current]) {
        list.current = 1 - list.current;
        list.buffers[list.current] = zone.text;
      }
      Fl_Tooltip::enter_area(widget, zone.x, zone.y, zone.w, zone.h, list.buffers[list.current].c_str());
      return;
    }
  }
  // Over no zone at all, the null text ends a tip that is still showing.
  Fl_Tooltip::enter_area(widget, 0, 0, 0, 0, nullptr);
}

}  // namespace xk::gui
