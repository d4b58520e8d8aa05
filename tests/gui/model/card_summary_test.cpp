// The ready view's model: the card's facts and idle readings as rows, the profiles and the
// known-fault notice.
#include "gui/model/card_summary.h"

#include "hal/inventory/inventory.h"
#include "tests/gui/model_fixtures.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace xk::gui::card_summary_test {
namespace {

const SummaryRow* rowLabelled(const std::vector<SummaryRow>& rows, const std::string& label) {
  for (const SummaryRow& r : rows) {
    if (r.label == label) return &r;
  }
  return nullptr;
}

std::vector<std::string> rowLabels(const std::vector<SummaryRow>& rows) {
  std::vector<std::string> out;
  for (const SummaryRow& r : rows) out.push_back(r.label);
  return out;
}

TEST(CardSummary, ACardWithoutTelemetryShowsItsLinkAndWhatWasNotRead) {
  GpuInfo g = fixtureAdaInfo();
  g.health.pcie = fixtureGen4x16Link();
  CardSpec spec;
  spec.memory_bytes = 24ull << 30;
  spec.bus_width_bits = 384;
  const CardSummary s = buildCardSummary(g, HostInfo{}, spec, {}, IdleSample{}, Profile::Diagnostic, {});
  EXPECT_EQ(s.name, "GeForce RTX 4090");
  EXPECT_EQ(rowLabels(s.reading_rows), (std::vector<std::string>{"PCIe", "Temperature", "Board power", "Fan"}));
  EXPECT_FALSE(s.reading_rows[0].value.empty());
  EXPECT_FALSE(s.reading_rows[0].missing);
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_TRUE(s.reading_rows[i].missing);
    EXPECT_TRUE(s.reading_rows[i].value.empty());
    EXPECT_EQ(s.reading_rows[i].note, "not read on this computer");
  }
  for (const SummaryRow& r : s.reading_rows) EXPECT_TRUE(r.live);
  // No driver version: no Driver row; the missing serial still shows, not read.
  EXPECT_EQ(rowLabels(s.spec_rows), (std::vector<std::string>{"Arch", "VRAM", "Board", "Serial"}));
  EXPECT_EQ(rowLabelled(s.spec_rows, "Arch")->value, "AD102 \xC2\xB7 ada");
  EXPECT_EQ(rowLabelled(s.spec_rows, "VRAM")->value, "24 GB \xC2\xB7 384 bit");
  EXPECT_EQ(rowLabelled(s.spec_rows, "Board")->value, "ASUS \xC2\xB7 VBIOS 95.02.18");
  EXPECT_TRUE(rowLabelled(s.spec_rows, "Serial")->missing);
  EXPECT_TRUE(s.fault_head.empty());

  HostInfo host;
  host.driver_version = "550.54";
  IdleSample idle;
  idle.edge_c = 34.6f;
  idle.has_edge = true;
  idle.power_w = 21.4f;
  idle.has_power = true;
  idle.fan = 1200;
  idle.has_fan = true;
  idle.core_mhz = 210;
  idle.has_core_mhz = true;
  g.health.pcie.reset();
  const CardSummary read = buildCardSummary(g, host, spec, {}, idle, Profile::Diagnostic, {});
  EXPECT_EQ(rowLabels(read.reading_rows), (std::vector<std::string>{"Temperature", "Board power", "Fan", "SM clock"}));
  EXPECT_EQ(read.reading_rows[0].value, "35 \xC2\xB0""C");
  EXPECT_EQ(read.reading_rows[0].note, "idle");
  EXPECT_EQ(read.reading_rows[1].value, "21 W");
  EXPECT_EQ(read.reading_rows[1].note, "idle");
  EXPECT_EQ(read.reading_rows[2].value, "1200 RPM");
  EXPECT_EQ(read.reading_rows[3].value, "210 MHz");
  EXPECT_EQ(rowLabelled(read.spec_rows, "Driver")->value, "550.54");
}

TEST(CardSummary, ConformanceRowsAndProfiles) {
  struct Case {
    Conformance verdict;
    bool capped;
    std::string value;  // empty: no row
    bool alarm;
  };
  const Case cases[] = {
      {Conformance::not_checked, false, "", false},
      {Conformance::matches, false, "matches", false},
      {Conformance::differs, false, "differs", false},
      {Conformance::contradicts, true, "differs", false},
      {Conformance::contradicts, false, "contradicts", true},
  };
  for (const Case& c : cases) {
    const CardSummary s = buildCardSummary(fixtureAdaInfo(), HostInfo{}, CardSpec{}, {c.verdict, c.capped},
                                           IdleSample{}, Profile::Custom, {});
    const SummaryRow* r = rowLabelled(s.spec_rows, "SKU conformance");
    if (c.value.empty()) {
      EXPECT_EQ(r, nullptr);
      continue;
    }
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->value, c.value);
    EXPECT_EQ(r->alarm, c.alarm);
  }
  const CardSummary s =
      buildCardSummary(fixtureAdaInfo(), HostInfo{}, CardSpec{}, {}, IdleSample{}, Profile::Custom, {});
  ASSERT_EQ(s.profiles.size(), 4u);
  const std::vector<std::string> expected = {"Stress", "Diagnostic", "Endurance", "Custom"};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(s.profiles[i].label, expected[i]);
    EXPECT_EQ(s.profiles[i].selected, i == 3);
    EXPECT_EQ(s.profiles[i].tag, i == 1 ? "default" : "");
    EXPECT_FALSE(s.profiles[i].description.empty());
  }
}

TEST(CardSummary, TheKnownFaultNoticeNamesClassesElseSpecimenElseNote) {
  struct Case {
    RunLabels labels;
    std::string head;
    bool filed;
  };
  const Case cases[] = {
      {{"SN-7", {"vram_cell", "fan"}, "bench 3"}, "Known-fault label: vram_cell, fan.", true},
      {{"SN-7", {}, "bench 3"}, "Known-fault label: SN-7.", false},
      {{"", {}, "bench 3"}, "Known-fault label: bench 3.", false},
  };
  for (const Case& c : cases) {
    const CardSummary s =
        buildCardSummary(fixtureAdaInfo(), HostInfo{}, CardSpec{}, {}, IdleSample{}, Profile::Diagnostic, c.labels);
    EXPECT_EQ(s.fault_head, c.head);
    const std::string body = "Every check started in this window carries it, on any card, until it is cleared.";
    EXPECT_EQ(s.fault_body, c.filed ? body + " Such a run is filed as a known-faulty card: it is kept out of the "
                                             "reference set and off the boards."
                                    : body);
  }
  RunLabels longLabel{std::string(700, 'x'), {}, ""};
  const CardSummary s =
      buildCardSummary(fixtureAdaInfo(), HostInfo{}, CardSpec{}, {}, IdleSample{}, Profile::Diagnostic, longLabel);
  EXPECT_EQ(s.fault_head, "Known-fault label: " + std::string(700, 'x') + ".") << "sized by a first pass";
}

}  // namespace
}  // namespace xk::gui::card_summary_test
