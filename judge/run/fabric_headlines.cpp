// Headlines of the fabric fault classes: links that retrained under this run's load, and lifetime
// records with no during-run reading beside them.
#include "judge/run/fabric_headlines.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "judge/catalogs/fault_class_table.h"
#include "judge/run/fault_class_builders.h"

namespace xk {

namespace {

// A count as written: cut toward zero to a 64-bit integer.
std::string countText(double value) {
  if (std::isnan(value)) return "0";
  const double limit = static_cast<double>(std::numeric_limits<int64_t>::max());
  return std::to_string(static_cast<int64_t>(std::clamp(value, -limit, limit)));
}

}  // namespace

std::string nvlinkLifetimeText(const JudgeFacts& facts, const std::vector<int32_t>& cards) {
  int64_t faulted = 0;
  double counted = 0, total = 0, recoveries = -1;
  for (int32_t card : cards) {
    const auto it = facts.nvlink_lifetime.find(card);
    if (it == facts.nvlink_lifetime.end()) continue;
    faulted += it->second.faulted_links;
    counted += it->second.counted_links;
    total += it->second.total_links;
    if (it->second.recoveries >= 0) recoveries = std::max(recoveries, 0.0) + it->second.recoveries;
  }
  const bool unnumbered = cards.size() == 1 && cards[0] < 0;
  const std::string card_text = unnumbered ? std::string("this card") : cardListText(cards);
  std::string sentence;
  if (faulted >= 1) {
    sentence = std::to_string(faulted) + " NVLink link(s) on " + card_text +
               " carry a LIFETIME record of having dropped and retrained";
  } else if (!(recoveries > 0)) {
    return {};
  } else {
    const std::string subject = unnumbered          ? std::string("This card carries")
                                : cards.size() >= 2 ? card_text + " carry"
                                                    : card_text + " carries";
    sentence = subject + " a LIFETIME record of " + countText(recoveries) +
               " NVLink retrain(s); this artifact carries no per-link rows, so which links they were is not recorded";
  }
  if (total > 0 && counted < total) {
    sentence += " (counted over " + countText(counted) + " of " + countText(total) +
                (cards.size() <= 1 ? " links" : " links on those cards") +
                " -- the rest never answered, so that is a lower bound)";
  }
  return sentence;
}

std::string heaviestLinkText(const JudgeFacts& facts, const std::vector<int32_t>& cards, int32_t* heaviest_card) {
  int32_t kept = -1;
  const NvlinkLifetime* heaviest = nullptr;
  for (int32_t card : cards) {
    const auto it = facts.nvlink_lifetime.find(card);
    if (it == facts.nvlink_lifetime.end() || it->second.worst_link < 0) continue;
    if (heaviest == nullptr || it->second.worst_count > heaviest->worst_count) {
      heaviest = &it->second;
      kept = card;
    }
  }
  if (heaviest_card != nullptr) *heaviest_card = heaviest != nullptr ? kept : -1;
  if (heaviest == nullptr) return {};
  std::string link = "link " + countText(heaviest->worst_link);
  if (kept >= 0) link = "GPU " + std::to_string(kept) + " " + link;
  return " -- the heaviest record is on " + link + ", " + countText(heaviest->worst_count) + " over its lifetime";
}

void explainFabric(const JudgeFacts& f, AssessmentSummary& s) {
  const std::string card_text = f.retrain_peak_gpu >= 0 ? cardListText({f.retrain_peak_gpu}) : std::string();
  int32_t heaviest_card = -1;
  const std::string heaviest = heaviestLinkText(f, f.lifetime_gpus, &heaviest_card);
  const bool retrainer_heaviest = f.retrain_peak_gpu >= 0 && f.retrain_peak_gpu == heaviest_card;
  const std::string lifetime = nvlinkLifetimeText(f, f.lifetime_gpus);
  const std::string others =
      f.retrain_card_count < 2
          ? std::string()
          : " (and on " + std::to_string(f.retrain_card_count - 1) + " other card(s) in this run)";
  const std::string position = retrainer_heaviest  ? std::string("at that position")
                               : !card_text.empty() ? "on " + card_text
                                                    : std::string("of the card that retrained");
  const std::string lifetime_clause =
      lifetime.empty() ? std::string() : " " + lifetime + (retrainer_heaviest ? heaviest : std::string()) + ".";
  const std::string card_clause = card_text.empty() ? std::string() : " on " + card_text;
  s.components = {"fabric_link"};
  setJudgement(s, Disposition::repairable,
               "The fabric dropped and had to retrain UNDER OUR LOAD: " + countText(f.retrain_peak) +
                   " new link recovery event(s)" + card_clause + others +
                   (f.retrain_peak_with_collective
                        ? " counted around the collective step and any peer copies of the interconnect step"
                        : " counted around the interconnect step's peer copies") +
                   ", after minus before. That is the one fault-grade fabric counter (replay/CRC/lane-ECC run into "
                   "the hundreds of millions on a healthy busy node and mean nothing)." +
                   lifetime_clause + " Re-seat the cable or the module " + position +
                   " and re-run before escalating: a count without a baseline is a lead, and the trend against this "
                   "card's own history is the stronger evidence.",
               "medium");
}

void explainFabricHistory(const JudgeFacts& f, AssessmentSummary& s) {
  const std::vector<int32_t>& unmeasured = f.lifetime_unmeasured_gpus;
  const std::vector<int32_t>& not_run = f.lifetime_not_run_gpus;
  std::string why;
  if (!unmeasured.empty()) {
    why = "the collective could not measure " + cardListText(unmeasured) +
          ": the step ran, but formed no during-run reading of " +
          (unmeasured.size() >= 2 ? "those cards' link counters" : "that card's link counter");
  }
  if (!not_run.empty()) {
    if (!why.empty()) why += "; and ";
    why += f.collective_ran ? "the collective did not run on " + cardListText(not_run)
                            : std::string("this run did not load the fabric");
  }
  const std::string advice =
      not_run.empty()     ? std::string("Re-run the collective step: ")
      : f.collective_ran ? std::string("Run the collective step again with ") +
                               (not_run.size() >= 2 ? "those cards" : "that card") + " in it: "
                         : std::string("Run a profile with the collective step on a multi-GPU host: ");
  setJudgement(s, Disposition::inconclusive,
               nvlinkLifetimeText(f, f.lifetime_only_gpus) + heaviestLinkText(f, f.lifetime_only_gpus) +
                   ". That counter accumulates over everything the card has ever run and is not cleared by a "
                   "reboot, so it says nothing about now -- and " +
                   why + ", so it did not ask. " + advice +
                   "a link that retrains under load is attributable, a lifetime count is history.",
               "low");
  s.candidates.push_back({"fabric_link",
                          "lifetime link-recovery counter is non-zero; no during-run measurement exists in this run to "
                          "say whether it is still happening"});
}

}  // namespace xk
