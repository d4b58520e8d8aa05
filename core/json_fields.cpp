/*
 * Turns members of parsed JSON into optional C++ values, so that a reader of stored files handles
 * a bad member the same way as a missing one. The keyed readers find the member through jsonMember
 * and test its JSON type before calling get, which would throw on a mismatched type or convert
 * between number kinds. They refuse an integer that does not fit, while jsonTruncatedInt32, which
 * takes the value itself, clamps it.
 */
#include "core/json_fields.h"

#include <cmath>
#include <limits>

namespace xk {

using nlohmann::json;

// The pointer refers into `object` and is valid only while that element exists.
const json* jsonMember(const json& object, const char* key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<int64_t> jsonInteger(const json& object, const char* key) {
  const json* v = jsonMember(object, key);
  if (v == nullptr) return std::nullopt;
  // is_number_integer is also true for unsigned values, so these are tested first;
  // 9223372036854775808 would otherwise turn into a negative int64_t.
  if (v->is_number_unsigned()) {
    auto u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  return std::nullopt;
}

std::optional<int32_t> jsonInt32(const json& object, const char* key) {
  auto v = jsonInteger(object, key);
  if (!v || *v < std::numeric_limits<int32_t>::min() || *v > std::numeric_limits<int32_t>::max()) {
    return std::nullopt;
  }
  return static_cast<int32_t>(*v);
}

std::optional<double> jsonNumber(const json& object, const char* key) {
  const json* v = jsonMember(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::optional<std::string> jsonString(const json& object, const char* key) {
  const json* v = jsonMember(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<bool> jsonBool(const json& object, const char* key) {
  const json* v = jsonMember(object, key);
  if (v == nullptr || !v->is_boolean()) return std::nullopt;
  return v->get<bool>();
}

std::optional<int32_t> jsonTruncatedInt32(const json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    int64_t v = value.get<int64_t>();
    if (v < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (v > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
  }
  if (value.is_number_unsigned()) {
    uint64_t v = value.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(v);
  }
  if (value.is_number_float()) {
    double d = std::trunc(value.get<double>());
    // NaN fails both range tests below and would reach the cast, so it leaves here. The range
    // tests precede the cast because casting an out-of-range double is undefined: 3e9 gives
    // 2147483647, -2.9 gives -2.
    if (std::isnan(d)) return std::nullopt;
    if (d <= std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    if (d >= std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    return static_cast<int32_t>(d);
  }
  return std::nullopt;
}

}  // namespace xk
