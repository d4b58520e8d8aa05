// Lenient readers of a run document and the step predicates the judgement shares. Every reader
// takes any JSON value (the node) and a key compared byte for byte; when the node is not an
// object, or has no member of that key, or the member has another type, the absent result comes
// back. None of them throws.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "judge/run/run_view.h"

namespace xk {

// The member when it is an object, else one shared, immutable empty object (so chains such as
// objectMember(objectMember(doc, "run"), "partial") are always safe).
const nlohmann::json& objectMember(const nlohmann::json& node, std::string_view key);
// The member when it is an array, else one shared, immutable empty array.
const nlohmann::json& arrayMember(const nlohmann::json& node, std::string_view key);
// A copy of the member's text; empty when absent or not a string.
std::string stringMember(const nlohmann::json& node, std::string_view key);
// The member exists, whatever its value (null included).
bool hasMember(const nlohmann::json& node, std::string_view key);
// A metric as a finite value of at least 0: a JSON number, an object whose "v" is a number, or a
// string whose start parses as a decimal number (leading blanks skipped, the rest ignored).
// Anything else, and a negative, out-of-range, infinite or NaN value, reads 0.
double metricNumber(const nlohmann::json& node, std::string_view key);
// The member when it is a JSON number (strings are not read) that is finite and above 0, else 0.
double positiveNumber(const nlohmann::json& node, std::string_view key);

// The texts in order separated by ", "; empty for an empty list.
std::string joinWithCommas(const std::vector<std::string>& items);

// "vram" or "vram-cold".
bool isVramStep(std::string_view step);
// The stage kind is "stress" or "health".
bool isStressOrHealth(std::string_view stage);
// The stage kind is "performance".
bool isPerformanceStage(std::string_view stage);
// A stress or health stage, or the step "burnin" without a stage.
bool isLoadedStep(std::string_view step, std::string_view stage);
// The fan was commanded to 30 % or more while its tachometer ("fan_rpm_peak", present) reads 0.
// A missing tachometer is never a stall; an unreadable one reads 0.
bool fanStalled(const EntryMetrics& metrics);
bool fanStalled(const nlohmann::json& metrics);
// The repair component a fault in a block step points to (its descriptor's block component); empty
// for any other step and for a name no step has.
std::string componentOfStep(std::string_view step);

}  // namespace xk
