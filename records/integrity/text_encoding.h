// Hex and base64url text forms of byte strings (digests, keys, signatures, token parts).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace xk {

// Lower-case hex, high nibble first.
std::string hexEncode(const uint8_t* bytes, std::size_t size);
std::string hexEncode(const std::vector<uint8_t>& bytes);

// Hex digits of either case to bytes. False on an odd length or a character outside 0-9, a-f, A-F.
bool hexDecode(std::string_view text, std::vector<uint8_t>& out);
// The same into exactly size bytes: false unless the text is exactly 2 * size valid digits. Nothing is
// allocated, so secrets decoded this way leave no copy behind.
bool hexDecodeExact(std::string_view text, uint8_t* out, std::size_t size);

// RFC 4648 URL-safe alphabet, no "=" written.
std::string base64UrlEncode(const uint8_t* bytes, std::size_t size);
std::string base64UrlEncode(const std::vector<uint8_t>& bytes);
inline std::string base64UrlEncode(std::string_view bytes) {
  return base64UrlEncode(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
}

// Strict decoding: "=" may only end the text (nothing but "=" after it); false on any character
// outside the URL-safe alphabet, on a final group that no encoder writes (one character), and on
// leftover bits that are not zero. out is cleared first.
bool base64UrlDecode(std::string_view text, std::vector<uint8_t>& out);

}  // namespace xk
