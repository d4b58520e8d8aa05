// Typed reads of members of a parsed JSON object for lenient readers of stored or foreign files:
// a missing member, a member of the wrong type or a container that is not an object reads as
// absent. Nothing here throws.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace xk {

// The member, or null when `object` is not an object or lacks the key.
const nlohmann::json* jsonMember(const nlohmann::json& object, const char* key);

// A JSON integer (signed or unsigned) that fits; a number with a fraction is absent.
std::optional<int64_t> jsonInteger(const nlohmann::json& object, const char* key);
std::optional<int32_t> jsonInt32(const nlohmann::json& object, const char* key);
// Any JSON number, integer or not.
std::optional<double> jsonNumber(const nlohmann::json& object, const char* key);
std::optional<std::string> jsonString(const nlohmann::json& object, const char* key);
// JSON true or false only.
std::optional<bool> jsonBool(const nlohmann::json& object, const char* key);

// A number of any kind cut toward zero and clamped to the int32 range; NaN is absent.
std::optional<int32_t> jsonTruncatedInt32(const nlohmann::json& value);

}  // namespace xk
