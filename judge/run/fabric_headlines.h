// Sentences about the NVLink lifetime recovery counters: a count that has accumulated over
// everything a card ever ran and survives reboots, so it is history, not evidence about now.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "judge/run/judge_facts.h"

namespace xk {

// The lifetime record of the listed cards (those without a tally add nothing): the links with
// faults, or else the summed retrains, with the links that never answered noted as a lower bound.
// Empty when neither is above 0. No final full stop.
std::string nvlinkLifetimeText(const JudgeFacts& facts, const std::vector<int32_t>& cards);
// " -- the heaviest record is on GPU g link l, n over its lifetime" for the listed card with the
// highest worst-link count (the first listed on a tie); empty when no listed card names a link.
// `heaviest_card`, when given, receives that card or -1.
std::string heaviestLinkText(const JudgeFacts& facts, const std::vector<int32_t>& cards,
                             int32_t* heaviest_card = nullptr);

}  // namespace xk
