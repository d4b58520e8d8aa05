// The canonical text of a run document, whose SHA-256 is the document's integrity hash.
//
// Version 3 ("xk-canon-3", written by every seal) replaces each finite float by the JSON string of
// its %.14e text with the exponent's leading zeros removed. Version 2 ("xk-canon-2", still
// recomputed when a document declares it) rounds each finite float to 15 significant digits and
// keeps it a number. Both dump with indent 2, keys in byte order, UTF-8 unescaped, and end with
// one line feed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace xk {

inline constexpr std::string_view kCanonV3 = "xk-canon-3";
inline constexpr std::string_view kCanonV2 = "xk-canon-2";

// Writes value as %.14e writes it in the C locale, exact rounding with ties to even, into buf
// (zero-terminated, truncated to size). A set sign bit writes "-" (so -0.0 is "-0.00000000000000e+00");
// infinities write "inf", NaNs "nan", "nan(snan)" for a signalling one and "nan(ind)" for the
// negative quiet NaN without payload.
void formatScientific14(double value, char* buf, std::size_t size);

// The text with the leading zeros of its exponent removed ("1.5e+00" -> "1.5e+0", "7e5" -> "7e+5");
// a text without "e" or "E" comes back unchanged.
std::string trimExponentZeros(const char* text);

// Normalise every finite float in the value in place (keys untouched).
void canonV3(nlohmann::json& value);
void canonV2(nlohmann::json& value);

// The canonical text that is hashed: the document without its top-level "integrity" member,
// normalised by the named version (exactly kCanonV2 selects version 2, anything else version 3).
// Throws the library's type_error 307 when doc is not an object.
std::string canonicalText(const nlohmann::json& doc, std::string_view algo);

// sha256Hex of canonicalText.
std::string canonicalHash(const nlohmann::json& doc, std::string_view algo);

// Makes every string value (not the keys) valid UTF-8 through sanitizeUtf8, in place.
void sanitizeStringValues(nlohmann::json& value);

}  // namespace xk
