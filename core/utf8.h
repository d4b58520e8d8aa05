// Byte strings made safe to store as UTF-8 text.
#pragma once

#include <string>
#include <string_view>

namespace xk {

// Returns the bytes as valid UTF-8. ASCII and every complete, well-formed 2-, 3- or 4-byte sequence
// (not overlong, not a surrogate, at most U+10FFFF) are copied; every other byte becomes U+FFFD and
// the scan moves on by that one byte.
std::string sanitizeUtf8(std::string_view bytes);

// True when the bytes are well-formed UTF-8 as above throughout: sanitizeUtf8 gives them back
// unchanged.
bool isWellFormedUtf8(std::string_view bytes);

}  // namespace xk
