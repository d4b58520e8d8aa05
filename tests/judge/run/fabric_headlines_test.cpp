#include "judge/run/fabric_headlines.h"

#include <gtest/gtest.h>

#include "judge/run/fault_class_builders.h"

namespace xk::fabric_headlines_test {
namespace {
using Cards = std::vector<int32_t>;

NvlinkLifetime tally(int32_t faulted, double recoveries, double counted, double total, double worst_link = -1,
                     double worst_count = 0) {
  NvlinkLifetime t;
  t.faulted_links = faulted;
  t.recoveries = recoveries;
  t.counted_links = counted;
  t.total_links = total;
  t.worst_link = worst_link;
  t.worst_count = worst_count;
  t.has_record = true;
  return t;
}

TEST(FabricHeadlines, LifetimeSentence) {
  JudgeFacts f;
  f.nvlink_lifetime[0] = tally(1, 4, 6, 6);
  f.nvlink_lifetime[1] = tally(2, -1, 0, 0);
  f.nvlink_lifetime[2] = tally(0, 5, 6, 12);
  f.nvlink_lifetime[3] = tally(0, -1, 0, 4);
  f.nvlink_lifetime[-1] = tally(0, 3, 0, 0);
  struct Case {
    Cards cards;
    std::string sentence;
  };
  const Case cases[] = {
      {{0, 1}, "3 NVLink link(s) on GPU 0 and GPU 1 carry a LIFETIME record of having dropped and retrained"},
      {{2},
       "GPU 2 carries a LIFETIME record of 5 NVLink retrain(s); this artifact carries no per-link rows, so which "
       "links they were is not recorded (counted over 6 of 12 links -- the rest never answered, so that is a lower "
       "bound)"},
      {{2, 7},
       "GPU 2 and GPU 7 carry a LIFETIME record of 5 NVLink retrain(s); this artifact carries no per-link rows, so "
       "which links they were is not recorded (counted over 6 of 12 links on those cards -- the rest never answered, "
       "so that is a lower bound)"},
      {{-1},
       "This card carries a LIFETIME record of 3 NVLink retrain(s); this artifact carries no per-link rows, so which "
       "links they were is not recorded"},
      {{3}, ""},
      {{9}, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(nvlinkLifetimeText(f, c.cards), c.sentence);
}

TEST(FabricHeadlines, HeaviestRecordGoesToTheFirstListedOnATie) {
  JudgeFacts f;
  f.nvlink_lifetime[0] = tally(1, 7, 1, 1, 2, 7);
  f.nvlink_lifetime[1] = tally(1, 7, 1, 1, 5, 7);
  f.nvlink_lifetime[2] = tally(1, 3, 1, 1);
  int32_t card = 99;
  EXPECT_EQ(heaviestLinkText(f, {1, 0, 2}, &card), " -- the heaviest record is on GPU 1 link 5, 7 over its lifetime");
  EXPECT_EQ(card, 1);
  EXPECT_EQ(heaviestLinkText(f, {2}, &card), "");
  EXPECT_EQ(card, -1);
}

TEST(FabricHeadlines, RetrainedUnderLoad) {
  JudgeFacts f;
  f.retrain_peak = 2.7;
  f.retrain_peak_gpu = 1;
  f.retrain_card_count = 3;
  f.retrain_peak_with_collective = true;
  f.nvlink_lifetime[1] = tally(1, 40, 1, 1, 6, 40);
  f.lifetime_gpus = {1};
  AssessmentSummary s;
  explainFabric(f, s);
  EXPECT_EQ(s.rationale,
            "The fabric dropped and had to retrain UNDER OUR LOAD: 2 new link recovery event(s) on GPU 1 (and on 2 "
            "other card(s) in this run) counted around the collective step and any peer copies of the interconnect "
            "step, after minus before. That is the one fault-grade fabric counter (replay/CRC/lane-ECC run into the "
            "hundreds of millions on a healthy busy node and mean nothing). 1 NVLink link(s) on GPU 1 carry a LIFETIME "
            "record of having dropped and retrained -- the heaviest record is on GPU 1 link 6, 40 over its lifetime. "
            "Re-seat the cable or the module at that position and re-run before escalating: a count without a "
            "baseline is a lead, and the trend against this card's own history is the stronger evidence.");
  EXPECT_EQ(s.components, std::vector<std::string>{"fabric_link"});

  JudgeFacts bare;
  bare.retrain_peak = 1;
  AssessmentSummary unnamed;
  explainFabric(bare, unnamed);
  EXPECT_NE(unnamed.rationale.find("1 new link recovery event(s) counted around the interconnect step's peer copies, "),
            std::string::npos);
  EXPECT_NE(unnamed.rationale.find("Re-seat the cable or the module of the card that retrained and"), std::string::npos);
}

TEST(FabricHeadlines, LifetimeHistoryOnly) {
  JudgeFacts f;
  f.nvlink_lifetime[2] = tally(0, 5, 0, 0);
  f.lifetime_only_gpus = f.lifetime_not_run_gpus = {2};
  AssessmentSummary s;
  explainFabricHistory(f, s);
  EXPECT_EQ(s.rationale,
            "GPU 2 carries a LIFETIME record of 5 NVLink retrain(s); this artifact carries no per-link rows, so which "
            "links they were is not recorded. That counter accumulates over everything the card has ever run and is "
            "not cleared by a reboot, so it says nothing about now -- and this run did not load the fabric, so it did "
            "not ask. Run a profile with the collective step on a multi-GPU host: a link that retrains under load is "
            "attributable, a lifetime count is history.");
  ASSERT_EQ(s.candidates.size(), 1u);
  EXPECT_EQ(s.candidates[0].fault_class, "fabric_link");

  f.nvlink_lifetime[3] = tally(0, 1, 0, 0);
  f.lifetime_only_gpus = {2, 3};
  f.lifetime_unmeasured_gpus = {2};
  f.lifetime_not_run_gpus = {3};
  f.collective_ran = true;
  AssessmentSummary both;
  explainFabricHistory(f, both);
  EXPECT_NE(both.rationale.find("-- and the collective could not measure GPU 2: the step ran, but formed no during-run "
                                "reading of that card's link counter; and the collective did not run on GPU 3, so it "
                                "did not ask. Run the collective step again with that card in it: "),
            std::string::npos)
      << both.rationale;
}

}  // namespace
}  // namespace xk::fabric_headlines_test
