// The observation phrases a card body puts into an argument ("Also noticed: {obs}."): heat
// slowdowns with a stopped fan, held slowdowns, a PCIe link below its maximum, a missed power
// window, past reliability events, and the phrase of each observation finding. Each returns an
// optional phrase value and appends nothing.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "judge/summary/card_context.h"

namespace xk {

// A finding's observation phrase and the row it names.
struct FindingPhrase {
  TldrRow row{};
  nlohmann::json value;  // the phrase value of the row
};

// Mode 0 asks for the bare ".any" row, 1 for the row with a share, 2 for the fullest row.
// The driver slowed the card for heat while its fan read 0 rpm (burn-in metrics).
std::optional<nlohmann::json> thermalObservation(const CardTldrContext& ctx, int mode);
// The card's "thermal_slowdown_held" finding.
std::optional<nlohmann::json> fanObservation(const CardTldrContext& ctx, int mode);
// The link ran below its maximum while the first measured "bandwidth" step copied.
std::optional<nlohmann::json> pcieLinkObservation(const CardTldrContext& ctx);
// The hot window's power stayed short of its target: {throttle class 2, 3 or 4, phrase}.
std::optional<std::pair<int, FindingPhrase>> powerWindowObservation(const CardTldrContext& ctx, const Finding& finding);
// A past reliability event as a "tldr.hist" phrase.
std::optional<nlohmann::json> historyPhrase(const Finding& finding);
// The "tldr.obs" phrase of a finding, by its code, with its row.
std::optional<FindingPhrase> findingPhrase(const CardTldrContext& ctx, const Finding& finding);
// The value of the finding's phrase (findingPhrase).
std::optional<nlohmann::json> powerRuleObservation(const CardTldrContext& ctx, const Finding& finding);
// The shortened load's phrase (minutes when both times are whole minutes, else seconds).
nlohmann::json soakShortenedPhrase(const Finding& finding, const std::string& profile);

}  // namespace xk
