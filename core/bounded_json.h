// Parsing of stored or foreign JSON and CBOR with a size cap and a nesting limit, so a crafted
// file ends as a failed parse instead of exhausting memory or the stack. Nothing here throws.
#pragma once

#include <cstddef>
#include <istream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace xk {

// Largest stored document any reader takes in, in bytes.
inline constexpr std::size_t kMaxDocumentBytes = std::size_t(1) << 30;
// Deepest nesting of arrays and objects any reader accepts (the top-level value is depth 1).
inline constexpr int kMaxJsonDepth = 256;
// Longest text or byte string any reader accepts, in bytes: a document of a few such strings would
// otherwise cost gigabytes and minutes to check.
inline constexpr std::size_t kMaxStringBytes = std::size_t(16) << 20;

// Parses a whole JSON text. The discarded value on a syntax error, trailing text, a text longer
// than kMaxDocumentBytes, a string longer than kMaxStringBytes or nesting deeper than kMaxJsonDepth.
nlohmann::json parseJsonBounded(std::string_view text);
// The same; on failure *why says where and what, in one line: "line 3, column 14: syntax error
// while parsing object key - unexpected '}'; expected string literal", "nested deeper than 256
// levels", "a string longer than 16 MiB (the longest any reader takes)".
nlohmann::json parseJsonBounded(std::string_view text, std::string& why);

// Reads one CBOR data item from the stream's current position and leaves the stream directly after
// it; whatever follows is not read. The discarded value on a truncated or malformed item, a CBOR
// tag, a text string longer than kMaxStringBytes, a byte string (no document this program stores
// holds one, and a reader's JSON text of one costs tens of times its size), a map that holds one key
// twice or a negative integer below -2^63 (which the JSON value cannot hold: a stored document shows
// every reader the same values), or nesting deeper than kMaxJsonDepth (the stream then stands
// somewhere inside the item). An integer in a longer head than it needs reads as its value.
nlohmann::json readCborItemBounded(std::istream& in);
// The same; on failure *why says what: a refusal of what the item holds names it and the bound
// ("a string longer than 16 MiB (the longest any reader takes)", "a byte string (no document of
// this program holds one)", "nested deeper than 256 levels", "a map that holds one key twice",
// "an integer -18446744073709551604 below -2^63 (the least any reader keeps) at
// /run/generated_at_unix_ms", the place a JSON pointer), a malformed item gets the library's text
// ("at byte 7: syntax error while parsing CBOR ...").
nlohmann::json readCborItemBounded(std::istream& in, std::string& why);
// Whether a why of the readers above is a refusal of what the document holds (a bound, a byte
// string, a repeated key, an integer out of reach) rather than a text or item that does not parse.
bool isContentRefusal(const std::string& why);

// Nesting depth of a value: 0 for a scalar, 1 for an array or object holding only scalars.
int jsonDepth(const nlohmann::json& value);

// parseJsonBounded, and an object that holds one key twice is refused too: *why "the key "cards"
// appears twice in one object" (isRepeatedKeyRefusal), a text a reader may hold to be valid JSON
// but not a description of one thing.
nlohmann::json parseJsonBoundedUniqueKeys(std::string_view text, std::string& why);
// Whether a why of parseJsonBoundedUniqueKeys is its refusal of a repeated key.
bool isRepeatedKeyRefusal(const std::string& why);

}  // namespace xk
