// The argument values the card bodies make from facts of the assessment and the run document:
// step, profile and "where" phrases, the vendor as text, percentages near a threshold and shares
// of readings. Every function tolerates a missing or mistyped member and answers absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/summary/clause_writers.h"

namespace xk {

struct CardStepEntry;

// A complete set gives the row's phrase with it; otherwise the fallback row's phrase without
// arguments, or absent without a fallback.
std::optional<nlohmann::json> phraseOrAny(TldrRow row, const ArgsBuilder& set, std::optional<TldrRow> fallback);
// "tldr.step.<name>" for the step names the catalog has a row for; absent otherwise.
std::optional<nlohmann::json> stepPhrase(std::string_view name);
// The list value of the step phrases of the names that have one, in order; absent when none has.
std::optional<nlohmann::json> stepListArg(const std::vector<std::string>& names);
// "stress", "diagnostic", "endurance", "custom" (exactly) as their "tldr.profile." phrase.
std::optional<nlohmann::json> profilePhrase(std::string_view name);
// The record's vendor as the text "NVIDIA", "AMD" or "APPLE"; absent for an unknown vendor or
// without a record.
std::optional<nlohmann::json> vendorArg(const nlohmann::json* gpu_record);
// "GPU {i} (...)" in the fullest form the record allows: model, memory in binary gigabytes and
// bus address; "tldr.where.index.any" without a model.
nlohmann::json wherePhrase(int64_t gpu_index, const nlohmann::json* gpu_record);

// A percentage shown near a threshold: one decimal within one point of it, and never rounded onto
// or across it. Absent for an absent or unusable value.
std::optional<nlohmann::json> pctArg(std::optional<double> value, double reference);
// A fraction of readings as a percentage: one decimal below 1 % and between 99 % and 100 % (where
// it never shows 100), absent when above 100 % or when it shows 0.
std::optional<nlohmann::json> sharePercent(std::optional<double> fraction);

// "tldr.ev.compute.hot" for a loaded step, ".cold" for another staged step, ".unstaged" otherwise.
TldrRow computeEvidenceKey(const CardStepEntry& step);
// An "unread" entry's status: "permission_denied" 0, "not_recorded" 1, anything else 2.
int statusCode(std::string_view status);

}  // namespace xk
