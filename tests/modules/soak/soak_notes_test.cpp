// The soak's text helpers, notes and questions about cards.
#include "modules/soak/soak_notes.h"

#include <gtest/gtest.h>

#include "core/metric_ids.h"
#include "hal/telemetry/mock_telemetry.h"
#include "modules/common/evidence_text.h"

namespace xk::soak_notes_test {
namespace {

TEST(SoakText, FormatGiBCountsTenthsWithAHalfRoundedUp) {
  const struct {
    uint64_t bytes;
    const char* text;
  } cases[] = {
      {0, "0.0"},
      {1610612736, "1.5"},
      {671088640, "0.6"},           // 6.25 tenths + a half = 6.75, truncated
      {3ULL << 28, "0.8"},  // 7.5 tenths: the half rounds up
      {(3ULL << 28) - 1, "0.7"},
      {24ULL << 30, "24.0"},
      {~0ULL, "17179869184.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatGiB(c.bytes), c.text) << c.bytes;
}

TEST(SoakText, EvidenceNotesAndClausesJoinOnce) {
  std::string text;
  appendClause(text, "a");
  appendClause(text, "b");
  EXPECT_EQ(text, "a; b");

  GpuModuleResult r;
  appendEvidenceOnce(r, "first note");
  appendEvidenceOnce(r, "second note");
  appendEvidenceOnce(r, "first note");
  EXPECT_EQ(r.evidence, "first note  second note");

  r.metrics["soak_stall_injected_flag"] = Measurement(7);
  raiseFlag(r, metric::soak_stall_injected_flag);
  EXPECT_TRUE(r.metrics.at("soak_stall_injected_flag").plain());
  EXPECT_EQ(r.metrics.at("soak_stall_injected_flag").v, 1.0);
}

TEST(SoakNotes, TextsOfWhatLimitedARun) {
  EXPECT_EQ(vramAtStartNote(6ULL << 30, 24ULL << 30, 0.5),
            "only 6.0 of this card's 24.0 GiB of video memory was free when the soak started -- the rest was in use, "
            "mostly by other programs");
  EXPECT_EQ(vramAtStartNote(12ULL << 30, 24ULL << 30, 0.5), "");

  EXPECT_EQ(hotCheckNotRunReason(true, false, true, "8.9"), "--max-power runs no check");
  EXPECT_EQ(hotCheckNotRunReason(false, false, true, "8.9"),
            "an explicit load (--load, or a Custom recipe) has no verify tail");
  EXPECT_EQ(hotCheckNotRunReason(false, true, true, "7.5"),
            "no passport row for this card's machine code (compute capability 7.5)");
  EXPECT_EQ(hotCheckNotRunReason(false, true, false, "7.5"), "this build carries no exact FP16 check");

  EXPECT_EQ(singleCardGraphicsNote(2).rfind("this box has 2 cards and its graphics load runs on one device", 0), 0u);
}

TEST(SoakNotes, PassportRowsFollowTheExactKernelsTable) {
  const struct {
    const char* cc;
    bool row;
  } cases[] = {{"8.9", true}, {"8.9.1", true}, {"8.0", true}, {"12.0", true}, {"9.0", true},
               {"7.5", false}, {"9", false},   {"", false},    {"12.1", false}, {"x.y", false}};
  for (const auto& c : cases) EXPECT_EQ(hasPassportRow(c.cc), c.row) << c.cc;
}

TEST(SoakNotes, HbmFromTheBusWidthOrTheReportedType) {
  GpuContext gpu;
  EXPECT_FALSE(hasHbmMemory(gpu));
  gpu.props.mem_bus_bits = 5120;
  EXPECT_TRUE(hasHbmMemory(gpu));
  gpu.props.mem_bus_bits = 384;
  gpu.memory.vram_type = static_cast<int32_t>(VramType::GDDR6X);
  EXPECT_FALSE(hasHbmMemory(gpu));
  gpu.memory.vram_type = static_cast<int32_t>(VramType::HBM3e);
  EXPECT_TRUE(hasHbmMemory(gpu));
}

TEST(SoakNotes, AnyCardReportsSkipsCardsWithoutTelemetry) {
  MockCard unread;
  unread.hotspot_temperature = {0, ReadingState::not_supported};
  MockCard estimated;
  estimated.hotspot_temperature = {80, ReadingState::estimated};
  MockTelemetry a(unread), b(estimated);
  auto hotspot = [](IGpuTelemetry& t) { return t.hotspotTemperature().state; };

  std::vector<GpuContext> cards(2);
  EXPECT_FALSE(anyCardReports(cards, hotspot));
  cards[0].telemetry = &a;
  EXPECT_FALSE(anyCardReports(cards, hotspot));
  cards[1].telemetry = &b;
  EXPECT_TRUE(anyCardReports(cards, hotspot));
}

}  // namespace
}  // namespace xk::soak_notes_test
