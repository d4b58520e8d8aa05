#include "gui/views/chip_diagram.h"

#include "core/texts.h"
#include "gui/kit/kit.h"
#include "tests/gui/gui_test_env.h"
#include "tests/gui/views/fixture_card.h"

#include <FL/Fl.H>
#include <FL/Fl_Double_Window.H>

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

namespace xk::gui::chip_diagram_test {
namespace {

CardSpec hbmCard() {
  DeviceProps p;
  p.vendor = Vendor::NVIDIA;
  p.model = "NVIDIA H100 80GB HBM3";
  p.sm_count = 132;
  return fillCardSpec(p, MemoryInfo{80 * kGiB, 7, {}}, ReferenceData{});
}

CardSpec amdCard() {
  DeviceProps p;
  p.vendor = Vendor::AMD;
  p.model = "AMD Radeon RX 7900 XTX";
  p.arch = "gfx1100";
  p.sm_count = 48;
  p.mem_bus_bits = 384;
  return fillCardSpec(p, MemoryInfo{24 * kGiB, 2, {}}, ReferenceData{});
}

// Memory failed, compute passed, the link under load: a fixture run's colours.
ChipOverlay fixtureOverlay() {
  std::vector<StepRecord> records(2);
  records[0].name = "vram";
  records[0].status = Status::Fail;
  records[1].name = "gemm";
  records[1].status = Status::Pass;
  ChipOverlay o;
  o.zone_steps = zoneCoverage(records);
  const FlaggedZones flagged = flaggedZones(records);
  o.failed = flagged.failed;
  o.warned = flagged.warned;
  o.passed = passedZones(records);
  o.live = {ChipZone::Link};
  o.live_step = "BANDWIDTH";
  o.running = true;
  return o;
}

TEST(ChipLayout, MemoryBlocksGroupsAndCanvas) {
  CardSpec spec;
  spec.bus_width_bits = 384;
  EXPECT_EQ(memoryBlockCount(spec), 12);
  spec.hbm_stacks = 5;
  EXPECT_EQ(memoryBlockCount(spec), 5);
  EXPECT_EQ(memoryBlockCount(CardSpec{}), 2);

  struct Case {
    int partitions, columns, rows;
  };
  for (const Case& c : {Case{7, 6, 2}, Case{6, 3, 2}, Case{1, 1, 1}, Case{0, 1, 1}}) {
    CardSpec p;
    p.partitioned = c.partitions > 0;
    p.partition_count = c.partitions;
    const GroupGrid g = groupGrid(p);
    EXPECT_EQ(g.columns, c.columns) << c.partitions;
    EXPECT_EQ(g.rows, c.rows) << c.partitions;
  }
  const ChipCanvas ready = chipCanvas(0, 0, 368, 176, false);
  EXPECT_DOUBLE_EQ(ready.scale, 176.0 / 216);
  EXPECT_EQ(ready.label_size, 9);
  EXPECT_EQ(chipCanvas(0, 0, 100, 60, true).label_size, 12);
}

TEST(ChipTips, SquaresHeadsAndTheDie) {
  CardSpec spec;
  spec.unit_count = 131;
  spec.grid_blocks = 2;
  EXPECT_EQ(squareTipHead(spec, 5).substr(0, 17), "SM 11\xE2\x80\x93" "12 / 131\n");
  EXPECT_EQ(squareTipHead(spec, 65).substr(0, 13), "SM 131 / 131\n");  // a single unit: no range
  EXPECT_EQ(squareTipHead(CardSpec{}, 0), "");

  CardSpec gpcs;
  gpcs.unit_count = 46;
  gpcs.partitioned = true;
  gpcs.partition_count = 7;
  EXPECT_EQ(dieHeading(gpcs), "7 \xC3\x97 GPC \xC2\xB7 46 \xC3\x97 SM");
  CardSpec wgp;
  wgp.unit_count = 48;
  wgp.block_kind = ComputeBlockKind::Wgp;
  EXPECT_EQ(dieHeading(wgp), "48 \xC3\x97 WGP \xC2\xB7 96 CU");
  EXPECT_EQ(dieHeading(CardSpec{}), "");
}

TEST(ChipTips, StateLinesFollowTheDescription) {
  const ChipOverlay o = fixtureOverlay();
  const CardSpec spec = adaCard();
  const std::string memory = zoneTip(spec, o, ChipZone::Memory);
  EXPECT_EQ(memory.rfind(tr("gui.chip.tip.vram"), 0), 0u);
  EXPECT_NE(memory.find("\n\n" + std::string(tr("gui.chip.leg_bad")) + ": VRAM"), std::string::npos) << memory;
  EXPECT_NE(memory.find("384 bit = 12 \xC3\x97 32 bit"), std::string::npos) << memory;
  const std::string link = zoneTip(spec, o, ChipZone::Link);
  EXPECT_NE(link.find(std::string(tr("gui.chip.leg_live")) + ": BANDWIDTH"), std::string::npos) << link;
  EXPECT_NE(link.find(tr("gui.chip.leg_pending")), std::string::npos) << link;  // running, no steps yet
  ChipOverlay done;
  done.finished = true;
  EXPECT_NE(zoneTip(spec, done, ChipZone::Power).find(tr("gui.chip.leg_skip")), std::string::npos);
  EXPECT_EQ(zoneTip(spec, ChipOverlay{}, ChipZone::Power), tr("gui.chip.tip.vrm"));  // ready view: no state
}

// A window of the four fixture cards' diagrams with their legends.
class DiagramBox : public Fl_Widget {
 public:
  DiagramBox(int x, int y, int w, int h, CardSpec spec, ChipOverlay overlay)
      : Fl_Widget(x, y, w, h), spec(std::move(spec)), overlay(std::move(overlay)) {}
  void draw() override {
    fillRect(x(), y(), w(), h(), kWindowGround);
    drawChipDiagram(x(), y(), w(), height, spec, overlay, &zones);
    drawChipLegend(x() + 8, y() + height + 8, w() - 16, spec, overlay, true);
  }
  int handle(int event) override {
    if (event == FL_ENTER || event == FL_MOVE) {
      hoverTipZones(zones, this);
      return 1;
    }
    return Fl_Widget::handle(event);
  }
  CardSpec spec;
  ChipOverlay overlay;
  TipZoneList zones;
  int height = 300;  // the diagram's; the legend goes below
};

class ChipDiagram : public test::GuiFacesTest {};

// A card of 128 SMs that no reference row groups: 64 squares in one array.
CardSpec ungroupedCard() {
  DeviceProps p;
  p.vendor = Vendor::NVIDIA;
  p.model = "NVIDIA GeForce RTX 4090";
  p.sm_count = 128;
  p.mem_bus_bits = 384;
  return fillCardSpec(p, MemoryInfo{24 * kGiB, 3, {}}, ReferenceData{});
}

// The ready view's diagram (176 px high, labels scaled) and the running view's (392 px, labels
// kept at 12 px) of one card lay their squares out alike: as many to a row, as many rows.
TEST_F(ChipDiagram, EveryViewOfACardDrawsOneGridOfSquares) {
  struct Shape {
    int h;
    bool fixed;
  };
  const Shape shapes[] = {{176, false}, {392, true}, {176, true}};
  for (const CardSpec& spec : {ungroupedCard(), adaCard(), amdCard(), hbmCard()}) {
    SCOPED_TRACE(spec.name);
    std::vector<std::pair<int, int>> grids;  // squares in the first row, rows of the first group
    for (const Shape& shape : shapes) {
      Fl_Double_Window window(820, shape.h, "grid");
      ChipOverlay overlay;
      overlay.fixed_labels = shape.fixed;
      auto* box = new DiagramBox(0, 0, 820, shape.h, spec, overlay);
      box->height = shape.h;
      window.end();
      test::showAndSettle(&window);
      const std::vector<TipZone>& zones = box->zones.zones;
      const size_t first = static_cast<size_t>(memoryBlockCount(spec)) + 2;  // after the blocks, link and regulator
      const int perGroup = spec.partitioned ? spec.units_per_partition[0] : spec.grid_per_block;
      ASSERT_GE(zones.size(), first + static_cast<size_t>(perGroup));
      int columns = 0;
      std::set<int> rows;
      for (size_t i = first; i < first + static_cast<size_t>(perGroup); ++i) {
        columns += zones[i].y == zones[first].y;
        rows.insert(zones[i].y);
      }
      grids.emplace_back(columns, static_cast<int>(rows.size()));
      window.hide();
    }
    EXPECT_EQ(grids[0], grids[1]);
    EXPECT_EQ(grids[0], grids[2]);
  }
  EXPECT_EQ(squareLegend(ungroupedCard()), "one square = 2 SM");
  EXPECT_EQ(squareLegend(amdCard()), "") << "48 WGPs: a square is one";
}

TEST_F(ChipDiagram, FixtureCardsMatchTheirGoldenAndPaintTheirZones) {
  Fl_Double_Window window(1040, 760, "chip diagrams");
  window.color(toColor(kWindowGround));
  std::vector<DiagramBox*> boxes;
  const CardSpec cards[] = {adaCard(), hbmCard(), amdCard(), CardSpec{}};
  for (int i = 0; i < 4; ++i) {
    boxes.push_back(new DiagramBox((i % 2) * 520, (i / 2) * 380, 510, 370, cards[i], fixtureOverlay()));
  }
  window.end();
  test::showAndSettle(&window);
  EXPECT_EQ(test::goldenDifference(&window, "chip_diagrams"), 0);

  DiagramBox* ada = boxes[0];
  const size_t blocks = static_cast<size_t>(memoryBlockCount(ada->spec));
  ASSERT_EQ(blocks, 12u);
  const TipZone& memory = ada->zones.zones[0];
  EXPECT_EQ(test::probe(&window, memory.x, memory.y + memory.h / 2), kError);  // hatched: its outline
  const TipZone& square = ada->zones.zones[blocks + 2];  // after the memory blocks, the link and the regulator
  EXPECT_EQ(test::probe(&window, square.x + square.w / 2, square.y + square.h / 2), mixRgb(0x55A408, 0x252A2E, 0.45));
  const TipZone& link = ada->zones.zones[blocks];
  EXPECT_EQ(test::probe(&window, link.x, link.y + link.h / 2), kHoverFill);
  EXPECT_EQ(ada->zones.zones.back().text, dieTip(ada->spec));  // the die's zone comes last

  // Hovering a square shows its unit range, the SM text and the state lines.
  test::sendEvent(&window, FL_MOVE, square.x + square.w / 2, square.y + square.h / 2);
  const std::string& tip = ada->zones.buffers[ada->zones.current];
  EXPECT_EQ(tip.rfind("SM 1\xE2\x80\x93" "2 / 128\n", 0), 0u) << tip;
  EXPECT_NE(tip.find(tr("gui.chip.tip.sm")), std::string::npos);
  EXPECT_NE(tip.find(std::string(tr("gui.chip.leg_checked")) + ": GEMM"), std::string::npos) << tip;
  const int before = ada->zones.current;
  test::sendEvent(&window, FL_MOVE, square.x + square.w / 2 + 1, square.y + square.h / 2);
  EXPECT_EQ(ada->zones.current, before);  // the same text keeps its buffer
  const TipZone& next = ada->zones.zones[blocks + 3];
  test::sendEvent(&window, FL_MOVE, next.x + next.w / 2, next.y + next.h / 2);
  EXPECT_NE(ada->zones.current, before);
  window.hide();
}

// The sweep's localiser counts the partitions that held bad cells but does not learn which ones they
// are (nor does an AMD card's sweep), so no memory block can be named: every block is drawn hatched,
// red lines over the grey of a part, never solid red as if every chip had failed; the legend's
// hatched entry says how many partitions held errors, or that the memory has errors, and that no
// chip is named.
TEST_F(ChipDiagram, FailedMemoryThatNoChipIsNamedForIsHatched) {
  Fl_Double_Window window(1040, 420, "located memory");
  window.color(toColor(kWindowGround));
  ChipOverlay one = fixtureOverlay();
  one.memory_partitions = 12;
  one.memory_bad_partitions = 1;
  ChipOverlay unlocated = fixtureOverlay();
  auto* first = new DiagramBox(0, 0, 510, 370, adaCard(), one);
  auto* amd = new DiagramBox(520, 0, 510, 370, amdCard(), unlocated);
  window.end();
  test::showAndSettle(&window);
  test::keepShot(&window, "chip_memory_located");
  // Inside a block: how many pixels are the error colour and how many the part's grey.
  auto inside = [&](const DiagramBox* box, int block) {
    const TipZone& z = box->zones.zones[static_cast<size_t>(block)];
    std::pair<int, int> counted{0, 0};
    for (int y = z.y + 1; y < z.y + z.h - 1; ++y) {
      for (int x = z.x + 1; x < z.x + z.w - 1; ++x) {
        const int32_t c = test::probe(&window, x, y);
        counted.first += c == kError;
        counted.second += c == 0x3B4046;
      }
    }
    return counted;
  };
  for (const DiagramBox* box : {first, amd}) {
    const int blocks = memoryBlockCount(box->spec);
    for (int block = 0; block < blocks; ++block) {
      const auto [red, grey] = inside(box, block);
      const TipZone& z = box->zones.zones[static_cast<size_t>(block)];
      EXPECT_GT(red, 0) << box->spec.name << " " << block;
      EXPECT_GT(grey, red) << box->spec.name << " " << block << ": mostly the part's grey";
      EXPECT_EQ(test::probe(&window, z.x, z.y + z.h / 2), kError) << "outlined in the error colour";
    }
  }
  // The legend: a hatched entry with the partition count, or without it the words that the memory
  // has errors; the solid "errors found here" only for another failed zone.
  const CardSpec spec = adaCard();
  ChipOverlay memoryOnly;
  memoryOnly.failed = {ChipZone::Memory};
  EXPECT_TRUE(memoryErrorsUnplaced(memoryOnly));
  ChipOverlay counted = memoryOnly;
  counted.memory_partitions = 12;
  counted.memory_bad_partitions = 1;
  const int wide = drawChipLegend(0, 0, 1000, CardSpec{}, counted, false);
  EXPECT_EQ(wide, drawChipLegend(0, 0, 1000, CardSpec{}, memoryOnly, false)) << "one entry either way";
  ChipOverlay alsoCompute = memoryOnly;
  alsoCompute.failed.insert(ChipZone::Compute);
  EXPECT_GT(drawChipLegend(0, 0, 300, spec, alsoCompute, false), drawChipLegend(0, 0, 300, spec, memoryOnly, false));
  // In a legend narrower than the entry the entry wraps onto lines of its own, never past the edge.
  EXPECT_GT(drawChipLegend(0, 0, 240, CardSpec{}, counted, false), wide + 18) << "two more lines";
  window.hide();
}

}  // namespace
}  // namespace xk::gui::chip_diagram_test
